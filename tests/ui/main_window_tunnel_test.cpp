// The main window connecting for real: the window (main_window_connect, offscreen) in a network
// namespace of the test's, its node an ss-server in another namespace, traffic through the TUN
// device, and nothing left once it has disconnected.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "connect/tunnel_topology.h"

namespace {

using namespace tunneltest;

bool Printed(const testsupport::ChildProcess& window, const std::string& line) {
    return window.output().find(line + "\n") != std::string::npos;
}

std::vector<std::string> WindowArgs(const testsupport::TempDir& dir, const std::vector<std::string>& extra,
                                    const std::string& password = "secret") {
    std::vector<std::string> argv = {ZORVANE_TEST_HELPER_DIR "/main_window_connect",
                                     "--program-dir",
                                     dir / "pd",
                                     "--type",
                                     "6",
                                     "--host",
                                     kNode,
                                     "--port",
                                     "8388",
                                     "--password",
                                     password,
                                     "--method",
                                     "aes-256-gcm"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

std::map<std::string, std::string> WindowEnv(const testsupport::TempDir& dir) {
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"HOME", dir / "home"},
            {"XDG_CONFIG_HOME", dir / "home/.config"},
            {"XDG_DATA_HOME", dir / "home/.local/share"},
            {"XDG_RUNTIME_DIR", ""},
            {"DBUS_SESSION_BUS_ADDRESS", ""}};
}

TEST(MainWindowTunnel, ConnectButtonCarriesTrafficThroughTheTunnelAndDisconnectLeavesNothing) {
    REQUIRE_NETNS();
    InOverlay([&] {
        testsupport::TempDir dir;
        Topology net(dir, "w", NodeKind::kShadowsocks);
        ASSERT_TRUE(net.ready());
        const std::string before = net.Snapshot();

        testsupport::ChildProcess window;
        ASSERT_TRUE(window.Start(WindowArgs(dir, {"--address-wait-ms", "100,10000"}), WindowEnv(dir)));
        ASSERT_TRUE(window.WaitForLine("STATE connected", 90000)) << window.output();
        // The status lines of the connect, in order, as the window showed them.
        std::vector<std::string> lines = {"Please wait while connecting...",
                                          "Testing TCP connection for current node...",
                                          "Testing UDP relay for current node...",
                                          "Starting TAP service...",
                                          "Verifying connection's status...",
                                          "Configging network...",
                                          "Connected!"};
        size_t at = 0;
        for (const std::string& line : lines) {
            const size_t found = window.output().find(line + "\n", at);
            EXPECT_NE(found, std::string::npos) << line << " (in order) in\n" << window.output();
            if (found != std::string::npos) at = found;
        }
        EXPECT_EQ(window.ReadLine(10000).value_or("<none>"), "BUTTON DISCONNECT");
        // Connected: only the connect and exit buttons take clicks.
        EXPECT_EQ(window.ReadLine(10000).value_or("<none>"), "ENABLED 1122 1119");

        EXPECT_EQ(RouteDevice(kTarget), "velko1");
        EXPECT_EQ(RouteDevice(kNode), "zc0");
        EXPECT_EQ(Curl("http://10.77.0.1:8080/page.txt"), kBody);
        const std::string seen = SeenFrom(kTarget);
        EXPECT_FALSE(seen.empty());
        EXPECT_NE(seen, kClient) << "the target saw the client itself";

        // The button again: disconnected, the controls back, the network as it was.
        window.Signal(SIGUSR1);
        ASSERT_TRUE(window.WaitForLine("STATE idle", 60000)) << window.output();
        EXPECT_TRUE(Printed(window, "DisConnecting..."));
        EXPECT_TRUE(Printed(window, "Disconnected!"));
        EXPECT_EQ(window.ReadLine(10000).value_or("<none>"), "BUTTON CONNECT");
        EXPECT_EQ(window.ReadLine(10000).value_or("<none>"), "ENABLED 1122 1124 1020 1017 1024 1145 1119");
        EXPECT_EQ(RouteDevice(kTarget), "zc0");
        EXPECT_EQ(net.Snapshot(), before);

        window.Signal(SIGTERM);
        EXPECT_EQ(window.Wait(60000), 0) << window.output();
        EXPECT_EQ(net.Snapshot(), before);
    });
}

// The connects that fail, seen through the window: its last status line and box, the controls
// back, and nothing of the connect left; an exit while verifying ends the connect and the program.
struct FailedCase {
    const char* name;
    std::vector<std::string> extra;
    std::string password;
    std::string last;    // the last status line
    std::string box;     // a message box's text, "" for none
    std::string exitAt;  // exit once this line shows
};

void PrintTo(const FailedCase& c, std::ostream* os) {
    *os << c.name;
}

class MainWindowTunnelFailed : public ::testing::TestWithParam<FailedCase> {};

TEST_P(MainWindowTunnelFailed, ShowsItsTextAndLeavesNothingBehind) {
    REQUIRE_NETNS();
    const FailedCase& c = GetParam();
    InOverlay([&] {
        testsupport::TempDir dir;
        Topology net(dir, "v", NodeKind::kShadowsocks);
        ASSERT_TRUE(net.ready());
        const std::string before = net.Snapshot();

        testsupport::ChildProcess window;
        ASSERT_TRUE(window.Start(WindowArgs(dir, c.extra, c.password), WindowEnv(dir)));
        if (!c.exitAt.empty()) {
            ASSERT_TRUE(window.WaitForLine(c.exitAt, 90000)) << window.output();
            window.Signal(SIGTERM);
            EXPECT_EQ(window.Wait(60000), 0) << window.output();
        } else {
            ASSERT_TRUE(window.WaitForLine("STATE idle", 90000)) << window.output();
            EXPECT_EQ(window.ReadLine(10000).value_or("<none>"), "BUTTON CONNECT");
            EXPECT_EQ(window.ReadLine(10000).value_or("<none>"), "ENABLED 1122 1124 1020 1017 1024 1145 1119");
        }
        const std::string output = window.output();
        const size_t state = output.find("STATE ");
        const std::string lines = output.substr(0, state);
        EXPECT_NE(lines.find(c.last + "\n"), std::string::npos) << output;
        if (c.box.empty()) EXPECT_EQ(output.find("BOX "), std::string::npos) << output;
        else EXPECT_TRUE(Printed(window, "BOX " + c.box)) << output;
        EXPECT_FALSE(Printed(window, "Connected!")) << output;
        if (c.exitAt.empty()) {
            window.Signal(SIGTERM);
            EXPECT_EQ(window.Wait(60000), 0) << window.output();
        }
        EXPECT_EQ(net.Snapshot(), before);
    });
}

const std::string kAbnormal = "TUN virtual network interface status is abnormal, please try agian.";
const std::string kVerifying = "Verifying connection's status...";

INSTANTIATE_TEST_SUITE_P(
    Cases, MainWindowTunnelFailed,
    ::testing::Values(FailedCase{"WrongPassword",
                                 {"--node-test-timeout-ms", "2000"},
                                 "not the secret",
                                 "TCP connection test has failed, please switch a new node and try agian.",
                                 "",
                                 ""},
                      FailedCase{"Maintenance",
                                 {"--status", "0"},
                                 "secret",
                                 "The server node you selected is now undergoing maintenance.",
                                 "The server node you selected is now undergoing maintenance, please select another "
                                 "server node.",
                                 ""},
                      FailedCase{"AddressNeverAppears",
                                 {"--tap-guid", "zc0", "--address-wait-ms", "50,1000"},
                                 "secret",
                                 kAbnormal,
                                 kAbnormal,
                                 ""},
                      // The node never answers the wrong key's request; the exit does not wait for it.
                      FailedCase{"ExitWhileTheTcpTestWaits",
                                 {"--node-test-timeout-ms", "600000"},
                                 "not the secret",
                                 "Testing TCP connection for current node...",
                                 "",
                                 "Testing TCP connection for current node..."},
                      FailedCase{"ExitWhileVerifying",
                                 {"--tap-guid", "zc0", "--address-wait-ms", "50,600000"},
                                 "secret",
                                 kVerifying,
                                 "",
                                 kVerifying}),
    [](const ::testing::TestParamInfo<FailedCase>& info) { return std::string(info.param.name); });

}  // namespace
