// A desktop of a test's own, as a user's session has one: an X server (Xvfb), a window manager
// (openbox), a session bus, and on it a panel's notification area and notification server
// (status_notifier_watcher, beside the test programs).  Windows get frames' behaviour, stacking,
// minimising and focus from the window manager, and QSystemTrayIcon finds a tray on the bus.
// Everything runs from a folder of the desktop's own, so test runs side by side never meet.
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/deadline.h"
#include "support/peers.h"
#include "support/tempdir.h"
#include "support/xvfb_display.h"

namespace testsupport {

class DesktopSession {
public:
    // watcherProgram: the status_notifier_watcher program.
    explicit DesktopSession(const std::string& watcherProgram, const char* screen = "1280x800x24") : xvfb_(screen) {
        if (xvfb_.display().empty()) {
            error_ = "Xvfb did not start";
            return;
        }
        // The session bus listens on a socket file: it is reached from other network namespaces too.
        bus_ = "unix:path=" + dir_ / "bus";
        if (!dbus_.Start({FindProgram("dbus-daemon"), "--session", "--nofork", "--nopidfile", "--address=" + bus_,
                          "--print-address=1"},
                         dir_ / "dbus.log") ||
            !dbus_.WaitForLogLine("unix:path=", 30000)) {
            error_ = "dbus-daemon did not start: " + dbus_.Log();
            return;
        }
        const std::map<std::string, std::string> env = Environment();
        if (!watcher_.Start({watcherProgram}, dir_ / "watcher.log", env) || !watcher_.WaitForLogLine("ready", 30000)) {
            error_ = "the notification area did not start: " + watcher_.Log();
            return;
        }
        // openbox keeps its configuration and cache in the desktop's folder.
        std::map<std::string, std::string> wmEnv = env;
        wmEnv["HOME"] = dir_.path();
        wmEnv["XDG_CONFIG_HOME"] = dir_ / "config";
        wmEnv["XDG_CACHE_HOME"] = dir_ / "cache";
        if (!wm_.Start({FindProgram("openbox"), "--sm-disable"}, dir_ / "openbox.log", wmEnv) ||
            !WaitFor([&] { return WindowManagerRuns(); }, 30000)) {
            error_ = "openbox did not start: " + wm_.Log();
            return;
        }
        // openbox names itself on the root window before its event loop runs, and a window mapped
        // in between can stay unmapped for good: the desktop is ready once it has managed one.
        // A probe lost that way is followed by another.
        bool managed = false;
        for (int attempt = 0; attempt < 3 && !managed; ++attempt) {
            PeerProcess probe;
            if (!probe.Start({FindProgram("xmessage"), "desktop probe"}, dir_ / "probe.log", env)) break;
            managed = WaitFor([&] { return !RootWindowList("_NET_CLIENT_LIST").empty(); }, 10000);
            probe.Stop();
        }
        if (!managed) {
            error_ = "openbox managed no window: " + wm_.Log();
            return;
        }
        if (!WaitFor([&] { return RootWindowList("_NET_CLIENT_LIST").empty(); }, 30000)) {
            error_ = "openbox kept the probe window";
            return;
        }
    }
    ~DesktopSession() {
        clicks_.clear();
        wm_.Stop();
        watcher_.Stop();
        dbus_.Stop();
    }
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // "" when everything runs, else what did not start.
    const std::string& error() const { return error_; }
    const std::string& display() const { return xvfb_.display(); }
    const std::string& busAddress() const { return bus_; }
    // What a program on this desktop needs in its environment.
    std::map<std::string, std::string> Environment() const {
        return {{"DISPLAY", display()}, {"DBUS_SESSION_BUS_ADDRESS", bus_}};
    }

    // The tray icons registered so far (their bus names), oldest first.
    std::vector<std::string> TrayItems() const { return Lines("item "); }
    // The balloons shown so far, "<title>\t<text>".
    std::vector<std::string> Notifications() const { return Lines("notify "); }

