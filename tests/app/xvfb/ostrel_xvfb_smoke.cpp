// Ostrel as a user starts it, on an X server of the test's own (ctest label "xvfb"): a program folder
// of its own, a loopback HTTPS billing server, the login typed into the login window with xdotool
// or made by itself from a remembered account, the main window mapped (and a screenshot of it in
// test-artifacts/), then the exit command of the main menu or SIGTERM: exit status 0 and no
// process of its left.
// It runs in a network namespace and with /etc an overlay, since the start-up cleans up and
// installs the adapter.  The X server is reached through its socket file in /tmp.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/deadline.h"
#include "support/desktop_session.h"
#include "support/https_fixture.h"
#include "support/https_server.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/tempdir.h"
#include "support/xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Route;
using testsupport::Script;

const std::string kBuild = ZORVANE_BUILD_DIR;
const std::string kArtifacts = kBuild + "/test-artifacts";

std::string RunTool(const std::vector<std::string>& argv, int* status = nullptr) {
    std::string out;
    const int rc = testsupport::RunProgram(argv, {}, "", 15000, &out);
    if (status) *status = rc;
    return out;
}

using testsupport::WaitFor;

// The visible windows whose title matches the pattern, by id.
std::vector<std::string> VisibleWindows(const std::string& titlePattern) {
    std::istringstream ids(
        RunTool({testsupport::FindProgram("xdotool"), "search", "--onlyvisible", "--name", titlePattern}));
    std::vector<std::string> out;
    for (std::string id; std::getline(ids, id);)
        if (!id.empty()) out.push_back(id);
    return out;
}

bool Viewable(const std::string& id) {
    return RunTool({testsupport::FindProgram("xwininfo"), "-id", id}).find("Map State: IsViewable") !=
           std::string::npos;
}

// The number after a label of xwininfo's listing, -1 when absent.
int Field(const std::string& info, const std::string& label) {
    const size_t at = info.find(label);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
}

// The visible windows of a process (menus and tool windows too).
std::vector<std::string> VisibleWindowsOf(pid_t pid) {
    std::istringstream ids(RunTool(
        {testsupport::FindProgram("xdotool"), "search", "--onlyvisible", "--pid", std::to_string(pid), "--name", ""}));
    std::vector<std::string> out;
    for (std::string id; std::getline(ids, id);)
        if (!id.empty()) out.push_back(id);
    return out;
}

// Width and height of a BMP file from its header, {0, 0} when unreadable.
std::pair<int, int> BitmapSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[26] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header) || header[0] != 'B' || header[1] != 'M') return {0, 0};
    auto le32 = [&](int at) {
        return static_cast<int32_t>(header[at] | header[at + 1] << 8 | header[at + 2] << 16 |
                                    static_cast<uint32_t>(header[at + 3]) << 24);
    };
    return {le32(18), std::abs(le32(22))};
}

void Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testsupport::FindProgram("xdotool")};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = 0;
    const std::string out = RunTool(argv, &status);
    EXPECT_EQ(status, 0) << "xdotool " << args.front() << ": " << out;
}

// Every process descended from pid, as the kernel lists them now.
std::set<pid_t> Descendants(pid_t root) {
    std::map<pid_t, pid_t> parents;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            const pid_t pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            // pid (comm) state ppid ...: the name may hold blanks and brackets.
            const size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            parents[pid] = ppid;
        }
        ::closedir(proc);
    }
    std::set<pid_t> found = {root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parents)
            if (found.count(ppid) && found.insert(pid).second) grew = true;
    }
    found.erase(root);
    return found;
}

