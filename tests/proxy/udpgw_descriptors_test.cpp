// The local SOCKS service in this process, with a descriptor limit the test lowers: one gateway
// stream that sends frames for a great many connection ids must leave descriptors for everyone
// else, so a new SOCKS client is still served; and the gateway streams of one local user hold no
// more than their share of descriptors, relay threads and queued bytes, so another user's new
// flows are served.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>

#include "proxy/socks_service_fixture.h"
#include "proxy/testing.h"
#include "proxy/udpgw_harness.h"

using namespace std::chrono_literals;

namespace {

int OpenDescriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the directory itself
}

// Lowers the soft descriptor limit for the scope.
class SoftLimitScope {
public:
    explicit SoftLimitScope(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~SoftLimitScope() { setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// Greeting without authentication and CONNECT 127.0.0.1:port; the reply code, or -1 when the
// service did not answer.
int Connect5(int fd, uint16_t port) {
    using socks_test::Bytes;
    using socks_test::Port;
    if (!socks_test::SendBytes(fd, Bytes({5, 1, 0}))) return -1;
    if (socks_test::RecvN(fd, 2, 5000) != Bytes({5, 0})) return -1;
    if (!socks_test::SendBytes(fd, Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + Port(port))) return -1;
    const std::string reply = socks_test::RecvN(fd, 10, 5000);
    return reply.size() == 10 ? static_cast<uint8_t>(reply[1]) : -1;
}

class UdpGwDescriptorsTest : public socks_test::SocksServiceTest {
protected:
    void TearDown() override {
        SetUdpGwHookForTest({});
        SetUdpGwUserLimitsForTest(0, 0, 0);
        UdpGwThreadBudget().SetLimit(kUdpGwAllPoolThreads);
        socks_test::SocksServiceTest::TearDown();
    }

    // A Shadowsocks node that decrypts what the sessions send; current.
    void UseSsNode(udpgw_test::FakeSsNode& node, bool echo) {
        ASSERT_TRUE(node.Start("aes-256-cfb", "secret"));
        node.SetEcho(echo);
        CNodeInfo* nodeInfo = Node(kNodeTypeShadowsocks, node.port());
        nodeInfo->SetProtocol("origin");
        nodeInfo->SetObfs("plain");
        ASSERT_EQ(SetCurrentNode(nodeInfo), 1);
    }

    // A gateway stream through the service from a socket of the given user; none when the service
    // did not answer it.
    static UniqueFd GatewayStreamAs(uid_t uid) {
        UniqueFd fd = testsupport::SocketAs(uid, AF_INET, SOCK_STREAM);
        const sockaddr_in service = socks_test::Address("127.0.0.1", GetProxyCorePort());
        if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&service), sizeof service) != 0 ||
            Connect5(fd.get(), g_localProxyConfig.gatewayPort) != 0)
            return UniqueFd();
        return fd;
    }

    // The datagrams the node got for one destination.
    static size_t CountFor(udpgw_test::FakeSsNode& node, const BAddr& dest) {
        size_t n = 0;
        for (const auto& d : node.Received()) {
            if (d.form.compare(0, 7, udpgw_test::AddrForm(dest, "")) == 0) ++n;
        }
        return n;
    }

    void CountHandledFrames() {
        SetUdpGwHookForTest([this](UdpGwTestPoint point, UdpSession*) {
            if (point == UdpGwTestPoint::kFrameHandled) handled_.fetch_add(1);
        });
    }

    std::atomic<int> handled_{0};
};

uid_t Nobody() {
    const passwd* nobody = getpwnam("nobody");
    return nobody != nullptr ? nobody->pw_uid : 65534;
}

}  // namespace

