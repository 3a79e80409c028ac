// UDP through the engine end to end, as root: applications in the client namespace send datagrams
// to servers in the target namespace, which only the gateway behind the SOCKS namespace reaches.
// The gateway is either the test's own (udp_net.h) or the local SOCKS service (proxy-runner) with
// a danted or ss-server node.
#include <gtest/gtest.h>

#include "base/DebugObject.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/tempdir.h"
#include "support/timer_bounds.h"
#include "tun2socks/tun2socks.h"
#include "tun2socks/udp_net.h"

#include <netinet/ip.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>

namespace {

using namespace enginenet;
using testsupport::FindProgram;
using testsupport::PeerProcess;

const std::string kRunner = std::string(ZORVANE_BUILD_DIR) + "/engine-runner";
const std::string kProxyRunner = std::string(ZORVANE_BUILD_DIR) + "/proxy-runner";
constexpr uint16_t kTestGatewayPort = 1083;
constexpr uint16_t kForwardPort = 1090;  // proxy-runner, reached from outside its namespace
constexpr uint16_t kDantePort = 1081;
const std::vector<std::string> kUdpgwOption = {"--udpgw-remote-server-addr", "127.0.0.1:7300"};

std::string Source(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

class UdpE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NETNS();
        std::string error;
        ASSERT_TRUE(net_.Create(&error)) << error;
        ASSERT_TRUE(echo_.Start(net_.target, kTargetAddr, kUdpEchoPort));
        ASSERT_TRUE(dns_.Start(net_.target, kTargetAddr, kDnsPort));
    }

    void TearDown() override {
        StopEngine();
        forwarder_.reset();
        gateway_.Stop();
        echo_.Stop();
        dns_.Stop();
        net_.Destroy();
    }

    void StartEngine(uint16_t socksPort, const std::vector<std::string>& extra = {}) {
        const std::string log = dir_ / ("runner-" + std::to_string(++runs_) + ".log");
        std::vector<std::string> options = kUdpgwOption;
        options.insert(options.end(), extra.begin(), extra.end());
        ASSERT_TRUE(StartRunner(runner_, kRunner, net_, std::string(kSocksAddr) + ":" + std::to_string(socksPort), log,
                                options))
            << runner_.Log();
    }

    // SIGTERM ends the engine with a full teardown.
    void StopEngine() {
        if (runner_.pid() <= 0) return;
        EXPECT_EQ(runner_.Stop(10000), 0) << runner_.Log();
        const std::string log = runner_.Log();
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
        EXPECT_EQ(log.find("Assertion failed"), std::string::npos) << log;
    }

    void StartTestGateway(const std::vector<std::string>& extra = {}) {
        ASSERT_TRUE(gateway_.Start(net_.socks, kSocksAddr, kTestGatewayPort));
        StartEngine(kTestGatewayPort, extra);
    }

    // proxy-runner with this node in the SOCKS namespace, reached through the forwarder.
    void StartProxyRunner(PeerProcess& proxy, const std::vector<std::string>& node) {
        ASSERT_EQ(access(kProxyRunner.c_str(), X_OK), 0) << kProxyRunner << " is not built";
        std::vector<std::string> argv = {IpProgram(), "netns", "exec", net_.socks, kProxyRunner};
        argv.insert(argv.end(), node.begin(), node.end());
        // A log of its own per start: the line waited for must be this run's.
        ASSERT_TRUE(proxy.Start(argv, dir_ / ("proxy-runner-" + std::to_string(++runs_) + ".log"))) << proxy.Log();
        const auto line = proxy.WaitForLogLine("listening 127.0.0.1:", 15000);
        ASSERT_TRUE(line.has_value()) << proxy.Log();
        forwarder_ = std::make_unique<TcpForwarder>();
        ASSERT_TRUE(forwarder_->Start(net_.socks, kSocksAddr, kForwardPort, uint16_t(std::stoi(*line))));
        StartEngine(kForwardPort);
    }