bool Alive(pid_t pid) {
    // A zombie has ended; only its parent has not collected it yet.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

const std::string kNode =
    R"({"type":6,"port":8388,"name":"Tokyo 1","hostname":"jp1.example.net","password":"pw","method":"aes-256-cfb",)"
    R"("protocol":"origin","obfs":"plain","traffic_remaining":1024,"group_name":"Basic"})";

std::string Body(const std::string& json) {
    return "\"body\":\"" + testsupport::JsonEscape(json) + "\"";
}

// A program folder as the installer leaves it, under root/program.
std::string MakeProgramFolder(const testsupport::TempDir& root) {
    const std::string program = root / "program";
    fs::create_directories(program + "/config");
    for (const char* folder : {"elsewhere", "pki", "work"}) fs::create_directories(root / folder);
    fs::copy_file(kBuild + "/Ostrel", program + "/Ostrel");
    for (const char* folder : {"res", "skins", "config"})
        fs::copy(kBuild + "/" + folder, program + "/" + folder,
                 fs::copy_options::recursive | fs::copy_options::skip_existing);
    return program;
}

// The desktop the runs show their windows on: set up by the fixture.
testsupport::DesktopSession* g_desktop = nullptr;

bool StartOstrel(testsupport::ChildProcess& ostrel, const testsupport::TempDir& root, const std::string& program) {
    std::map<std::string, std::string> env = {{"HOME", root / "home"},
                                              {"XDG_CONFIG_HOME", root / "home/.config"},
                                              {"XDG_DATA_HOME", root / "home/.local/share"},
                                              {"QT_QPA_PLATFORM", "xcb"}};
    if (g_desktop) env["DBUS_SESSION_BUS_ADDRESS"] = g_desktop->busAddress();
    return ostrel.Start({program + "/Ostrel"}, env, root / "elsewhere");
}

// Ostrel ends with 0 once `stop` has asked it to, and nothing it started outlives it.
template <typename F>
void EndsWithNothingLeft(testsupport::ChildProcess& ostrel, F stop) {
    const std::set<pid_t> children = Descendants(ostrel.pid());
    stop();
    EXPECT_EQ(ostrel.Wait(60000), 0);
    EXPECT_TRUE(WaitFor(
        [&] {
            for (pid_t pid : children)
                if (Alive(pid)) return false;
            return true;
        },
        15000))
        << children.size() << " processes of Ostrel outlived it";
}

// SIGTERM, as a session's end sends it: an orderly exit, nothing of it left running.
void EndsCleanlyOnSigterm(testsupport::ChildProcess& ostrel) {
    EndsWithNothingLeft(ostrel, [&] { ostrel.Signal(SIGTERM); });
}

// The loopback HTTPS billing server selling kNode, its CA installed in the program folder and its
// origin in config.ini after `settings`.  `loginFields` go into the login's route.
bool StartBilling(testsupport::ScriptedHttpServer& billing, const testsupport::TempDir& root,
                  const std::string& program, const std::string& loginFields, const std::string& settings = "") {
    testsupport::TestPki pki;
    if (!testsupport::MakeTestPki(root / "pki", pki)) {
        ADD_FAILURE() << "openssl could not make the test CA";
        return false;
    }
    fs::copy_file(pki.caCert, program + "/curl-ca-bundle.crt");
    const std::string login = Route(R"("path":"/WHMCS_API.php","form":{"command":"login"},)" + loginFields +
                                    Body(R"({"errcode":0,"token":5})"));
    const std::string list = Route(R"("path":"/WHMCS_API.php","form":{"command":"allproxylist"},)" +
                                   Body("{\"errcode\":0,\"proxylist\":[[" + kNode + "]]}"));
    if (!billing.Start(root / "work", Script({login, list}), pki.serverCert, pki.serverKey)) {
        ADD_FAILURE() << billing.Log();
        return false;
    }
    testsupport::WriteTextFile(program + "/config/config.ini",
                               settings + "[endpoints]\nbilling_origin=" + billing.Origin() + "\n");
    return true;
}

// Whether the billing server's login request carried this account.
bool LoggedInAs(const testsupport::ScriptedHttpServer& billing, const std::string& user, const std::string& password) {
    bool found = false;
    for (const auto& request : billing.Requests())
        if (request.form.count("command") && request.form.at("command") == "login")
            found = request.form.count("email") && request.form.at("email") == user && request.form.count("password") &&
                    request.form.at("password") == password;
    return found;
}

const char* const kLoginTitle = "^Zorvane 6\\.0$";

// The visible windows of this title once one shows; none when none showed within the time.
std::vector<std::string> WaitForWindows(const char* titlePattern, int timeoutMs = 60000) {
    std::vector<std::string> windows;
    WaitFor([&] { return !(windows = VisibleWindows(titlePattern)).empty(); }, timeoutMs);
    return windows;
}

// Each test runs as root in a namespace of its own, with a fresh program folder.
class OstrelUnderXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NETNS();
        // A desktop as a user has one: a window manager, a session bus, a tray.
        desktop_.emplace(kBuild + "/tests/helpers/status_notifier_watcher", "1280x800x24");
        ASSERT_EQ(desktop_->error(), "");
        g_desktop = &*desktop_;
        // Ostrel, xdotool and the screenshot tool inherit it.
        ::setenv("DISPLAY", desktop_->display().c_str(), 1);
        ::unsetenv("XAUTHORITY");
    }
    void TearDown() override { g_desktop = nullptr; }

    template <typename F>
    void Run(F body) {
        // As root in a network namespace with an /etc overlay and a single-instance guard of its
        // own: the other Ostrel tests run beside it.
        const int rc = testsupport::RunWithInstanceGuardOfItsOwn(true, [&] {
            testsupport::TempDir root;
            const std::string program = MakeProgramFolder(root);
            body(root, program);
        });
        if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay file system here";
        EXPECT_EQ(rc, 0) << "see the failures printed above";
    }

