#include "base/BLog.h"
#include "system/BReactor.h"
#include "system/flow/IdleMonitor.h"
#include "system/flow/PacketFairQueue.h"
#include "system/flow/PacketProtoDecoder.h"
#include "system/flow/PacketProtoFlow.h"
#include "system/flow/PacketStreamSender.h"
#include "system/flow/SinglePacketBuffer.h"
#include "system/flow/SinkConnector.h"
#include "system/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<uint8_t>(x));
    return out;
}

Bytes S(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::vector<std::string> g_log;

void CaptureLog(int channel, int level, const char* line) {
    g_log.push_back(std::string(BLog_ChannelName(channel)) + ": " + line);
}

class FlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.clear();
        BLog_GlobalInit();
        BLog_SetOutput(CaptureLog, nullptr);
        ASSERT_EQ(BReactor_Init(&reactor), 1);
    }
    void TearDown() override {
        BReactor_Free(&reactor);
        BLog_GlobalFree();
    }
    // Runs pending jobs until none is left.
    void Drain() {
        while (BJob* j = reactor.jobs_top) {
            BJob_Unset(j);
            j->handler(j->user);
        }
    }
    BReactor reactor;
};

// PacketSink provider recording packets; completes at once unless held.
struct FakeSink {
    PacketSink sink;
    std::vector<Bytes> packets;
    bool hold = false;
    bool busy = false;
    std::vector<int> tags;  // optional: first byte of each packet

    void Init(int mtu, BReactor* r) {
        PacketSink_Init(
            &sink, mtu,
            [](void* u, uint8_t* data, int len) {
                FakeSink* s = static_cast<FakeSink*>(u);
                s->packets.emplace_back(data, data + len);
                s->busy = true;
                if (!s->hold) s->Complete();
            },
            this, r);
    }
    void Complete() {
        ASSERT_TRUE(busy);
        busy = false;
        PacketSink_Done(&sink);
    }
    void Free() { FlowIface_Free(&sink); }
};

// StreamSource provider handing out queued chunks (each cut to the space offered).
struct FakeStreamSource {
    StreamSource src;
    std::deque<Bytes> chunks;
    uint8_t* pending = nullptr;
    int pending_avail = 0;

    void Init(BReactor* r) {
        FlowIface_Init(
            &src,
            [](void* u, uint8_t* data, int avail) {
                FakeStreamSource* s = static_cast<FakeStreamSource*>(u);
                s->pending = data;
                s->pending_avail = avail;
                s->Feed();
            },
            this, r);
    }
    void Push(const Bytes& b) {
        chunks.push_back(b);
        Feed();
    }
    void Feed() {
        if (!pending || chunks.empty()) return;
        Bytes& c = chunks.front();
        const int n = std::min<int>(pending_avail, static_cast<int>(c.size()));
        std::memcpy(pending, c.data(), n);
        c.erase(c.begin(), c.begin() + n);
        if (c.empty()) chunks.pop_front();
        pending = nullptr;
        ByteStream_Done(&src, n);
    }
    void Free() { FlowIface_Free(&src); }
};

// StreamSink provider that takes at most `max_take` bytes per send.
struct FakeStreamSink {
    StreamSink sink;
    Bytes got;
    int max_take = 3;
    int ops = 0;

    void Init(BReactor* r) {
        FlowIface_Init(
            &sink,
            [](void* u, const uint8_t* data, int len) {
                FakeStreamSink* s = static_cast<FakeStreamSink*>(u);
                const int n = std::min(len, s->max_take);
                s->got.insert(s->got.end(), data, data + n);
                s->ops++;
                ByteStream_Done(&s->sink, n);
            },
            this, r);
    }
    void Free() { FlowIface_Free(&sink); }
};

// ---- interfaces ----

TEST_F(FlowTest, OperationsAndCompletionsGoThroughJobs) {
    FakeSink fs;
    fs.Init(100, &reactor);
    int done = 0;
    FlowIface_SetUser(
        &fs.sink, [](void* u) { ++*static_cast<int*>(u); }, &done);
    uint8_t data[3] = {1, 2, 3};
    PacketSink_Sender_Send(&fs.sink, data, 3);
    EXPECT_TRUE(fs.packets.empty()) << "provider called inside the send";
    EXPECT_FALSE(FlowIface_IsIdle(&fs.sink));
    fs.hold = true;
    Drain();
    ASSERT_EQ(fs.packets.size(), 1u);
    fs.Complete();
    EXPECT_EQ(done, 0) << "done reported inside the provider's call";
    Drain();
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(FlowIface_IsIdle(&fs.sink));
    fs.Free();
}

