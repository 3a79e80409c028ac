// UDP datagrams read out of raw device packets and reply packets built for the device.
#include "tun2socks/udp_packet.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Packet = std::vector<uint8_t>;

void Put16(Packet& p, size_t at, uint16_t v) {
    p[at] = uint8_t(v >> 8);
    p[at + 1] = uint8_t(v);
}
uint16_t Get16(const Packet& p, size_t at) {
    return uint16_t(p[at] << 8 | p[at + 1]);
}

// Plain RFC 1071 checksum, written independently of the code under test.
uint16_t Checksum(const std::vector<uint8_t>& bytes) {
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        sum += uint64_t(bytes[i]) << 8;
        if (i + 1 < bytes.size()) sum += bytes[i + 1];
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

Packet Cat(const Packet& a, const Packet& b) {
    Packet out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

uint32_t A4(const char* ip) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    return a.s_addr;
}

Packet A6(const char* ip) {
    in6_addr a{};
    inet_pton(AF_INET6, ip, &a);
    return Packet(a.s6_addr, a.s6_addr + 16);
}

// A UDP datagram (header + data) with its checksum over the given pseudo header.
Packet Udp(uint16_t sport, uint16_t dport, const Packet& data, const Packet& pseudo_addrs, bool v6) {
    Packet u(8);
    Put16(u, 0, sport);
    Put16(u, 2, dport);
    Put16(u, 4, uint16_t(8 + data.size()));
    u.insert(u.end(), data.begin(), data.end());
    Packet pseudo = pseudo_addrs;
    const size_t l = u.size();
    if (v6) pseudo.insert(pseudo.end(), {uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l), 0, 0, 0, 17});
    else pseudo.insert(pseudo.end(), {0, 17, uint8_t(l >> 8), uint8_t(l)});
    uint16_t c = Checksum(Cat(pseudo, u));
    if (c == 0) c = 0xFFFF;
    Put16(u, 6, c);
    return u;
}

Packet Ipv4Header(const char* src, const char* dst, size_t payload_len, int options_words = 0) {
    const size_t hl = 20 + 4 * size_t(options_words);
    Packet h(hl, 0);
    h[0] = uint8_t(0x40 | (hl / 4));
    Put16(h, 2, uint16_t(hl + payload_len));
    h[8] = 64;
    h[9] = 17;
    const uint32_t s = A4(src), d = A4(dst);
    std::memcpy(&h[12], &s, 4);
    std::memcpy(&h[16], &d, 4);
    for (size_t i = 20; i < hl; i++) h[i] = 1;  // NOP options
    return h;
}

void FixIpv4Checksum(Packet& p) {
    const size_t hl = size_t(p[0] & 0x0F) * 4;
    Put16(p, 10, 0);
    Put16(p, 10, Checksum(Packet(p.begin(), p.begin() + long(hl))));
}

Packet Udp4(const char* src, uint16_t sport, const char* dst, uint16_t dport, const Packet& data,
            int options_words = 0) {
    Packet addrs(8);
    const uint32_t s = A4(src), d = A4(dst);
    std::memcpy(&addrs[0], &s, 4);
    std::memcpy(&addrs[4], &d, 4);
    const Packet u = Udp(sport, dport, data, addrs, false);
    Packet p = Cat(Ipv4Header(src, dst, u.size(), options_words), u);
    FixIpv4Checksum(p);
    return p;
}

Packet Udp6(const char* src, uint16_t sport, const char* dst, uint16_t dport, const Packet& data) {
    const Packet addrs = Cat(A6(src), A6(dst));
    const Packet u = Udp(sport, dport, data, addrs, true);
    Packet h(8, 0);
    h[0] = 0x60;
    Put16(h, 4, uint16_t(u.size()));
    h[6] = 17;
    h[7] = 64;
    return Cat(Cat(h, addrs), u);
}

std::string Text(const BAddr& a) {
    char buf[BADDR_MAX_PRINT_LEN];
    BAddr_ToString(&a, buf);
    return buf;
}