    // A click on a tray icon as a panel sends it: "Activate" (left button), "ContextMenu" (right),
    // "SecondaryActivate" (middle), at the screen point; true once the icon has answered it.  The
    // icon answers from its program's event loop: a test whose own process shows the icon passes
    // `serve`, which runs that loop while the call waits.
    bool ClickTrayItem(const std::string& item, const std::string& method, const std::function<void()>& serve = {},
                       int x = 0, int y = 0) const {
        PeerProcess* gdbus = StartClick(item, method, x, y);
        if (!gdbus) return false;
        std::optional<int> status;
        WaitFor(
            [&] {
                if (serve) serve();
                return (status = gdbus->WaitExit(0)).has_value();
            },
            20000, serve ? 1 : 50);
        lastClick_ = gdbus->Log();
        return status == 0;
    }
    // The same click, not waiting for the answer: a menu the click opens answers only once it
    // closes.  False when gdbus did not start.
    bool SendTrayClick(const std::string& item, const std::string& method, int x = 0, int y = 0) const {
        return StartClick(item, method, x, y) != nullptr;
    }
    // What gdbus said about the last click.
    const std::string& LastClickLog() const { return lastClick_; }

    // The window manager's stacking order of the managed windows, bottom first.
    std::vector<unsigned long> Stacking() const { return RootWindowList("_NET_CLIENT_LIST_STACKING"); }

    struct ScreenPlace {
        int x = 0;
        int y = 0;
        bool viewable = false;
    };
    // Where the X server itself shows a window: its top-left corner on the screen (whatever the
    // program believes), and whether it is mapped and viewable.  Nothing when the window is unknown.
    std::optional<ScreenPlace> PlaceOnScreen(unsigned long window) const {
        std::string out;
        if (RunProgram({FindProgram("xwininfo"), "-id", std::to_string(window)}, {{"DISPLAY", display()}}, "", 15000,
                       &out) != 0)
            return std::nullopt;
        const auto number = [&out](const std::string& key) -> std::optional<int> {
            const size_t at = out.find(key);
            if (at == std::string::npos) return std::nullopt;
            return std::atoi(out.c_str() + at + key.size());
        };
        const std::optional<int> x = number("Absolute upper-left X:");
        const std::optional<int> y = number("Absolute upper-left Y:");
        if (!x || !y) return std::nullopt;
        return ScreenPlace{*x, *y, out.find("Map State: IsViewable") != std::string::npos};
    }

private:
    PeerProcess* StartClick(const std::string& item, const std::string& method, int x, int y) const {
        clicks_.push_back(std::make_unique<PeerProcess>());
        PeerProcess& gdbus = *clicks_.back();
        const bool started = gdbus.Start(
            {FindProgram("gdbus"), "call", "--session", "--dest", item, "--object-path", "/StatusNotifierItem",
             "--method", "org.kde.StatusNotifierItem." + method, std::to_string(x), std::to_string(y)},
            dir_ / ("gdbus-" + std::to_string(clicks_.size()) + ".log"), {{"DBUS_SESSION_BUS_ADDRESS", bus_}});
        return started ? &gdbus : nullptr;
    }
    bool WindowManagerRuns() const {
        std::string out;
        RunProgram({FindProgram("xprop"), "-root", "_NET_SUPPORTING_WM_CHECK"}, {{"DISPLAY", display()}}, "", 15000,
                   &out);
        return out.find("window id #") != std::string::npos;
    }
    std::vector<unsigned long> RootWindowList(const std::string& property) const {
        std::string out;
        RunProgram({FindProgram("xprop"), "-root", property}, {{"DISPLAY", display()}}, "", 15000, &out);
        std::vector<unsigned long> ids;
        const size_t hash = out.find('#');
        if (hash == std::string::npos) return ids;
        std::istringstream in(out.substr(hash + 1));
        // An empty list (no window managed yet) leaves nothing after the '#'.
        for (std::string word; std::getline(in, word, ',');) {
            char* end = nullptr;
            const unsigned long id = std::strtoul(word.c_str(), &end, 16);
            if (end != word.c_str()) ids.push_back(id);
        }
        return ids;
    }
    std::vector<std::string> Lines(const std::string& prefix) const {
        std::vector<std::string> found;
        std::istringstream log(watcher_.Log());
        for (std::string line; std::getline(log, line);)
            if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
        return found;
    }

    XvfbDisplay xvfb_;
    TempDir dir_;
    std::string bus_;
    std::string error_;
    mutable std::string lastClick_;
    // The clicks' gdbus calls, ended with the desktop.
    mutable std::vector<std::unique_ptr<PeerProcess>> clicks_;
    PeerProcess dbus_;
    PeerProcess watcher_;
    PeerProcess wm_;
};

}  // namespace testsupport