    int AppSocket() {
        const int fd = SocketIn(net_.client, SOCK_DGRAM);
        EXPECT_GE(fd, 0);
        return fd;
    }

    // Datagrams of 1, 512 and 1472 bytes (the most one TUN packet of 1500 bytes carries) come back
    // whole from the echo server's address and port, to two application sockets in turn.
    void ExpectEchoes() {
        const int a = AppSocket(), b = AppSocket();
        uint32_t seed = 1;
        for (size_t size : {size_t(1), size_t(512), size_t(1472)}) {
            for (int fd : {a, b}) {
                SCOPED_TRACE(std::to_string(size) + (fd == a ? " from a" : " from b"));
                std::vector<uint8_t> data(size), answer;
                Pattern(seed++).Fill(data.data(), size);
                sockaddr_in from{};
                // A late duplicate of an earlier datagram (sent again after a time-out) is skipped.
                ASSERT_TRUE(UdpExchange(fd, kTargetAddr, kUdpEchoPort, data, &answer, &from, 2000, 3,
                                        [&](const std::vector<uint8_t>& a) { return a.size() == data.size(); }))
                    << runner_.Log();
                EXPECT_EQ(answer, data);
                EXPECT_EQ(Source(from), std::string(kTargetAddr) + ":" + std::to_string(kUdpEchoPort));
            }
        }
        close(a);
        close(b);
    }

    void ExpectDnsAnswer() {
        const int fd = AppSocket();
        std::vector<uint8_t> answer;
        sockaddr_in from{};
        const std::vector<uint8_t> query = DnsQuery(0x4d2, TinyDns::kName);
        ASSERT_TRUE(UdpExchange(fd, kTargetAddr, kDnsPort, query, &answer, &from)) << runner_.Log();
        close(fd);
        EXPECT_EQ(Source(from), std::string(kTargetAddr) + ":53");
        ASSERT_EQ(answer.size(), query.size() + 16);
        EXPECT_EQ(answer[0], 0x04);
        EXPECT_EQ(answer[1], 0xd2);
        EXPECT_EQ(answer[3] & 0x0F, 0) << "no error";
        EXPECT_EQ(answer[7], 1) << "one answer";
        EXPECT_EQ(std::vector<uint8_t>(answer.end() - 4, answer.end()),
                  std::vector<uint8_t>(TinyDns::kAnswer, TinyDns::kAnswer + 4));
    }

    testsupport::TempDir dir_;
    Namespaces net_;
    UdpEcho echo_;
    TinyDns dns_;
    TestUdpGateway gateway_;
    std::unique_ptr<TcpForwarder> forwarder_;
    PeerProcess runner_;
    int runs_ = 0;
};

// Where datagrams got to on the gateway's side, for a failure message.
std::string Counts(TestUdpGateway& gateway, const UdpServer& echo, const UdpServer& dns) {
    const TestUdpGateway::Stats s = gateway.stats();
    return "gateway frames " + std::to_string(s.frames) + ", keep-alives " + std::to_string(s.keepalives) +
           ", not relayed " + std::to_string(s.unrelayed) + ", replies " + std::to_string(s.replies) +
           "; echo answered " + std::to_string(echo.served()) + ", DNS answered " + std::to_string(dns.served());
}

TEST_F(UdpE2eTest, EchoesAndDnsThroughTheTestGateway) {
    StartTestGateway();
    // A failed exchange ends the test here: a reply count checked after it would only repeat the
    // loss, without saying which exchange lost it.
    ASSERT_NO_FATAL_FAILURE(ExpectEchoes()) << Counts(gateway_, echo_, dns_);
    ASSERT_NO_FATAL_FAILURE(ExpectDnsAnswer()) << Counts(gateway_, echo_, dns_);
    // The counts come from the gateway's thread: wait for them, with a deadline, rather than read once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (gateway_.stats().replies < 7 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const TestUdpGateway::Stats s = gateway_.stats();
    // One link, a CONNECT to the gateway address; each address pair's first frame rebinds.
    ASSERT_EQ(s.destinations.size(), 1u);
    EXPECT_EQ(s.destinations[0], "127.0.0.1:7300");
    EXPECT_EQ(s.rebinds, 3) << "two echo sockets and the DNS socket";
    EXPECT_GE(s.frames, 7);
    EXPECT_GE(s.replies, 7) << Counts(gateway_, echo_, dns_);
}