// ---- decoder ----

struct DecoderRig {
    FakeStreamSource in;
    FakeSink out;
    PacketProtoDecoder dec;
    int errors = 0;
};

TEST_F(FlowTest, DecoderJoinsAFrameSplitAcrossPieces) {
    DecoderRig r;
    r.in.Init(&reactor);
    r.out.Init(100, &reactor);
    ASSERT_EQ(PacketProtoDecoder_Init(&r.dec, &r.in.src, &r.out.sink, &reactor, &r,
                                      [](void* u) { static_cast<DecoderRig*>(u)->errors++; }),
              1);
    Drain();
    r.in.Push(B({0x05, 0x00, 0x61}));
    Drain();
    EXPECT_TRUE(r.out.packets.empty());
    r.in.Push(B({0x62, 0x63, 0x64, 0x65}));
    Drain();
    ASSERT_EQ(r.out.packets.size(), 1u);
    EXPECT_EQ(r.out.packets[0], S("abcde"));
    PacketProtoDecoder_Free(&r.dec);
    r.out.Free();
    r.in.Free();
}

TEST_F(FlowTest, DecoderHandlesManyFramesAndFramesAcrossTheBufferEnd) {
    DecoderRig r;
    r.in.Init(&reactor);
    r.out.Init(10, &reactor);  // buffer of 12 bytes: frames keep crossing its end
    r.out.hold = false;
    ASSERT_EQ(PacketProtoDecoder_Init(&r.dec, &r.in.src, &r.out.sink, &reactor, &r,
                                      [](void* u) { static_cast<DecoderRig*>(u)->errors++; }),
              1);
    std::vector<Bytes> frames;
    Bytes stream;
    std::mt19937 rng(7);
    for (int i = 0; i < 200; i++) {
        const int len = static_cast<int>(rng() % 11);  // 0..10, including empty frames
        Bytes f;
        for (int k = 0; k < len; k++) f.push_back(static_cast<uint8_t>(rng()));
        frames.push_back(f);
        stream.push_back(static_cast<uint8_t>(len));
        stream.push_back(0);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // pieces of random sizes, several frames per piece at times
    for (size_t off = 0; off < stream.size();) {
        const size_t n = std::min<size_t>(stream.size() - off, 1 + rng() % 25);
        r.in.Push(Bytes(stream.begin() + off, stream.begin() + off + n));
        off += n;
        Drain();
    }
    Drain();
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.out.packets, frames);
    PacketProtoDecoder_Free(&r.dec);
    r.out.Free();
    r.in.Free();
}

TEST_F(FlowTest, DecoderRejectsAFrameAboveTheMtuAndStartsAfresh) {
    DecoderRig r;
    r.in.Init(&reactor);
    r.out.Init(10, &reactor);
    ASSERT_EQ(PacketProtoDecoder_Init(&r.dec, &r.in.src, &r.out.sink, &reactor, &r,
                                      [](void* u) { static_cast<DecoderRig*>(u)->errors++; }),
              1);
    Drain();
    r.in.Push(B({11, 0, 1, 2, 3}));
    Drain();
    EXPECT_EQ(r.errors, 1);
    EXPECT_TRUE(r.out.packets.empty());
    EXPECT_NE(std::find(g_log.begin(), g_log.end(), "PacketProtoDecoder: error: packet too large"), g_log.end());
    // what was buffered is gone; the next bytes start a new frame
    r.in.Push(B({2, 0, 'o', 'k'}));
    Drain();
    ASSERT_EQ(r.out.packets.size(), 1u);
    EXPECT_EQ(r.out.packets[0], S("ok"));
    PacketProtoDecoder_Free(&r.dec);
    r.out.Free();
    r.in.Free();
}

// ---- framing flow and ring ----

struct FlowRig {
    FakeSink out;
    PacketProtoFlow flow;
};

// Writes one packet if the flow offers a buffer.
bool WritePacket(PacketProtoFlow* flow, const Bytes& p) {
    uint8_t* buf;
    if (!PacketWriter_StartPacket(PacketProtoFlow_GetInput(flow), &buf)) return false;
    if (!p.empty()) std::memcpy(buf, p.data(), p.size());
    PacketWriter_EndPacket(PacketProtoFlow_GetInput(flow), static_cast<int>(p.size()));
    return true;
}