TEST_F(UdpGwDescriptorsTest, ManyIdsOnOneStreamLeaveDescriptorsForNewClients) {
    udpgw_test::FakeSsNode node;
    ASSERT_TRUE(node.Start("aes-256-cfb", "secret"));
    node.SetEcho(false);
    CNodeInfo* nodeInfo = Node(kNodeTypeShadowsocks, node.port());
    nodeInfo->SetProtocol("origin");
    nodeInfo->SetObfs("plain");
    ASSERT_EQ(SetCurrentNode(nodeInfo), 1);
    std::atomic<int> handled{0};
    SetUdpGwHookForTest([&](UdpGwTestPoint point, UdpSession*) {
        if (point == UdpGwTestPoint::kFrameHandled) handled.fetch_add(1);
    });

    const int limit = OpenDescriptors() + 400;
    {
        SoftLimitScope scope(static_cast<rlim_t>(limit));
        ASSERT_TRUE(scope.ok());
        UniqueFd stream = Open();
        ASSERT_EQ(Connect5(stream.get(), g_localProxyConfig.gatewayPort), 0);
        constexpr int kIds = 1500;
        std::string burst;
        for (int id = 0; id < kIds; ++id) {
            burst += udpgw_test::Frame(0, static_cast<uint16_t>(id), udpgw_test::V4("127.0.0.60", 6000), "id");
        }
        ASSERT_TRUE(socks_test::SendBytes(stream.get(), burst));
        ASSERT_TRUE(udpgw_test::WaitUntil([&] { return handled.load() == kIds; }, 60s)) << handled.load();
        EXPECT_LE(OpenDescriptors(), limit - 64);
        EXPECT_GT(g_nActiveSessions.load(), 10) << "the stream opened almost no sessions";

        // A new client is still accepted and answered: here a second gateway stream, which the
        // service answers itself.
        UniqueFd client = Open();
        EXPECT_EQ(Connect5(client.get(), g_localProxyConfig.gatewayPort), 0);
    }
}

// Another user's gateway streams, each with frames for every connection id the engine may use,
// hold at most their share of the descriptors: a stream of root's then opens its new flows, each of
// which reaches the node, and the reserve is left for new connections.
TEST_F(UdpGwDescriptorsTest, OneUsersStreamsLeaveDescriptorsForAnotherUsersNewFlows) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make sockets as another user";
    udpgw_test::FakeSsNode node;
    UseSsNode(node, false);
    CountHandledFrames();
    const int limit = OpenDescriptors() + 1500;
    SoftLimitScope scope(static_cast<rlim_t>(limit));
    ASSERT_TRUE(scope.ok());
    constexpr int kStreams = 3, kIds = 1000;
    std::vector<UniqueFd> flood;
    for (int i = 0; i < kStreams; ++i) {
        flood.push_back(GatewayStreamAs(Nobody()));
        ASSERT_TRUE(flood.back()) << "stream " << i;
    }
    std::string burst;
    for (int id = 0; id < kIds; ++id) {
        burst += udpgw_test::Frame(0, static_cast<uint16_t>(id), udpgw_test::V4("127.0.0.62", 6200), "flood");
    }
    for (const UniqueFd& stream : flood) ASSERT_TRUE(socks_test::SendBytes(stream.get(), burst));
    ASSERT_TRUE(udpgw_test::WaitUntil([&] { return handled_.load() == kStreams * kIds; }, 120s)) << handled_.load();

    UniqueFd own = Open();
    ASSERT_EQ(Connect5(own.get(), g_localProxyConfig.gatewayPort), 0);
    constexpr int kFlows = 20;
    const BAddr dest = udpgw_test::V4("127.0.0.63", 6300);
    std::string flows;
    for (int id = 0; id < kFlows; ++id) flows += udpgw_test::Frame(0, static_cast<uint16_t>(id), dest, "root");
    ASSERT_TRUE(socks_test::SendBytes(own.get(), flows));
    EXPECT_TRUE(udpgw_test::WaitUntil([&] { return CountFor(node, dest) == kFlows; }, 10s))
        << CountFor(node, dest) << " of root's " << kFlows << " new flows reached the node";
    EXPECT_LE(OpenDescriptors(), limit - kUdpGwDescriptorReserve);
    UniqueFd client = Open();
    EXPECT_EQ(Connect5(client.get(), g_localProxyConfig.gatewayPort), 0);
}

