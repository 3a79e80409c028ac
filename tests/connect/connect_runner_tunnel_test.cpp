// connect-runner in the adapter modes, end to end, in the network of tunnel_topology.h.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netcfg/dns_config.h"
#include "netcfg/resolved_daemon.h"
#include "support/tool_cli.h"
#include "tunnel_topology.h"

namespace {

using namespace tunneltest;

bool Printed(const testsupport::ChildProcess& runner, const std::string& line) {
    return runner.output().find(line + "\n") != std::string::npos;
}

// Disconnected, or killed and then cleaned up by --cleanup: one test each, side by side.
class ConnectRunnerTunnel : public ::testing::TestWithParam<bool> {};

TEST_P(ConnectRunnerTunnel, GlobalModeCarriesTrafficAndLeavesNothingBehind) {
    REQUIRE_NETNS();
    {
        const bool crash = GetParam();
        SCOPED_TRACE(crash ? "killed, then --cleanup" : "disconnected");
        InOverlay([&] {
            testsupport::TempDir dir;
            Topology net(dir, crash ? "k" : "d", NodeKind::kShadowsocks);
            ASSERT_TRUE(net.ready());
            const std::string before = net.Snapshot();

            testsupport::ChildProcess runner;
            ASSERT_TRUE(runner.Start(net.RunnerArgs({"--mode", "global"})));
            ASSERT_TRUE(runner.WaitForLine("Connected!", 90000)) << runner.output();
            for (const char* line :
                 {"Testing TCP connection for current node...", "Testing UDP relay for current node...",
                  "Verifying connection's status...", "Configging network..."})
                EXPECT_TRUE(Printed(runner, line)) << line;
            EXPECT_FALSE(Printed(runner, "UDP relay test has failed, UDP relay will be disabled."));

            EXPECT_EQ(RouteDevice(kTarget), "velko1");
            EXPECT_EQ(RouteDevice(kNode), "zc0");
            EXPECT_EQ(Curl("http://10.77.0.1:8080/page.txt"), kBody);
            const std::string seen = SeenFrom(kTarget);
            EXPECT_FALSE(seen.empty());
            EXPECT_NE(seen, kClient) << "the target saw the client itself";

            // A name resolves through the tunnel: the resolver is the test's, routed into the device.
            EXPECT_EQ(RouteDevice(kDns1), "velko1");
            const int queries = net.dns().queries();
            std::string out;
            EXPECT_EQ(testsupport::RunProgram({testsupport::FindProgram("getent"), "ahostsv4", "target.test"}, {}, "",
                                              30000, &out),
                      0);
            EXPECT_EQ(out.rfind("10.77.0.1 ", 0), 0u) << out;
            EXPECT_GT(net.dns().queries(), queries);

            if (crash) {
                runner.Signal(SIGKILL);
                runner.Wait(30000);
                EXPECT_NE(net.Snapshot(), before);
                EXPECT_EQ(testsupport::RunProgram({net.RunnerPath(), "--cleanup", "--program-dir", dir / "pd"}, {}, "",
                                                  60000, &out),
                          0)
                    << out;
            } else {
                runner.Signal(SIGINT);
                EXPECT_EQ(runner.Wait(60000), 0) << runner.output();
                EXPECT_TRUE(Printed(runner, "Disconnected!"));
            }
            EXPECT_EQ(net.Snapshot(), before);
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, ConnectRunnerTunnel, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "KilledThenCleanedUp" : "Disconnected");
});

// Connects that succeed: where the traffic goes while connected, and nothing left afterwards.
struct ConnectedCase {
    const char* name;
    NodeKind node;
    enum Mode { kGlobal, kRules, kRulesDirect } mode;
    // Printed, and never printed.
    std::vector<std::string> lines, absent;
    // Addresses sent into the device and out of the uplink, and so reached through the node and
    // directly.
    std::vector<std::string> tunnelled, direct;
    bool uplinkGoesDown = false;
    std::vector<std::string> extra = {};
    // /etc/resolv.conf before the run ("": the topology's); names resolve while connected.
    std::string resolvConf = {};
    // Names go through systemd-resolved (its stub in resolv.conf), the uplink's servers set on
    // its link as a network manager sets them.
    bool resolved = false;
    // The nameservers resolv.conf lists while connected, when checked.
    std::vector<std::string> nameservers = {};
};

void PrintTo(const ConnectedCase& c, std::ostream* os) {
    *os << c.name;
}

class ConnectRunnerConnected : public ::testing::TestWithParam<ConnectedCase> {};

TEST_P(ConnectRunnerConnected, RoutesTrafficAsTheModeSaysAndLeavesNothingBehind) {
    REQUIRE_NETNS();
    const ConnectedCase& c = GetParam();
    InOverlay([&] {
        testsupport::TempDir dir;
        netcfgtest::ResolvedDaemon resolved;
        if (c.resolved) {
            ASSERT_TRUE(resolved.Start(dir.path())) << resolved.error();
        }
        Topology net(dir, "c", c.node);
        ASSERT_TRUE(net.ready());
        if (c.resolved) {
            EXPECT_EQ(resolved.Resolvectl({"dns", "zc0", kDns1, kDns2}), 0);
            testsupport::WriteTextFile("/etc/resolv.conf", "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
            ASSERT_EQ(Lookup("target.test"), kTarget) << "no names before the run";
        }
        auto snapshot = [&] {
            return net.Snapshot() + (c.resolved ? resolved.LinkState("zc0") + resolved.LinkState("velko1") : "");
        };
        std::vector<std::string> extra = {"--address-wait-ms", "100,10000", "--link-watch-ms", "100"};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        if (c.mode == ConnectedCase::kGlobal) extra.insert(extra.end(), {"--mode", "global"});
        else
            extra.insert(extra.end(),
                         {"--mode", "rules",
                          net.RulesFile(c.mode == ConnectedCase::kRulesDirect, c.mode == ConnectedCase::kRulesDirect)});
        if (!c.resolvConf.empty()) testsupport::WriteTextFile("/etc/resolv.conf", c.resolvConf);
        const std::string before = snapshot();

        testsupport::ChildProcess runner;
        ASSERT_TRUE(runner.Start(net.RunnerArgs(extra)));
        ASSERT_TRUE(runner.WaitForLine("Connected!", 90000)) << runner.output();
        // Names resolve while connected, whatever the node carries.
        EXPECT_EQ(Lookup("target.test"), kTarget) << testsupport::ReadTextFile("/etc/resolv.conf");
        if (!c.nameservers.empty()) {
            EXPECT_EQ(netcfg::ParseNameservers(testsupport::ReadTextFile("/etc/resolv.conf")), c.nameservers);
        }
        for (const std::string& line : c.lines) EXPECT_TRUE(Printed(runner, line)) << line;
        for (const std::string& line : c.absent) EXPECT_FALSE(Printed(runner, line)) << line;
        for (const std::string& address : c.tunnelled) {
            EXPECT_EQ(RouteDevice(address), "velko1") << address;
            const std::string seen = SeenFrom(address);
            EXPECT_FALSE(seen.empty()) << address;
            EXPECT_NE(seen, kClient) << address << " saw the client itself";
        }
        for (const std::string& address : c.direct) {
            EXPECT_EQ(RouteDevice(address), "zc0") << address;
            EXPECT_EQ(SeenFrom(address), kClient) << address;
        }

        if (c.uplinkGoesDown) {
            // The uplink loses its carrier: the link watch disconnects and the run ends by itself.
            Ip({"-n", net.ns(), "link", "set", "zc1", "down"});
            EXPECT_EQ(runner.Wait(30000), 0) << runner.output();
            Ip({"-n", net.ns(), "link", "set", "zc1", "up"});
            EXPECT_TRUE(WaitFor(
                [] {
                    return Ip({"link", "show", "zc0"}).find("state UP") != std::string::npos;
                },
                15000));
        } else {
            runner.Signal(SIGINT);
            EXPECT_EQ(runner.Wait(60000), 0) << runner.output();
        }
        EXPECT_TRUE(Printed(runner, "DisConnecting...")) << runner.output();
        EXPECT_TRUE(Printed(runner, "Disconnected!"));
        EXPECT_EQ(snapshot(), before);
    });
}

const std::string kUdpTest = "Testing UDP relay for current node...";
const std::string kUdpFailed = "UDP relay test has failed, UDP relay will be disabled.";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectRunnerConnected,
    ::testing::Values(
        // The target's /24 through the node, everything else around it.
        ConnectedCase{"Rules",
                      NodeKind::kShadowsocks,
                      ConnectedCase::kRules,
                      {kUdpTest},
                      {kUdpFailed},
                      {kTarget},
                      {kOutside, kNode}},
        // Rules-direct (in a global mode): the /24 around the node, everything else through it.
        ConnectedCase{"RulesDirect",
                      NodeKind::kShadowsocks,
                      ConnectedCase::kRulesDirect,
                      {kUdpTest},
                      {kUdpFailed},
                      {kOutside},
                      {kTarget, kNode}},
        // A node without UDP relay still connects, with UDP off: the DNS servers go around the tunnel.
        ConnectedCase{"NodeWithoutUdp",
                      NodeKind::kShadowsocksNoUdp,
                      ConnectedCase::kGlobal,
                      {kUdpTest, kUdpFailed},
                      {},
                      {kTarget},
                      {kNode, kDns1, kDns2},
                      false,
                      {"--node-test-timeout-ms", "2000"}},
        // A SOCKS4 node has no UDP test at all.
        ConnectedCase{"Socks4Node",
                      NodeKind::kSocks4,
                      ConnectedCase::kGlobal,
                      {"UDP relay is disabled because you are using SOCKS 4 or HTTP proxy.",
                       // The node is on the uplink's network: the address services are asked through it.
                       "Your actual proxy IP is: 10.9.0.2"},
                      {kUdpTest},
                      {kTarget},
                      {kNode, kDns1, kDns2}},
        // A SOCKS5 node without UDP ASSOCIATE: UDP off, and the DNS servers around the tunnel.
        ConnectedCase{"Socks5NodeWithoutUdp",
                      NodeKind::kSocks5NoUdp,
                      ConnectedCase::kGlobal,
                      {kUdpTest, kUdpFailed},
                      {},
                      {kTarget},
                      {kNode, kDns1, kDns2},
                      false,
                      {"--node-test-timeout-ms", "2000"}},
        // A resolv.conf of four servers (the resolver reads three) comes back byte for byte.
        ConnectedCase{"FourServerResolvConf",
                      NodeKind::kShadowsocks,
                      ConnectedCase::kGlobal,
                      {kUdpTest},
                      {kUdpFailed},
                      {kTarget},
                      {kNode},
                      false,
                      {},
                      "# the machine's\nsearch example.lan\nnameserver 192.0.2.1\nnameserver 192.0.2.2\n"
                      "nameserver 192.0.2.3\noptions edns0\nnameserver 192.0.2.4\n"},
        // One server four times: the local connection gets back a list of one, the file itself.
        ConnectedCase{"RepeatedServerResolvConf",
                      NodeKind::kShadowsocks,
                      ConnectedCase::kGlobal,
                      {kUdpTest},
                      {kUdpFailed},
                      {kTarget},
                      {kNode},
                      false,
                      {},
                      "# the machine's\nsearch example.lan\nnameserver 192.0.2.1\nnameserver 192.0.2.1\n"
                      "nameserver 192.0.2.1\nnameserver 192.0.2.1\noptions edns0\n"},
        // A resolv.conf that names the chosen servers already, after another: while connected it
        // names the chosen ones alone, through the tunnel or (UDP off) around it.
        ConnectedCase{"ResolvConfNamingTheChosenServers",
                      NodeKind::kShadowsocks,
                      ConnectedCase::kGlobal,
                      {kUdpTest},
                      {kUdpFailed},
                      {kTarget, kDns1},
                      {kNode},
                      false,
                      {},
                      "nameserver 192.0.2.53\nnameserver 10.53.0.2\nnameserver 10.53.0.1\n",
                      false,
                      {kDns1, kDns2}},
        ConnectedCase{"ResolvConfNamingTheChosenServersWithoutUdp",
                      NodeKind::kShadowsocksNoUdp,
                      ConnectedCase::kGlobal,
                      {kUdpTest, kUdpFailed},
                      {},
                      {kTarget},
                      {kNode, kDns1, kDns2},
                      false,
                      {"--node-test-timeout-ms", "2000"},
                      "nameserver 192.0.2.53\nnameserver 10.53.0.1\nnameserver 10.53.0.2\n",
                      false,
                      {kDns1, kDns2}},
        // The same through systemd-resolved: the device takes no DNS while it carries no UDP.
        ConnectedCase{"Socks5NodeWithoutUdpThroughResolved",
                      NodeKind::kSocks5NoUdp,
                      ConnectedCase::kGlobal,
                      {kUdpTest, kUdpFailed},
                      {},
                      {kTarget},
                      {kNode},
                      false,
                      {"--node-test-timeout-ms", "2000"},
                      "",
                      true},
        ConnectedCase{"ShadowsocksNodeWithoutUdpThroughResolved",
                      NodeKind::kShadowsocksNoUdp,
                      ConnectedCase::kGlobal,
                      {kUdpTest, kUdpFailed},
                      {},
                      {kTarget},
                      {kNode},
                      false,
                      {"--node-test-timeout-ms", "2000"},
                      "",
                      true},
        // UDP off by the settings, for a node that has it.
        ConnectedCase{"UdpOffInTheSettingsThroughResolved",
                      NodeKind::kShadowsocks,
                      ConnectedCase::kGlobal,
                      {"You are disabled UDP in the configuration."},
                      {kUdpTest},
                      {kTarget},
                      {kNode},
                      false,
                      {"--no-udp"},
                      "",
                      true},
        // With UDP through the node, names go through the tunnel.
        ConnectedCase{"UdpThroughResolved",
                      NodeKind::kShadowsocks,
                      ConnectedCase::kGlobal,
                      {kUdpTest},
                      {kUdpFailed},
                      {kTarget, kDns1},
                      {kNode},
                      false,
                      {},
                      "",
                      true},
        ConnectedCase{"UplinkGoesDown",
                      NodeKind::kShadowsocks,
                      ConnectedCase::kGlobal,
                      {kUdpTest},
                      {kUdpFailed},
                      {kTarget},
                      {kNode},
                      true}),
    [](const ::testing::TestParamInfo<ConnectedCase>& info) { return std::string(info.param.name); });

// A crashed run left its resolv.conf and a backup that does not decode.  The run connects and
// disconnects with both left as they are, and says which file kept it from changing the DNS.
TEST(ConnectRunnerDns, UndecodableBackupLeavesResolvConfAlone) {
    REQUIRE_NETNS();
    InOverlay([&] {
        testsupport::TempDir dir;
        Topology net(dir, "b", NodeKind::kShadowsocks);
        ASSERT_TRUE(net.ready());
        const std::string crashed = netcfg::RenderResolvConf("# the machine's\nnameserver 192.0.2.1\n", {kDns1, kDns2});
        testsupport::WriteTextFile("/etc/resolv.conf", crashed);
        const std::string backup = dir / "pd/config/resolv.conf.backup";
        testsupport::WriteTextFile(backup, "zorvane resolv.conf backup 1\nkind file\nmode 0644\n");
        const std::string said = "The DNS settings were left as they are: " + backup +
                                 " cannot be read back. It is kept for you to look at; remove it to let the "
                                 "program change them again.";

        testsupport::ChildProcess runner;
        ASSERT_TRUE(runner.Start(net.RunnerArgs({"--mode", "global"})));
        ASSERT_TRUE(runner.WaitForLine(said, 90000)) << runner.output();
        ASSERT_TRUE(runner.WaitForLine("Connected!", 90000)) << runner.output();
        EXPECT_EQ(testsupport::ReadTextFile("/etc/resolv.conf"), crashed);
        runner.Signal(SIGTERM);
        EXPECT_EQ(runner.Wait(60000), 0) << runner.output();
        EXPECT_TRUE(Printed(runner, "Disconnected!"));
        EXPECT_EQ(testsupport::ReadTextFile("/etc/resolv.conf"), crashed);
        EXPECT_EQ(testsupport::ReadTextFile(backup), "zorvane resolv.conf backup 1\nkind file\nmode 0644\n");
    });
}

// A signal that comes once "Connected!" is printed ends the connection, never calls the connect
// off.  The run's "After Connect" events end programs that ignore SIGTERM (each waits out its
// second of grace), so the worker is still busy when the signal comes.
class ConnectRunnerSignals : public ::testing::TestWithParam<int> {};

TEST_P(ConnectRunnerSignals, SignalAfterConnectedDisconnectsAndExitsZero) {
    REQUIRE_NETNS();
    const int sig = GetParam();
    InOverlay([&] {
        testsupport::TempDir dir;
        Topology net(dir, "s", NodeKind::kShadowsocks);
        ASSERT_TRUE(net.ready());
        std::string events = "[basic]\n";
        std::vector<std::unique_ptr<testsupport::ChildProcess>> stubborn;
        for (int n = 1; n <= 3; n++) {
            const std::string name = "zv-stubborn-" + std::to_string(::getpid()) + "-" + std::to_string(n);
            events += "eventtype" + std::to_string(n) + "=1\nactiontype" + std::to_string(n) + "=0\nparam" +
                      std::to_string(n) + "=" + name + "\n";
            stubborn.push_back(std::make_unique<testsupport::ChildProcess>());
            ASSERT_TRUE(stubborn.back()->Start(
                {testsupport::FindProgram("bash"), "-c", "trap '' TERM; echo ready; exec -a " + name + " sleep 600"}));
            ASSERT_TRUE(stubborn.back()->WaitForLine("ready", 30000));
        }
        testsupport::WriteTextFile(dir / "pd/config/event.ini", events);
        const std::string before = net.Snapshot();

        testsupport::ChildProcess runner;
        ASSERT_TRUE(runner.Start(net.RunnerArgs({"--mode", "global"})));
        ASSERT_TRUE(runner.WaitForLine("Connected!", 90000)) << runner.output();
        runner.Signal(sig);
        EXPECT_EQ(runner.Wait(60000), 0) << runner.output();
        EXPECT_TRUE(Printed(runner, "Disconnected!")) << runner.output();
        EXPECT_EQ(runner.output().find("called off"), std::string::npos) << runner.output();
        // The events ran to their end: the programs are gone.
        for (auto& child : stubborn) EXPECT_EQ(child->Wait(10000), -1);
        EXPECT_EQ(net.Snapshot(), before);
    });
}

INSTANTIATE_TEST_SUITE_P(Signals, ConnectRunnerSignals, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "Sigint" : "Sigterm");
                         });

