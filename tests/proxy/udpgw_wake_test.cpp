// The gateway's idle waits end the moment work arrives: a datagram queued for a session wakes its
// relay, a reply wakes the writer, closing a record wakes the task that served it and stopping the
// loop wakes everything.  The waits are stretched to a minute here, so a reply that comes back at
// all came through a wake-up, not through a wait running out.  Both loops are covered: the
// Shadowsocks one against the fake node of the harness, the SOCKS5 one against an in-process node
// that grants UDP ASSOCIATE and echoes on its relay.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "proxy/testing.h"
#include "udpgw_harness.h"

using namespace udpgw_test;

namespace {

constexpr char kMethod[] = "aes-256-gcm";
constexpr char kPassword[] = "wake-secret";
constexpr int kStretchedMs = 60000;

std::atomic<int64_t> g_fakeNow{2000000};
int64_t FakeClock() {
    return g_fakeNow.load();
}

int OpenDescriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// A SOCKS5 node on 127.0.0.1: no authentication, UDP ASSOCIATE only, and a relay that sends every
// datagram back to its sender unchanged (so the reply's source is the datagram's destination).
// A control connection is closed when its client closes it.
class FakeSocksUdpNode {
public:
    ~FakeSocksUdpNode() { Stop(); }

    bool Start() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        socklen_t len = sizeof(a);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return false;
        }
        port_ = ntohs(a.sin_port);
        a = Loopback(0);
        len = sizeof(a);
        if (udp_ < 0 || bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return false;
        }
        relayPort_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
        return true;
    }

    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : controls_) ::close(fd);
        controls_.clear();
        for (int* fd : {&listener_, &udp_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    uint16_t port() const { return port_; }
    // The node ends every association it granted (closes their connections).
    void EndAssociations() { endAssociations_ = true; }
    std::vector<uint16_t> SenderPorts() {
        std::lock_guard<std::mutex> guard(mutex_);
        return senders_;
    }

private:
    void Associate(int fd) {
        uint8_t greeting[3], request[10];
        const uint8_t choice[2] = {5, 0};
        const uint8_t granted[10] = {
            5, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(relayPort_ >> 8), static_cast<uint8_t>(relayPort_ & 0xFF)};
        if (!testsupport::RecvExactTimed(fd, greeting, 3, 5000) || greeting[0] != 5 ||
            !testsupport::SendAllTimed(fd, choice, 2, 5000) || !testsupport::RecvExactTimed(fd, request, 10, 5000) ||
            request[1] != 3 || !testsupport::SendAllTimed(fd, granted, 10, 5000)) {
            ::close(fd);
            return;
        }
        controls_.push_back(fd);
    }

    void Serve() {
        std::vector<uint8_t> buf(70000);
        while (!stop_) {
            if (endAssociations_.exchange(false)) {
                for (int fd : controls_) ::close(fd);
                controls_.clear();
            }
            std::vector<pollfd> p = {{listener_, POLLIN, 0}, {udp_, POLLIN, 0}};
            for (int fd : controls_) p.push_back({fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) Associate(fd);
            }
            if (p[1].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n = recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) {
                    {
                        std::lock_guard<std::mutex> guard(mutex_);
                        senders_.push_back(ntohs(from.sin_port));
                    }
                    sendto(udp_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
                }
            }
            for (size_t i = 2; i < p.size(); ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                uint8_t junk[64];
                if (recv(p[i].fd, junk, sizeof(junk), MSG_DONTWAIT) > 0) continue;
                ::close(p[i].fd);
                controls_.erase(std::find(controls_.begin(), controls_.end(), p[i].fd));
            }
        }
    }

    int listener_ = -1;
    int udp_ = -1;
    uint16_t port_ = 0;
    uint16_t relayPort_ = 0;
    std::vector<int> controls_;  // the serving thread's own
    std::atomic<bool> stop_{false};
    std::atomic<bool> endAssociations_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<uint16_t> senders_;
};

struct LoopKind {
    const char* name;
    int nodeType;
    // Descriptors a live session holds in this process: its socket, the relay task's copy and its
    // wake-up; for SOCKS5 also the association's connection at both ends (the node is in-process).
    int descriptorsPerSession;
};

void PrintTo(const LoopKind& kind, std::ostream* os) {
    *os << kind.name;
}

class UdpGwWakeTest : public ::testing::TestWithParam<LoopKind> {
protected:
    void SetUp() override {
        g_bRelayRunning = 1;
        activeBefore_ = g_nActiveSessions.load();
        if (Shadowsocks()) {
            ASSERT_TRUE(ssNode_.Start(kMethod, kPassword));
            nodeInfo_ = SsNode(ssNode_.port(), kMethod, kPassword);
        } else {
            ASSERT_TRUE(socksNode_.Start());
            nodeInfo_ = std::make_unique<CNodeInfo>();
            nodeInfo_->SetType(kNodeTypeSocks5);
            nodeInfo_->SetHost("127.0.0.1");
            nodeInfo_->SetPort(socksNode_.port());
        }
    }

    void TearDown() override {
        EXPECT_TRUE(gw_.Stop()) << "the loop did not end with its stream";
        SetUdpGwClockForTest(nullptr);
        g_bRelayRunning = 1;
        EXPECT_EQ(g_nActiveSessions.load(), activeBefore_) << "sessions left counted";
    }

    bool Shadowsocks() const { return GetParam().nodeType == kNodeTypeShadowsocks; }

    // stretched: idle waits of a minute, so only a wake-up ends them within a test.  queued: every
    // datagram and reply goes through the queues, as when something already waits in them.
    bool StartGateway(bool stretched, bool queued = false) {
        return gw_.Start(nodeInfo_.get(), ssNode_.address(), false, [stretched, queued](CTUNTAPProtoBase& loop) {
            if (queued) loop.directSends = false;
            if (!stretched) return;
            loop.relayIdleWaitMs = kStretchedMs;
            loop.writerIdleWaitMs = kStretchedMs;
        });
    }

    // The local port of each datagram the node got, in order.
    std::vector<uint16_t> SenderPorts() {
        if (!Shadowsocks()) return socksNode_.SenderPorts();
        std::vector<uint16_t> ports;
        for (auto& d : ssNode_.Received()) ports.push_back(d.fromPort);
        return ports;
    }

    // Sends one datagram and reads frames until its echo comes back.
    void RoundTrip(uint8_t flags, uint16_t conid, const BAddr& dest, const std::string& payload) {
        ASSERT_TRUE(gw_.Send(Frame(flags, conid, dest, payload)));
        ReplyFrame reply;
        for (;;) {
            ASSERT_TRUE(ReadFrame(gw_.stream, reply)) << "no reply to " << payload;
            if (reply.payload == payload) break;
        }
        EXPECT_EQ(reply.conid, conid);
        EXPECT_TRUE(BAddr_Equal(reply.addr, dest));
    }

    CTUNTAPProtoBase::WaitCounts& Waits() { return gw_.loop->waits; }

    FakeSsNode ssNode_;
    FakeSocksUdpNode socksNode_;
    std::unique_ptr<CNodeInfo> nodeInfo_;
    GatewayHarness gw_;
    int activeBefore_ = 0;
};

}  // namespace

