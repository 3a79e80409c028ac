// What one gateway stream may cost the process: records live as long as any task holds them,
// sessions per stream are capped, queues are bounded, and relay threads are made on demand within
// a share for all streams.  A hostile local program may send whatever frames it likes.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>

#include "proxy/testing.h"
#include "udpgw_harness.h"

using namespace udpgw_test;

namespace {

constexpr char kMethod[] = "aes-256-gcm";
constexpr char kPassword[] = "limits-secret";

int ProcessThreadCount() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++n;
        }
        closedir(dir);
    }
    return n;
}

// The connection ids of the live sessions.
std::set<uint16_t> LiveIds(CTUNTAPProtoBase& loop) {
    std::set<uint16_t> ids;
    ScopedLock listGuard(&loop.sessionListLock);
    for (const auto& s : loop.sessions) {
        ScopedLock guard(&s->stateLock);
        if (!s->freeFlag) ids.insert(s->conid);
    }
    return ids;
}

struct SendQueueSize {
    size_t datagrams = 0;
    size_t bytes = 0;
};

SendQueueSize QueueOf(CTUNTAPProtoBase& loop, uint16_t conid) {
    SendQueueSize out;
    ScopedLock listGuard(&loop.sessionListLock);
    for (const auto& s : loop.sessions) {
        ScopedLock guard(&s->stateLock);
        if (s->freeFlag || s->conid != conid) continue;
        ScopedLock queueGuard(&s->sendQueueLock);
        out.datagrams = s->sendQueue.size();
        out.bytes = s->sendQueueBytes;
    }
    return out;
}

class UdpGwLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_bRelayRunning = 1;
        activeBefore_ = g_nActiveSessions.load();
        ASSERT_TRUE(node_.Start(kMethod, kPassword));
        nodeInfo_ = SsNode(node_.port(), kMethod, kPassword);
    }

    void TearDown() override {
        for (auto& gw : streams_) EXPECT_TRUE(gw->Stop());
        EXPECT_TRUE(gw_.Stop()) << "the loop did not end with its stream";
        SetUdpGwHookForTest({});
        UdpGwThreadBudget().SetLimit(kUdpGwAllPoolThreads);
        g_bRelayRunning = 1;
        EXPECT_EQ(g_nActiveSessions.load(), activeBefore_) << "sessions left counted";
        EXPECT_EQ(UdpGwQueuedBytes(), 0) << "queued bytes left counted";
    }

    bool StartGateway(const std::function<void(CTUNTAPProtoBase&)>& configure = {}) {
        return gw_.Start(nodeInfo_.get(), node_.address(), false, configure);
    }

    // The frames the reader handled so far (taken frames only).
    void CountHandledFrames() {
        SetUdpGwHookForTest([this](UdpGwTestPoint point, UdpSession*) {
            if (point == UdpGwTestPoint::kFrameHandled) handled_.fetch_add(1);
        });
    }

    FakeSsNode node_;
    std::unique_ptr<CNodeInfo> nodeInfo_;
    GatewayHarness gw_;
    std::vector<std::unique_ptr<GatewayHarness>> streams_;
    std::atomic<int> handled_{0};
    int activeBefore_ = 0;
};

}  // namespace

// A relay that ends at once (here the SOCKS5 node refuses the association's connection) closes
// its session while the reader is still opening it.  The reader must not free the record then:
// the task still holds it.  The hooks hold each side until the other has passed, so the window is
// always open; the relay's side then touches its record, which the address sanitizer reports when
// it was freed.
TEST_F(UdpGwLimitsTest, ARecordOutlivesTheRelayThatEndedIt) {
    const int refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);  // bound, not listening
    ASSERT_EQ(getsockname(refusing, reinterpret_cast<sockaddr*>(&a), &len), 0);
    auto socksNode = std::make_unique<CNodeInfo>();
    socksNode->SetType(kNodeTypeSocks5);
    socksNode->SetHost("127.0.0.1");
    socksNode->SetPort(ntohs(a.sin_port));

    std::atomic<bool> relayEnded{false}, frameHandled{false}, touched{false}, heldTooLong{false};
    SetUdpGwHookForTest([&](UdpGwTestPoint point, UdpSession* s) {
        switch (point) {
        case UdpGwTestPoint::kOpened:
            if (!WaitUntil([&] { return relayEnded.load(); }, 5s)) heldTooLong = true;
            break;
        case UdpGwTestPoint::kFrameHandled: frameHandled = true; break;
        case UdpGwTestPoint::kRelayEnded: {
            relayEnded = true;
            if (!WaitUntil([&] { return frameHandled.load(); }, 5s)) heldTooLong = true;
            ScopedLock guard(&s->stateLock);
            touched = s->freeFlag == 1;
            break;
        }
        }
    });
    ASSERT_TRUE(gw_.Start(socksNode.get(), sockaddr_in{}));
    ASSERT_TRUE(gw_.Send(Frame(0, 1, V4("127.0.0.10", 1000), "refused")));
    ASSERT_TRUE(WaitUntil([&] { return touched.load(); }));
    EXPECT_FALSE(heldTooLong.load());
    EXPECT_EQ(gw_.loop->LiveSessionCount(), 0);
    // The next frame for the id tries again on the same record.
    SetUdpGwHookForTest({});
    ASSERT_TRUE(gw_.Send(Frame(0, 1, V4("127.0.0.10", 1000), "again")));
    ASSERT_TRUE(WaitUntil([&] { return socksNode->connectFailures.load() >= 2; }));
    {
        ScopedLock listGuard(&gw_.loop->sessionListLock);
        EXPECT_EQ(gw_.loop->sessions.size(), 1u);
    }
    ASSERT_TRUE(gw_.Stop());
    ::close(refusing);
}