private:
    std::optional<testsupport::DesktopSession> desktop_;
};

TEST_F(OstrelUnderXvfb, LogsInThroughTheLoginWindowShowsTheMainWindowAndEndsCleanlyOnSigterm) {
    Run([&](const testsupport::TempDir& root, const std::string& program) {
        testsupport::ScriptedHttpServer billing;
        if (!StartBilling(billing, root, program, "")) return;

        testsupport::ChildProcess ostrel;
        ASSERT_TRUE(StartOstrel(ostrel, root, program));

        // The login window: typed into as a user does, the user name having the focus.
        std::vector<std::string> windows = WaitForWindows(kLoginTitle);
        EXPECT_FALSE(windows.empty()) << "no login window";
        if (!windows.empty()) {
            const std::string loginWindow = windows.front();
            EXPECT_TRUE(Viewable(loginWindow));
            Xdotool({"windowfocus", "--sync", loginWindow});
            Xdotool({"type", "--delay", "20", "smoke-user"});
            Xdotool({"key", "Tab"});
            Xdotool({"type", "--delay", "20", "smoke-pass"});
            Xdotool({"key", "Return"});

            // The main window, the login window gone.
            windows = WaitForWindows("^Zorvane$");
            EXPECT_FALSE(windows.empty()) << "no main window; the billing server saw:\n" << billing.Log();
            if (!windows.empty()) {
                EXPECT_TRUE(Viewable(windows.front()));
            }
            EXPECT_TRUE(VisibleWindows(kLoginTitle).empty());
            // The main window, not a message box of the same title: at least its client size
            // (400 wide; without a notice page as tall as its controls, far more than a box).
            if (!windows.empty()) {
                const std::string info = RunTool({testsupport::FindProgram("xwininfo"), "-id", windows.front()});
                EXPECT_GE(Field(info, "Width:"), 400) << info;
                EXPECT_GE(Field(info, "Height:"), 250) << info;
            }
        }
        EXPECT_TRUE(LoggedInAs(billing, "smoke-user", "smoke-pass")) << billing.Log();

        EndsCleanlyOnSigterm(ostrel);
    });
}

// A remembered account logs in by itself once the login window shows; the main window is saved as
// a screenshot; the main menu's Exit command, chosen with the mouse and keys, ends the program.
TEST_F(OstrelUnderXvfb, LogsInByItselfAndEndsThroughTheMainMenusExit) {
    Run([&](const testsupport::TempDir& root, const std::string& program) {
        // The login's answer waits until the test has seen the login window.  The account is
        // "smoke-user" and "smoke-pass", remembered as the settings keep them.
        const std::string release = root / "work/release-login";
        testsupport::ScriptedHttpServer billing;
        if (!StartBilling(
                billing, root, program, R"("hold_until":")" + testsupport::JsonEscape(release) + "\",",
                "[basic]\nusername=c21va2UtdXNlcg==\npassword=c21va2UtcGFzcw==\nrememberuser=1\nautologin=1\n"))
            return;

        testsupport::ChildProcess ostrel;
        ASSERT_TRUE(StartOstrel(ostrel, root, program));
        std::vector<std::string> windows = WaitForWindows(kLoginTitle);
        EXPECT_FALSE(windows.empty()) << "no login window";
        if (!windows.empty()) {
            EXPECT_TRUE(Viewable(windows.front()));
        }
        testsupport::WriteTextFile(release, "");

        windows = WaitForWindows("^Zorvane$");
        EXPECT_FALSE(windows.empty()) << "no main window; the billing server saw:\n" << billing.Log();
        EXPECT_TRUE(WaitFor([&] { return VisibleWindows(kLoginTitle).empty(); }, 15000));
        EXPECT_TRUE(LoggedInAs(billing, "smoke-user", "smoke-pass")) << billing.Log();
        if (windows.empty()) {
            ostrel.Signal(SIGTERM);
            ostrel.Wait(60000);
            return;
        }
        const std::string mainWindow = windows.front();
        EXPECT_TRUE(Viewable(mainWindow));

        // The node list filled from the billing server is drawn before the picture is taken.
        fs::create_directories(kArtifacts);
        int shot = -1;
        const std::string out =
            RunTool({kBuild + "/tests/xvfb_screenshot", kArtifacts + "/ostrel-main-window.png"}, &shot);
        EXPECT_EQ(shot, 0) << out;
        EXPECT_TRUE(fs::exists(kArtifacts + "/ostrel-main-window.png"));

        // The menu button sits right of the caption's buttons' row: square 24, 12 from the right
        // border, left of the exit button, 10 below the skin's title bar.
        const auto border = BitmapSize(program + "/skins/default/left-right-border.bmp");
        const auto title = BitmapSize(program + "/skins/default/dialog-title.bmp");
        ASSERT_GT(border.first, 0);
        ASSERT_GT(title.second, 0);
        const std::string info = RunTool({testsupport::FindProgram("xwininfo"), "-id", mainWindow});
        const int width = Field(info, "Width:");
        const int x = width - border.first / 2 - 12 - 24 - 5 - 12;
        const int y = title.second + 10 + 12;
        EndsWithNothingLeft(ostrel, [&] {
            const size_t before = VisibleWindowsOf(ostrel.pid()).size();
            Xdotool({"windowfocus", "--sync", mainWindow});
            Xdotool({"mousemove", "--window", mainWindow, std::to_string(x), std::to_string(y)});
            Xdotool({"click", "1"});
            EXPECT_TRUE(WaitFor([&] { return VisibleWindowsOf(ostrel.pid()).size() > before; }, 30000))
                << "the main menu did not open";
            // Up from no item chooses the last one: Exit.
            Xdotool({"key", "Up"});
            Xdotool({"key", "Return"});
        });
    });
}

