// connect-runner end to end in a namespace of the test's own: a SOCKS node (microsocks), an HTTP
// server, the desktop's proxy settings in a keyfile of an unprivileged user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "netcfg/dns_config.h"
#include "netcfg/netcfg_fixture.h"
#include "netcfg/system_proxy.h"
#include "support/gsettings.h"
#include "support/tool_cli.h"

namespace {

using netcfgtest::InNamespace;

constexpr char kBody[] = "reached through the node\n";

class ConnectRunnerFixture {
public:
    explicit ConnectRunnerFixture(testsupport::TempDir& dir) : dir_(dir) {
        // A machine on a network has an IPv4 address besides loopback.  Without one, name look-ups
        // that ask only for configured address families (privoxy's, of its forwarder 127.0.0.1)
        // refuse IPv4 once the TUN device shows an IPv6 address.
        const std::string ip = testsupport::FindProgram("ip");
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {ip, "link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1"},
                 {ip, "addr", "add", "192.0.2.10/24", "dev", "uplink0"},
                 {ip, "link", "set", "uplink0", "up"}}) {
            std::string out;
            EXPECT_EQ(testsupport::RunProgram(args, {}, "", 15000, &out), 0) << out;
        }
        ::chmod(dir.path().c_str(), 0755);
        ::mkdir((dir / "xdg").c_str(), 0700);
        EXPECT_EQ(::chown((dir / "xdg").c_str(), 65534, 65534), 0);
        testsupport::WriteTextFile(dir / "www/page.txt", kBody);
        EXPECT_TRUE(http.Start(dir / "www"));
        EXPECT_TRUE(node.Start(dir.path()));
        testsupport::WriteTextFile(dir / "pd/config/config.ini", "[endpoints]\ntcp_test_url_1=http://127.0.0.1:" +
                                                                     std::to_string(http.port()) + "/page.txt\n");
        Set("org.gnome.system.proxy", "mode", "'auto'");
        Set("org.gnome.system.proxy.http", "host", "'old.example'");
        original = Snapshot();
    }

    std::string Gsettings(const std::vector<std::string>& args) {
        return testsupport::GsettingsAsNobody(dir_ / "xdg", args);
    }
    void Set(const std::string& schema, const std::string& key, const std::string& value) {
        Gsettings({"set", schema, key, value});
    }
    std::string Snapshot() {
        std::string all;
        for (const char* schema : {"org.gnome.system.proxy", "org.gnome.system.proxy.http",
                                   "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"})
            all += Gsettings({"list-recursively", schema}) + "\n";
        return all;
    }
    // desktopUser "": none to be found (no sudo or pkexec user, no session).  settingsBackend: the
    // desktop's settings back-end (the keyfile the fixture reads, or dconf).
    bool StartRunner(testsupport::ChildProcess& runner, uint16_t nodePort, const std::string& mode,
                     const std::string& desktopUser = "65534", const std::string& settingsBackend = "keyfile") {
        return runner.Start(RunnerArgs(nodePort, mode), RunnerEnv(desktopUser, settingsBackend));
    }
    std::vector<std::string> RunnerArgs(uint16_t nodePort, const std::string& mode) const {
        return {ZORVANE_BUILD_DIR "/connect-runner",
                "--type",
                "5",
                "--host",
                "127.0.0.1",
                "--port",
                std::to_string(nodePort),
                "--mode",
                mode,
                "--program-dir",
                dir_ / "pd"};
    }
    std::map<std::string, std::string> RunnerEnv(const std::string& desktopUser,
                                                 const std::string& settingsBackend) const {
        return {{"SUDO_UID", desktopUser},
                {"PKEXEC_UID", ""},
                {"GSETTINGS_BACKEND", settingsBackend},
                {"XDG_CONFIG_HOME", dir_ / "xdg"}};
    }

    testsupport::HttpFileServer http;
    testsupport::MicrosocksPeer node;
    std::string original;

private:
    testsupport::TempDir& dir_;
};

