#include "proxy/node_info.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kT = 1700000000;  // an arbitrary second

TEST(SpeedAnalytics, EmptyMeterReportsZero) {
    CSpeedAnalytics meter;
    EXPECT_EQ(meter.GetRateAt(kT), 0u);
    EXPECT_EQ(meter.GetRate(), 0u);
}

TEST(SpeedAnalytics, RateIsMeanOfNonEmptySlotsOfLastTwoSeconds) {
    struct Step {
        uint32_t offset;
        uint32_t bytes;
    };
    struct Case {
        const char* name;
        std::vector<Step> adds;
        uint32_t rateAt;
        uint32_t expected;
    };
    const Case cases[] = {
        {"one second", {{0, 1000}, {0, 500}}, 0, 1500},
        {"one second, read in the next", {{0, 1000}}, 1, 1000},
        {"two consecutive seconds", {{0, 100}, {1, 300}}, 1, 200},
        {"older second dropped on the third", {{0, 100}, {1, 300}, {2, 50}}, 2, 175},
        {"gap of two seconds clears the old slot", {{0, 100}, {2, 60}}, 2, 60},
        {"pause of three seconds empties both", {{0, 100}, {1, 200}, {4, 30}}, 4, 30},
        {"long pause", {{0, 100}, {1000, 7}}, 1000, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSpeedAnalytics meter;
        for (const Step& s : c.adds) meter.AddBytesAt(s.bytes, kT + s.offset);
        EXPECT_EQ(meter.GetRateAt(kT + c.rateAt), c.expected);
    }
}

TEST(SpeedAnalytics, SameSecondReturnsCachedRateAndSlotsDoNotAge) {
    CSpeedAnalytics meter;
    meter.AddBytesAt(100, kT);
    EXPECT_EQ(meter.GetRateAt(kT), 100u);
    meter.AddBytesAt(900, kT);
    EXPECT_EQ(meter.GetRateAt(kT), 100u) << "second call in the same second must use the cache";
    EXPECT_EQ(meter.GetRateAt(kT + 1), 1000u);
    // Without new bytes the last rate stays: reading does not age the slots.
    EXPECT_EQ(meter.GetRateAt(kT + 10), 1000u);
    meter.AddBytesAt(5, kT + 10);
    EXPECT_EQ(meter.GetRateAt(kT + 11), 5u);
}

TEST(SpeedAnalytics, ClockGoingBackResetsInsteadOfLooping) {
    CSpeedAnalytics meter;
    meter.AddBytesAt(100, kT);
    meter.AddBytesAt(40, kT - 100);
    EXPECT_EQ(meter.GetRateAt(kT - 100), 40u);
}

TEST(SpeedAnalytics, CopyKeepsCountsAndShowSpeedFormats) {
    CSpeedAnalytics meter;
    meter.AddBytes(2048);
    CSpeedAnalytics copy(meter);
    CSpeedAnalytics assigned;
    assigned = meter;
    const uint32_t rate = meter.GetRate();
    EXPECT_GE(rate, 1024u);  // 2048 or, across a second boundary, still at least half
    EXPECT_EQ(copy.GetRate(), rate);
    EXPECT_EQ(assigned.GetRate(), rate);

    CSpeedAnalytics empty;
    std::wstring text;
    empty.ShowSpeed(text);
    EXPECT_EQ(text, L"0 B/s");
}

TEST(SpeedAnalytics, ConcurrentAddsInOneSecondAllCount) {
    CSpeedAnalytics meter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) meter.AddBytesAt(1, kT);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(meter.GetRateAt(kT), 40000u);
}