// Connect fails in the worker (the namespace has no way out), which asks the user in a message
// box; with that box open, Exit is chosen from the tray icon's menu, opened by the panel as a
// right click over the session bus: the program ends with 0, rather than waiting in the box's loop
// for the worker that waits for the box.
TEST_F(OstrelUnderXvfb, ExitFromTheTrayMenuWhileAWorkersMessageBoxIsOpenEndsCleanly) {
    Run([&](const testsupport::TempDir& root, const std::string& program) {
        testsupport::ScriptedHttpServer billing;
        if (!StartBilling(
                billing, root, program, "",
                "[basic]\nusername=c21va2UtdXNlcg==\npassword=c21va2UtcGFzcw==\nrememberuser=1\nautologin=1\n"))
            return;
        testsupport::ChildProcess ostrel;
        ASSERT_TRUE(StartOstrel(ostrel, root, program));
        const std::vector<std::string> windows = WaitForWindows("^Zorvane$");
        ASSERT_FALSE(windows.empty()) << "no main window; the billing server saw:\n" << billing.Log();
        const std::string mainWindow = windows.front();
        std::string item;
        ASSERT_TRUE(WaitFor(
            [&] {
                const auto items = g_desktop->TrayItems();
                if (!items.empty()) item = items.back();
                return !item.empty();
            },
            30000))
            << "the tray icon never registered";

        // CONNECT: across the client width under the mode list, as the window lays it out.
        const auto title = BitmapSize(program + "/skins/default/dialog-title.bmp");
        ASSERT_GT(title.second, 0);
        const int width = Field(RunTool({testsupport::FindProgram("xwininfo"), "-id", mainWindow}), "Width:");
        const int connectCentre = 10 + 24 + 8 + 20 + 8 + 26 + 8 + 24 + 8 + 26 + 16 + 18;
        Xdotool({"windowactivate", "--sync", mainWindow});
        Xdotool({"mousemove", "--window", mainWindow, std::to_string(width / 2),
                 std::to_string(title.second + connectCentre)});
        Xdotool({"click", "1"});
        EXPECT_TRUE(WaitFor([&] { return VisibleWindows("^Zorvane$").size() >= 2; }, 60000))
            << "no message box from the connect";
        fs::create_directories(kArtifacts);
        RunTool({kBuild + "/tests/xvfb_screenshot", kArtifacts + "/ostrel-connect-message-box.png"});

        EndsWithNothingLeft(ostrel, [&] {
            const size_t before = VisibleWindowsOf(ostrel.pid()).size();
            EXPECT_TRUE(g_desktop->SendTrayClick(item, "ContextMenu", 200, 200));
            EXPECT_TRUE(WaitFor([&] { return VisibleWindowsOf(ostrel.pid()).size() > before; }, 30000))
                << "the tray menu did not open";
            // Up from no item chooses the last one: Exit.
            Xdotool({"key", "Up"});
            Xdotool({"key", "Return"});
        });
    });
}

