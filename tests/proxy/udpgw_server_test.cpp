// The UDP-gateway server in this process: the test writes frames on a real loopback TCP stream and
// a fake Shadowsocks node on loopback decrypts what each session sends and answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <map>
#include <set>

#include "proxy/proxy_service.h"
#include "proxy/route_hook.h"
#include "proxy/testing.h"
#include "udpgw_harness.h"

using namespace udpgw_test;

namespace {

constexpr char kMethod[] = "aes-256-gcm";
constexpr char kPassword[] = "gateway-secret";

std::atomic<int64_t> g_fakeNow{1000000};
int64_t FakeClock() {
    return g_fakeNow.load();
}

class UdpGwServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_bRelayRunning = 1;
        activeBefore_ = g_nActiveSessions.load();
        ASSERT_TRUE(node_.Start(kMethod, kPassword));
        nodeInfo_ = SsNode(node_.port(), kMethod, kPassword);
    }

    void TearDown() override {
        EXPECT_TRUE(gw_.Stop()) << "the loop did not end with its stream";
        SetUdpGwClockForTest(nullptr);
        SetThreadCreationHook({});
        g_bRelayRunning = 1;
        EXPECT_EQ(g_nActiveSessions.load(), activeBefore_) << "sessions left counted";
    }

    bool StartGateway(bool failingWrites = false) { return gw_.Start(nodeInfo_.get(), node_.address(), failingWrites); }

    // The sender port the node saw for each datagram, in order.
    std::vector<uint16_t> SourcePorts() {
        std::vector<uint16_t> ports;
        for (auto& d : node_.Received()) ports.push_back(d.fromPort);
        return ports;
    }

    FakeSsNode node_;
    std::unique_ptr<CNodeInfo> nodeInfo_;
    GatewayHarness gw_;
    int activeBefore_ = 0;
};

}  // namespace

// Frames may be split anywhere and several may come in one write; each reaches the node as one
// Shadowsocks datagram, and each reply comes back as a frame with the session's id and the
// reply's source.
TEST_F(UdpGwServerTest, SplitAndBatchedFramesReachTheNodeAndRepliesComeBack) {
    ASSERT_TRUE(StartGateway());
    const BAddr dest = V4("127.0.0.9", 5000);
    const std::string first = Frame(UDPGW_FLAG_REBIND, 7, dest, "split-frame");
    // One byte at a time.
    for (char c : first) {
        ASSERT_TRUE(gw_.Send(std::string(1, c)));
        std::this_thread::sleep_for(1ms);
    }
    ReplyFrame reply;
    ASSERT_TRUE(ReadFrame(gw_.stream, reply));
    EXPECT_EQ(reply.conid, 7);
    EXPECT_EQ(reply.flags, 0);
    EXPECT_TRUE(BAddr_Equal(reply.addr, dest));
    EXPECT_EQ(reply.payload, "split-frame");

    std::string batch;
    for (int i = 0; i < 5; ++i) batch += Frame(0, 7, dest, "batch-" + std::to_string(i));
    ASSERT_TRUE(gw_.Send(batch));
    ASSERT_TRUE(node_.WaitCount(6));
    const auto got = node_.Received();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[1 + i].form, AddrForm(dest, "batch-" + std::to_string(i)));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(ReadFrame(gw_.stream, reply)) << i;
        EXPECT_EQ(reply.conid, 7);
    }
    EXPECT_EQ(gw_.loop->LiveSessionCount(), 1);
}