TEST(ConnectRunner, BrowserOnlyModesSendTheBrowserThroughTheNodeAndPutTheDesktopBack) {
    REQUIRE_NETNS();
    for (const bool skipChinese : {false, true}) {
        SCOPED_TRACE(skipChinese ? "browser-skip" : "browser");
        InNamespace([&] {
            testsupport::TempDir dir;
            ConnectRunnerFixture f(dir);
            testsupport::ChildProcess runner;
            ASSERT_TRUE(f.StartRunner(runner, f.node.port(), skipChinese ? "browser-skip" : "browser"));
            ASSERT_TRUE(runner.WaitForLine("Connected!", 60000)) << runner.output();
            EXPECT_NE(runner.output().find("Testing TCP connection for current node...\n"), std::string::npos);

            EXPECT_EQ(f.Gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'");
            const std::string port = f.Gsettings({"get", "org.gnome.system.proxy.http", "port"});
            EXPECT_EQ(f.Gsettings({"get", "org.gnome.system.proxy.https", "port"}), port);
            const auto ignore =
                netcfg::ParseStringArray(f.Gsettings({"get", "org.gnome.system.proxy", "ignore-hosts"}));
            EXPECT_EQ(std::find(ignore.begin(), ignore.end(), "*.cn") != ignore.end(), skipChinese);

            // A browser following the settings reaches the server through privoxy, the local service and the node.
            const int served = f.http.requestsServed();
            std::string out;
            EXPECT_EQ(testsupport::RunProgram({testsupport::FindProgram("curl"), "-sS", "-f", "--max-time", "20", "-x",
                                               "http://127.0.0.1:" + port,
                                               "http://127.0.0.1:" + std::to_string(f.http.port()) + "/page.txt"},
                                              {}, "", 30000, &out),
                      0);
            EXPECT_EQ(out, kBody);
            // The server counts a request once it has answered it.
            for (int i = 0; i < 500 && f.http.requestsServed() < served + 1; ++i) ::usleep(10000);
            EXPECT_EQ(f.http.requestsServed(), served + 1);

            runner.Signal(SIGINT);
            EXPECT_EQ(runner.Wait(30000), 0) << runner.output();
            EXPECT_NE(runner.output().find("DisConnecting...\nDisconnected!\n"), std::string::npos);
            EXPECT_EQ(f.Snapshot(), f.original);
        });
    }
}

TEST(ConnectRunner, FailedNodeTestLeavesTheDesktopAlone) {
    REQUIRE_NETNS();
    InNamespace([&] {
        testsupport::TempDir dir;
        ConnectRunnerFixture f(dir);
        f.node.Stop();
        testsupport::ChildProcess runner;
        ASSERT_TRUE(f.StartRunner(runner, f.node.port(), "browser"));
        EXPECT_EQ(runner.Wait(60000), 1) << runner.output();
        EXPECT_NE(runner.output().find("TCP connection test has failed, please switch a new node and try agian.\n"),
                  std::string::npos);
        EXPECT_EQ(runner.output().find("Connected!"), std::string::npos);
        EXPECT_EQ(f.Snapshot(), f.original);
    });
}

// No desktop user to switch the proxy for, or a desktop whose settings do not change (dconf with
// neither its folder, nobody's home being /nonexistent, nor its service: gsettings still exits 0):
// a browser would not go through the node, so there is no connection.  The run fails with its
// text, standard error says why once, and the local HTTP proxy and the desktop are as before.
TEST(ConnectRunner, BrowserModeWithoutADesktopToSwitchFailsCleanly) {
    REQUIRE_NETNS();
    const struct {
        const char* name;
        const char* desktopUser;
        const char* settingsBackend;
        const char* why;
    } cases[] = {{"no desktop user", "", "keyfile", "no desktop user found"},
                 {"settings that do not change", "65534", "dconf", "did not change"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InNamespace([&] {
            // No logind session either, in this namespace's view.
            if (::access("/run/systemd", F_OK) == 0) {
                ASSERT_EQ(::mount("tmpfs", "/run/systemd", "tmpfs", 0, nullptr), 0);
            }
            testsupport::TempDir dir;
            ConnectRunnerFixture f(dir);
            const testsupport::ToolResult r = testsupport::RunTool(
                f.RunnerArgs(f.node.port(), "browser"), f.RunnerEnv(c.desktopUser, c.settingsBackend), "", 60000);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            std::string output = r.out;
            while (!output.empty() && output.back() == '\n') output.pop_back();
            EXPECT_EQ(output.substr(output.rfind('\n') + 1),
                      "Can not set the system proxy, so the browser would not use the proxy.")
                << r.out;
            EXPECT_EQ(r.out.find("Connected!"), std::string::npos);
            const std::string box = "Can not set the system proxy, so the browser would not use the proxy.\n\n";
            const size_t at = r.err.find(box);
            ASSERT_NE(at, std::string::npos) << r.err;
            const std::string why = r.err.substr(at + box.size(), r.err.find('\n', at + box.size()) - at - box.size());
            EXPECT_NE(why.find(c.why), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(why), r.err.rfind(why)) << "said more than once:\n" << r.err;
            EXPECT_EQ(f.Snapshot(), f.original);
            EXPECT_FALSE(std::filesystem::exists(dir / "pd/config/system_proxy.saved"));
            EXPECT_FALSE(std::filesystem::exists(dir / "pd/temp/privoxy"));
        });
    }
}

// SIGTERM while the start-up clean-up waits (here for systemd-resolved to take a link back) ends
// the run at once; the record stays for the next start.  So does SIGINT for a runner started in a
// script's background, which inherits SIGINT ignored.
TEST(ConnectRunner, SigtermEndsTheStartUpCleanUp) {
    REQUIRE_NETNS();
    const struct {
        const char* name;
        int sig;
        bool background;
    } cases[] = {{"SIGTERM", SIGTERM, false}, {"SIGINT, started in a script's background", SIGINT, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InNamespace([&] {
            // systemd-resolved runs, in this namespace's view; its resolvectl never answers.  It holds
            // none of the test's output open and says who it is, so the test can end it.
            ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
            testsupport::WriteTextFile("/run/systemd/resolve/io.systemd.Resolve", "");
            testsupport::TempDir dir;
            testsupport::WriteTextFile(dir / "bin/resolvectl", "#!/bin/sh\nexec >/dev/null 2>&1\necho $$ > " +
                                                                   (dir / "pid.new") + "\nmv " + (dir / "pid.new") +
                                                                   " " + (dir / "pid") + "\nexec sleep 60\n");
            ::chmod((dir / "bin/resolvectl").c_str(), 0755);
            const std::string links = dir / "pd/config/resolved-links.backup";
            testsupport::WriteTextFile(links, netcfg::RenderResolvedLinks({{"zv0", {{"dns", {"192.0.2.1"}}}}}));
            const char* path = std::getenv("PATH");

            std::vector<std::string> argv = {ZORVANE_BUILD_DIR "/connect-runner",
                                             "--type",
                                             "5",
                                             "--host",
                                             "127.0.0.1",
                                             "--port",
                                             "1",
                                             "--program-dir",
                                             dir / "pd"};
            // The shell says the runner's pid, then waits for it and ends with its status.
            if (c.background)
                argv.insert(argv.begin(), {testsupport::FindProgram("sh"), "-c", "\"$@\" & echo $!; wait $!", "sh"});
            testsupport::ChildProcess runner;
            ASSERT_TRUE(runner.Start(argv, {{"PATH", dir / "bin:" + std::string(path ? path : "")}}));
            pid_t pid = runner.pid();
            if (c.background) {
                const std::optional<std::string> line = runner.ReadLine(30000);
                ASSERT_TRUE(line);
                pid = std::atoi(line->c_str());
                ASSERT_GT(pid, 1);
            }
            EXPECT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(dir / "pid"); }, 30000));
            ASSERT_EQ(::kill(pid, c.sig), 0);
            EXPECT_TRUE(testsupport::ReturnsWithin(1000, [&] { runner.Wait(30000); })) << runner.output();
            const pid_t resolvectl = std::atoi(testsupport::ReadTextFile(dir / "pid").c_str());
            if (resolvectl > 1 &&
                testsupport::ReadTextFile("/proc/" + std::to_string(resolvectl) + "/comm") == "sleep\n")
                ::kill(resolvectl, SIGKILL);
            EXPECT_EQ(runner.output(), c.background ? std::to_string(pid) + "\n" : "");
            EXPECT_TRUE(std::filesystem::exists(links));
        });
    }
}