// A datagram too large for one packet reaches the engine in fragments, which it drops; the
// datagrams around it still pass.
TEST_F(UdpE2eTest, FragmentedDatagramIsDroppedAndOthersPass) {
    // The engine's log shows what it did with the pieces.
    setenv("ZORVANE_ENGINE_LOG", "1", 1);
    StartTestGateway();
    unsetenv("ZORVANE_ENGINE_LOG");
    const int fd = AppSocket();
    const int dont = IP_PMTUDISC_DONT;
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof(dont)), 0);
    std::vector<uint8_t> answer;
    sockaddr_in from{};
    ASSERT_TRUE(UdpExchange(fd, kTargetAddr, kUdpEchoPort, {1, 2, 3}, &answer, &from));
    const int frames = gateway_.stats().frames;
    std::vector<uint8_t> big(3000, 0x77);
    EXPECT_FALSE(UdpExchange(fd, kTargetAddr, kUdpEchoPort, big, &answer, &from, 1000, 1));
    EXPECT_EQ(gateway_.stats().frames, frames) << "nothing of it reached the gateway";
    ASSERT_TRUE(UdpExchange(fd, kTargetAddr, kUdpEchoPort, {4, 5}, &answer, &from));
    EXPECT_EQ(answer, std::vector<uint8_t>({4, 5}));
    close(fd);
    const std::string log = runner_.Log();
    EXPECT_NE(log.find("UDP: dropping a fragment"), std::string::npos) << log;
    EXPECT_NE(log.find("UDP: from device 2 bytes,local addr: 10.198.75.60:"), std::string::npos) << log;
}

// The gateway ends the link: the engine connects again after its reconnect interval (5 seconds;
// 1 second for this test) and UDP passes again, on the same connections.
TEST_F(UdpE2eTest, EngineReconnectsWhenTheGatewayEndsTheLink) {
    constexpr int kReconnectMs = 1000;
    // The engine's log shows when it saw the link end.
    setenv("ZORVANE_ENGINE_LOG", "1", 1);
    StartTestGateway({"--udpgw-reconnect-ms", std::to_string(kReconnectMs)});
    unsetenv("ZORVANE_ENGINE_LOG");
    const int fd = AppSocket();
    std::vector<uint8_t> answer;
    sockaddr_in from{};
    ASSERT_TRUE(UdpExchange(fd, kTargetAddr, kUdpEchoPort, {1}, &answer, &from));
    gateway_.CloseLinks();
    const auto start = std::chrono::steady_clock::now();
    // A datagram written into the dying link would be lost: the next one goes once the engine
    // has seen the end.
    ASSERT_TRUE(runner_.WaitForLogLine("SocksUdpGwClient(4): SOCKS error", 5000).has_value()) << runner_.Log();
    // It waits in its queue and leaves on the new link.
    ASSERT_TRUE(UdpExchange(fd, kTargetAddr, kUdpEchoPort, {2}, &answer, &from, 9000, 1)) << runner_.Log();
    EXPECT_EQ(answer, std::vector<uint8_t>({2}));
    // The reconnect timer runs on the engine's millisecond clock.
    EXPECT_TRUE(
        testsupport::TookAtLeast(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kReconnectMs)));
    close(fd);
    const TestUdpGateway::Stats s = gateway_.stats();
    EXPECT_EQ(s.destinations.size(), 2u);
    EXPECT_EQ(s.rebinds, 1) << "the connection survived the reconnect";
}

