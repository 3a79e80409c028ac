// The page program as the main window starts it: as the desktop user, sandboxed, steered over its
// control socket, ended with the window and with the process that started it.
#include "ui/web_page_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QLabel>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "page_test_support.h"
#include "platform/open_url.h"
#include "support/env_guard.h"
#include "support/fake_opener.h"
#include "support/tempdir.h"
#include "ui/ui_wait.h"

namespace {

using pagetest::PageServer;
using pagetest::RunInChild;
using uitest::WaitUntil;

constexpr int kPageLoadMs = 60000;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "Uid:" and the like of /proc/<pid>/status.
std::string StatusField(pid_t pid, const std::string& field) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            std::string value = line.substr(field.size() + 1);
            std::istringstream words(value);
            std::string word, joined;
            while (words >> word) joined += (joined.empty() ? "" : " ") + word;
            return joined;
        }
    }
    return std::string();
}

pid_t ParentOf(pid_t pid) {
    const std::string ppid = StatusField(pid, "PPid");
    return ppid.empty() ? -1 : std::atoi(ppid.c_str());
}

// Every process below pid.
std::vector<pid_t> Descendants(pid_t pid) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t p = std::atoi(name.c_str());
        for (pid_t up = ParentOf(p); up > 1; up = ParentOf(up)) {
            if (up == pid) {
                found.push_back(p);
                break;
            }
        }
    }
    return found;
}

bool IsGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    return StatusField(pid, "State").rfind("Z", 0) == 0;
}

// The desktop user is nobody, given the way sudo gives it.
void UseNobodyAsDesktopUser(testsupport::EnvGuard& env) {
    env.Set("PKEXEC_UID", nullptr);
    env.Set("SUDO_UID", "65534");
}

// A window whose top area is the notice page's place.
struct MainWindowStandIn {
    QWidget window;
    QLabel* area;
    MainWindowStandIn() : area(new QLabel(&window)) {
        window.resize(400, 300);
        area->setGeometry(10, 20, 380, 120);
        area->hide();
        window.show();
    }
};

TEST(NoticePageProcess, RendersAsTheDesktopUserInChromiumsSandboxAndEndsWhenClosed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the page as another user";
    RunInChild([] {
        testsupport::EnvGuard env;
        UseNobodyAsDesktopUser(env);
        CWebPageProcess::SetProgramForTest(std::string(ZORVANE_BUILD_DIR) + "/ostrel-page");
        PageServer server;
        server.Set("/gonggao2", {"<html><body>notice</body></html>"});
        MainWindowStandIn main;
        CWebPageProcess page;
        bool loaded = false;
        QObject::connect(&page, &CWebPageProcess::pageLoaded, [&loaded](bool ok) { loaded = ok; });
        ASSERT_EQ(page.Start(QString::fromStdString(server.Origin() + "/gonggao2"), "Loading", main.area),
                  CWebPageProcess::StartResult::kStarted);
        const pid_t pid = page.Pid();
        ASSERT_TRUE(WaitUntil([&] { return loaded; }, kPageLoadMs));

        EXPECT_EQ(StatusField(pid, "Uid"), "65534 65534 65534 65534");
        EXPECT_EQ(StatusField(pid, "Gid"), "65534 65534 65534 65534");
        for (const std::string& group : [&] {
                 std::istringstream words(StatusField(pid, "Groups"));
                 std::vector<std::string> all;
                 for (std::string w; words >> w;) all.push_back(w);
                 return all;
             }())
            EXPECT_NE(group, "0");

        // Chromium's processes below it never run as root, and its renderer (a fork of the
        // sandboxed zygote, so it bears the zygote's command line) runs in the sandbox: a user
        // namespace of its own and a seccomp filter.
        char own[256] = {};
        ASSERT_GT(::readlink(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), own, sizeof own - 1), 0);
        const std::vector<pid_t> below = Descendants(pid);
        std::vector<pid_t> sandboxed;
        std::string tree;
        for (pid_t p : below) {
            const std::string proc = "/proc/" + std::to_string(p);
            char theirs[256] = {};
            ::readlink((proc + "/ns/user").c_str(), theirs, sizeof theirs - 1);
            tree += std::to_string(p) + " seccomp " + StatusField(p, "Seccomp") + " ns " + theirs + ": " +
                    ReadFile(proc + "/cmdline") + "\n";
            EXPECT_EQ(StatusField(p, "Uid"), "65534 65534 65534 65534") << p;
            if (StatusField(p, "Seccomp") == "2" && std::string(theirs) != own) sandboxed.push_back(p);
        }
        ASSERT_FALSE(sandboxed.empty()) << "page program " << pid << " ns " << own << "\n" << tree;

        page.Close();
        EXPECT_FALSE(page.IsRunning());
        EXPECT_TRUE(IsGone(pid));
        for (pid_t p : below) EXPECT_TRUE(WaitUntil([&] { return IsGone(p); }, 20000)) << p;
        CWebPageProcess::SetProgramForTest("");
    });
}