// The end of a session while a message box is open over the login window: the box and the window
// are ended and the program exits, rather than waiting for a click that never comes.
TEST_F(OstrelUnderXvfb, SigtermWhileAMessageBoxIsOpenEndsCleanly) {
    Run([&](const testsupport::TempDir& root, const std::string& program) {
        testsupport::ChildProcess ostrel;
        ASSERT_TRUE(StartOstrel(ostrel, root, program));
        const std::vector<std::string> windows = WaitForWindows(kLoginTitle);
        ASSERT_FALSE(windows.empty()) << "no login window";
        // Log in with nothing typed: the box asking for the user name opens.
        Xdotool({"windowfocus", "--sync", windows.front()});
        Xdotool({"key", "Return"});
        EXPECT_TRUE(WaitFor([&] { return !VisibleWindows("^Zorvane$").empty(); }, 60000)) << "no message box";
        EndsCleanlyOnSigterm(ostrel);
    });
}

// ---- The dialogs of the tray menu and of the main menu ----

// A dialog that a menu item opens: the Down keys that reach the item in the menu just opened (from
// no item), the dialog's title, and whether it has a Save button (the default one: Return).
struct MenuDialog {
    const char* item;
    int downs;
    const char* title;
    bool saves;
};

// The tray menu: "Show main window...", "Settings...", "Events management...", "Exit".
constexpr MenuDialog kTrayDialogs[] = {
    {"Settings...", 2, "^Settings$", true},
    {"Events management...", 3, "^Events management$", false},
};
// The main menu: "Settings...", "Additional route management...", "Events management...",
// "Show logs...", "Exit".
constexpr MenuDialog kMainMenuDialogs[] = {
    {"Settings...", 1, "^Settings$", true},
    {"Additional route management...", 2, "^Additional route management$", false},
    {"Events management...", 3, "^Events management$", false},
    {"Show logs...", 4, "^Action logs$", false},
};

enum class Shut { kEscape, kSave, kWindowManager };

const char* NameOf(Shut way) {
    switch (way) {
    case Shut::kEscape: return "Esc";
    case Shut::kSave: return "Save";
    case Shut::kWindowManager: return "the window manager's close (Alt+F4)";
    }
    return "";
}

std::set<std::string> Sorted(const std::vector<std::string>& ids) {
    return {ids.begin(), ids.end()};
}

