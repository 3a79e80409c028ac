// The local SOCKS service in this process, with a descriptor limit the test lowers: one gateway
// stream that sends frames for a great many connection ids must leave descriptors for everyone
// else, so a new SOCKS client is still served.
#include <dirent.h>
#include <gtest/gtest.h>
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
        socks_test::SocksServiceTest::TearDown();
    }
};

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