// Relays write their replies straight onto the stream; one the stream takes only in part is
// finished before anything else.  While nobody reads the stream, large echoes of two sessions
// fill it; read afterwards, every frame is whole and each session's replies keep their order (the
// bounded queues may drop some).
TEST_F(UdpGwServerTest, RepliesToAStreamNobodyReadsStayWholeFrames) {
    ASSERT_TRUE(StartGateway());
    // Small socket buffers on both ends, so the stream fills within a few replies.
    const int small = 8192;
    ASSERT_EQ(setsockopt(gw_.stream, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(gw_.loop->owner->localSock.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const BAddr dests[2] = {V4("127.0.0.9", 5101), V4("127.0.0.9", 5102)};
    for (uint16_t id = 1; id <= 2; ++id) {
        ASSERT_TRUE(gw_.Send(Frame(0, id, dests[id - 1], "open")));
        ReplyFrame reply;
        ASSERT_TRUE(ReadFrame(gw_.stream, reply));
    }
    constexpr int kEach = 30;
    const std::string filler(8000, 'f');
    for (int i = 0; i < kEach; ++i) {
        for (uint16_t id = 1; id <= 2; ++id) {
            char tag[16];
            std::snprintf(tag, sizeof tag, "%u:%04d:", id, i);
            ASSERT_TRUE(gw_.Send(Frame(0, id, dests[id - 1], tag + filler)));
        }
        // Two at a time, so the node's socket never overflows.
        ASSERT_TRUE(node_.WaitCount(2 + 2 * (i + 1)));
    }
    int last[3] = {-1, -1, -1};
    int frames = 0;
    ReplyFrame reply;
    while (last[1] < kEach - 1 || last[2] < kEach - 1) {
        ASSERT_TRUE(ReadFrame(gw_.stream, reply)) << "after " << frames << " frames";
        ++frames;
        ASSERT_TRUE(reply.conid == 1 || reply.conid == 2) << "frame " << frames;
        ASSERT_EQ(reply.payload.size(), 7 + filler.size()) << "frame " << frames;
        EXPECT_EQ(reply.payload.substr(7), filler);
        const int index = std::atoi(reply.payload.c_str() + 2);
        EXPECT_GT(index, last[reply.conid]) << "session " << reply.conid;
        last[reply.conid] = index;
    }
    EXPECT_GT(gw_.loop->counters.directReplies.load(), 0u);
}

TEST_F(UdpGwServerTest, KeepAliveAndShortFramesOpenNothing) {
    ASSERT_TRUE(StartGateway());
    std::string junk = std::string("\x03\x00\x01\x00\x00", 5);               // keep-alive
    junk += std::string("\x08\x00\x00\x01\x00\x7f\x00\x00\x01\x00", 10);     // IPv4, L = 8
    junk += std::string("\x14\x00\x08\x02\x00", 5) + std::string(17, '\0');  // IPv6, L = 20
    junk += std::string("\x02\x00\x00\x03", 4);                              // L = 2
    ASSERT_TRUE(gw_.Send(junk));
    EXPECT_TRUE(StreamQuiet(gw_.stream, 300));
    EXPECT_EQ(gw_.loop->LiveSessionCount(), 0);
    EXPECT_EQ(node_.Count(), 0u);

    // L = 9: an empty datagram, still a session and a datagram of address and port alone.
    const BAddr dest = V4("127.0.0.1", 9);
    ASSERT_TRUE(gw_.Send(Frame(0, 4, dest, "")));
    ASSERT_TRUE(node_.WaitCount(1));
    EXPECT_EQ(node_.Received()[0].form, AddrForm(dest, ""));
    EXPECT_EQ(gw_.loop->LiveSessionCount(), 1);
}

// A connection id the server has not seen opens a session; the same destination keeps it, a new
// destination or the rebind flag opens it afresh on a new local port.
TEST_F(UdpGwServerTest, UnknownIdsOpenSessionsAndRebindOrNewDestinationReopens) {
    node_.SetEcho(false);
    ASSERT_TRUE(StartGateway());
    const BAddr a = V4("127.0.0.20", 1000);
    const BAddr b = V4("127.0.0.20", 1001);
    struct Step {
        const char* name;
        uint8_t flags;
        uint16_t conid;
        BAddr dest;
        int sameAsStep;  // -1: a port not seen before
    } steps[] = {
        {"new id", 0, 5, a, -1},
        {"same destination", 0, 5, a, 0},
        {"other port", 0, 5, b, -1},
        {"back to the first port", 0, 5, a, -1},
        {"rebind, same destination", UDPGW_FLAG_REBIND, 5, a, -1},
        {"same again", 0, 5, a, 4},
        {"another id", 0, 6, a, -1},
    };
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(gw_.Send(Frame(s.flags, s.conid, s.dest, s.name)));
        ASSERT_TRUE(node_.WaitCount(i + 1));
        const auto got = node_.Received();
        EXPECT_EQ(got[i].form, AddrForm(s.dest, s.name));
        const uint16_t port = got[i].fromPort;
        if (s.sameAsStep >= 0) {
            EXPECT_EQ(port, ports[static_cast<size_t>(s.sameAsStep)]);
        } else {
            for (uint16_t seen : ports) EXPECT_NE(port, seen);
        }
        ports.push_back(port);
    }
    EXPECT_EQ(gw_.loop->LiveSessionCount(), 2);
    EXPECT_EQ(g_nActiveSessions.load(), activeBefore_ + 2);
    // Freed records were reused: never more than the two live ones and the ones being reopened.
    EXPECT_LE(gw_.loop->sessions.size(), 3u);
}

// A reopened record gets its own cipher set; the task of the earlier opening keeps its own until
// it ends, so they are never used by two tasks at once.  Many rebinds with traffic in between
// must all arrive intact.
TEST_F(UdpGwServerTest, ReopenedSessionsNeverShareACipher) {
    node_.SetEcho(false);
    ASSERT_TRUE(StartGateway());
    const BAddr dest = V4("127.0.0.30", 3000);
    ASSERT_TRUE(gw_.Send(Frame(0, 1, dest, "first")));
    ASSERT_TRUE(node_.WaitCount(1));
    UdpSession* session = nullptr;
    {
        ScopedLock guard(&gw_.loop->sessionListLock);  // the reader thread adds to the list
        session = gw_.loop->sessions.at(0).get();
    }
    uint32_t before;
    {
        ScopedLock guard(&session->stateLock);
        ASSERT_TRUE(session->ciphers && session->ciphers->cipher);
        before = session->ciphers->cipher->InstanceNumber();
    }
    std::string burst;
    const int kRounds = 200;
    for (int i = 0; i < kRounds; ++i) {
        burst += Frame(i % 2 ? UDPGW_FLAG_REBIND : 0, 1, dest, "round-" + std::to_string(i));
    }
    ASSERT_TRUE(gw_.Send(burst));
    // The last frame opened the last session, which sends it.
    const std::string last = AddrForm(dest, "round-" + std::to_string(kRounds - 1));
    ASSERT_TRUE(WaitUntil([&] {
        for (auto& d : node_.Received())
            if (d.form == last) return true;
        return false;
    }));
    EXPECT_EQ(gw_.loop->LiveSessionCount(), 1);
    {
        ScopedLock guard(&session->stateLock);
        ASSERT_TRUE(session->ciphers && session->ciphers->cipher);
        EXPECT_NE(session->ciphers->cipher->InstanceNumber(), before);
    }
    // What arrived decrypted completely (a datagram sealed with a shared, half-reset cipher would
    // not); datagrams queued on a session closed by the next rebind are lost, as the Part says.
    std::this_thread::sleep_for(500ms);
    std::set<std::string> forms;
    for (auto& d : node_.Received()) forms.insert(d.form);
    for (auto& form : forms) EXPECT_EQ(form.substr(0, 7), AddrForm(dest, "").substr(0, 7));
    EXPECT_GE(node_.Count(), 2u);
    // Every ending task gave back its thread.
    EXPECT_TRUE(WaitUntil([&] { return gw_.loop->pool->GetBusyCount() <= 1; }));
}

TEST_F(UdpGwServerTest, Ipv6DestinationsAndRepliesCarryTheIpv6Flag) {
    ASSERT_TRUE(StartGateway());
    const BAddr dest = V6("2001:db8::77", 443);
    ASSERT_TRUE(gw_.Send(Frame(0, 9, dest, "six")));
    ReplyFrame reply;
    ASSERT_TRUE(ReadFrame(gw_.stream, reply));
    EXPECT_EQ(reply.flags, UDPGW_FLAG_IPV6);
    EXPECT_EQ(reply.conid, 9);
    EXPECT_TRUE(BAddr_Equal(reply.addr, dest));
    EXPECT_EQ(reply.payload, "six");
    ASSERT_EQ(node_.Count(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(node_.Received()[0].form[0]), 4);
}

// The session's socket takes replies only from the node, drops what does not decrypt or is
// shorter than its address form, and goes on serving.
TEST_F(UdpGwServerTest, StrayAndBrokenRepliesAreDroppedAndTheSessionGoesOn) {
    node_.SetEcho(false);
    ASSERT_TRUE(StartGateway());
    const BAddr dest = V4("127.0.0.40", 4000);
    ASSERT_TRUE(gw_.Send(Frame(0, 3, dest, "hello")));
    ASSERT_TRUE(node_.WaitCount(1));
    const uint16_t sessionPort = node_.Received()[0].fromPort;

    // A well-sealed reply from a stranger.
    int stranger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = Loopback(0);
    ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    const std::string sealed = node_.SealForm(AddrForm(dest, "from-stranger"));
    sockaddr_in to = Loopback(sessionPort);
    sendto(stranger, sealed.data(), sealed.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ::close(stranger);
    // Garbage from the node, a truncated sealed datagram, and a reply too short for IPv6.
    node_.SendRaw(sessionPort, std::string(40, 'x'));
    node_.SendRaw(sessionPort, sealed.substr(0, sealed.size() - 3));
    node_.SendSealed(sessionPort, std::string("\x04\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10));
    EXPECT_TRUE(StreamQuiet(gw_.stream, 400));

    node_.SendSealed(sessionPort, AddrForm(dest, "good"));
    ReplyFrame reply;
    ASSERT_TRUE(ReadFrame(gw_.stream, reply));
    EXPECT_EQ(reply.payload, "good");
    EXPECT_EQ(reply.conid, 3);
    // The session survived: the next frame leaves from the same port.
    ASSERT_TRUE(gw_.Send(Frame(0, 3, dest, "again")));
    ASSERT_TRUE(node_.WaitCount(2));
    EXPECT_EQ(node_.Received()[1].fromPort, sessionPort);
    // Replies counted on the node: only the good one.
    EXPECT_GT(nodeInfo_->downloadTotal.load(), 0);
}

// Idle sessions are closed on the writer's own passes, without any reply to wake it: DNS
// sessions after 20 s, others after 60 s; their tasks end and give the pool's threads back.
TEST_F(UdpGwServerTest, IdleSessionsAreClosedWithoutRepliesAndFreeTheirThreads) {
    node_.SetEcho(false);
    g_fakeNow = 1000000;
    SetUdpGwClockForTest(FakeClock);
    ASSERT_TRUE(StartGateway());
    ASSERT_TRUE(gw_.Send(Frame(UDPGW_FLAG_DNS, 1, V4("127.0.0.53", 53), "query")));
    ASSERT_TRUE(gw_.Send(Frame(0, 2, V4("127.0.0.50", 5000), "data")));
    ASSERT_TRUE(node_.WaitCount(2));
    ASSERT_EQ(gw_.loop->LiveSessionCount(), 2);
    EXPECT_EQ(gw_.loop->pool->GetBusyCount(), 2);

    g_fakeNow += 19;
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(gw_.loop->LiveSessionCount(), 2);
    g_fakeNow += 1;
    EXPECT_TRUE(WaitUntil([&] { return gw_.loop->LiveSessionCount() == 1; }, 3s));
    g_fakeNow += 40;
    EXPECT_TRUE(WaitUntil([&] { return gw_.loop->LiveSessionCount() == 0; }, 3s));
    EXPECT_TRUE(WaitUntil([&] { return gw_.loop->pool->GetBusyCount() == 0; }, 3s));
    EXPECT_EQ(g_nActiveSessions.load(), activeBefore_);
    // The same id opens afresh.
    ASSERT_TRUE(gw_.Send(Frame(0, 2, V4("127.0.0.50", 5000), "later")));
    ASSERT_TRUE(node_.WaitCount(3));
    EXPECT_NE(node_.Received()[2].fromPort, node_.Received()[1].fromPort);
}

TEST_F(UdpGwServerTest, MissingPluginsSendNothing) {
    nodeInfo_ = SsNode(node_.port(), kMethod, kPassword, "no-such-protocol");
    ASSERT_TRUE(StartGateway());
    ASSERT_TRUE(gw_.Send(Frame(0, 1, V4("127.0.0.60", 6000), "lost")));
    ASSERT_TRUE(WaitUntil([&] { return gw_.loop->LiveSessionCount() == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(node_.Count(), 0u);
}

// A writer that cannot send ends the stream (the engine then reconnects) instead of letting
// replies pile up.
TEST_F(UdpGwServerTest, AFailedWriteEndsTheStream) {
    ASSERT_TRUE(StartGateway(true));
    ASSERT_TRUE(gw_.Send(Frame(0, 1, V4("127.0.0.70", 7000), "ping")));
    EXPECT_TRUE(gw_.WaitDone(5s)) << "the loop kept running after its writer failed";
    EXPECT_EQ(gw_.result.load(), 1);
}

TEST_F(UdpGwServerTest, ClearingTheRelayFlagEndsTheLoopAndClosesEverySession) {
    node_.SetEcho(false);
    ASSERT_TRUE(StartGateway());
    for (uint16_t id = 0; id < 20; ++id) ASSERT_TRUE(gw_.Send(Frame(0, id, V4("127.0.0.80", 8000 + id), "x")));
    ASSERT_TRUE(node_.WaitCount(20));
    EXPECT_EQ(g_nActiveSessions.load(), activeBefore_ + 20);
    g_bRelayRunning = 0;
    EXPECT_TRUE(gw_.WaitDone(5s));
    EXPECT_EQ(gw_.result.load(), 1);
    gw_.Stop();
    EXPECT_EQ(g_nActiveSessions.load(), activeBefore_);
}

// Relay threads are made as sessions need them.  A stream whose own threads cannot be started is
// refused (nothing ends the process); a session whose relay thread cannot be made waits, and is
// served as soon as a thread can be made again.
TEST_F(UdpGwServerTest, ThreadsThatCannotBeCreatedRefuseTheStreamOrDelayTheRelay) {
    SetThreadCreationHook([] { return false; });
    ASSERT_TRUE(StartGateway());
    EXPECT_TRUE(gw_.WaitDone(3s));
    EXPECT_EQ(gw_.result.load(), 0);
    EXPECT_TRUE(gw_.loop->HasPool());
    EXPECT_EQ(gw_.loop->pool->GetThreadCount(), 0);
    SetThreadCreationHook({});

    GatewayHarness second;
    std::atomic<int> creations{0};
    SetThreadCreationHook([&] { return creations.fetch_add(1) < 2; });  // the reader and the writer only
    ASSERT_TRUE(second.Start(nodeInfo_.get(), node_.address()));
    // The frame goes once both stream threads exist, so its relay is the one refused.
    ASSERT_TRUE(WaitUntil([&] { return creations.load() >= 2; }));
    ASSERT_TRUE(second.Send(Frame(0, 1, V4("127.0.0.90", 9000), "delayed")));
    ASSERT_TRUE(
        WaitUntil([&] { return second.loop->pool->QueuedCount() == 1 && second.loop->LiveSessionCount() == 1; }));
    EXPECT_EQ(node_.Count(), 0u);
    SetThreadCreationHook({});
    ASSERT_TRUE(node_.WaitCount(1));
    EXPECT_EQ(node_.Received()[0].form, AddrForm(V4("127.0.0.90", 9000), "delayed"));
    EXPECT_TRUE(second.Stop());
}

namespace {

class FakeRouteHook : public CProxyRouteHook {
public:
    bool HasRoute(const std::string& dest, const std::string& mask) override {
        std::lock_guard<std::mutex> guard(mutex);
        hasRouteAsked.push_back(dest + "/" + mask);
        return false;
    }
    bool AddRouteGlobal(const std::string& dest, const std::string& mask, int metric) override {
        std::lock_guard<std::mutex> guard(mutex);
        added.push_back(dest + "/" + mask + "/" + std::to_string(metric));
        return true;
    }
    std::vector<std::string> Added() {
        std::lock_guard<std::mutex> guard(mutex);
        return added;
    }
    std::mutex mutex;
    std::vector<std::string> added;
    std::vector<std::string> hasRouteAsked;
};

struct RouteHookScope {
    explicit RouteHookScope(CProxyRouteHook* hook) {
        ClearRoutedHosts();
        SetRouteManager(hook);
    }
    ~RouteHookScope() {
        SetRouteManager(nullptr);
        ClearRoutedHosts();
    }
};

}  // namespace

// With at least 300 live sessions, a destination that 100 of them share gets one host route;
// fewer sessions, 99 sharers or an IPv6 destination get none.
TEST_F(UdpGwServerTest, BusyDestinationGetsOneHostRoute) {
    node_.SetEcho(false);
    // Nothing answers: on the real clock the first sessions would go idle and close while a slow
    // (checked) build still opens the last ones, and the count would never reach the case's.
    SetUdpGwClockForTest(FakeClock);
    struct Case {
        const char* name;
        int live;     // sessions opened in all
        int sharing;  // of them, to the shared destination
        bool ipv6;
        uint16_t port;
        const char* expected;  // the route added, or null
    } cases[] = {
        {"299 live", 299, 150, false, 4000, nullptr},
        {"300 live, 100 sharing", 300, 100, false, 4000, "127.1.2.3/255.255.255.255/1"},
        {"300 live, 99 sharing", 300, 99, false, 4000, nullptr},
        {"ipv6 destination", 300, 150, true, 4000, nullptr},
        {"dns destination", 300, 100, false, 53, "127.1.2.3/255.255.255.255/1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRouteHook hook;
        RouteHookScope scope(&hook);
        GatewayHarness gw;
        ASSERT_TRUE(gw.Start(nodeInfo_.get(), node_.address()));
        const BAddr shared = c.ipv6 ? V6("2001:db8::123", c.port) : V4("127.1.2.3", c.port);
        std::string frames;
        // The sharers come last, so the 100th of them arrives with 300 live sessions.
        for (int i = 0; i < c.live; ++i) {
            const bool sharer = i >= c.live - c.sharing;
            const BAddr dest = sharer ? shared : V4("127.3.0.1", static_cast<uint16_t>(10000 + i));
            frames += Frame(0, static_cast<uint16_t>(i), dest, "r");
        }
        ASSERT_TRUE(gw.Send(frames));
        ASSERT_TRUE(WaitUntil([&] { return gw.loop->LiveSessionCount() == c.live; }, 20s))
            << gw.loop->LiveSessionCount();
        // Later frames to the destination find it routed: still one route.
        ASSERT_TRUE(gw.Send(Frame(0, static_cast<uint16_t>(c.live - 1), shared, "again")));
        std::this_thread::sleep_for(200ms);
        const auto added = hook.Added();
        if (c.expected) {
            ASSERT_EQ(added.size(), 1u);
            EXPECT_EQ(added[0], c.expected);
            EXPECT_TRUE(IsHostRouted("127.1.2.3"));
        } else {
            EXPECT_TRUE(added.empty()) << added.size() << " routes, first " << (added.empty() ? "" : added[0]);
        }
        EXPECT_TRUE(gw.Stop());
    }
}