void ExpectPlainDefaults(const CNodeInfo& n) {
    EXPECT_EQ(n.GetProbeFlag(), 0);
    EXPECT_EQ(n.type, kNodeTypeSocks5);
    EXPECT_TRUE(n.host.empty());
    EXPECT_TRUE(n.resolvedAddress.empty());
    EXPECT_EQ(n.port, 0);
    EXPECT_EQ(n.enabled, 1);
    EXPECT_EQ(n.latency.load(), 0u);
    EXPECT_EQ(n.uploadTotal.load(), 0.0);
    EXPECT_EQ(n.downloadTotal.load(), 0.0);
    EXPECT_EQ(n.connectAttempts.load(), 0u);
    EXPECT_EQ(n.connectFailures.load(), 0u);
    EXPECT_EQ(n.status, -1);
    EXPECT_EQ(n.sourceKind, 0);
    EXPECT_EQ(n.lastTestResult.load(), -1);
    EXPECT_EQ(n.countryIndex, -1);
    EXPECT_EQ(n.remainingTraffic, 0);
    EXPECT_EQ(n.udpPort, 0);
    EXPECT_EQ(n.udpOverTcp, 0);
}

TEST(NodeInfo, PlainConstructorsGiveDefaults) {
    CNodeInfo a;
    ExpectPlainDefaults(a);
    EXPECT_EQ(a.id, 0);
    CNodeInfo b(42);
    ExpectPlainDefaults(b);
    EXPECT_EQ(b.id, 42);
    EXPECT_TRUE(b.IsSocks5());
    EXPECT_EQ(b.GetRateAt(kT), 0u);
}

TEST(NodeInfo, FromParamsCopiesFieldsAndIsNotTested) {
    NodeParams p;
    p.type = kNodeTypeShadowsocks;
    p.host = "ss.example";
    p.port = 8388;
    p.username = "u";
    p.password = "pw";
    p.method = "aes-256-cfb";
    p.remarks = "Tokyo 1";
    p.status = 1;
    p.countryIndex = 12;
    p.additionalRoute = "1.2.3.0/24";
    p.enabled = 0;
    p.protocol = "auth_chain_a";
    p.obfs = "http_simple";
    p.obfsParam = "example.org";
    p.protocolParam = "1:pass";
    p.group = "Group";
    p.udpPort = 5353;
    p.udpOverTcp = 1;

    const CNodeInfo n(p);
    EXPECT_EQ(n.id, 0);
    EXPECT_TRUE(n.IsSSR());
    EXPECT_EQ(n.host, "ss.example");
    EXPECT_EQ(n.port, 8388);
    EXPECT_EQ(n.username, "u");
    EXPECT_EQ(n.password, "pw");
    EXPECT_EQ(n.method, "aes-256-cfb");
    EXPECT_EQ(n.remarks, "Tokyo 1");
    EXPECT_EQ(n.status, 1);
    EXPECT_EQ(n.countryIndex, 12);
    EXPECT_EQ(n.additionalRoute, "1.2.3.0/24");
    EXPECT_EQ(n.enabled, 0);
    EXPECT_EQ(n.protocol, "auth_chain_a");
    EXPECT_EQ(n.obfs, "http_simple");
    EXPECT_EQ(n.obfsParam, "example.org");
    EXPECT_EQ(n.protocolParam, "1:pass");
    EXPECT_EQ(n.group, "Group");
    EXPECT_EQ(n.udpPort, 5353);
    EXPECT_EQ(n.udpOverTcp, 1);
    // A new node has not been tested: -1, the same as the other constructors.
    EXPECT_EQ(n.lastTestResult.load(), -1);
    EXPECT_EQ(n.sourceKind, 0);
    EXPECT_EQ(n.latency.load(), 0u);
    EXPECT_EQ(n.GetProbeFlag(), 0);
    EXPECT_TRUE(n.resolvedAddress.empty());
    EXPECT_TRUE(n.location.empty());
    EXPECT_FALSE(n.IsUnderMaintenance());
}

