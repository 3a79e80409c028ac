#include "app/lantrova_app.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QWidget>

#include <clocale>

#include "foundation/language.h"
#include "foundation/registry.h"
#include "foundation/settings.h"
#include "foundation/single_instance_mutex.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "netcfg/agent_config.h"
#include "platform/net_init.h"
#include "proxy/proxy_service.h"

CLantrovaApp theApp;

namespace {

constexpr const wchar_t* kProductName = L"Zorvane";

// Message boxes of the GUI-free layers, shown with Qt on the GUI thread.
class QtMessageBoxHandler : public IMessageBoxHandler {
public:
    int Show(const std::string& title, const std::string& text, unsigned type) override {
        int result = IDOK;
        auto show = [&] {
            QMessageBox box;
            box.setWindowTitle(QString::fromStdString(title));
            box.setText(QString::fromStdString(text));
            switch (type & 0xF0) {
                case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
                case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
                case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
                case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
                default: break;
            }
            switch (type & 0x0F) {
                case MB_OKCANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
                case MB_YESNO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
                default: box.setStandardButtons(QMessageBox::Ok); break;
            }
            switch (box.exec()) {
                case QMessageBox::Cancel: result = IDCANCEL; break;
                case QMessageBox::Yes: result = IDYES; break;
                case QMessageBox::No: result = IDNO; break;
                default: result = IDOK; break;
            }
        };
        QCoreApplication* app = QCoreApplication::instance();
        if (!app || app->thread() == QThread::currentThread()) show();
        else QMetaObject::invokeMethod(app, show, Qt::BlockingQueuedConnection);
        return result;
    }
};

QtMessageBoxHandler g_qtMessageBoxHandler;

}  // namespace

CLantrovaApp::CLantrovaApp() = default;

CLantrovaApp::~CLantrovaApp() = default;

int CLantrovaApp::Run(int argc, char** argv) {
    qtApp_ = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(QString::fromWCharArray(kProductName));
    SetMessageBoxHandler(&g_qtMessageBoxHandler);
    InitInstance();
    ExitInstance();
    SetMessageBoxHandler(nullptr);
    qtApp_.reset();
    return exitCode_;
}

bool CLantrovaApp::InitInstance() {
    if (!InitCore()) return false;

    SetServiceRunning(L"Dhcp", true, true);
    // Network clean-up after an earlier run, the skin, the login window and the main window come
    // in here once the network configuration and the windows exist.

    // Adapter detection saves the settings; until it exists the start-up saves them itself.
    SaveSettings();
    return false;
}

int CLantrovaApp::ExitInstance() { return exitCode_; }

bool CLantrovaApp::InitCore() {
    InitAppPaths();
    CreateAppDirectories();
    // A missing or damaged file leaves every provider value at its default.
    LoadAgentConfig(GetAppDir());
    if (!CheckSingleInstance()) return false;
    QCoreApplication::setOrganizationName(QString::fromWCharArray(kProductName));
    UpdateInstallDirRegistry();
    AuthorizeAppInFirewall(GetModuleFilePath().c_str(), kProductName);
    std::setlocale(LC_CTYPE, "");
    if (!platform::InitSockets()) {
        AppMessageBox("Failed to initialize windows socket module.", MB_OK | MB_ICONERROR);
        exitCode_ = 1;
        return false;
    }
    InitLanguage(GetAppDir(), "tolm");
    LoadSettings();
    WriteLocalhostIni(GetAppDir().c_str());
    InitProxyCore(GetAppDir().c_str());
    return true;
}

bool CLantrovaApp::CheckSingleInstance() {
    SingleInstanceMutex& mutex = GetSingleInstanceMutex();
    if (mutex.AlreadyExists()) {
        mutex.ActivateRunningInstance();
        return false;
    }
    mutex.ListenForActivation([this] {
        QMetaObject::invokeMethod(qtApp_.get(), [this] { ShowMainWindowFromRequest(); },
                                  Qt::QueuedConnection);
    });
    return true;
}

void CLantrovaApp::SetMainWindow(QWidget* window) { mainWindow_ = window; }

void CLantrovaApp::ShowMainWindowFromRequest() {
    // Nothing to show while the login window is still up.
    if (!mainWindow_) return;
    mainWindow_->show();
    mainWindow_->setWindowState((mainWindow_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    mainWindow_->raise();
    mainWindow_->activateWindow();
}

void CLantrovaApp::UpdateInstallDirRegistry() {
    CRegistry reg(HKEY_CURRENT_USER);
    // The key is never created here.
    if (!reg.Open(KEY_ALL_ACCESS, L"SOFTWARE\\Zorvane")) return;
    const std::wstring& appDir = GetAppDir();
    const wchar_t* stored = nullptr;
    uint32_t size = 0;
    bool same = reg.ReadString(L"Install_dir", &stored, &size) && stored &&
                StringEquals(WideToUtf8(stored), WideToUtf8(appDir), true);
    if (!same) reg.WriteValue(0, REG_SZ, L"Install_dir", appDir.c_str());
    reg.Close();
}
