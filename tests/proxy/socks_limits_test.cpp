// The session limit of the listener, and stopping the service.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "proxy/socks_service_fixture.h"

namespace socks_test {
namespace {

class SocksLimitTest : public SocksServiceTest {};

bool WaitForCount(size_t wanted, int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (GetSessionThreadCount() != wanted) {
        if (NowMs() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// 501 session threads may exist; the next connection is closed at once, and a slot that frees
// up is used again.  The sessions wait in their handshake (5 s), which is time enough.
TEST_F(SocksLimitTest, TheFiveHundredAndSecondConnectionIsClosedAtOnce) {
    UseNode(kNodeTypeSocks5, DeadPort());
    std::vector<Fd> held;
    for (size_t i = 0; i <= kMaxSessionThreads; ++i) {
        held.push_back(ConnectTcp(port_));
        ASSERT_TRUE(held.back().valid()) << "connection " << i;
    }
    ASSERT_TRUE(WaitForCount(kMaxSessionThreads + 1, 3000)) << GetSessionThreadCount() << " session threads";

    Fd refused = Open();
    SendBytes(refused.get(), Bytes({5, 1, 0}));
    const Outcome out = ReadUntilClose(refused.get(), 2000);
    EXPECT_TRUE(out.closed);
    EXPECT_EQ(Hex(out.bytes), "");
    EXPECT_EQ(GetSessionThreadCount(), kMaxSessionThreads + 1);

    held.front().Reset();
    ASSERT_TRUE(WaitForCount(kMaxSessionThreads, 3000));
    Fd served = Open();
    SendBytes(served.get(), Bytes({5, 1, 0}));
    EXPECT_EQ(Hex(RecvN(served.get(), 2)), "05 00");

    held.clear();
    served.Reset();
}

TEST(ProxyServiceStopTest, AfterStopProxyCoreNoConnectionIsAccepted) {
    platform::InitSockets();
    testsupport::TempDir dir;
    SetProxyProgramDir(Utf8ToWide(dir.path()));
    CNodeInfo node;
    node.SetType(kNodeTypeSocks5);
    node.SetHost("127.0.0.1");
    node.SetPort(DeadPort());
    ASSERT_EQ(SetCurrentNode(&node), 1);
    ASSERT_EQ(StartProxyCore(nullptr, nullptr, testsupport::PickFreeTcpPort()), 1);
    EXPECT_TRUE(IsProxyCoreRunning());
    const uint16_t port = GetProxyCorePort();
    {
        Fd client = ConnectTcp(port);
        SendBytes(client.get(), Bytes({5, 1, 0}));
        EXPECT_EQ(Hex(RecvN(client.get(), 2)), "05 00");
    }
    StopProxyCore();
    EXPECT_FALSE(IsProxyCoreRunning());
    EXPECT_EQ(g_bRelayRunning.load(), 0);
    EXPECT_FALSE(ConnectTcp(port).valid());
    EXPECT_TRUE(WaitForSessionThreads(3000));
    g_pCurrentNode = nullptr;
}

}  // namespace
}  // namespace socks_test