// Each datagram is sent while the session's relay and the writer sit in their idle waits; the
// queued datagram ends the relay's wait, the echo ends the writer's, and the reply comes back.
TEST_P(UdpGwWakeTest, QueuedDatagramWakesTheRelayAndItsReplyWakesTheWriter) {
    ASSERT_TRUE(StartGateway(true, true));
    const BAddr dest = V4("127.0.0.11", 4100);
    RoundTrip(0, 1, dest, "opening");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(WaitUntil([&] { return Waits().relaysWaiting.load() == 1 && Waits().writerWaiting.load() == 1; }))
            << "relays waiting " << Waits().relaysWaiting.load() << ", writer " << Waits().writerWaiting.load();
        const uint64_t relayWakes = Waits().relayQueueWakes.load();
        const uint64_t writerWakes = Waits().writerReplyWakes.load();
        RoundTrip(0, 1, dest, "round-" + std::to_string(round));
        EXPECT_GT(Waits().relayQueueWakes.load(), relayWakes);
        EXPECT_GT(Waits().writerReplyWakes.load(), writerWakes);
    }
    // One session served every round.
    const auto ports = SenderPorts();
    ASSERT_EQ(ports.size(), 6u);
    for (uint16_t port : ports) EXPECT_EQ(port, ports[0]);
    EXPECT_EQ(gw_.loop->LiveSessionCount(), 1);
}