// The window the window manager made active, "" when none.
std::string ActiveWindow() {
    std::string id = RunTool({testsupport::FindProgram("xdotool"), "getactivewindow"});
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

// Ostrel logged in, its main window shown and its tray icon known to the panel, in a network of
// two Ethernet ends and a TUN device of its own, so the settings can be saved.
class OstrelMenus {
public:
    OstrelMenus(const testsupport::TempDir& root, const std::string& program) : root_(root), program_(program) {}

    bool Start() {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"link", "add", "zv0", "type", "veth", "peer", "name", "zv1"},
              {"addr", "add", "10.9.0.1/24", "dev", "zv0"},
              {"link", "set", "zv0", "up"},
              {"link", "set", "zv1", "up"},
              {"route", "add", "default", "via", "10.9.0.2", "dev", "zv0"},
              {"tuntap", "add", "dev", "velko1", "mode", "tun"}}) {
            std::vector<std::string> argv = {testsupport::FindProgram("ip")};
            argv.insert(argv.end(), args.begin(), args.end());
            int status = 0;
            const std::string out = RunTool(argv, &status);
            if (status != 0) {
                ADD_FAILURE() << "ip " << args.front() << ": " << out;
                return false;
            }
        }
        if (!StartBilling(
                billing_, root_, program_, "",
                "[basic]\nusername=c21va2UtdXNlcg==\npassword=c21va2UtcGFzcw==\nrememberuser=1\nautologin=1\n"))
            return false;
        if (!StartOstrel(ostrel, root_, program_)) {
            ADD_FAILURE() << "Ostrel did not start";
            return false;
        }
        const std::vector<std::string> windows = WaitForWindows("^Zorvane$");
        if (windows.empty()) {
            ADD_FAILURE() << "no main window; the billing server saw:\n" << billing_.Log();
            return false;
        }
        mainWindow_ = windows.front();
        if (!WaitFor([&] { return VisibleWindows(kLoginTitle).empty(); }, 30000)) {
            ADD_FAILURE() << "the login window stayed";
            return false;
        }
        if (!WaitFor(
                [&] {
                    const auto items = g_desktop->TrayItems();
                    if (!items.empty()) item_ = items.back();
                    return !item_.empty();
                },
                30000)) {
            ADD_FAILURE() << "the tray icon never registered";
            return false;
        }
        return true;
    }

    // A right click on the tray icon, as the panel sends it; true once the menu is on the screen.
    bool OpenTrayMenu() {
        const std::vector<std::string> before = VisibleWindowsOf(ostrel.pid());
        EXPECT_TRUE(g_desktop->SendTrayClick(item_, "ContextMenu", 400, 600));
        return WaitForNewWindow(before);
    }

    // A click on the main window's menu button; true once the menu is on the screen.
    bool OpenMainMenu() {
        // The menu button sits left of the exit button, 12 from the right border, 10 below the
        // skin's title bar.
        const auto border = BitmapSize(program_ + "/skins/default/left-right-border.bmp");
        const auto title = BitmapSize(program_ + "/skins/default/dialog-title.bmp");
        const int width = Field(RunTool({testsupport::FindProgram("xwininfo"), "-id", mainWindow_}), "Width:");
        const int x = width - border.first / 2 - 12 - 24 - 5 - 12;
        const int y = title.second + 10 + 12;
        const std::vector<std::string> before = VisibleWindowsOf(ostrel.pid());
        Xdotool({"mousemove", "--window", mainWindow_, std::to_string(x), std::to_string(y)});
        Xdotool({"click", "1"});
        return WaitForNewWindow(before);
    }

    // A window of Ostrel's shows that was not there before (a menu).
    bool WaitForNewWindow(const std::vector<std::string>& before) {
        return WaitFor(
            [&] {
                for (const std::string& id : VisibleWindowsOf(ostrel.pid()))
                    if (std::find(before.begin(), before.end(), id) == before.end()) return true;
                return false;
            },
            30000);
    }

    // The keys that choose the item in the menu just opened.
    void Keys(const MenuDialog& dialog) {
        std::vector<std::string> keys = {"key"};
        keys.insert(keys.end(), static_cast<size_t>(dialog.downs), "Down");
        keys.push_back("Return");
        Xdotool(keys);
    }

    // Chooses the item with the keys; its dialog, once it alone shows and has the focus.
    std::string Choose(const MenuDialog& dialog) {
        Keys(dialog);
        std::vector<std::string> shown;
        EXPECT_TRUE(WaitFor([&] { return !(shown = VisibleWindows(dialog.title)).empty(); }, 30000))
            << "no dialog " << dialog.title << "; Ostrel alive " << Alive(ostrel.pid());
        if (shown.empty()) return "";
        EXPECT_EQ(shown.size(), 1u) << "more than one dialog " << dialog.title;
        EXPECT_TRUE(WaitFor([&] { return ActiveWindow() == shown.front(); }, 30000))
            << "the dialog " << dialog.title << " did not get the focus";
        return shown.front();
    }

    // Closes the dialog the given way; it goes and Ostrel lives.
    void Close(const MenuDialog& dialog, const std::string& shown, Shut way) {
        ASSERT_EQ(ActiveWindow(), shown);
        Xdotool({"key", way == Shut::kEscape ? "Escape" : way == Shut::kSave ? "Return" : "alt+F4"});
        ASSERT_TRUE(WaitFor([&] { return VisibleWindows(dialog.title).empty(); }, 30000))
            << NameOf(way) << " did not close " << dialog.title << "; Ostrel alive " << Alive(ostrel.pid());
        ASSERT_TRUE(Alive(ostrel.pid())) << "Ostrel ended once " << dialog.title << " closed";
    }

    // Chooses the item and closes its dialog the given way.
    void ChooseAndClose(const MenuDialog& dialog, Shut way) {
        const std::string shown = Choose(dialog);
        if (::testing::Test::HasFailure()) return;
        Close(dialog, shown, way);
    }

    // The menu opens once more and Esc closes it: the program still answers its tray.
    void MenuStillWorks() {
        const std::set<std::string> before = Sorted(VisibleWindowsOf(ostrel.pid()));
        ASSERT_TRUE(OpenTrayMenu()) << "the tray menu did not open again; Ostrel alive " << Alive(ostrel.pid());
        Xdotool({"key", "Escape"});
        EXPECT_TRUE(WaitFor([&] { return Sorted(VisibleWindowsOf(ostrel.pid())) == before; }, 30000))
            << "Esc left the tray menu open";
        EXPECT_TRUE(Alive(ostrel.pid()));
    }

    testsupport::ChildProcess ostrel;

private:
    const testsupport::TempDir& root_;
    std::string program_;
    testsupport::ScriptedHttpServer billing_;
    std::string mainWindow_;
    std::string item_;
};