TEST_F(FlowTest, ProtoFlowFramesPacketsAndHoldsAtLeastItsCount) {
    const int mtu = 100, n = 8;
    FlowRig r;
    r.out.Init(mtu + 2, &reactor);
    r.out.hold = true;
    ASSERT_EQ(PacketProtoFlow_Init(&r.flow, mtu, n, &r.out.sink, &reactor), 1);
    Drain();
    // the output holds the first packet; the ring fills behind it
    int written = 0;
    for (;;) {
        Bytes p(mtu, static_cast<uint8_t>(written));
        if (!WritePacket(&r.flow, p)) break;
        written++;
        Drain();
        ASSERT_LT(written, 100);
    }
    EXPECT_GE(written, n);
    EXPECT_LE(written, n + 2);
    // small packets: more of them fit
    FlowRig small;
    small.out.Init(mtu + 2, &reactor);
    small.out.hold = true;
    ASSERT_EQ(PacketProtoFlow_Init(&small.flow, mtu, n, &small.out.sink, &reactor), 1);
    Drain();
    int small_written = 0;
    while (WritePacket(&small.flow, Bytes(4, 'x'))) {
        small_written++;
        Drain();
        ASSERT_LT(small_written, 1000);
    }
    EXPECT_GT(small_written, 4 * n);

    // releasing the output delivers the frames in order: 2-byte little-endian length, then data
    while (r.out.busy) {
        r.out.Complete();
        Drain();
    }
    ASSERT_EQ(static_cast<int>(r.out.packets.size()), written);
    for (int i = 0; i < written; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(r.out.packets[i].size(), size_t(mtu + 2));
        EXPECT_EQ(r.out.packets[i][0], mtu & 0xff);
        EXPECT_EQ(r.out.packets[i][1], mtu >> 8);
        EXPECT_EQ(r.out.packets[i][2], static_cast<uint8_t>(i));
    }
    while (small.out.busy) {
        small.out.Complete();
        Drain();
    }
    PacketProtoFlow_Free(&small.flow);
    small.out.Free();
    PacketProtoFlow_Free(&r.flow);
    r.out.Free();
}

TEST_F(FlowTest, RingKeepsOrderAndContentAcrossManyWraps) {
    const int mtu = 37;  // not a multiple of 4
    FlowRig r;
    r.out.Init(mtu + 2, &reactor);
    r.out.hold = true;
    ASSERT_EQ(PacketProtoFlow_Init(&r.flow, mtu, 3, &r.out.sink, &reactor), 1);
    Drain();
    std::mt19937 rng(11);
    std::vector<Bytes> sent;
    size_t checked = 0;
    for (int step = 0; step < 5000; step++) {
        if (rng() % 2) {
            Bytes p(rng() % (mtu + 1));
            for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
            if (WritePacket(&r.flow, p)) sent.push_back(p);
        } else if (r.out.busy) {
            r.out.Complete();
        }
        Drain();
    }
    while (r.out.busy) {
        r.out.Complete();
        Drain();
    }
    ASSERT_EQ(r.out.packets.size(), sent.size());
    for (; checked < sent.size(); checked++) {
        const Bytes& f = r.out.packets[checked];
        ASSERT_EQ(f.size(), sent[checked].size() + 2) << checked;
        EXPECT_EQ(Bytes(f.begin() + 2, f.end()), sent[checked]) << checked;
    }
    EXPECT_GT(sent.size(), 1000u);
    PacketProtoFlow_Free(&r.flow);
    r.out.Free();
}

// ---- fair queue ----

struct QueueFlow {
    PacketFairQueueFlow flow;
    int remaining = 0;
    uint8_t tag;
    Bytes data;
};

void QueueFlowSendNext(QueueFlow* f) {
    if (f->remaining == 0) return;
    f->remaining--;
    PacketSink_Sender_Send(PacketFairQueueFlow_GetInput(&f->flow), f->data.data(), static_cast<int>(f->data.size()));
}

void QueueFlowInit(QueueFlow* f, PacketFairQueue* q, uint8_t tag, int len) {
    PacketFairQueueFlow_Init(&f->flow, q);
    f->tag = tag;
    f->data.assign(len, tag);
    FlowIface_SetUser(
        PacketFairQueueFlow_GetInput(&f->flow), [](void* u) { QueueFlowSendNext(static_cast<QueueFlow*>(u)); }, f);
}

std::string Tags(const FakeSink& s) {
    std::string out;
    for (const Bytes& p : s.packets) out.push_back(static_cast<char>(p.empty() ? '-' : p[0]));
    return out;
}