void CheckNodeOptionsAlike() {
    testsupport::TempDir dir;
    testsupport::WriteSecretFile(dir / "password", "secret\n");
    testsupport::WriteSecretFile(dir / "readable", "secret\n", 0644);
    ::mkdir((dir / "pd").c_str(), 0755);
    struct Tool {
        std::string path;
        std::vector<std::string> args;
        // An argument checked after the node: its problem shows that the node passed.
        std::vector<std::string> later;
        std::string laterProblem;
    };
    const Tool tools[] = {
        {ZORVANE_BUILD_DIR "/proxy-runner",
         {},
         {"--listen-port", "70000"},
         "--listen-port must be a number from 0 to 65535"},
        {ZORVANE_BUILD_DIR "/connect-runner",
         {"--program-dir", dir / "pd"},
         {"--mode", "nonsense"},
         "--mode must be global, browser, browser-skip or rules FILE"},
    };
    const std::vector<std::string> node6 = {"--type", "6", "--host", "10.9.0.2", "--port", "8388"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string problem;  // "": the later argument's
        bool later = false;
    };
    const Case cases[] = {
        {{}, {}, "--type is required: 4 SOCKS4, 5 SOCKS5 or 6 Shadowsocks"},
        {{"--type", "7", "--host", "h", "--port", "1"}, {}, "--type must be a number from 4 to 6"},
        {{"--type", "5", "--port", "1"}, {}, "--host is required"},
        {{"--type", "5", "--host", "h", "--port", "65536"}, {}, "--port must be a number from 1 to 65535"},
        {node6, {}, "type 6 needs --password and --method"},
        {with(node6, {"--method", "aes-256-gcm"}), {}, "type 6 needs --password and --method"},
        {with(node6, {"--password-file", dir / "password"}), {}, "type 6 needs --password and --method"},
        {with(node6, {"--password-file", dir / "readable", "--method", "aes-256-gcm"}),
         {},
         "can be read by other users (mode 0644)"},
        {with(node6, {"--password", "pw", "--method", "aes-257-gcm"}), {}, "--method: no such cipher"},
        {with(node6, {"--password", "pw", "--method", "aes-256-gcm", "--obfs", "tls9"}), {}, "--obfs: no such obfs"},
        {with(node6, {"--password-file", dir / "password", "--password-file", dir / "password"}),
         {},
         "--password-file is given twice"},
        // What a SOCKS node would ignore: the user meant another node.
        {{"--type", "5", "--host", "h", "--port", "1080", "--method", "aes-256-gcm"},
         {},
         "--method is for type 6 (Shadowsocks) only"},
        {{"--type", "4", "--host", "h", "--port", "1080", "--obfs=plain"},
         {},
         "--obfs is for type 6 (Shadowsocks) only"},
        {{"--type", "5", "--host", "h", "--port", "1080", "--protocol", "origin"},
         {},
         "--protocol is for type 6 (Shadowsocks) only"},
        // A SOCKS5 user name goes with its password; SOCKS4's user id stands alone.
        {{"--type", "5", "--host", "h", "--port", "1080", "--user", "u"}, {}, "--user needs the node's password"},
        {{"--type", "5", "--host", "h", "--port", "1080", "--user", "u"}, {{"ZORVANE_PASSWORD", "secret"}}, "", true},
        {{"--type", "4", "--host", "h", "--port", "1080", "--user", "u"}, {}, "", true},
        // The password from a file or the environment passes the node's check.
        {with(node6, {"--password-file", dir / "password", "--method", "aes-256-gcm"}), {}, "", true},
        {with(node6, {"--method", "aes-256-gcm"}), {{"ZORVANE_PASSWORD", "secret"}}, "", true},
        {{"--type", "5", "--host", "h", "--port", "1080"}, {}, "", true},
    };
    for (const Tool& tool : tools) {
        for (const Case& c : cases) {
            std::string joined;
            for (const std::string& a : c.args) joined += a + " ";
            SCOPED_TRACE(tool.path + " " + joined);
            std::vector<std::string> argv = with(with({tool.path}, tool.args), c.args);
            if (c.later) argv = with(argv, tool.later);
            const testsupport::ToolResult r = testsupport::RunTool(argv, c.env, "", 5000);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(c.later ? tool.laterProblem : c.problem), std::string::npos) << r.err;
            EXPECT_TRUE(std::filesystem::is_empty(dir / "pd"));
        }
    }

    // A program folder that does not exist (a typo) is not made, nor used.
    const testsupport::ToolResult r = testsupport::RunTool(
        {ZORVANE_BUILD_DIR "/connect-runner", "--cleanup", "--program-dir", dir / "no-such-folder"}, {}, "", 5000);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--program-dir " + dir / "no-such-folder" + ": no such folder"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
}