// Beyond the cap, a new connection id ends the least recently used session: the one that saw
// neither a frame nor a reply for the longest time.  The default cap holds as well for far more
// ids than the engine ever uses.
TEST_F(UdpGwLimitsTest, SessionsOfOneStreamAreCappedLeastRecentlyUsedFirst) {
    node_.SetEcho(false);
    ASSERT_TRUE(StartGateway([](CTUNTAPProtoBase& loop) { loop.maxSessions = 20; }));
    for (uint16_t id = 0; id < 20; ++id) {
        ASSERT_TRUE(gw_.Send(Frame(0, id, V4("127.0.0.20", 2000), "open " + std::to_string(id))));
    }
    ASSERT_TRUE(node_.WaitCount(20));
    // Sessions relay side by side: the node sees their datagrams in any order.
    auto portOf = [&](const std::string& payload) {
        for (const auto& d : node_.Received()) {
            if (d.form == AddrForm(V4("127.0.0.20", 2000), payload)) return d.fromPort;
        }
        return uint16_t{0};
    };
    const uint16_t firstPort = portOf("open 0");
    ASSERT_NE(firstPort, 0);
    ASSERT_TRUE(gw_.Send(Frame(0, 0, V4("127.0.0.20", 2000), "still used")));
    ASSERT_TRUE(node_.WaitCount(21));
    for (uint16_t id = 20; id < 30; ++id) {
        ASSERT_TRUE(gw_.Send(Frame(0, id, V4("127.0.0.20", 2000), "new")));
        ASSERT_TRUE(node_.WaitCount(22u + (id - 20)));
        EXPECT_LE(gw_.loop->LiveSessionCount(), 20);
    }
    std::set<uint16_t> expected = {0};
    for (uint16_t id = 11; id < 30; ++id) expected.insert(id);
    // The newest record joins the table just after its relay started.
    EXPECT_TRUE(WaitUntil([&] { return LiveIds(*gw_.loop) == expected; }));
    EXPECT_EQ(gw_.loop->counters.endedForSessions.load(), 10u);
    // The session in use kept its socket.
    ASSERT_TRUE(gw_.Send(Frame(0, 0, V4("127.0.0.20", 2000), "same socket")));
    ASSERT_TRUE(node_.WaitCount(32));
    EXPECT_EQ(portOf("same socket"), firstPort);
}

TEST_F(UdpGwLimitsTest, TheDefaultCapHoldsForManyIds) {
    node_.SetEcho(false);
    CountHandledFrames();
    ASSERT_TRUE(StartGateway());
    constexpr int kIds = 1100;
    std::string burst;
    for (int id = 0; id < kIds; ++id) burst += Frame(0, static_cast<uint16_t>(id), V4("127.0.0.21", 2100), "x");
    ASSERT_TRUE(gw_.Send(burst));
    ASSERT_TRUE(WaitUntil([&] { return handled_.load() == kIds; }, 60s)) << handled_.load();
    EXPECT_LE(gw_.loop->LiveSessionCount(), kUdpGwMaxSessions);
    EXPECT_LE(gw_.loop->pool->GetThreadCount(), kUdpGwPoolThreads);
}

