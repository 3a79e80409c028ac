// Gathering a connection's data segments into one large segment for the TUN device: which
// packets go together, and the frame the device gets for them.
#include <gtest/gtest.h>

#include "tuntap/tcp_gather.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Packet = std::vector<uint8_t>;

enum : uint8_t { kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10 };

uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}

uint32_t Sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += Get16(p + i);
    if (n % 2) sum += uint32_t(p[n - 1]) << 8;
    return sum;
}

uint16_t Fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

struct Segment {
    uint16_t sport = 40000;
    uint32_t seq = 1000;
    uint32_t ack = 5000;
    uint16_t window = 5840;
    uint8_t flags = kAck;
    size_t payload = 1460;
    uint8_t fill = 'a';
};

// An IPv4 TCP segment from 203.0.113.5:443 to 10.198.75.60 with correct checksums.
Packet Make(const Segment& s) {
    Packet p(40 + s.payload, s.fill);
    std::fill(p.begin(), p.begin() + 40, 0);
    p[0] = 0x45;
    Put16(&p[2], uint16_t(p.size()));
    p[6] = 0x40;  // don't fragment
    p[8] = 255;
    p[9] = 6;
    const uint8_t src[4] = {203, 0, 113, 5}, dst[4] = {10, 198, 75, 60};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    Put16(&p[10], uint16_t(~Fold(Sum(p.data(), 20))));
    uint8_t* t = &p[20];
    Put16(t, 443);
    Put16(t + 2, s.sport);
    Put32(t + 4, s.seq);
    Put32(t + 8, s.ack);
    t[12] = 5 << 4;
    t[13] = s.flags;
    Put16(t + 14, s.window);
    Put16(t + 16, 0);
    Put16(t + 18, 0);
    const uint32_t pseudo = Sum(&p[12], 8) + 6 + uint32_t(p.size() - 20);
    Put16(t + 16, uint16_t(~Fold(Sum(t, p.size() - 20, pseudo))));
    return p;
}

uint16_t Host16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

TEST(TcpGatherTest, ConsecutiveSegmentsOfAConnectionBecomeOneLargeSegment) {
    TcpGather g;
    const Packet a = Make({.seq = 1000, .fill = 'a'});
    const Packet b = Make({.seq = 2460, .flags = kAck | kPsh, .fill = 'b'});  // PSH within: taken, kept
    const Packet c = Make({.seq = 3920, .payload = 700, .fill = 'c'});
    ASSERT_TRUE(g.Begin(a.data(), a.size()));
    ASSERT_TRUE(g.Extend(b.data(), b.size()));
    ASSERT_TRUE(g.Extend(c.data(), c.size()));
    const Packet d = Make({.seq = 4620});
    EXPECT_FALSE(g.Extend(d.data(), d.size())) << "nothing follows a short piece";

    size_t length = 0;
    const uint8_t* frame = g.Finish(&length);
    EXPECT_TRUE(g.Empty());
    ASSERT_EQ(length, TcpGather::kHeaderSize + 40 + 1460 + 1460 + 700);
    // virtio-net header: checksum to complete, an IPv4 TCP large segment cut at 1460 bytes.
    EXPECT_EQ(frame[0], 1);
    EXPECT_EQ(frame[1], 1);
    EXPECT_EQ(Host16(frame + 2), 40);    // headers
    EXPECT_EQ(Host16(frame + 4), 1460);  // piece size
    EXPECT_EQ(Host16(frame + 6), 20);    // the checksum covers the TCP header on
    EXPECT_EQ(Host16(frame + 8), 16);    // and goes into its checksum field
    const uint8_t* ip = frame + TcpGather::kHeaderSize;
    EXPECT_EQ(Get16(ip + 2), 40 + 3620);
    EXPECT_EQ(Fold(Sum(ip, 20)), 0xffff) << "IP header checksum";
    EXPECT_EQ(0, std::memcmp(ip, a.data(), 2));
    EXPECT_EQ(0, std::memcmp(ip + 4, a.data() + 4, 6)) << "identification, fragment, time to live, protocol";
    EXPECT_EQ(0, std::memcmp(ip + 12, a.data() + 12, 8));
    const uint8_t* t = ip + 20;
    EXPECT_EQ(0, std::memcmp(t, a.data() + 20, 13)) << "ports, sequence and acknowledgement of the first piece";
    EXPECT_EQ(t[13], kAck | kPsh);
    EXPECT_EQ(Get16(t + 14), 5840);
    // The pseudo-header's sum, left for the kernel to finish over the whole segment.
    EXPECT_EQ(Get16(t + 16), Fold(Sum(ip + 12, 8) + 6 + 20 + 3620));
    const std::string payload(reinterpret_cast<const char*>(t + 20), 3620);
    EXPECT_EQ(payload, std::string(1460, 'a') + std::string(1460, 'b') + std::string(700, 'c'));

    // A single piece goes out as it came, with a header that asks nothing.
    ASSERT_TRUE(g.Begin(d.data(), d.size()));
    frame = g.Finish(&length);
    ASSERT_EQ(length, TcpGather::kHeaderSize + d.size());
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + TcpGather::kHeaderSize), std::vector<uint8_t>(10, 0));
    EXPECT_EQ(Packet(frame + TcpGather::kHeaderSize, frame + length), d);
}