// A runner started in a script's background inherits SIGINT ignored; a SIGINT after "Connected!"
// still ends it, in every round.
TEST(ConnectRunnerBackground, SigintAfterConnectedEndsARunnerStartedInAScriptsBackground) {
    REQUIRE_NETNS();
    InOverlay([&] {
        testsupport::TempDir dir;
        Topology net(dir, "g", NodeKind::kShadowsocks);
        ASSERT_TRUE(net.ready());
        const std::string before = net.Snapshot();
        for (int round = 0; round < 5; round++) {
            SCOPED_TRACE(round);
            std::vector<std::string> argv = {testsupport::FindProgram("sh"), "-c", "\"$@\" & echo $!; wait $!", "sh"};
            const std::vector<std::string> runnerArgs = net.RunnerArgs({"--mode", "global"});
            argv.insert(argv.end(), runnerArgs.begin(), runnerArgs.end());
            testsupport::ChildProcess script;
            ASSERT_TRUE(script.Start(argv));
            const std::optional<std::string> pidLine = script.ReadLine(30000);
            ASSERT_TRUE(pidLine);
            const pid_t pid = std::atoi(pidLine->c_str());
            ASSERT_GT(pid, 1);
            ASSERT_TRUE(script.WaitForLine("Connected!", 90000)) << script.output();
            ASSERT_EQ(::kill(pid, SIGINT), 0);
            EXPECT_EQ(script.Wait(60000), 0) << script.output();
            EXPECT_TRUE(Printed(script, "Disconnected!")) << script.output();
            EXPECT_EQ(net.Snapshot(), before);
        }
    });
}

