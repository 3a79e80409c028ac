// One desktop and one QApplication on it for the whole ui desktop test program.
#include "desktop_environment.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QImage>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "support/desktop_session.h"
#include "ui_wait.h"

namespace uidesktop {

namespace {

std::unique_ptr<testsupport::DesktopSession> g_desktop;
// The name of the panel's own bus connection.
const QString kPanel = "panel";

class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_desktop = std::make_unique<testsupport::DesktopSession>(std::string(ZORVANE_TEST_HELPER_DIR) +
                                                                  "/status_notifier_watcher");
        ASSERT_EQ(g_desktop->error(), "");
        for (const auto& [name, value] : g_desktop->Environment()) ::setenv(name.c_str(), value.c_str(), 1);
        ::unsetenv("XAUTHORITY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "ui_desktop_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        // The main window lives in the tray, as in the program.
        app_->setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        QDBusConnection::disconnectFromBus(kPanel);
        app_.reset();
        g_desktop.reset();
    }

private:
    std::unique_ptr<QApplication> app_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

}  // namespace

testsupport::DesktopSession& Desktop() {
    return *g_desktop;
}

std::string ArtifactPath(const std::string& name) {
    const std::string dir = std::string(ZORVANE_BUILD_DIR) + "/test-artifacts";
    std::filesystem::create_directories(dir);
    return dir + "/" + name + ".png";
}

void Serve() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

std::string TrayItem() {
    std::string item;
    uitest::WaitUntil(
        [&] {
            const auto items = g_desktop->TrayItems();
            if (!items.empty()) item = items.back();
            return !item.empty();
        },
        20000);
    return item;
}

QDBusPendingCall PanelCall(const std::string& item, const std::string& method) {
    QDBusConnection panel = QDBusConnection::connectToBus(QString::fromStdString(g_desktop->busAddress()), kPanel);
    if (!panel.isConnected())
        return QDBusPendingCall::fromError(QDBusError(QDBusError::Disconnected, "no panel connection"));
    QDBusMessage click = QDBusMessage::createMethodCall(QString::fromStdString(item), "/StatusNotifierItem",
                                                        "org.kde.StatusNotifierItem", QString::fromStdString(method));
    click << 0 << 0;
    return panel.asyncCall(click);
}

bool PanelClick(const std::string& item, const std::string& method, bool wait) {
    QDBusPendingCall answer = PanelCall(item, method);
    if (answer.isFinished() && answer.isError()) return false;
    if (!wait) return true;
    return uitest::WaitUntil([&] { return answer.isFinished(); }, 20000) && !answer.isError();
}

bool Shown(QWidget& window) {
    return uitest::WaitUntil(
        [&] {
            const auto stacking = Desktop().Stacking();
            return window.isVisible() && window.windowHandle() && window.windowHandle()->isExposed() &&
                   std::find(stacking.begin(), stacking.end(), window.winId()) != stacking.end();
        },
        15000);
}

QImage Screenshot(QWidget& window, const std::string& name) {
    QApplication::processEvents();
    // Drawn now and on the server before the grab, however late a busy machine runs the painting.
    window.repaint();
    const QImage image = window.screen()->grabWindow(window.winId()).toImage();
    EXPECT_FALSE(image.isNull()) << name;
    EXPECT_TRUE(image.save(QString::fromStdString(ArtifactPath(name)), "PNG")) << name;
    return image;
}

}  // namespace uidesktop
