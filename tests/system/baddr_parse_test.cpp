#include "system/BAddr.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct ParseCase {
    std::string text;
    bool ok;
    const char* printed;  // BAddr_ToString of the result
};

TEST(BAddrParse2, Table) {
    const ParseCase cases[] = {
        {"127.0.0.1:16666", true, "127.0.0.1:16666"},
        {"[::1]:7300", true, "0:0:0:0:0:0:0:1:7300"},
        {"[2001:db8::ff:1]:80", true, "2001:db8:0:0:0:0:ff:1:80"},
        {"10.198.75.61:0", true, "10.198.75.61:0"},
        {"1.2.3.4:65535", true, "1.2.3.4:65535"},
        {"1.2.3.4:00080", true, "1.2.3.4:80"},
        {"1.2.3.4:65536", false, nullptr},
        {"1.2.3.4:", false, nullptr},
        {"1.2.3.4:123456", false, nullptr},
        {"1.2.3.4:80x", false, nullptr},
        {"1.2.3.4:-1", false, nullptr},
        {"1.2.3.4: 80", false, nullptr},
        {"1.2.3.4", false, nullptr},
        {":80", false, nullptr},
        {"", false, nullptr},
        {"[::1]7300", false, nullptr},
        {"[::1:7300", false, nullptr},
        {"[::1]:", false, nullptr},
        {"::1:7300", false, nullptr},        // IPv6 needs brackets
        {"[127.0.0.1]:80", false, nullptr},  // brackets mean IPv6
        {"256.1.1.1:80", false, nullptr},
        {std::string(1001, '1'), false, nullptr},
        {std::string(128, '1') + ":80", false, nullptr},  // host of 128 characters
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text.size() > 40 ? c.text.substr(0, 40) + "..." : c.text);
        BAddr addr;
        EXPECT_EQ(BAddr_Parse2(c.text.c_str(), &addr), c.ok ? 1 : 0);
        if (c.ok) {
            char buf[BADDR_MAX_PRINT_LEN];
            BAddr_ToString(&addr, buf);
            EXPECT_STREQ(buf, c.printed);
        }
    }
}

TEST(BAddrParse2, FieldsAreInNetworkOrder) {
    BAddr addr;
    ASSERT_EQ(BAddr_Parse2("127.0.0.1:16666", &addr), 1);
    EXPECT_EQ(addr.type, BADDR_TYPE_IPV4);
    EXPECT_EQ(addr.ipv4.ip, htonl(0x7f000001));
    EXPECT_EQ(addr.ipv4.port, htons(16666));
    ASSERT_EQ(BAddr_Parse2("[::1]:7300", &addr), 1);
    EXPECT_EQ(addr.type, BADDR_TYPE_IPV6);
    EXPECT_EQ(addr.ipv6.ip[15], 1);
    EXPECT_EQ(addr.ipv6.port, htons(7300));
}

TEST(BIPAddrResolve, FamilyFollowsBracketsAndLengthIsLimited) {
    struct Case {
        std::string text;
        int type;  // 0: fails
    } const cases[] = {
        {"10.198.75.61", BADDR_TYPE_IPV4},
        {"255.255.255.0", BADDR_TYPE_IPV4},
        {"[fe80::1]", BADDR_TYPE_IPV6},
        {"fe80::1", 0},
        {"[10.0.0.1]", 0},
        {"[::1", 0},
        {"", 0},
        {"[]", 0},
        {std::string(129, '1'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BIPAddr ip;
        EXPECT_EQ(BIPAddr_Resolve(c.text.c_str(), &ip), c.type ? 1 : 0);
        if (c.type) {
            EXPECT_EQ(ip.type, c.type);
        }
    }
}

TEST(BAddrToString, EveryTypeAndNoShortening) {
    char buf[BADDR_MAX_PRINT_LEN];
    char ipbuf[BIPADDR_MAX_PRINT_LEN];
    const BAddr none;
    BAddr_ToString(&none, buf);
    EXPECT_STREQ(buf, "(none)");
    const BIPAddr ip_none;
    BIPAddr_ToString(&ip_none, ipbuf);
    EXPECT_STREQ(ipbuf, "(none)");

    uint8_t all[16];
    for (int i = 0; i < 16; i++) all[i] = 0xff;
    const BAddr widest = BAddr_MakeIPv6(all, htons(65535));
    BAddr_ToString(&widest, buf);
    EXPECT_STREQ(buf, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:65535");

    const BIPAddr v4 = BIPAddr_MakeIPv4(htonl(0xc0a80001));
    BIPAddr_ToString(&v4, ipbuf);
    EXPECT_STREQ(ipbuf, "192.168.0.1");

    // address and port split and join again
    const BAddr joined = BAddr_FromIPAddr(v4, htons(53));
    EXPECT_TRUE(BAddr_IsDnsPort(joined));
    EXPECT_EQ(BAddr_GetPort(joined), htons(53));
    EXPECT_EQ(BAddr_GetIPAddr(joined).ipv4, v4.ipv4);
}

}  // namespace