// The fake page program in a folder everyone may use, with its script.
class FakePageFolder {
public:
    explicit FakePageFolder(const std::string& script) {
        ::chmod(dir_.path().c_str(), 0777);
        std::filesystem::copy_file(std::string(ZORVANE_TEST_HELPER_DIR) + "/fake_page_program", program());
        ::chmod(program().c_str(), 0755);
        testsupport::WriteTextFile(dir_ / "script", script);
        ::chmod((dir_ / "script").c_str(), 0644);
    }
    std::string program() const { return dir_ / "fake_page_program"; }
    bool WaitForRecord() const {
        return WaitUntil([&] { return std::filesystem::exists(dir_ / "record"); }, 20000);
    }
    std::vector<std::string> Record(const std::string& kind) const {
        std::vector<std::string> values;
        std::istringstream in(ReadFile(dir_ / "record"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(kind + " ", 0) == 0) values.push_back(line.substr(kind.size() + 1));
        }
        return values;
    }
    std::vector<std::string> Received() const {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(dir_ / "received"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    testsupport::TempDir dir_;
};

TEST(NoticePageProcess, StartsAsTheUserWithTheirEnvironmentAndNothingElseOfOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the page as another user";
    RunInChild([] {
        testsupport::EnvGuard env;
        UseNobodyAsDesktopUser(env);
        env.Set("DISPLAY", ":7");
        env.Set("QTWEBENGINE_DISABLE_SANDBOX", "1");
        env.Set("ZORVANE_SECRET", "root's");
        FakePageFolder fake("loaded 1\n");
        CWebPageProcess::SetProgramForTest(fake.program());
        MainWindowStandIn main;
        CWebPageProcess page;
        bool loaded = false;
        QObject::connect(&page, &CWebPageProcess::pageLoaded, [&loaded](bool ok) { loaded = ok; });
        ASSERT_EQ(page.Start("http://127.0.0.1:9/gonggao2", "Loading", main.area),
                  CWebPageProcess::StartResult::kStarted);
        ASSERT_TRUE(WaitUntil([&] { return loaded; }));
        ASSERT_TRUE(fake.WaitForRecord());
        EXPECT_EQ(fake.Record("uid"), std::vector<std::string>{"65534 65534"});
        EXPECT_EQ(fake.Record("gid"), std::vector<std::string>{"65534 65534"});
        const std::vector<std::string> groups = fake.Record("groups");
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ((" " + groups[0] + " ").find(" 0 "), std::string::npos) << groups[0];
        // Its standard descriptors and the control socket, nothing of ours besides.
        EXPECT_EQ(fake.Record("fds"), std::vector<std::string>{"0 1 2 3"});
        EXPECT_EQ(fake.Record("arg"),
                  (std::vector<std::string>{"--control-fd", "3", "--url", "http://127.0.0.1:9/gonggao2",
                                            "--loading-text", "Loading"}));
        std::set<std::string> environment;
        for (const std::string& e : fake.Record("env")) environment.insert(e);
        EXPECT_TRUE(environment.count("USER=nobody"));
        EXPECT_TRUE(environment.count("DISPLAY=:7"));
        EXPECT_TRUE(environment.count("QT_QPA_PLATFORM=offscreen"));
        for (const std::string& e : environment) {
            EXPECT_EQ(e.rfind("ZORVANE_SECRET=", 0), std::string::npos);
            EXPECT_EQ(e.rfind("QTWEBENGINE_DISABLE_SANDBOX=", 0), std::string::npos);
            EXPECT_EQ(e.rfind("SUDO_UID=", 0), std::string::npos);
        }

        // The window it belongs to comes first; the area's place on the screen, and whether the
        // window shows, follow the window.
        ASSERT_TRUE(WaitUntil([&] { return fake.Received().size() >= 3; }));
        EXPECT_EQ(fake.Received()[0], "owner " + std::to_string(main.window.winId()));
        const QPoint origin = main.window.mapToGlobal(QPoint(10, 20));
        const std::string placed =
            "place " + std::to_string(origin.x()) + " " + std::to_string(origin.y()) + " 380 120";
        EXPECT_EQ(fake.Received()[1], placed);
        EXPECT_EQ(fake.Received()[2], "show");
        main.window.hide();
        ASSERT_TRUE(WaitUntil([&] { return fake.Received().size() >= 5; }));
        EXPECT_EQ(fake.Received().back(), "hide");

        bool finished = false;
        QObject::connect(&page, &CWebPageProcess::finished, [&finished] { finished = true; });
        const pid_t pid = page.Pid();
        page.Close();
        EXPECT_TRUE(finished);
        EXPECT_TRUE(IsGone(pid));
        CWebPageProcess::SetProgramForTest("");
    });
}

TEST(NoticePageProcess, OnlyHttpLinksFromThePageReachTheBrowserAsTheDesktopUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the page as another user";
    RunInChild([] {
        testsupport::FakeOpener opener;
        UseNobodyAsDesktopUser(opener.env());
        // The refused ones come first; "loaded" last tells that all before it were handled.
        FakePageFolder fake(
            "open file:///etc/passwd\nopen mailto:someone@example.com\nopen javascript:alert(1)\n"
            "open http://127.0.0.1:9/elsewhere\nloaded 1\n");
        CWebPageProcess::SetProgramForTest(fake.program());
        MainWindowStandIn main;
        CWebPageProcess page;
        bool loaded = false;
        QObject::connect(&page, &CWebPageProcess::pageLoaded, [&loaded](bool ok) { loaded = ok; });
        ASSERT_EQ(page.Start("http://127.0.0.1:9/gonggao2", "Loading", main.area),
                  CWebPageProcess::StartResult::kStarted);
        ASSERT_TRUE(WaitUntil([&] { return loaded; }));
        ASSERT_TRUE(opener.WaitForCalls(1));
        const auto calls = opener.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args, std::vector<std::string>{"http://127.0.0.1:9/elsewhere"});
        EXPECT_EQ(calls[0].uid, "65534");
        page.Close();
        CWebPageProcess::SetProgramForTest("");
    });
}

TEST(NoticePageProcess, DiesWithTheProcessThatStartedIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the page as another user";
    int pids[2];
    ASSERT_EQ(::pipe(pids), 0);
    FakePageFolder fake("");
    RunInChild([&] {
        testsupport::EnvGuard env;
        UseNobodyAsDesktopUser(env);
        CWebPageProcess::SetProgramForTest(fake.program());
        MainWindowStandIn main;
        auto* page = new CWebPageProcess();
        ASSERT_EQ(page->Start("http://127.0.0.1:9/", "Loading", main.area), CWebPageProcess::StartResult::kStarted);
        const pid_t pid = page->Pid();
        ASSERT_EQ(::write(pids[1], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
        // Gone without a word: no Close, no destructor.
        std::fflush(stdout);
        ::_exit(0);
    });
    pid_t pid = -1;
    ASSERT_EQ(::read(pids[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(pids[0]);
    ::close(pids[1]);
    const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(20));
    while (!IsGone(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(IsGone(pid));
}

TEST(NoticePageProcess, WithoutADesktopUserNothingStartsAndTheLogSaysWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "as another user the page simply runs as that user";
    RunInChild([] {
        testsupport::EnvGuard env;
        testsupport::TempDir sessions;
        platform::SetDesktopSessionsDirForTest(sessions.path());
        FakePageFolder fake("");
        CWebPageProcess::SetProgramForTest(fake.program());
        MainWindowStandIn main;
        const struct {
            const char* name;
            const char* sudoUid;
            const char* session;
        } cases[] = {
            {"no user at all", nullptr, nullptr},
            {"sudo from root", "0", nullptr},
            {"only root's graphical session", nullptr, "UID=0\nACTIVE=1\nTYPE=x11\n"},
            {"only a text session", nullptr, "UID=65534\nACTIVE=1\nTYPE=tty\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            env.Set("PKEXEC_UID", nullptr);
            env.Set("SUDO_UID", c.sudoUid);
            std::filesystem::remove(sessions / "1");
            if (c.session) testsupport::WriteTextFile(sessions / "1", c.session);
            CWebPageProcess page;
            testing::internal::CaptureStderr();
            EXPECT_EQ(page.Start("http://127.0.0.1:9/", "Loading", main.area),
                      CWebPageProcess::StartResult::kNoDesktopUser);
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_NE(log.find("notice page is not shown"), std::string::npos) << log;
            EXPECT_NE(log.find("desktop user"), std::string::npos) << log;
            EXPECT_FALSE(page.IsRunning());
        }
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(fake.program()).parent_path() / "record"));
        platform::SetDesktopSessionsDirForTest("");
        CWebPageProcess::SetProgramForTest("");
    });
}

}  // namespace
