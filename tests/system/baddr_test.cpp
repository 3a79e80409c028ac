#include "system/BAddr.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

BAddr V4(const char* ip, uint16_t port) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, ip, &a), 1) << ip;
    return BAddr_MakeIPv4(a.s_addr, htons(port));
}

BAddr V6(const char* ip, uint16_t port) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, ip, &a), 1) << ip;
    return BAddr_MakeIPv6(a.s6_addr, htons(port));
}

TEST(BAddr, ConstructorsAndDnsPort) {
    const BAddr none;
    EXPECT_EQ(none.type, BADDR_TYPE_NONE);
    EXPECT_FALSE(BAddr_IsDnsPort(none));

    const BAddr v4 = V4("8.8.8.8", 53);
    EXPECT_EQ(v4.type, BADDR_TYPE_IPV4);
    EXPECT_EQ(ntohl(v4.ipv4.ip), 0x08080808u);
    EXPECT_EQ(ntohs(v4.ipv4.port), 53);
    EXPECT_TRUE(BAddr_IsDnsPort(v4));
    EXPECT_FALSE(BAddr_IsDnsPort(V4("8.8.8.8", 5353)));
    // 53 in host order read as network order is 13568: not the DNS port.
    EXPECT_FALSE(BAddr_IsDnsPort(BAddr_MakeIPv4(v4.ipv4.ip, 53)));

    const BAddr v6 = V6("2001:db8::1", 53);
    EXPECT_EQ(v6.type, BADDR_TYPE_IPV6);
    EXPECT_EQ(v6.ipv6.ip[0], 0x20);
    EXPECT_EQ(v6.ipv6.ip[15], 0x01);
    EXPECT_TRUE(BAddr_IsDnsPort(v6));
    EXPECT_FALSE(BAddr_IsDnsPort(V6("2001:db8::1", 5353)));
}

TEST(BAddr, Equality) {
    EXPECT_TRUE(BAddr_Equal(V4("10.0.0.1", 80), V4("10.0.0.1", 80)));
    EXPECT_FALSE(BAddr_Equal(V4("10.0.0.1", 80), V4("10.0.0.1", 81)));
    EXPECT_FALSE(BAddr_Equal(V4("10.0.0.1", 80), V4("10.0.0.2", 80)));
    EXPECT_TRUE(BAddr_Equal(V6("::1", 53), V6("::1", 53)));
    EXPECT_FALSE(BAddr_Equal(V6("::1", 53), V6("::2", 53)));
    EXPECT_FALSE(BAddr_Equal(V4("0.0.0.0", 0), V6("::", 0)));
    EXPECT_TRUE(BAddr_Equal(BAddr(), BAddr()));
}

TEST(BAddr, CompareOrdersByTypeAddressThenPort) {
    const struct {
        BAddr a;
        BAddr b;
        int expected;
        const char* why;
    } cases[] = {
        {V4("10.0.0.1", 80), V4("10.0.0.2", 53), 1, "address before port"},
        {V4("10.0.0.2", 53), V4("10.0.0.1", 80), -1, "reversed"},
        {V4("10.0.0.1", 80), V4("10.0.0.1", 80), 0, "equal"},
        {V4("10.0.0.1", 80), V4("10.0.0.1", 443), 1, "port compared big-endian"},
        {V4("10.0.0.1", 256), V4("10.0.0.1", 1), -1, "port 256 after port 1"},
        {V4("1.0.0.2", 1), V4("2.0.0.1", 1), 1, "address compared big-endian"},
        {V4("255.255.255.255", 65535), V6("::", 0), 1, "every IPv4 before IPv6"},
        {V6("::", 0), V4("0.0.0.0", 0), -1, "IPv6 after IPv4"},
        {V6("2001:db8::1", 9), V6("2001:db8::2", 1), 1, "IPv6 byte by byte"},
        {V6("2001:db8::1", 1), V6("2001:db8::1", 256), 1, "IPv6 port"},
        {V6("::1", 53), V6("::1", 53), 0, "IPv6 equal"},
        {BAddr(), V4("0.0.0.0", 0), 1, "no type first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(BAddrCompare(c.a, c.b), c.expected);
        EXPECT_EQ(BAddrCompare(c.b, c.a), -c.expected);
    }
}

TEST(BAddr, CompareGivesAStrictOrderForSorting) {
    std::vector<BAddr> v = {V6("::2", 1), V4("10.0.0.2", 53), V4("10.0.0.1", 80), V6("::1", 9), V4("10.0.0.1", 22)};
    std::sort(v.begin(), v.end(), [](const BAddr& x, const BAddr& y) { return BAddrCompare(x, y) == 1; });
    EXPECT_TRUE(BAddr_Equal(v[0], V4("10.0.0.1", 22)));
    EXPECT_TRUE(BAddr_Equal(v[1], V4("10.0.0.1", 80)));
    EXPECT_TRUE(BAddr_Equal(v[2], V4("10.0.0.2", 53)));
    EXPECT_TRUE(BAddr_Equal(v[3], V6("::1", 9)));
    EXPECT_TRUE(BAddr_Equal(v[4], V6("::2", 1)));
}

}  // namespace