TEST(NodeInfo, CopyAndAssignCopyEveryField) {
    CNodeInfo src(7);
    src.SetProbeFlag(3);
    src.type = kNodeTypeHttp;
    src.host = "h";
    src.resolvedAddress = "10.0.0.1";
    src.port = 3128;
    src.password = "p";
    src.latency = 55;
    src.stat2 = 9;
    src.AddUploadBytes(100);
    src.AddDownloadBytes(200);
    src.connectAttempts = 4;
    src.connectFailures = 2;
    src.status = 0;
    src.location = "Osaka";
    src.region = "Kansai";
    src.sourceKind = 2;
    src.lastTestResult = 5;
    src.remainingTraffic = 1LL << 40;
    src.group = "g";
    src.spareTexts[5] = "last";
    src.AddBytesAt(300, kT);

    auto check = [](const CNodeInfo& copy) {
        EXPECT_EQ(copy.id, 7);
        EXPECT_EQ(copy.GetProbeFlag(), 3);
        EXPECT_TRUE(copy.IsHttp());
        EXPECT_EQ(copy.GetServerAddress(), "10.0.0.1");
        EXPECT_EQ(copy.port, 3128);
        EXPECT_EQ(copy.password, "p");
        EXPECT_EQ(copy.latency.load(), 55u);
        EXPECT_EQ(copy.stat2, 9u);
        EXPECT_EQ(copy.uploadTotal.load(), 100.0);
        EXPECT_EQ(copy.downloadTotal.load(), 200.0);
        EXPECT_EQ(copy.connectAttempts.load(), 4u);
        EXPECT_EQ(copy.connectFailures.load(), 2u);
        EXPECT_TRUE(copy.IsUnderMaintenance());
        EXPECT_EQ(copy.location, "Osaka");
        EXPECT_EQ(copy.region, "Kansai");
        EXPECT_EQ(copy.sourceKind, 2);
        EXPECT_EQ(copy.lastTestResult.load(), 5);
        EXPECT_EQ(copy.remainingTraffic, 1LL << 40);
        EXPECT_EQ(copy.group, "g");
        EXPECT_EQ(copy.spareTexts[5], "last");
    };
    {
        SCOPED_TRACE("copy constructor");
        CNodeInfo copy(src);
        check(copy);
        EXPECT_EQ(copy.GetRateAt(kT), 300u);
    }
    {
        SCOPED_TRACE("assignment");
        CNodeInfo copy(99);
        copy.host = "old";
        copy = src;
        check(copy);
        EXPECT_EQ(copy.GetRateAt(kT), 300u);
    }
}

TEST(NodeInfo, ServerAddressAndTotals) {
    CNodeInfo n;
    n.host = "node.example";
    EXPECT_EQ(n.GetServerAddress(), "node.example");
    n.resolvedAddress = "192.0.2.7";
    EXPECT_EQ(n.GetServerAddress(), "192.0.2.7");

    n.AddUploadBytes(0);
    n.AddUploadBytes(0xFFFFFFFFu);
    n.AddUploadBytes(1);
    EXPECT_EQ(n.uploadTotal.load(), 4294967296.0);
    n.AddDownloadBytes(10);
    n.AddDownloadBytes(0);
    EXPECT_EQ(n.downloadTotal.load(), 10.0);
}

TEST(NodeInfo, ConcurrentTotalsLoseNothing) {
    CNodeInfo n;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                n.AddUploadBytes(3);
                n.AddDownloadBytes(5);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(n.uploadTotal.load(), 120000.0);
    EXPECT_EQ(n.downloadTotal.load(), 200000.0);
}

TEST(NodeInfo, ShortTypeNames) {
    const struct {
        int32_t type;
        const char* name;
    } cases[] = {{3, "HTTP"}, {4, "S4"}, {5, "S5"}, {6, "SR"}, {7, "N/A"}, {0, "N/A"}, {-1, "N/A"}, {2, "N/A"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        CNodeInfo n;
        n.type = c.type;
        std::string out = "stale";
        GetProxyTypeShortName(&n, out);
        EXPECT_EQ(out, c.name);
    }
    std::string out;
    GetProxyTypeShortName(nullptr, out);
    EXPECT_EQ(out, "N/A");
}

}  // namespace