TEST(TcpGatherTest, OnlyTheNextSegmentOfTheSameConnectionIsTaken) {
    const Segment first{.seq = 1000};
    const struct {
        const char* what;
        Segment next;
    } cases[] = {
        {"another port", {.sport = 40001, .seq = 2460}},
        {"a gap", {.seq = 2461}},
        {"the same segment again", {.seq = 1000}},
        {"another acknowledgement", {.seq = 2460, .ack = 5001}},
        {"another window", {.seq = 2460, .window = 1460}},
        {"longer than the first piece", {.seq = 2460, .payload = 1461}},
        {"a FIN", {.seq = 2460, .flags = kAck | kFin}},
        {"no payload", {.seq = 2460, .payload = 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TcpGather g;
        const Packet a = Make(first), b = Make(c.next);
        ASSERT_TRUE(g.Begin(a.data(), a.size()));
        EXPECT_FALSE(g.Extend(b.data(), b.size()));
        size_t length = 0;
        g.Finish(&length);
        EXPECT_EQ(length, TcpGather::kHeaderSize + a.size()) << "what was gathered is unchanged";
    }
}

TEST(TcpGatherTest, OnlyPlainIpv4DataSegmentsStartOne) {
    auto with = [](Packet p, size_t at, uint8_t value) {
        p[at] = value;
        return p;
    };
    const Packet data = Make({});
    const struct {
        const char* what;
        Packet packet;
    } cases[] = {
        {"SYN-ACK", Make({.flags = kSyn | kAck, .payload = 0})},
        {"RST", Make({.flags = kRst | kAck, .payload = 0})},
        {"pure ACK", Make({.payload = 0})},
        {"FIN with data", Make({.flags = kFin | kAck})},
        {"no ACK", Make({.flags = kPsh})},
        {"TCP options", with(data, 32, 6 << 4)},
        {"IP options", with(data, 0, 0x46)},
        {"UDP", with(data, 9, 17)},
        {"a fragment", with(data, 6, 0x20)},
        {"IPv6", with(data, 0, 0x60)},
        {"length field disagrees", with(data, 3, uint8_t(data.size() + 1))},
        {"too short", Packet(data.begin(), data.begin() + 40)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TcpGather g;
        EXPECT_FALSE(g.Begin(c.packet.data(), c.packet.size()));
        EXPECT_TRUE(g.Empty());
    }
    TcpGather g;
    ASSERT_TRUE(g.Begin(data.data(), data.size()));
    EXPECT_FALSE(g.Begin(data.data(), data.size())) << "one gathered segment at a time";
}

// An IPv4 packet holds at most 65535 bytes: 44 full pieces of 1460 fit, the 45th starts anew.
TEST(TcpGatherTest, ALargeSegmentStaysWithinOneIpPacket) {
    TcpGather g;
    uint32_t seq = 1000;
    int taken = 0;
    for (int i = 0; i < 50; i++, seq += 1460) {
        const Packet p = Make({.seq = seq});
        if (!(i == 0 ? g.Begin(p.data(), p.size()) : g.Extend(p.data(), p.size()))) break;
        taken++;
    }
    EXPECT_EQ(taken, 44);
    size_t length = 0;
    const uint8_t* frame = g.Finish(&length);
    EXPECT_EQ(Get16(frame + TcpGather::kHeaderSize + 2), 40 + 44 * 1460);
    EXPECT_LE(length - TcpGather::kHeaderSize, 65535u);
}

}  // namespace