// Start, carry datagrams and stop, twice in one process: the gateway client goes with the engine
// and nothing of it is left behind.
TEST_F(UdpE2eTest, StopAndRestartInOneProcessReleasesTheGatewayClient) {
    ASSERT_TRUE(gateway_.Start(net_.socks, kSocksAddr, kTestGatewayPort));
    const std::string ns = net_.client;
    const std::string device = net_.DeviceSpec();
    const std::string socks = std::string(kSocksAddr) + ":" + std::to_string(kTestGatewayPort);
    // Its own program in the client namespace: a fork of this threaded process could inherit a
    // lock that one of its threads held.
    const std::string probe = ZORVANE_TEST_HELPER_DIR "/engine_restart_probe";
    std::string output;
    const int rc = testsupport::RunProgram({IpProgram(), "netns", "exec", ns, probe, device, kEngineAddr, kMask, socks,
                                            "127.0.0.1:7300", kTargetAddr, std::to_string(kUdpEchoPort)},
                                           {}, "", 60000, &output);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_EQ(gateway_.stats().destinations.size(), 2u);
}

// The local SOCKS service as the gateway, with a SOCKS5 node (Dante, relaying UDP).
TEST_F(UdpE2eTest, ThroughProxyRunnerWithADanteNode) {
    const std::string danted = FindProgram("danted");
    if (danted.empty()) GTEST_SKIP() << "needs danted";
    testsupport::WriteTextFile(dir_ / "danted.conf", std::string("logoutput: stderr\n"
                                                                 "internal: 127.0.0.1 port = ") +
                                                         std::to_string(kDantePort) + "\n" +
                                                         "external: " + kSocksTargetVeth + "\n" +
                                                         "clientmethod: none\nsocksmethod: none\n"
                                                         "user.privileged: root\nuser.unprivileged: nobody\n"
                                                         "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                                                         "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n");
    PeerProcess dante;
    ASSERT_TRUE(dante.Start(
        {IpProgram(), "netns", "exec", net_.socks, danted, "-f", dir_ / "danted.conf", "-p", dir_ / "danted.pid"},
        dir_ / "danted.log", {{"TMPDIR", "/tmp"}}));
    ASSERT_TRUE(WaitListening(net_.socks, "127.0.0.1", kDantePort, 10000)) << dante.Log();
    PeerProcess proxy;
    StartProxyRunner(proxy, {"--type", "5", "--host", "127.0.0.1", "--port", std::to_string(kDantePort)});
    ExpectEchoes();
    ExpectDnsAnswer();
    if (HasFailure()) ADD_FAILURE() << "proxy-runner:\n" << proxy.Log() << "danted:\n" << dante.Log();
    proxy.Stop();
    dante.Stop();
}

// The local SOCKS service as the gateway, with a Shadowsocks node (ss-server's UDP relay), for an
// AEAD and a stream cipher.
TEST_F(UdpE2eTest, ThroughProxyRunnerWithShadowsocksNodes) {
    const std::string ssServer = FindProgram("ss-server");
    if (ssServer.empty()) GTEST_SKIP() << "needs ss-server";
    uint16_t port = 8388;
    for (const char* method : {"chacha20-ietf-poly1305", "aes-256-cfb"}) {
        SCOPED_TRACE(method);
        PeerProcess ss;
        ASSERT_TRUE(ss.Start({IpProgram(), "netns", "exec", net_.socks, ssServer, "-s", "127.0.0.1", "-p",
                              std::to_string(port), "-k", "udp-secret", "-m", method, "-u", "-v"},
                             dir_ / (std::string("ss-") + method + ".log")));
        ASSERT_TRUE(WaitListening(net_.socks, "127.0.0.1", port, 10000)) << ss.Log();
        PeerProcess proxy;
        StartProxyRunner(proxy, {"--type", "6", "--host", "127.0.0.1", "--port", std::to_string(port), "--password",
                                 "udp-secret", "--method", method});
        ExpectEchoes();
        ExpectDnsAnswer();
        if (HasFailure()) ADD_FAILURE() << "proxy-runner:\n" << proxy.Log() << "ss-server:\n" << ss.Log();
        StopEngine();
        forwarder_.reset();
        proxy.Stop();
        ss.Stop();
        port++;
    }
}

}  // namespace
