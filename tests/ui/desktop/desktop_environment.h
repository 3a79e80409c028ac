// The desktop the ui desktop tests run on: one DesktopSession (X server, window manager, session
// bus, notification area) and one QApplication on it through the xcb plug-in, for the whole test
// program.  Screenshots go to test-artifacts/ in the build folder.
#pragma once

#include <QDBusPendingCall>

#include <string>

class QImage;
class QWidget;

namespace testsupport {
class DesktopSession;
}

namespace uidesktop {

testsupport::DesktopSession& Desktop();
// <build>/test-artifacts/<name>.png
std::string ArtifactPath(const std::string& name);
// Runs this process's event loop a little: its tray icon answers the panel from it.
void Serve();
// The newest tray icon the panel knows, once there is one; "" when none registered.
std::string TrayItem();
// A panel's click on a tray icon of this process (as DesktopSession::ClickTrayItem makes it), sent
// on a bus connection of the panel's own in this process rather than by a program started for each
// click: for tests that click many times.  Runs the event loop until the icon has answered; with
// `wait` false it only sends the click (a menu the click opens answers only once it closes).
bool PanelClick(const std::string& item, const std::string& method, bool wait = true);
// The same click, its answer to be awaited by the caller.
QDBusPendingCall PanelCall(const std::string& item, const std::string& method);
// Waits until the window is shown, drawn and managed by the window manager.
bool Shown(QWidget& window);
// The window as the X server shows it, saved as test-artifacts/<name>.png.
QImage Screenshot(QWidget& window, const std::string& name);

}  // namespace uidesktop