// A session whose relay has no thread keeps at most the set number of datagrams and bytes, the
// newest ones; what it drops is counted.  Once a thread can be had, the relay sends what is left.
TEST_F(UdpGwLimitsTest, QueuesStayBoundedUnderAFloodWithoutARelay) {
    struct Case {
        const char* name;
        int datagrams;
        int bytes;
        size_t kept;  // datagrams left of the flood
    };
    constexpr int kFlood = 2000;
    constexpr size_t kPayload = 1000;
    constexpr size_t kFrameBytes = kPayload + 11;
    const Case cases[] = {
        {"by datagrams", 128, 1 << 20, 128},
        {"by bytes", 100000, 64 * 1024, (64 * 1024) / kFrameBytes},
    };
    node_.SetEcho(false);
    uint8_t host = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case its own destination, so late datagrams of the one before are not counted.
        const std::string ip = "127.0.0." + std::to_string(host++);
        const BAddr dest = V4(ip.c_str(), 3000);
        auto toDest = [&] {
            std::vector<std::string> forms;
            for (const auto& d : node_.Received()) {
                if (d.form.compare(0, 7, AddrForm(dest, "")) == 0) forms.push_back(d.form);
            }
            return forms;
        };
        handled_ = 0;
        CountHandledFrames();
        UdpGwThreadBudget().SetLimit(0);
        GatewayHarness gw;
        ASSERT_TRUE(gw.Start(nodeInfo_.get(), node_.address(), false, [&](CTUNTAPProtoBase& loop) {
            loop.queueDatagrams = c.datagrams;
            loop.queueBytes = c.bytes;
        }));
        std::string flood;
        for (int i = 0; i < kFlood; ++i) flood += Frame(0, 1, dest, Pattern(kPayload, i));
        ASSERT_TRUE(gw.Send(flood));
        ASSERT_TRUE(WaitUntil([&] { return handled_.load() == kFlood; }, 30s)) << handled_.load();
        const SendQueueSize q = QueueOf(*gw.loop, 1);
        EXPECT_EQ(q.datagrams, c.kept);
        EXPECT_LE(q.bytes, static_cast<size_t>(c.bytes));
        EXPECT_EQ(static_cast<size_t>(UdpGwQueuedBytes()), q.bytes);
        EXPECT_EQ(gw.loop->counters.sendDrops.load(), kFlood - c.kept);
        EXPECT_TRUE(toDest().empty());

        // The newest survived: the relay starts with the oldest of them.  (Loopback may drop some
        // of the burst at the node, so only the first is checked.)
        UdpGwThreadBudget().SetLimit(kUdpGwAllPoolThreads);
        ASSERT_TRUE(WaitUntil([&] { return !toDest().empty(); }));
        EXPECT_EQ(toDest()[0], AddrForm(dest, Pattern(kPayload, kFlood - static_cast<int>(c.kept))));
        EXPECT_TRUE(gw.Stop());
        EXPECT_LE(toDest().size(), c.kept);
    }
}

// With every relay thread taken, a new session ends the least recently used session that has a
// relay, and its thread serves the new one at once.
TEST_F(UdpGwLimitsTest, AnExhaustedPoolEndsTheLeastRecentlyUsedRelay) {
    UdpGwThreadBudget().SetLimit(2);
    ASSERT_TRUE(StartGateway());
    ReplyFrame reply;
    for (uint16_t id : {1, 2}) {
        ASSERT_TRUE(gw_.Send(Frame(0, id, V4("127.0.0.40", 4000), "open")));
        ASSERT_TRUE(ReadFrame(gw_.stream, reply));
        EXPECT_EQ(reply.conid, id);
    }
    ASSERT_TRUE(gw_.Send(Frame(0, 1, V4("127.0.0.40", 4000), "used again")));
    ASSERT_TRUE(ReadFrame(gw_.stream, reply));
    EXPECT_EQ(reply.conid, 1);

    ASSERT_TRUE(gw_.Send(Frame(0, 3, V4("127.0.0.40", 4000), "new")));
    ASSERT_TRUE(ReadFrame(gw_.stream, reply));
    EXPECT_EQ(reply.conid, 3);
    EXPECT_EQ(reply.payload, "new");
    EXPECT_TRUE(WaitUntil([&] { return LiveIds(*gw_.loop) == std::set<uint16_t>{1, 3}; }));
    EXPECT_EQ(gw_.loop->counters.endedForThreads.load(), 1u);
    EXPECT_LE(UdpGwThreadBudget().InUse(), 2);
}

// An idle stream costs its reader and writer (and the thread that runs it); relay threads are made
// for sessions only, and all streams together stay within their share.
TEST_F(UdpGwLimitsTest, IdleStreamsCostNoRelayThreadsAndTheShareHoldsUnderLoad) {
    const int before = ProcessThreadCount();
    constexpr int kStreams = 20;
    for (int i = 0; i < kStreams; ++i) {
        streams_.push_back(std::make_unique<GatewayHarness>());
        ASSERT_TRUE(streams_.back()->Start(nodeInfo_.get(), node_.address()));
    }
    // Each harness runs its loop on a thread of its own, as the owner session's thread would.
    ASSERT_TRUE(WaitUntil([&] { return ProcessThreadCount() >= before + 3 * kStreams; }));
    EXPECT_LE(ProcessThreadCount(), before + 3 * kStreams + 2);

    constexpr int kShare = 6;
    UdpGwThreadBudget().SetLimit(kShare);
    node_.SetEcho(false);
    int peak = 0;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 4; ++i) {
            const auto id = static_cast<uint16_t>(round);
            ASSERT_TRUE(streams_[i]->Send(Frame(0, id, V4("127.0.0.50", 5000), "load")));
        }
        int pool = 0;
        for (auto& gw : streams_) pool += gw->loop->pool->GetThreadCount();
        peak = std::max(peak, pool);
        EXPECT_LE(UdpGwThreadBudget().InUse(), kShare);
    }
    ASSERT_TRUE(WaitUntil([&] { return UdpGwThreadBudget().InUse() == kShare; }));
    for (int i = 0; i < 20; ++i) {
        int pool = 0;
        for (auto& gw : streams_) pool += gw->loop->pool->GetThreadCount();
        peak = std::max(peak, pool);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_LE(peak, kShare);
    EXPECT_LE(ProcessThreadCount(), before + 3 * kStreams + kShare + 2);
}