// Each dialog of a menu chosen with the keys from the menu just opened, and closed with Esc, with
// Save where it has one, and by the window manager's close, five rounds each; the tray menu opens
// once more after them: Ostrel lives on, and ends as it should.
void DialogRounds(OstrelMenus& ostrel, const char* menu, std::span<const MenuDialog> dialogs,
                  bool (OstrelMenus::*open)()) {
    for (int round = 1; round <= 5; ++round) {
        for (const MenuDialog& dialog : dialogs) {
            for (Shut way : {Shut::kEscape, Shut::kSave, Shut::kWindowManager}) {
                if (way == Shut::kSave && !dialog.saves) continue;
                SCOPED_TRACE(std::string("round ") + std::to_string(round) + ": " + menu + ", " + dialog.item +
                             ", closed with " + NameOf(way));
                ASSERT_TRUE((ostrel.*open)()) << "no " << menu << "; Ostrel alive " << Alive(ostrel.ostrel.pid());
                ostrel.ChooseAndClose(dialog, way);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
    ostrel.MenuStillWorks();
    EndsCleanlyOnSigterm(ostrel.ostrel);
}

// After a right click on the tray icon, as the panel sends it.
TEST_F(OstrelUnderXvfb, TheTrayMenusDialogsCloseEveryWayAndOstrelLivesOn) {
    Run([&](const testsupport::TempDir& root, const std::string& program) {
        OstrelMenus ostrel(root, program);
        if (ostrel.Start()) DialogRounds(ostrel, "tray menu", kTrayDialogs, &OstrelMenus::OpenTrayMenu);
    });
}

// After a click on the main window's menu button.
TEST_F(OstrelUnderXvfb, TheMainMenusDialogsCloseEveryWayAndOstrelLivesOn) {
    Run([&](const testsupport::TempDir& root, const std::string& program) {
        OstrelMenus ostrel(root, program);
        if (ostrel.Start()) DialogRounds(ostrel, "main menu", kMainMenuDialogs, &OstrelMenus::OpenMainMenu);
    });
}

// With a dialog of the tray menu open under another program's window, its item chosen again brings
// that dialog to the front and the focus to it; no second one is stacked on it.
TEST_F(OstrelUnderXvfb, ATrayDialogChosenAgainComesToTheFrontAlone) {
    Run([&](const testsupport::TempDir& root, const std::string& program) {
        OstrelMenus ostrel(root, program);
        if (!ostrel.Start()) return;
        for (const MenuDialog& dialog : kTrayDialogs) {
            SCOPED_TRACE(dialog.item);
            ASSERT_TRUE(ostrel.OpenTrayMenu());
            const std::string shown = ostrel.Choose(dialog);
            if (HasFailure()) return;
            // Another program's window over it, with the focus.
            testsupport::ChildProcess cover;
            ASSERT_TRUE(cover.Start({testsupport::FindProgram("xmessage"), "-geometry", "+0+0", "cover"}));
            std::vector<std::string> covers;
            ASSERT_TRUE(WaitFor([&] { return !(covers = VisibleWindows("^xmessage$")).empty(); }, 30000));
            Xdotool({"windowactivate", "--sync", covers.front()});
            ASSERT_TRUE(WaitFor([&] { return ActiveWindow() == covers.front(); }, 30000));

            ASSERT_TRUE(ostrel.OpenTrayMenu());
            ostrel.Keys(dialog);
            EXPECT_TRUE(WaitFor([&] { return ActiveWindow() == shown; }, 30000))
                << "the open dialog did not come to the front";
            EXPECT_EQ(VisibleWindows(dialog.title), std::vector<std::string>{shown});
            ostrel.Close(dialog, shown, Shut::kEscape);
            if (HasFatalFailure()) return;
            cover.Signal(SIGTERM);
            cover.Wait(10000);
        }
        ostrel.MenuStillWorks();
        EndsCleanlyOnSigterm(ostrel.ostrel);
    });
}

// ---- A login that waits for a billing server that never answers ----

// The window under the pointer once it is moved to the middle of the window `id`: the top one there.
// The window manager's frame around a client window (the child of the root that holds it), by id;
// the pointer finds frames, not the clients inside them.
std::string FrameOf(const std::string& id) {
    unsigned long window = std::strtoul(id.c_str(), nullptr, 10);
    for (int depth = 0; depth < 16; ++depth) {
        const std::string tree =
            RunTool({testsupport::FindProgram("xwininfo"), "-tree", "-id", std::to_string(window)});
        const size_t root = tree.find("Root window id: ");
        const size_t parent = tree.find("Parent window id: ");
        if (root == std::string::npos || parent == std::string::npos) break;
        const unsigned long rootId = std::strtoul(tree.c_str() + root + 16, nullptr, 16);
        const unsigned long parentId = std::strtoul(tree.c_str() + parent + 18, nullptr, 16);
        if (parentId == rootId || parentId == 0) break;
        window = parentId;
    }
    return std::to_string(window);
}

std::string TopWindowAtTheMiddleOf(const std::string& id) {
    const std::string info = RunTool({testsupport::FindProgram("xwininfo"), "-id", id});
    const int x = Field(info, "Absolute upper-left X:") + Field(info, "Width:") / 2;
    const int y = Field(info, "Absolute upper-left Y:") + Field(info, "Height:") / 2;
    RunTool({testsupport::FindProgram("xdotool"), "mousemove", "--sync", std::to_string(x), std::to_string(y)});
    const std::string where = RunTool({testsupport::FindProgram("xdotool"), "getmouselocation", "--shell"});
    const size_t at = where.find("WINDOW=");
    return at == std::string::npos ? "" : where.substr(at + 7, where.find('\n', at) - at - 7);
}

// A remembered account logs in by itself against a billing server that takes the login and never
// answers (the client keeps its real time-outs: 30 seconds for each of four attempts).  Returns
// the login window once the server has the request; "" after a failure.
std::string StartStalledLogin(testsupport::ScriptedHttpServer& billing, testsupport::ChildProcess& ostrel,
                              const testsupport::TempDir& root, const std::string& program) {
    if (!StartBilling(billing, root, program, R"("stall":true,)",
                      "[basic]\nusername=c21va2UtdXNlcg==\npassword=c21va2UtcGFzcw==\nrememberuser=1\nautologin=1\n"))
        return "";
    if (!StartOstrel(ostrel, root, program)) {
        ADD_FAILURE() << "Ostrel did not start";
        return "";
    }
    const std::vector<std::string> windows = WaitForWindows(kLoginTitle);
    EXPECT_FALSE(windows.empty()) << "no login window";
    EXPECT_TRUE(WaitFor([&] { return LoggedInAs(billing, "smoke-user", "smoke-pass"); }, 60000)) << billing.Log();
    return windows.empty() ? "" : windows.front();
}

// Esc in the login window and SIGTERM end the waiting login: the window goes within a second and
// Ostrel exits with 0, nothing of it left.
TEST_F(OstrelUnderXvfb, EndingAStalledLoginTakesUnderASecond) {
    const struct {
        const char* name;
        bool sigterm;
    } ways[] = {{"Esc", false}, {"SIGTERM", true}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        Run([&](const testsupport::TempDir& root, const std::string& program) {
            testsupport::ScriptedHttpServer billing;
            testsupport::ChildProcess ostrel;
            const std::string login = StartStalledLogin(billing, ostrel, root, program);
            if (login.empty()) return;
            if (!way.sigterm) Xdotool({"windowfocus", "--sync", login});
            EndsWithNothingLeft(ostrel, [&] {
                if (way.sigterm) {
                    ostrel.Signal(SIGTERM);
                } else {
                    Xdotool({"key", "Escape"});
                }
                EXPECT_TRUE(WaitFor([&] { return VisibleWindows(kLoginTitle).empty(); }, 1000, 10))
                    << "the login window was still there a second later";
            });
        });
    }
}

// Ostrel started again while the first one's login waits behind another program's window: the
// second ends at once with 0 and the login window comes up on top.
TEST_F(OstrelUnderXvfb, ASecondStartBringsTheWaitingLoginWindowForward) {
    Run([&](const testsupport::TempDir& root, const std::string& program) {
        testsupport::ScriptedHttpServer billing;
        testsupport::ChildProcess ostrel;
        const std::string login = StartStalledLogin(billing, ostrel, root, program);
        if (login.empty()) return;
        const std::string info = RunTool({testsupport::FindProgram("xwininfo"), "-id", login});
        const std::string geometry = std::to_string(Field(info, "Width:")) + "x" +
                                     std::to_string(Field(info, "Height:")) + "+" +
                                     std::to_string(Field(info, "Absolute upper-left X:")) + "+" +
                                     std::to_string(Field(info, "Absolute upper-left Y:"));
        testsupport::ChildProcess cover;
        ASSERT_TRUE(cover.Start({testsupport::FindProgram("xmessage"), "-geometry", geometry, "cover"}));
        ASSERT_TRUE(WaitFor([&] { return !VisibleWindows("^xmessage$").empty(); }, 30000));
        const std::string frame = FrameOf(login);
        ASSERT_TRUE(WaitFor([&] { return TopWindowAtTheMiddleOf(login) != frame; }, 10000));

        testsupport::ChildProcess second;
        ASSERT_TRUE(StartOstrel(second, root, program));
        EXPECT_EQ(second.Wait(60000), 0);
        EXPECT_TRUE(WaitFor([&] { return TopWindowAtTheMiddleOf(login) == frame; }, 10000))
            << "window " << TopWindowAtTheMiddleOf(login) << " is still on top";
        EXPECT_EQ(VisibleWindows(kLoginTitle).size(), 1u);
        EndsCleanlyOnSigterm(ostrel);
    });
}

}  // namespace