// Connects that fail, or that the program's exit cancels: the run ends with its text, and
// nothing it did is left.
struct FailedCase {
    const char* name;
    std::vector<std::string> extra;
    std::string password;
    // The last status line; lines never printed.
    std::string last;
    std::vector<std::string> absent;
    // Signalled once this line is printed (exit while connecting).
    std::string interruptAt = {};
    // The node takes connections but never answers.
    bool frozenNode = false;
};

void PrintTo(const FailedCase& c, std::ostream* os) {
    *os << c.name;
}

class ConnectRunnerFailed : public ::testing::TestWithParam<FailedCase> {};

TEST_P(ConnectRunnerFailed, EndsWithItsTextAndLeavesNothingBehind) {
    REQUIRE_NETNS();
    const FailedCase& c = GetParam();
    InOverlay([&] {
        testsupport::TempDir dir;
        Topology net(dir, "f", NodeKind::kShadowsocks);
        ASSERT_TRUE(net.ready());
        std::vector<std::string> extra = {"--mode", "global"};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        const std::string before = net.Snapshot();

        if (c.frozenNode) net.FreezeNode();

        testsupport::ChildProcess runner;
        ASSERT_TRUE(runner.Start(net.RunnerArgs(extra, c.password)));
        if (!c.interruptAt.empty()) {
            ASSERT_TRUE(runner.WaitForLine(c.interruptAt, 90000)) << runner.output();
            // What every local user reads of the command line: not the node's password.
            const std::string shown = testsupport::ProcessCommandLine(runner.pid());
            EXPECT_NE(shown.find("--password " + std::string(c.password.size(), 'x') + " "), std::string::npos)
                << shown;
            runner.Signal(SIGINT);
        }
        EXPECT_EQ(runner.Wait(90000), 1) << runner.output();
        std::string output = runner.output();
        while (!output.empty() && output.back() == '\n') output.pop_back();
        EXPECT_EQ(output.substr(output.rfind('\n') + 1), c.last) << runner.output();
        for (const std::string& line : c.absent) EXPECT_FALSE(Printed(runner, line)) << line;
        EXPECT_FALSE(Printed(runner, "Connected!"));
        EXPECT_EQ(net.Snapshot(), before);
    });
}

