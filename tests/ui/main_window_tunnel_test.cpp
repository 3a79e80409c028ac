// The main window connecting for real: the window (main_window_connect, offscreen) in a network
// namespace of the test's, its node an ss-server in another namespace, traffic through the TUN
// device, and nothing left once it has disconnected.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "netcfg/tunnel_topology.h"

namespace {

using namespace tunneltest;

bool Printed(const testsupport::ChildProcess& window, const std::string& line) {
    return window.output().find(line + "\n") != std::string::npos;
}

TEST(MainWindowTunnel, ConnectButtonCarriesTrafficThroughTheTunnelAndDisconnectLeavesNothing) {
    REQUIRE_NETNS();
    InOverlay([&] {
        testsupport::TempDir dir;
        Topology net(dir, "w", NodeKind::kShadowsocks);
        ASSERT_TRUE(net.ready());
        const std::string before = net.Snapshot();

        testsupport::ChildProcess window;
        ASSERT_TRUE(window.Start({ZORVANE_TEST_HELPER_DIR "/main_window_connect", "--program-dir", dir / "pd", "--type",
                                  "6", "--host", kNode, "--port", "8388", "--password", "secret", "--method",
                                  "aes-256-gcm", "--address-wait-ms", "100,10000"},
                                 {{"QT_QPA_PLATFORM", "offscreen"},
                                  {"HOME", dir / "home"},
                                  {"XDG_CONFIG_HOME", dir / "home/.config"},
                                  {"XDG_DATA_HOME", dir / "home/.local/share"},
                                  {"XDG_RUNTIME_DIR", ""},
                                  {"DBUS_SESSION_BUS_ADDRESS", ""}}));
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

}  // namespace