TEST(UdpPacketTest, ParsesIpv4Datagrams) {
    const Packet data = {'h', 'e', 'l', 'l', 'o'};
    struct {
        const char* what;
        Packet packet;
        size_t data_len;
    } cases[] = {
        {"plain", Udp4("10.198.75.60", 40000, "10.202.0.2", 7, data), 5},
        {"with header options", Udp4("10.198.75.60", 40000, "10.202.0.2", 7, data, 2), 5},
        {"empty datagram", Udp4("10.198.75.60", 40000, "10.202.0.2", 7, {}), 0},
        {"odd length", Udp4("10.198.75.60", 40000, "10.202.0.2", 7, {1, 2, 3}), 3},
        {"bytes past the total length", Cat(Udp4("10.198.75.60", 40000, "10.202.0.2", 7, data), {0, 0, 0, 9}), 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UdpPacketInfo info;
        ASSERT_EQ(udp_packet_parse_ipv4(c.packet.data(), int(c.packet.size()), &info), UDP_PACKET_OK);
        EXPECT_EQ(Text(info.local_addr), "10.198.75.60:40000");
        EXPECT_EQ(Text(info.remote_addr), "10.202.0.2:7");
        ASSERT_EQ(info.data_len, int(c.data_len));
        const size_t at = size_t(c.packet[0] & 0x0F) * 4 + 8;
        EXPECT_EQ(info.data, c.packet.data() + at);
    }
    // The DF flag is no fragment.
    Packet df = Udp4("10.198.75.60", 40000, "10.202.0.2", 7, data);
    df[6] = 0x40;
    FixIpv4Checksum(df);
    UdpPacketInfo info;
    EXPECT_EQ(udp_packet_parse_ipv4(df.data(), int(df.size()), &info), UDP_PACKET_OK);
}

TEST(UdpPacketTest, AcceptsAStoredFfffForAComputedZeroChecksum) {
    // Search the last two data bytes for a datagram whose checksum computes to 0.
    for (int w = 0; w < 0x10000; w++) {
        Packet p = Udp4("10.198.75.60", 40000, "10.202.0.2", 7, {0x12, 0x34, uint8_t(w >> 8), uint8_t(w)});
        if (Get16(p, 26) != 0xFFFF) continue;
        UdpPacketInfo info;
        EXPECT_EQ(udp_packet_parse_ipv4(p.data(), int(p.size()), &info), UDP_PACKET_OK);
        Put16(p, 26, 0);
        EXPECT_EQ(udp_packet_parse_ipv4(p.data(), int(p.size()), &info), UDP_PACKET_NOT_UDP);
        return;
    }
    FAIL() << "no such datagram found";
}

TEST(UdpPacketTest, RejectsBrokenIpv4Packets) {
    const Packet good = Udp4("10.198.75.60", 40000, "10.202.0.2", 7, {'a', 'b', 'c', 'd'});
    // Each change is applied to a copy of the good packet; refix says whether the header
    // checksum is recomputed afterwards.
    struct {
        const char* what;
        std::function<void(Packet&)> change;
        bool refix;
        int want;
    } cases[] = {
        {"shorter than a header", [](Packet& p) { p.resize(19); }, false, UDP_PACKET_NOT_UDP},
        {"not UDP", [](Packet& p) { p[9] = 6; }, true, UDP_PACKET_NOT_UDP},
        {"not version 4", [](Packet& p) { p[0] = 0x55; }, true, UDP_PACKET_NOT_UDP},
        {"header length below 20", [](Packet& p) { p[0] = 0x44; }, false, UDP_PACKET_NOT_UDP},
        {"header length past the packet", [](Packet& p) { p[0] = 0x4F; }, false, UDP_PACKET_NOT_UDP},
        {"total length below the header", [](Packet& p) { Put16(p, 2, 19); }, true, UDP_PACKET_NOT_UDP},
        {"total length past the packet", [](Packet& p) { Put16(p, 2, uint16_t(p.size() + 1)); }, true,
         UDP_PACKET_NOT_UDP},
        {"bad header checksum", [](Packet& p) { p[10] ^= 1; }, false, UDP_PACKET_NOT_UDP},
        {"UDP header cut by the total length", [](Packet& p) { Put16(p, 2, 27); }, true, UDP_PACKET_NOT_UDP},
        {"UDP length below 8", [](Packet& p) { Put16(p, 24, 7); }, false, UDP_PACKET_NOT_UDP},
        {"UDP length past the IP payload", [](Packet& p) { Put16(p, 24, uint16_t(p.size() - 20 + 1)); }, false,
         UDP_PACKET_NOT_UDP},
        {"UDP length past the total length", [](Packet& p) { Put16(p, 2, uint16_t(p.size() - 1)); }, true,
         UDP_PACKET_NOT_UDP},
        {"bad UDP checksum", [](Packet& p) { p.back() ^= 0x40; }, false, UDP_PACKET_NOT_UDP},
        {"no UDP checksum", [](Packet& p) { Put16(p, 26, 0); }, false, UDP_PACKET_NOT_UDP},
        {"first fragment", [](Packet& p) { p[6] = 0x20; }, true, UDP_PACKET_FRAGMENT},
        {"later fragment", [](Packet& p) { Put16(p, 6, 185); }, true, UDP_PACKET_FRAGMENT},
        {"last fragment with DF noise", [](Packet& p) { Put16(p, 6, 0x4000 | 3); }, true, UDP_PACKET_FRAGMENT},
        {"fragment with a bad header checksum", [](Packet& p) { p[6] = 0x20; }, false, UDP_PACKET_NOT_UDP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Packet p = good;
        c.change(p);
        if (c.refix) FixIpv4Checksum(p);
        // The parser never reads past the length it is given: check under the sanitizer with an
        // exact-size heap copy.
        std::vector<uint8_t> exact(p.begin(), p.end());
        UdpPacketInfo info;
        EXPECT_EQ(udp_packet_parse_ipv4(exact.data(), int(exact.size()), &info), c.want);
    }
}

TEST(UdpPacketTest, ParsesIpv6DatagramsAndRejectsBrokenOnes) {
    const Packet good = Udp6("fd00::2", 5353, "2001:db8::7", 53, {'q', 'u', 'e', 'r', 'y'});
    UdpPacketInfo info;
    ASSERT_EQ(udp_packet_parse_ipv6(good.data(), int(good.size()), &info), UDP_PACKET_OK);
    EXPECT_EQ(Text(info.local_addr), "fd00:0:0:0:0:0:0:2:5353");
    EXPECT_EQ(Text(info.remote_addr), "2001:db8:0:0:0:0:0:7:53");
    EXPECT_EQ(info.data_len, 5);
    EXPECT_EQ(info.data, good.data() + 48);
    Packet padded = Cat(good, {7, 7});
    EXPECT_EQ(udp_packet_parse_ipv6(padded.data(), int(padded.size()), &info), UDP_PACKET_OK);
    EXPECT_EQ(info.data_len, 5);

    struct {
        const char* what;
        std::function<void(Packet&)> change;
    } cases[] = {
        {"shorter than the fixed header", [](Packet& p) { p.resize(39); }},
        {"behind a fragment header", [](Packet& p) { p[6] = 44; }},
        {"payload length past the packet", [](Packet& p) { Put16(p, 4, uint16_t(p.size() - 40 + 1)); }},
        {"payload too short for a UDP header", [](Packet& p) { Put16(p, 4, 7); }},
        {"UDP length past the payload", [](Packet& p) { Put16(p, 44, uint16_t(p.size() - 40 + 1)); }},
        {"UDP length below 8", [](Packet& p) { Put16(p, 44, 7); }},
        {"bad UDP checksum", [](Packet& p) { p.back() ^= 1; }},
        {"no UDP checksum", [](Packet& p) { Put16(p, 46, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Packet p = good;
        c.change(p);
        std::vector<uint8_t> exact(p.begin(), p.end());
        EXPECT_EQ(udp_packet_parse_ipv6(exact.data(), int(exact.size()), &info), UDP_PACKET_NOT_UDP);
    }
}

TEST(UdpPacketTest, BuildsReplyPacketsThatParseBack) {
    in_addr a{};
    inet_pton(AF_INET, "10.202.0.2", &a);
    const BAddr remote4 = BAddr_MakeIPv4(a.s_addr, htons(7));
    inet_pton(AF_INET, "10.198.75.60", &a);
    const BAddr local4 = BAddr_MakeIPv4(a.s_addr, htons(40000));
    const BAddr remote6 = BAddr_MakeIPv6(A6("2001:db8::7").data(), htons(53));
    const BAddr local6 = BAddr_MakeIPv6(A6("fd00::2").data(), htons(5353));

    for (size_t n : {size_t(0), size_t(1), size_t(512), size_t(1472)}) {
        SCOPED_TRACE(n);
        Packet data(n);
        for (size_t i = 0; i < n; i++) data[i] = uint8_t(i * 7 + 1);
        Packet out(1500);
        const int len4 = udp_packet_build_ipv4(out.data(), int(out.size()), remote4, local4, data.data(), int(n));
        ASSERT_EQ(len4, int(28 + n));
        Packet p(out.begin(), out.begin() + len4);
        EXPECT_EQ(p[0], 0x45);
        EXPECT_EQ(p[1], 0);
        EXPECT_EQ(Get16(p, 2), 28 + n);
        EXPECT_EQ(Get16(p, 4), 0) << "identification";
        EXPECT_EQ(Get16(p, 6), 0) << "flags and offset";
        EXPECT_EQ(p[8], 64);
        EXPECT_EQ(p[9], 17);
        EXPECT_EQ(Checksum(Packet(p.begin(), p.begin() + 20)), 0) << "header checksum";
        // The same packet built by the test's own code.
        EXPECT_EQ(p, Udp4("10.202.0.2", 7, "10.198.75.60", 40000, data));
        UdpPacketInfo info;
        ASSERT_EQ(udp_packet_parse_ipv4(p.data(), len4, &info), UDP_PACKET_OK);
        EXPECT_TRUE(BAddr_Equal(info.local_addr, remote4));
        EXPECT_TRUE(BAddr_Equal(info.remote_addr, local4));
        EXPECT_EQ(Packet(info.data, info.data + info.data_len), data);

        if (n > 1500 - 48) continue;
        const int len6 = udp_packet_build_ipv6(out.data(), int(out.size()), remote6, local6, data.data(), int(n));
        ASSERT_EQ(len6, int(48 + n));
        Packet q(out.begin(), out.begin() + len6);
        EXPECT_EQ(q, Udp6("2001:db8::7", 53, "fd00::2", 5353, data));
    }

    // Too small a buffer, payloads past the protocol's limit and mixed families give nothing.
    std::vector<uint8_t> big(70000);
    Packet out(1500);
    EXPECT_EQ(udp_packet_build_ipv4(out.data(), 28 + 99, remote4, local4, big.data(), 100), 0);
    EXPECT_EQ(udp_packet_build_ipv4(big.data(), int(big.size()), remote4, local4, big.data(), 65508), 0);
    EXPECT_EQ(udp_packet_build_ipv6(big.data(), int(big.size()), remote6, local6, big.data(), 65528), 0);
    EXPECT_EQ(udp_packet_build_ipv6(out.data(), 48 + 9, remote6, local6, big.data(), 10), 0);
    EXPECT_EQ(udp_packet_build_ipv4(out.data(), int(out.size()), remote4, local6, big.data(), 1), 0);
    EXPECT_EQ(udp_packet_build_ipv6(out.data(), int(out.size()), remote4, local6, big.data(), 1), 0);
    std::vector<uint8_t> max4(65535);
    EXPECT_EQ(udp_packet_build_ipv4(max4.data(), int(max4.size()), remote4, local4, big.data(), 65507), 65535);
}

}  // namespace