// Another user's sessions, whose relays would hold every relay thread there is (here 4), hold at
// most their share (here 2): a new flow of root's gets a thread and reaches the node.
TEST_F(UdpGwDescriptorsTest, OneUsersSessionsLeaveRelayThreadsForAnotherUsersNewFlows) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make sockets as another user";
    udpgw_test::FakeSsNode node;
    UseSsNode(node, false);
    UdpGwThreadBudget().SetLimit(4);
    SetUdpGwUserLimitsForTest(0, 2, 0);
    UniqueFd flood = GatewayStreamAs(Nobody());
    ASSERT_TRUE(flood);
    const BAddr floodDest = udpgw_test::V4("127.0.0.64", 6400);
    for (uint16_t id = 0; id < 4; ++id) {
        ASSERT_TRUE(socks_test::SendBytes(flood.get(), udpgw_test::Frame(0, id, floodDest, "flood")));
        ASSERT_TRUE(udpgw_test::WaitUntil([&] { return CountFor(node, floodDest) == id + 1u; }, 10s)) << id;
    }
    UniqueFd own = Open();
    ASSERT_EQ(Connect5(own.get(), g_localProxyConfig.gatewayPort), 0);
    const BAddr dest = udpgw_test::V4("127.0.0.65", 6500);
    ASSERT_TRUE(socks_test::SendBytes(own.get(), udpgw_test::Frame(0, 1, dest, "root")));
    EXPECT_TRUE(udpgw_test::WaitUntil([&] { return CountFor(node, dest) == 1; }, 10s))
        << "root's new flow found no relay thread";
    EXPECT_LE(UdpGwThreadBudget().InUse(), 4);
}

// Another user's sessions, with no relay to send for them, fill their queues beyond all queues'
// limit (64 MiB) and keep only their share of it: a datagram of root's as large as theirs, waiting
// meanwhile, is kept and sent once relays run.
TEST_F(UdpGwDescriptorsTest, OneUsersQueuesLeaveRoomForAnotherUsersDatagrams) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make sockets as another user";
    udpgw_test::FakeSsNode node;
    UseSsNode(node, false);
    CountHandledFrames();
    UdpGwThreadBudget().SetLimit(0);
    UniqueFd flood = GatewayStreamAs(Nobody());
    ASSERT_TRUE(flood);
    // Each session's queue keeps 4 of these (256 KiB each way): 300 sessions hold 72 MB.
    constexpr int kIds = 300, kPerId = 4;
    const std::string payload(60000, 'f');
    for (int round = 0; round < kPerId; ++round) {
        std::string burst;
        for (int id = 0; id < kIds; ++id) {
            burst += udpgw_test::Frame(0, static_cast<uint16_t>(id), udpgw_test::V4("127.0.0.66", 6600), payload);
        }
        ASSERT_TRUE(socks_test::SendBytes(flood.get(), burst));
    }
    ASSERT_TRUE(udpgw_test::WaitUntil([&] { return handled_.load() == kIds * kPerId; }, 120s)) << handled_.load();

    UniqueFd own = Open();
    ASSERT_EQ(Connect5(own.get(), g_localProxyConfig.gatewayPort), 0);
    const BAddr dest = udpgw_test::V4("127.0.0.67", 6700);
    // As large as the flood's: all queues together have less room than one of those left.
    ASSERT_TRUE(socks_test::SendBytes(own.get(), udpgw_test::Frame(0, 1, dest, "root" + payload)));
    ASSERT_TRUE(udpgw_test::WaitUntil([&] { return handled_.load() == kIds * kPerId + 1; }, 10s));
    // The flood's stream ends (its queues go with it) before relays run again.
    flood.reset();
    ASSERT_TRUE(udpgw_test::WaitUntil([&] { return GetSessionThreadCount() == 1; }, 30s));
    UdpGwThreadBudget().SetLimit(kUdpGwAllPoolThreads);
    EXPECT_TRUE(udpgw_test::WaitUntil([&] { return CountFor(node, dest) == 1; }, 10s))
        << "root's datagram was dropped for want of room";
}