// With nothing queued before them, the reader sends each datagram and the relay writes each reply
// itself: the relay and the writer stay in their waits, no thread is woken to pass anything on.
TEST_P(UdpGwWakeTest, DatagramsAndRepliesGoStraightThroughWithoutWakingAnotherThread) {
    ASSERT_TRUE(StartGateway(true));
    const BAddr dest = V4("127.0.0.16", 4600);
    RoundTrip(0, 1, dest, "opening");
    ASSERT_TRUE(WaitUntil([&] { return Waits().relaysWaiting.load() == 1 && Waits().writerWaiting.load() == 1; }))
        << "relays waiting " << Waits().relaysWaiting.load() << ", writer " << Waits().writerWaiting.load();
    const uint64_t relayWakes = Waits().relayQueueWakes.load();
    const uint64_t writerWakes = Waits().writerReplyWakes.load();
    const uint64_t sends = gw_.loop->counters.directSends.load();
    const uint64_t replies = gw_.loop->counters.directReplies.load();
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) RoundTrip(0, 1, dest, "straight-" + std::to_string(round));
    // The relay counts a reply once it is written, so the test may read it first.
    EXPECT_TRUE(WaitUntil([&] { return gw_.loop->counters.directReplies.load() - replies == uint64_t{kRounds}; }))
        << gw_.loop->counters.directReplies.load() - replies << " replies written by their relay";
    EXPECT_EQ(gw_.loop->counters.directSends.load() - sends, uint64_t{kRounds});
    EXPECT_EQ(Waits().relayQueueWakes.load(), relayWakes);
    EXPECT_EQ(Waits().writerReplyWakes.load(), writerWakes);
    const auto ports = SenderPorts();
    ASSERT_EQ(ports.size(), size_t{kRounds + 1});
    for (uint16_t port : ports) EXPECT_EQ(port, ports[0]);
}

// A rebind reopens the record: the task of the earlier opening is woken through its own wake-up
// and ends, and the new task is woken through the new one.
TEST_P(UdpGwWakeTest, ReopenedRecordWakesTheEndingTaskAndServesThroughItsOwnWakeUp) {
    ASSERT_TRUE(StartGateway(true));
    const BAddr dest = V4("127.0.0.12", 4200);
    RoundTrip(0, 2, dest, "first opening");
    ASSERT_TRUE(WaitUntil([&] { return Waits().relaysWaiting.load() == 1; }));
    RoundTrip(UDPGW_FLAG_REBIND, 2, dest, "second opening");
    EXPECT_TRUE(WaitUntil([&] { return gw_.loop->pool->GetBusyCount() == 1; }))
        << "the ending task still waits: " << gw_.loop->pool->GetBusyCount() << " busy";
    ASSERT_TRUE(WaitUntil([&] { return Waits().relaysWaiting.load() == 1; }));
    RoundTrip(0, 2, dest, "same opening");
    const auto ports = SenderPorts();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_NE(ports[1], ports[0]);
    EXPECT_EQ(ports[2], ports[1]);
    EXPECT_EQ(gw_.loop->LiveSessionCount(), 1);
    ASSERT_EQ(gw_.loop->sessions.size(), 1u);
}