// The two tools that run one node read its options alike, and refuse what is missing or wrong at
// once, before anything runs: nothing is started, nothing is written in the program folder.  In
// namespaces of the test's own with /etc an overlay, so that a runner that went on anyway changes
// nothing of the machine's.
TEST(ConnectRunner, NodeOptionsAreCheckedAlikeBeforeAnythingRuns) {
    REQUIRE_NETNS();
    const int rc = testsupport::RunWithEtcOverlay(true, [](const std::string&) {
        CheckNodeOptionsAlike();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay file system here";
    EXPECT_EQ(rc, 0) << "see the failures printed above";
}

// --cleanup connects nothing: a node or connect option beside it is refused, naming each, before
// anything runs.  A password in the environment is no option and does not stop it.
TEST(ConnectRunner, CleanupRefusesTheOptionsItWouldNotUse) {
    REQUIRE_NETNS();
    const int rc = testsupport::RunWithEtcOverlay(true, [](const std::string&) {
        testsupport::TempDir dir;
        testsupport::WriteSecretFile(dir / "password", "secret\n");
        ::mkdir((dir / "pd").c_str(), 0755);
        const struct {
            std::vector<std::string> args;
            std::map<std::string, std::string> env;
            std::string problem;  // "": the clean-up runs
        } cases[] = {
            {{"--type", "5", "--host", "127.0.0.1", "--port", "1080"}, {}, "not --type, --host, --port"},
            {{"--mode", "browser"}, {}, "not --mode"},
            {{"--no-udp", "--timestamps"}, {}, "not --no-udp, --timestamps"},
            {{"--password-file", dir / "password"}, {}, "not --password-file"},
            {{"--link-watch-ms", "100"}, {}, "not --link-watch-ms"},
            {{}, {{"ZORVANE_PASSWORD", "secret"}}, ""},
        };
        for (const auto& c : cases) {
            std::string joined;
            for (const std::string& a : c.args) joined += a + " ";
            SCOPED_TRACE(joined);
            std::vector<std::string> argv = {ZORVANE_BUILD_DIR "/connect-runner", "--cleanup", "--program-dir",
                                             dir / "pd"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            const testsupport::ToolResult r = testsupport::RunTool(argv, c.env, "", 30000);
            EXPECT_EQ(r.out, "");
            if (c.problem.empty()) {
                EXPECT_EQ(r.status, 0) << r.err;
                continue;
            }
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("connect-runner: --cleanup takes only --program-dir, " + c.problem + "\n"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(std::filesystem::is_empty(dir / "pd"));
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay file system here";
    EXPECT_EQ(rc, 0) << "see the failures printed above";
}

}  // namespace