TEST_F(FlowTest, FairQueueAlternatesBetweenBusyFlows) {
    FakeSink out;
    out.Init(1000, &reactor);
    PacketFairQueue q;
    ASSERT_EQ(PacketFairQueue_Init(&q, &out.sink, &reactor), 1);
    QueueFlow a, b;
    QueueFlowInit(&a, &q, 'A', 100);
    QueueFlowInit(&b, &q, 'B', 100);
    a.remaining = b.remaining = 10;
    QueueFlowSendNext(&a);
    QueueFlowSendNext(&b);
    // the output completes from outside, as a socket does through the loop
    out.hold = true;
    Drain();
    while (out.busy) {
        out.Complete();
        Drain();
    }
    const std::string tags = Tags(out);
    ASSERT_EQ(tags.size(), 20u);
    for (size_t i = 1; i < tags.size(); i++) EXPECT_NE(tags[i], tags[i - 1]) << tags;
    PacketFairQueueFlow_Free(&a.flow);
    PacketFairQueueFlow_Free(&b.flow);
    PacketFairQueue_Free(&q);
    out.Free();
}

TEST_F(FlowTest, FairQueueGivesAnIdleFlowNoOldAdvantage) {
    FakeSink out;
    out.Init(1000, &reactor);
    out.hold = true;
    PacketFairQueue q;
    ASSERT_EQ(PacketFairQueue_Init(&q, &out.sink, &reactor), 1);
    QueueFlow a, b;
    QueueFlowInit(&a, &q, 'A', 1000);
    QueueFlowInit(&b, &q, 'B', 1000);
    // A sends 1 MB while B is idle
    a.remaining = 1048 + 20;
    QueueFlowSendNext(&a);
    Drain();
    for (int i = 0; i < 1048; i++) {
        out.Complete();
        Drain();
    }
    // B starts: it shares the link with A instead of sending 1 MB first
    b.remaining = 20;
    QueueFlowSendNext(&b);
    Drain();
    while (out.busy) {
        out.Complete();
        Drain();
    }
    const std::string tail = Tags(out).substr(1048);
    int longest_b = 0, run = 0;
    for (char c : tail) {
        run = c == 'B' ? run + 1 : 0;
        longest_b = std::max(longest_b, run);
    }
    EXPECT_LE(longest_b, 2) << tail;
    EXPECT_EQ(std::count(tail.begin(), tail.end(), 'B'), 20);
    PacketFairQueueFlow_Free(&a.flow);
    PacketFairQueueFlow_Free(&b.flow);
    PacketFairQueue_Free(&q);
    out.Free();
}

TEST_F(FlowTest, FairQueueSurvivesFreeingTheSendingFlowAndRunsTheBusyHandler) {
    FakeSink out;
    out.Init(1000, &reactor);
    out.hold = true;
    PacketFairQueue q;
    ASSERT_EQ(PacketFairQueue_Init(&q, &out.sink, &reactor), 1);
    QueueFlow a, b, c;
    QueueFlowInit(&a, &q, 'A', 10);
    QueueFlowInit(&b, &q, 'B', 10);
    QueueFlowInit(&c, &q, 'C', 10);
    a.remaining = b.remaining = c.remaining = 1;
    QueueFlowSendNext(&a);
    QueueFlowSendNext(&b);
    Drain();
    ASSERT_EQ(out.packets.size(), 1u);
    QueueFlow* first = out.packets[0][0] == 'A' ? &a : &b;
    QueueFlow* second = first == &a ? &b : &a;
    EXPECT_TRUE(PacketFairQueueFlow_IsBusy(&first->flow));
    PacketFairQueueFlow_Free(&first->flow);
    out.Complete();
    Drain();
    ASSERT_EQ(out.packets.size(), 2u);
    EXPECT_EQ(out.packets[1][0], second->tag);
    int busy_calls = 0;
    PacketFairQueueFlow_SetBusyHandler(
        &second->flow, [](void* u) { ++*static_cast<int*>(u); }, &busy_calls);
    out.Complete();
    Drain();
    EXPECT_EQ(busy_calls, 1);
    EXPECT_FALSE(PacketFairQueueFlow_IsBusy(&second->flow));
    // the queue goes on with a new flow
    QueueFlowSendNext(&c);
    Drain();
    ASSERT_EQ(out.packets.size(), 3u);
    out.Complete();
    Drain();
    PacketFairQueueFlow_Free(&second->flow);
    PacketFairQueueFlow_Free(&c.flow);
    PacketFairQueue_Free(&q);
    out.Free();
}

