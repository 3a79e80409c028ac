#include "system/udpgw_proto.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

BAddr V4(const char* ip, uint16_t port) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    return BAddr_MakeIPv4(a.s_addr, htons(port));
}

BAddr V6(const char* ip, uint16_t port) {
    in6_addr a{};
    inet_pton(AF_INET6, ip, &a);
    return BAddr_MakeIPv6(a.s6_addr, htons(port));
}

Bytes Payload(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

}  // namespace

TEST(UdpGwProtoTest, EncodesTheWireLayoutExactly) {
    const uint8_t data[] = {'a', 'b'};
    uint8_t out[64];
    const size_t n = UdpGw_EncodeFrame(UDPGW_FLAG_REBIND, 0x0102, V4("1.2.3.4", 53), data, 2, out, sizeof(out));
    const Bytes expected = {0x0b, 0x00, 0x02, 0x02, 0x01, 1, 2, 3, 4, 0x00, 0x35, 'a', 'b'};
    ASSERT_EQ(n, expected.size());
    EXPECT_EQ(Bytes(out, out + n), expected);

    // IPv6: flag 8 is set from the address, 16 address bytes, port 0x1234.
    const size_t m = UdpGw_EncodeFrame(UDPGW_FLAG_DNS, 0xBEEF, V6("2001:db8::1", 0x1234), nullptr, 0, out, sizeof(out));
    ASSERT_EQ(m, 23u);
    EXPECT_EQ(out[0], 21);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], UDPGW_FLAG_DNS | UDPGW_FLAG_IPV6);
    EXPECT_EQ(out[3], 0xEF);
    EXPECT_EQ(out[4], 0xBE);
    EXPECT_EQ(out[5], 0x20);
    EXPECT_EQ(out[6], 0x01);
    EXPECT_EQ(out[20], 0x01);
    EXPECT_EQ(out[21], 0x12);
    EXPECT_EQ(out[22], 0x34);

    uint8_t keepAlive[5];
    ASSERT_EQ(UdpGw_EncodeKeepAlive(keepAlive, sizeof(keepAlive)), 5u);
    EXPECT_EQ(Bytes(keepAlive, keepAlive + 5), (Bytes{0x03, 0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(UdpGw_EncodeKeepAlive(keepAlive, 4), 0u);
}

TEST(UdpGwProtoTest, RoundTripsEveryFamilyAndSize) {
    struct Case {
        const char* name;
        BAddr addr;
        uint8_t flags;
        uint16_t conid;
        size_t size;
    } cases[] = {
        {"ipv4 empty", V4("10.0.0.1", 9), 0, 0, 0},
        {"ipv4 one byte", V4("127.0.0.1", 7), UDPGW_FLAG_REBIND, 999, 1},
        {"ipv4 dns", V4("8.8.8.8", 53), UDPGW_FLAG_DNS, 0x8001, 512},
        {"ipv4 1472", V4("192.0.2.1", 65535), 0, 0xFFFF, 1472},
        {"ipv4 largest", V4("192.0.2.1", 1), 0, 1, UDPGW_MAX_BODY - UDPGW_IPV4_HEADER},
        {"ipv6 empty", V6("::1", 1), 0, 2, 0},
        {"ipv6 1472", V6("fe80::1:2:3:4", 4433), UDPGW_FLAG_REBIND, 3, 1472},
        {"ipv6 largest", V6("::2", 2), 0, 4, UDPGW_MAX_BODY - UDPGW_IPV6_HEADER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = Payload(c.size);
        Bytes frame(c.size + UDPGW_LENGTH_PREFIX + UDPGW_MAX_HEADER);
        const size_t n =
            UdpGw_EncodeFrame(c.flags, c.conid, c.addr, data.data(), data.size(), frame.data(), frame.size());
        ASSERT_EQ(
            n, UDPGW_LENGTH_PREFIX + UdpGw_HeaderSize(c.addr.type == BADDR_TYPE_IPV6 ? UDPGW_FLAG_IPV6 : 0) + c.size);
        EXPECT_EQ(UdpGw_FrameSpan(frame.data(), n), n);

        UdpGwFrame f;
        ASSERT_EQ(UdpGw_DecodeBody(frame.data() + 2, n - 2, &f), UDPGW_DECODE_OK);
        EXPECT_EQ(f.flags & ~UDPGW_FLAG_IPV6, c.flags);
        EXPECT_EQ((f.flags & UDPGW_FLAG_IPV6) != 0, c.addr.type == BADDR_TYPE_IPV6);
        EXPECT_EQ(f.conid, c.conid);
        EXPECT_TRUE(BAddr_Equal(f.addr, c.addr));
        ASSERT_EQ(f.dataLen, c.size);
        EXPECT_EQ(Bytes(f.data, f.data + f.dataLen), data);

        UdpGwFrame taken;
        EXPECT_TRUE(UdpGw_ServerTakesFrame(frame.data(), n, &taken));
        EXPECT_EQ(taken.dataLen, c.size);
    }
}

TEST(UdpGwProtoTest, EncodeRefusesWhatDoesNotFit) {
    const Bytes data = Payload(70000);
    Bytes out(70100);
    // One byte over the 16-bit length.
    EXPECT_EQ(UdpGw_EncodeFrame(0, 1, V4("1.1.1.1", 1), data.data(), UDPGW_MAX_BODY - UDPGW_IPV4_HEADER + 1, out.data(),
                                out.size()),
              0u);
    EXPECT_EQ(UdpGw_EncodeFrame(0, 1, V6("::1", 1), data.data(), UDPGW_MAX_BODY - UDPGW_IPV6_HEADER + 1, out.data(),
                                out.size()),
              0u);
    // Capacity one short.
    EXPECT_EQ(UdpGw_EncodeFrame(0, 1, V4("1.1.1.1", 1), data.data(), 10, out.data(), 2 + 9 + 10 - 1), 0u);
    EXPECT_EQ(UdpGw_EncodeBody(0, 1, V4("1.1.1.1", 1), data.data(), 10, out.data(), 9 + 10 - 1), 0u);
    EXPECT_EQ(UdpGw_EncodeBody(0, 1, V4("1.1.1.1", 1), data.data(), 10, out.data(), 9 + 10), 19u);
    // No address, no data pointer.
    EXPECT_EQ(UdpGw_EncodeFrame(0, 1, BAddr{}, data.data(), 1, out.data(), out.size()), 0u);
    EXPECT_EQ(UdpGw_EncodeFrame(0, 1, V4("1.1.1.1", 1), nullptr, 1, out.data(), out.size()), 0u);
}

// The gateway client's checks of a received body, and the server's rule for a stream frame.
TEST(UdpGwProtoTest, ShortKeepAliveAndIpv6FramesFollowTheRules) {
    struct Case {
        const char* name;
        Bytes frame;  // length prefix included
        UdpGwDecodeStatus decode;
        bool taken;
        size_t dataLen;
    } cases[] = {
        {"keep-alive", {3, 0, 1, 0, 0}, UDPGW_DECODE_MISSING_IPV4, false, 0},
        {"keep-alive with an address", {11, 0, 1, 0, 0, 1, 2, 3, 4, 0, 7, 'x', 'y'}, UDPGW_DECODE_OK, false, 0},
        {"L = 0", {0, 0}, UDPGW_DECODE_MISSING_HEADER, false, 0},
        {"L = 2", {2, 0, 0, 0}, UDPGW_DECODE_MISSING_HEADER, false, 0},
        {"ipv4 L = 8", {8, 0, 0, 5, 0, 1, 2, 3, 4, 0}, UDPGW_DECODE_MISSING_IPV4, false, 0},
        {"ipv4 L = 9, empty datagram", {9, 0, 0, 5, 0, 1, 2, 3, 4, 0, 7}, UDPGW_DECODE_OK, true, 0},
        {"ipv6 L = 20", Bytes{20, 0, 8, 5, 0}, UDPGW_DECODE_MISSING_IPV6, false, 0},
        {"ipv6 L = 21", Bytes{21, 0, 8, 5, 0}, UDPGW_DECODE_OK, true, 0},
        {"ipv6 L = 9 is short", {9, 0, 8, 5, 0, 1, 2, 3, 4, 0, 7}, UDPGW_DECODE_MISSING_IPV6, false, 0},
    };
    // The IPv6 cases get their address and port bytes.
    cases[6].frame.resize(2 + 20, 0);
    cases[7].frame.resize(2 + 21, 0);
    cases[7].frame[2 + 3 + 15] = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(UdpGw_FrameSpan(c.frame.data(), c.frame.size()), c.frame.size());
        const size_t l = c.frame.size() - 2;
        UdpGwFrame f;
        f.conid = 0x7777;
        EXPECT_EQ(UdpGw_DecodeBody(c.frame.data() + 2, l, &f), c.decode);
        if (c.decode != UDPGW_DECODE_OK) {
            EXPECT_EQ(f.conid, 0x7777) << "a failed decode changed the output";
        }
        UdpGwFrame t;
        EXPECT_EQ(UdpGw_ServerTakesFrame(c.frame.data(), c.frame.size(), &t), c.taken);
        if (c.taken) {
            EXPECT_EQ(t.dataLen, c.dataLen);
            EXPECT_EQ(t.conid, 5);
        }
    }
}

TEST(UdpGwProtoTest, FrameSpanWaitsForTheWholeFrame) {
    uint8_t out[64];
    const uint8_t data[] = {1, 2, 3};
    const size_t n = UdpGw_EncodeFrame(0, 1, V4("1.2.3.4", 5), data, 3, out, 32);
    ASSERT_EQ(n, 14u);
    // The second frame right behind the first.
    ASSERT_EQ(UdpGw_EncodeFrame(0, 2, V4("1.2.3.4", 6), data, 1, out + n, 32), 12u);
    for (size_t have = 0; have < n; ++have) EXPECT_EQ(UdpGw_FrameSpan(out, have), 0u) << have;
    EXPECT_EQ(UdpGw_FrameSpan(out, n), n);
    EXPECT_EQ(UdpGw_FrameSpan(out, n + 5), n);
    EXPECT_EQ(UdpGw_FrameSpan(out + n, 12), 12u);
    EXPECT_EQ(UdpGw_FrameSpan(nullptr, 10), 0u);
    // A truncated frame is never taken.
    EXPECT_FALSE(UdpGw_ServerTakesFrame(out, n - 1, nullptr));
}

TEST(UdpGwProtoTest, ConvertsFramesToTheAddressHeaderForm) {
    const Bytes data = Payload(5);
    struct Case {
        const char* name;
        BAddr addr;
        Bytes expectedHead;
    } cases[] = {
        {"ipv4", V4("9.8.7.6", 0x0102), {1, 9, 8, 7, 6, 1, 2}},
        {"ipv6", V6("::5", 0x0304), {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t frame[64];
        const size_t n =
            UdpGw_EncodeFrame(UDPGW_FLAG_REBIND, 77, c.addr, data.data(), data.size(), frame, sizeof(frame));
        Bytes expected = c.expectedHead;
        expected.insert(expected.end(), data.begin(), data.end());
        uint8_t out[64];
        ASSERT_EQ(UdpGw_FrameToAddrForm(frame, n, out, sizeof(out)), n - 4);
        EXPECT_EQ(Bytes(out, out + n - 4), expected);
        EXPECT_EQ(UdpGw_FrameToAddrForm(frame, n, out, n - 5), 0u);
        // In place.
        ASSERT_EQ(UdpGw_FrameToAddrForm(frame, n, frame, sizeof(frame)), n - 4);
        EXPECT_EQ(Bytes(frame, frame + n - 4), expected);
    }
    const uint8_t shortFrame[] = {8, 0, 0, 5, 0, 1, 2, 3, 4, 0};
    uint8_t out[16];
    EXPECT_EQ(UdpGw_FrameToAddrForm(shortFrame, sizeof(shortFrame), out, sizeof(out)), 0u);
}

TEST(UdpGwProtoTest, BuildsReplyFramesFromTheAddressHeaderForm) {
    struct Case {
        const char* name;
        Bytes form;        // address type, address, port, payload
        size_t frameSize;  // 0: dropped
        uint8_t flags;
    } cases[] = {
        {"ipv4 with data", {1, 127, 0, 0, 1, 0x1F, 0x90, 'h', 'i'}, 13, 0},
        {"ipv4 empty", {1, 127, 0, 0, 1, 0x1F, 0x90}, 11, 0},
        {"ipv4 short", {1, 127, 0, 0, 1, 0x1F}, 0, 0},
        {"other type read as ipv4", {3, 10, 0, 0, 1, 0, 53, 'x'}, 12, 0},
        {"ipv6 empty", Bytes(19, 0), 23, UDPGW_FLAG_IPV6},
        {"ipv6 short", Bytes(18, 0), 0, 0},
        {"nothing", {}, 0, 0},
    };
    cases[4].form[0] = 4;
    cases[5].form[0] = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buf(4 + c.form.size() + 1, 0xEE);
        std::copy(c.form.begin(), c.form.end(), buf.begin() + 4);
        const size_t total = UdpGw_ReplyFrameInPlace(buf.data(), c.form.size(), 0xA1B2);
        ASSERT_EQ(total, c.frameSize);
        if (total == 0) continue;
        EXPECT_EQ(UdpGw_FrameSpan(buf.data(), total), total);
        UdpGwFrame f;
        ASSERT_EQ(UdpGw_DecodeBody(buf.data() + 2, total - 2, &f), UDPGW_DECODE_OK);
        EXPECT_EQ(f.flags, c.flags);
        EXPECT_EQ(f.conid, 0xA1B2);
        const size_t header = c.flags ? 18 : 6;
        EXPECT_EQ(f.dataLen, c.form.size() - 1 - header);
        if (!(c.flags & UDPGW_FLAG_IPV6)) {
            EXPECT_EQ(0, std::memcmp(&f.addr.ipv4.ip, c.form.data() + 1, 4));
        }
    }
}