const std::string kAbnormal = "TUN virtual network interface status is abnormal, please try agian.";
const std::string kVerifying = "Verifying connection's status...";
const std::string kCalledOff = "Connect called off by SIGINT.";
const std::string kTcpFailed = "TCP connection test has failed, please switch a new node and try agian.";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectRunnerFailed,
    ::testing::Values(FailedCase{"WrongPassword",
                                 {"--node-test-timeout-ms", "2000"},
                                 "not the secret",
                                 kTcpFailed,
                                 {kUdpTest, "Configging TAP network interface..."}},
                      // A node under maintenance: its box and status line, nothing else.
                      FailedCase{"Maintenance",
                                 {"--status", "0"},
                                 "secret",
                                 "The server node you selected is now undergoing maintenance.",
                                 {"Getting basic network configuration..."}},
                      // The address check reads the uplink, which never shows the engine's address.
                      FailedCase{"AddressNeverAppears",
                                 {"--tap-guid", "zc0", "--address-wait-ms", "50,1000"},
                                 "secret",
                                 kAbnormal,
                                 {"Configging network..."}},
                      // Exit while the address is awaited: cancelled long before the wait would end.
                      FailedCase{"ExitWhileVerifying",
                                 {"--tap-guid", "zc0", "--address-wait-ms", "50,600000"},
                                 "secret",
                                 kCalledOff,
                                 {kAbnormal, "Configging network..."},
                                 kVerifying},
                      // Exit while the node is tested: called off, which says nothing of the node.
                      FailedCase{"ExitWhileTestingTheNode",
                                 {},
                                 "secret",
                                 kCalledOff,
                                 {kTcpFailed, kUdpTest},
                                 "Testing TCP connection for current node...",
                                 true}),
    [](const ::testing::TestParamInfo<FailedCase>& info) { return std::string(info.param.name); });

}  // namespace