TEST_F(FlowTest, FairQueueRebasesTimesBeforeTheyOverflow) {
    FakeSink out;
    out.Init(1000, &reactor);
    PacketFairQueue q;
    ASSERT_EQ(PacketFairQueue_Init(&q, &out.sink, &reactor), 1);
    QueueFlow a, b;
    QueueFlowInit(&a, &q, 'A', 100);
    QueueFlowInit(&b, &q, 'B', 100);
    a.flow.time = UINT64_MAX - 150;
    b.flow.time = UINT64_MAX - 150;
    a.remaining = b.remaining = 4;
    QueueFlowSendNext(&a);
    QueueFlowSendNext(&b);
    out.hold = true;
    Drain();
    while (out.busy) {
        out.Complete();
        Drain();
    }
    const std::string tags = Tags(out);
    ASSERT_EQ(tags.size(), 8u);
    for (size_t i = 1; i < tags.size(); i++) EXPECT_NE(tags[i], tags[i - 1]) << tags;
    EXPECT_LT(a.flow.time, 1000u);
    PacketFairQueueFlow_Free(&a.flow);
    PacketFairQueueFlow_Free(&b.flow);
    PacketFairQueue_Free(&q);
    out.Free();
}

// ---- sink connector, stream sender, single buffer ----

TEST_F(FlowTest, SinkConnectorKeepsThePacketUntilAnOutputTakesIt) {
    SinkConnector sc;
    SinkConnector_Init(&sc, 50, &reactor);
    int done = 0;
    FlowIface_SetUser(
        FlowProvider_Iface(&sc), [](void* u) { ++*static_cast<int*>(u); }, &done);
    uint8_t pkt[4] = {'p', 'k', 't', '1'};
    PacketSink_Sender_Send(FlowProvider_Iface(&sc), pkt, 4);
    Drain();
    EXPECT_EQ(done, 0);

    FakeSink first;
    first.Init(60, &reactor);
    first.hold = true;
    SinkConnector_ConnectOutput(&sc, &first.sink);
    Drain();
    ASSERT_EQ(first.packets.size(), 1u);
    // the link goes away with the packet in flight: the next output gets it again
    SinkConnector_DisconnectOutput(&sc);
    first.Free();
    FakeSink second;
    second.Init(50, &reactor);
    SinkConnector_ConnectOutput(&sc, &second.sink);
    Drain();
    ASSERT_EQ(second.packets.size(), 1u);
    EXPECT_EQ(second.packets[0], S("pkt1"));
    EXPECT_EQ(done, 1);

    // an output that took the packet but whose done was not yet delivered: not sent twice
    uint8_t pkt2[1] = {'2'};
    PacketSink_Sender_Send(FlowProvider_Iface(&sc), pkt2, 1);
    second.hold = true;
    Drain();
    ASSERT_EQ(second.packets.size(), 2u);
    second.Complete();  // done job set, not yet run
    SinkConnector_DisconnectOutput(&sc);
    second.Free();
    Drain();
    EXPECT_EQ(done, 2);
    FakeSink third;
    third.Init(50, &reactor);
    SinkConnector_ConnectOutput(&sc, &third.sink);
    Drain();
    EXPECT_TRUE(third.packets.empty());
    SinkConnector_DisconnectOutput(&sc);
    third.Free();
    FlowProvider_Free(&sc);
}

TEST_F(FlowTest, StreamSenderWritesWholePacketsOverAStreamThatTakesLittle) {
    FakeStreamSink ss;
    ss.Init(&reactor);
    ss.max_take = 3;
    PacketStreamSender sender;
    PacketStreamSender_Init(&sender, &ss.sink, 100, &reactor);
    int done = 0;
    FlowIface_SetUser(
        FlowProvider_Iface(&sender), [](void* u) { ++*static_cast<int*>(u); }, &done);
    Bytes a = S("hello world"), b = S(""), c = S("xy");
    PacketSink_Sender_Send(FlowProvider_Iface(&sender), a.data(), static_cast<int>(a.size()));
    Drain();
    EXPECT_EQ(done, 1);
    EXPECT_EQ(ss.ops, 4);
    PacketSink_Sender_Send(FlowProvider_Iface(&sender), b.data(), 0);
    Drain();
    PacketSink_Sender_Send(FlowProvider_Iface(&sender), c.data(), 2);
    Drain();
    EXPECT_EQ(done, 3);
    EXPECT_EQ(ss.got, S("hello worldxy"));
    FlowProvider_Free(&sender);
    ss.Free();
}

