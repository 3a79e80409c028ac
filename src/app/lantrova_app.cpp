#include "app/lantrova_app.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "account/agent_config.h"
#include "connect/connect_road.h"
#include "foundation/language.h"
#include "foundation/registry.h"
#include "foundation/settings.h"
#include "foundation/single_instance_mutex.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "netcfg/adapters.h"
#include "netcfg/system_commands.h"
#include "platform/net_init.h"
#include "proxy/proxy_service.h"
#include "ui/dialog_login.h"
#include "ui/loading_dialogs.h"
#include "ui/main_window.h"
#include "ui/message_boxes.h"
#include "ui/skin.h"

CLantrovaApp theApp;

namespace {

constexpr const wchar_t* kProductName = L"Zorvane";

QtMessageBoxHandler g_qtMessageBoxHandler;

// SIGTERM and SIGINT end the program as its exit command does; the handler only writes a byte.
int g_signalPipe[2] = {-1, -1};

void OnTerminateSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

// While the application object is built, a fatal message of Qt's means no window system could be
// reached (no display, or one that does not answer): that is said plainly, and the start ends with
// status 1 rather than an abort, which would read as a crash and leave a crash report.
QtMessageHandler g_qtHandlerBeforeStart = nullptr;

std::string DisplayVariable(const char* name) {
    const char* value = std::getenv(name);
    return std::string(name) + (value && *value ? std::string(" is ") + value : std::string(" is not set"));
}

void NoWindowSystemHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (g_qtHandlerBeforeStart) g_qtHandlerBeforeStart(type, context, message);
    if (type != QtFatalMsg) return;
    std::fprintf(stderr,
                 "Ostrel needs a desktop display and could not open one (%s, %s). Start it from a terminal of "
                 "the desktop session.\n",
                 DisplayVariable("DISPLAY").c_str(), DisplayVariable("WAYLAND_DISPLAY").c_str());
    std::fflush(stderr);
    ::_exit(1);
}

void InstallTerminateSignals() {
    if (g_signalPipe[0] >= 0 || ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = OnTerminateSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A starter may have handed them down blocked; handled, they are welcome.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
}

}  // namespace

CLantrovaApp::CLantrovaApp() = default;

CLantrovaApp::~CLantrovaApp() = default;

int CLantrovaApp::Run(int argc, char** argv) {
    InstallTerminateSignals();
    g_qtHandlerBeforeStart = qInstallMessageHandler(NoWindowSystemHandler);
    qtApp_ = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(g_qtHandlerBeforeStart);
    QCoreApplication::setApplicationName(QString::fromWCharArray(kProductName));
    // The main window lives in the tray: closing the last visible window is no reason to end.
    qtApp_->setQuitOnLastWindowClosed(false);
    QSocketNotifier terminate(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&terminate, &QSocketNotifier::activated, [this] {
        char bytes[16];
        while (::read(g_signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        OnTerminateRequest();
    });
    SetMessageBoxHandler(&g_qtMessageBoxHandler);
    InitInstance();
    ExitInstance();
    SetMessageBoxHandler(nullptr);
    qtApp_.reset();
    return exitCode_;
}

bool CLantrovaApp::InitInstance() {
    if (!InitCore()) return false;

    const int tapCount = CleanUpNetwork();
    SetSkinRoot((GetAppDir() + L"/skins").c_str());
    LoadSkin(L"default");

    {
        CDialogLogin login;
        // A second start while the login waits brings this window forward.
        SetMainWindow(&login);
        const int result = terminateRequested_ ? QDialog::Rejected : login.exec();
        SetMainWindow(nullptr);
        if (result != QDialog::Accepted) return false;
    }

    auto window = std::make_unique<CAgentDialogVelko>(MainWindowServices::Program(tapCount));
    mainDialog_ = window.get();
    SetMainWindow(window.get());
    SetAppMainWindow(window.get());
    QObject::connect(window.get(), &DialogVelkoBase::exitRequested, qtApp_.get(), &QCoreApplication::quit,
                     Qt::QueuedConnection);
    window->show();
    if (terminateRequested_) OnTerminateRequest();
    QCoreApplication::exec();
    // Destroyed before the application: it releases the managers and waits for its threads.
    SetAppMainWindow(nullptr);
    SetMainWindow(nullptr);
    mainDialog_ = nullptr;
    window.reset();
    return false;
}

void CLantrovaApp::OnTerminateRequest() {
    terminateRequested_ = true;
    // The login window is modal too: ending it ends the start.
    CloseModalWindowsThen(qtApp_.get(), [this] {
        if (mainDialog_) mainDialog_->OnExit();
    });
}

int CLantrovaApp::ExitInstance() {
    return exitCode_;
}

int CLantrovaApp::CleanUpNetwork() {
    netcfg::EnsureDhcpService();
    // Whatever an earlier run left: its routes, its DNS settings, the desktop's proxy settings and
    // the HTTP proxy's files; then the adapter's gateway.
    netcfg::CleanUpAfterCrash();
    std::wstring tapName = GetSettings()->networkSettings.tap_connection_name;
    if (!tapName.empty()) netcfg::ResetTapAddress(tapName);
    netcfg::FlushDns();
    // Detection saves the settings.
    return netcfg::GetBasicNetworkConfig();
}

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
        if (mutex.ActivateRunningInstance()) return false;
        // Ending quietly would leave the user with no window and no idea why.
        Refuse(
            Gettext("Zorvane is already running, but the running instance does not answer. End it, then "
                    "start Zorvane again."));
        return false;
    }
    if (mutex.LastError() != 0) {
        // Without the guard a second instance could run beside this one and undo its routes.
        Refuse(GettextFormat("Zorvane cannot make sure that it runs only once: %s", {mutex.Problem()}));
        return false;
    }
    mutex.ListenForActivation([this] {
        QMetaObject::invokeMethod(
            qtApp_.get(), [this] { ShowMainWindowFromRequest(); }, Qt::QueuedConnection);
    });
    return true;
}

void CLantrovaApp::Refuse(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    AppMessageBox(text.c_str(), MB_OK | MB_ICONERROR);
    exitCode_ = 1;
}

void CLantrovaApp::SetMainWindow(QWidget* window) {
    mainWindow_ = window;
}

void CLantrovaApp::ShowMainWindowFromRequest() {
    if (mainWindow_) BringWindowBack(*mainWindow_);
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