// The relay's one wait covers the association's connection too: when the node ends it, the
// session ends at once, though the relay's idle wait is stretched to a minute.
TEST_P(UdpGwWakeTest, ANodeEndingTheAssociationEndsTheSessionAtOnce) {
    if (Shadowsocks()) GTEST_SKIP() << "a Shadowsocks session has no association";
    ASSERT_TRUE(StartGateway(true));
    RoundTrip(0, 4, V4("127.0.0.17", 4700), "associated");
    ASSERT_TRUE(WaitUntil([&] { return Waits().relaysWaiting.load() == 1; }));
    socksNode_.EndAssociations();
    EXPECT_TRUE(WaitUntil([&] { return gw_.loop->LiveSessionCount() == 0; })) << "the session outlived its association";
    EXPECT_TRUE(WaitUntil([&] { return gw_.loop->pool->GetBusyCount() == 0; })) << "its relay still runs";
}

// Clearing the relay flag while every relay and the writer wait ends the loop without waiting for
// any of them to run out.
TEST_P(UdpGwWakeTest, StoppingTheLoopWakesEveryWait) {
    ASSERT_TRUE(StartGateway(true));
    constexpr int kSessions = 12;
    for (uint16_t id = 0; id < kSessions; ++id) RoundTrip(0, id, V4("127.0.0.13", 4300 + id), "s" + std::to_string(id));
    ASSERT_TRUE(WaitUntil([&] { return Waits().relaysWaiting.load() == kSessions; }));
    EXPECT_EQ(g_nActiveSessions.load(), activeBefore_ + kSessions);
    g_bRelayRunning = 0;
    EXPECT_TRUE(gw_.WaitDone(15s)) << "a wait of the loop was not ended";
    EXPECT_EQ(gw_.result.load(), 1);
    EXPECT_EQ(g_nActiveSessions.load(), activeBefore_);
}

// Openings, reopenings, idle closes and the loop's end give back every descriptor they took.
TEST_P(UdpGwWakeTest, EveryDescriptorIsGivenBack) {
    g_fakeNow = 2000000;
    SetUdpGwClockForTest(FakeClock);
    const int before = OpenDescriptors();
    ASSERT_GT(before, 0);
    ASSERT_TRUE(StartGateway(false));
    const int streamPair = 2;
    const int per = GetParam().descriptorsPerSession;
    constexpr int kSessions = 20;
    for (uint16_t id = 0; id < kSessions; ++id) RoundTrip(0, id, V4("127.0.0.14", 4400 + id), "d" + std::to_string(id));
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == before + streamPair + per * kSessions; }))
        << OpenDescriptors() - before - streamPair << " descriptors for " << kSessions << " sessions";

    // Reopen records over and over, tasks ending while their records serve again.
    std::string burst;
    for (int i = 0; i < 120; ++i) {
        const uint16_t id = static_cast<uint16_t>(i % 5);
        burst += Frame(i % 3 ? UDPGW_FLAG_REBIND : 0, id, V4("127.0.0.14", 4400 + id), "re" + std::to_string(i));
    }
    ASSERT_TRUE(gw_.Send(burst));
    RoundTrip(0, 0, V4("127.0.0.15", 4500), "after the burst");  // one more reopening, at the end
    EXPECT_TRUE(WaitUntil([&] { return gw_.loop->pool->GetBusyCount() == kSessions; }));
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == before + streamPair + per * kSessions; }))
        << OpenDescriptors() - before - streamPair << " descriptors for " << kSessions << " sessions";

    // Idle sessions are closed by the writer.  Echoes of the burst may still come in and make a
    // session busy again, so the clock moves on until every session has been idle long enough.
    EXPECT_TRUE(WaitUntil([&] {
        g_fakeNow += kUdpGwIdleSeconds;
        return gw_.loop->LiveSessionCount() == 0;
    }));
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == before + streamPair; }))
        << OpenDescriptors() - before - streamPair << " descriptors left with no session";

    RoundTrip(0, 3, V4("127.0.0.14", 4403), "once more");
    EXPECT_TRUE(gw_.Stop());
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == before; }))
        << OpenDescriptors() - before << " descriptors left after the loop";
}

INSTANTIATE_TEST_SUITE_P(Loops, UdpGwWakeTest,
                         ::testing::Values(LoopKind{"Shadowsocks", kNodeTypeShadowsocks, 3},
                                           LoopKind{"Socks5", kNodeTypeSocks5, 5}),
                         [](const ::testing::TestParamInfo<LoopKind>& info) { return std::string(info.param.name); });