TEST_F(FlowTest, SinglePacketBufferAsksForTheNextPacketOnlyAfterDone) {
    struct Src {
        PacketSource src;
        int asks = 0;
        uint8_t* buf = nullptr;
    } src;
    PacketSource_Init(
        &src.src, 20,
        [](void* u, uint8_t* data) {
            Src* s = static_cast<Src*>(u);
            s->asks++;
            s->buf = data;
        },
        &src, &reactor);
    FakeSink out;
    out.Init(20, &reactor);
    out.hold = true;
    SinglePacketBuffer spb;
    ASSERT_EQ(SinglePacketBuffer_Init(&spb, &src.src, &out.sink, &reactor), 1);
    Drain();
    EXPECT_EQ(src.asks, 1);  // asked at once
    std::memcpy(src.buf, "one", 3);
    PacketSource_Done(&src.src, 3);
    Drain();
    ASSERT_EQ(out.packets.size(), 1u);
    EXPECT_EQ(src.asks, 1);  // not while the output is busy
    out.Complete();
    Drain();
    EXPECT_EQ(src.asks, 2);
    EXPECT_EQ(out.packets[0], S("one"));
    SinglePacketBuffer_Free(&spb);
    out.Free();
    FlowIface_Free(&src.src);
}

// ---- idle monitor (on a stopped clock) ----

// The engine clock stands still for the test's length and moves only when the test says so.
struct FrozenClock {
    FrozenClock() { BTime_FreezeForTest(); }
    ~FrozenClock() { BTime_ThawForTest(); }
};

TEST_F(FlowTest, IdleMonitorFiresOnlyWhileNothingIsInFlight) {
    FrozenClock clock;
    struct Rig {
        FakeSink out;
        IdleMonitor mon;
        std::vector<btime_t> fired;
        uint8_t pkt[1] = {'k'};
    } r;
    r.out.Init(10, &reactor);
    r.out.hold = true;
    // Moves the clock on, then runs what is due by then (and the jobs it sets) and nothing more.
    BReactorTimer settle;
    BReactorTimer_Init(
        &settle, 0, [](void* u) { BReactor_Quit(static_cast<BReactor*>(u), 0); }, &reactor);
    auto advance = [&](btime_t ms) {
        BTime_AdvanceForTest(ms);
        // due 1 ms after everything that is due now; the loop's wait for it ends it
        BReactor_StartTimer(&reactor, &settle, 1);
        reactor.exiting.store(0);
        BReactor_Run(&reactor);
        BReactor_StopTimer(&reactor, &settle);
    };

    const btime_t start = BTime_GetMs();
    IdleMonitor_Init(
        &r.mon, &r.out.sink, &reactor, 10000, [](void* u) { static_cast<Rig*>(u)->fired.push_back(BTime_GetMs()); },
        &r);
    FlowIface_SetUser(
        IdleMonitor_GetInput(&r.mon), [](void*) {}, nullptr);
    auto since = [&] {
        std::vector<btime_t> out;
        for (btime_t t : r.fired) out.push_back(t - start);
        return out;
    };

    // idle: every 10 seconds from the set-up (looked at 2 ms before: the settling timer's wait
    // ends whatever is due with it)
    advance(9998);
    EXPECT_EQ(since(), std::vector<btime_t>{});
    advance(2);
    advance(10000);
    EXPECT_EQ(since(), (std::vector<btime_t>{10000, 20000}));
    // a packet in flight for 30 seconds: nothing
    advance(5000);
    PacketSink_Sender_Send(IdleMonitor_GetInput(&r.mon), r.pkt, 1);
    advance(0);
    ASSERT_EQ(r.out.packets.size(), 1u);
    advance(30000);
    EXPECT_EQ(since(), (std::vector<btime_t>{10000, 20000}));
    // done at 55 s: 10 seconds after that, and every 10 seconds while nothing else is sent
    r.out.Complete();
    advance(0);  // the done arrives through a job
    advance(9998);
    EXPECT_EQ(since(), (std::vector<btime_t>{10000, 20000}));
    advance(2);
    advance(10000);
    EXPECT_EQ(since(), (std::vector<btime_t>{10000, 20000, 65000, 75000}));
    IdleMonitor_Free(&r.mon);
    r.out.Free();
}

}  // namespace
