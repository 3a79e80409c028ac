// The route manager over the fake kernel (what it refuses, what it remembers, the metrics it
// writes) and over the real one in a namespace of the test's own (what the routing table shows
// before and after, concurrent host routes against a disconnect).
#include "netcfg/route_manager.h"

#include <gtest/gtest.h>
// net/if.h before the linux headers, which then leave its definitions alone.
#include <net/if.h>

#include <linux/if_arp.h>
#include <linux/rtnetlink.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "netcfg/system_commands.h"
#include "netcfg_fixture.h"
#include "proxy/proxy_service.h"

namespace {

using netcfg::CRouterMgr;
using netcfg::RouterGateways;

using netcfgtest::A;
using netcfgtest::Ip;
using platform::RouteInfo;

class RouteManager : public netcfgtest::FakeNetFixture {
protected:
    void SetUp() override {
        FakeNetFixture::SetUp();
        platform::LinkInfo veth;
        veth.name = "zv0";
        veth.arpType = ARPHRD_ETHER;
        veth.flags = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;
        veth.ipv4 = A("10.9.0.1");
        veth.prefixLen = 24;
        local_ = net_.AddLink(veth);
        RouteInfo def;
        def.gateway = A("10.9.0.2");
        def.oif = local_;
        def.priority = 100;
        def.protocol = RTPROT_DHCP;
        ASSERT_EQ(net_.AddRoute(def), 0);
        ASSERT_EQ(netcfg::InstallTapDriver(L"/nowhere"), 1);
        tap_ = net_.FindLink("velko1")->index;
        ASSERT_EQ(netcfg::SetTapStaticAddress(L"VELKO 1", false, 1), 1);
        ASSERT_EQ(netcfg::SetInterfaceMetricV4(L"VELKO 1", 5), 1);
    }
    RouterGateways Gateways(int tapDirect = 0) const {
        RouterGateways g;
        g.localGateway = "10.9.0.2";
        g.tapGateway = "10.198.75.61";
        g.tapDirectHop = tapDirect;
        return g;
    }
    std::vector<RouteInfo> Own() {
        std::vector<RouteInfo> out;
        for (const auto& r : net_.Routes()) {
            if (r.protocol == platform::kOwnRouteProtocol) out.push_back(r);
        }
        return out;
    }

    int local_ = 0, tap_ = 0;
};

TEST_F(RouteManager, InitLooksUpInterfacesAndMetrics) {
    CRouterMgr mgr;
    EXPECT_EQ(mgr.AddRoute(1, "1.2.3.4", "255.255.255.255", 0), 0);
    RouterGateways g = Gateways();
    g.localGateway = "";
    EXPECT_EQ(mgr.Init(g), 0);
    g = Gateways();
    g.localGateway = "10.9.0";
    EXPECT_EQ(mgr.Init(g), 0);
    EXPECT_EQ(mgr.IsInitialized(), 0);
    ASSERT_EQ(mgr.Init(Gateways()), 1);

    // The local metric is its default route's priority, the TAP's the stored one.
    ASSERT_EQ(mgr.AddRoute(1, "203.0.113.7", "255.255.255.255", 0), 1);
    ASSERT_EQ(mgr.AddRoute(1, "0.0.0.0", "128.0.0.0", 1), 1);
    auto own = Own();
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].oif, local_);
    EXPECT_EQ(own[0].gateway, A("10.9.0.2"));
    EXPECT_EQ(own[0].priority, 101u);
    EXPECT_EQ(own[1].oif, tap_);
    EXPECT_EQ(own[1].gateway, A("10.198.75.61"));
    EXPECT_EQ(own[1].priority, 6u);
    EXPECT_EQ(own[1].dstLen, 1);

    // A new Init takes everything away first; with the direct-hop flag routes have no next hop.
    ASSERT_EQ(mgr.Init(Gateways(1)), 1);
    EXPECT_TRUE(Own().empty());
    ASSERT_EQ(mgr.AddRoute(1, "192.0.2.0", "255.255.255.0", 1), 1);
    own = Own();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].gateway, 0u);
    EXPECT_EQ(own[0].oif, tap_);
    EXPECT_EQ(mgr.DeleteRoute("192.0.2.0", "255.255.255.0"), 2);
    EXPECT_TRUE(Own().empty());
    EXPECT_EQ(mgr.HasRoute("192.0.2.0", "255.255.255.0"), 0);
}

TEST_F(RouteManager, RefusesWithoutAddingAnything) {
    CRouterMgr mgr;
    ASSERT_EQ(mgr.Init(Gateways()), 1);
    const struct {
        const char* dest;
        const char* mask;
    } refused[] = {
        {"127.0.0.1", "255.255.255.255"},
        {"127.1.0.0", "255.255.0.0"},
        {"", "255.255.255.255"},
        {"1.2.3.4", ""},
        {"1.2.3", "255.255.255.0"},
        {"999.1.1.1", "255.255.255.0"},
        {"1.2.3.4", "255.0.255.0"},
        {"1.2.3.4", "255.255.255.256"},
        {"1.2.3.4", "33"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(mgr.AddRoute(1, r.dest, r.mask, 0), 0) << r.dest << " " << r.mask;
        EXPECT_EQ(mgr.AddRoute(1, r.dest, r.mask, 1), 0) << r.dest << " " << r.mask;
    }
    EXPECT_TRUE(Own().empty());
    EXPECT_EQ(mgr.RememberedCount(), 0u);
    // The wide form does nothing for an empty text, and says so with 1.
    EXPECT_EQ(mgr.AddRouteW(1, L"1.2.3.4", L"", 0), 1);
    EXPECT_TRUE(Own().empty());

    // The kernel's refusal (an existing route too) is not remembered.
    net_.SetAddRouteHook([](const RouteInfo& r) { return r.dst == A("198.51.100.0") ? EPERM : 0; });
    EXPECT_EQ(mgr.AddRoute(1, "198.51.100.0", "255.255.255.0", 0), 0);
    EXPECT_EQ(mgr.HasRoute("198.51.100.0", "255.255.255.0"), 0);
    ASSERT_EQ(mgr.AddRoute(1, "198.51.101.0", "255.255.255.0", 0), 1);
    EXPECT_EQ(mgr.AddRoute(1, "198.51.101.0", "255.255.255.0", 0), 0);
    EXPECT_EQ(mgr.RememberedCount(), 1u);
    // Host bits are masked; the key is the text as given.
    ASSERT_EQ(mgr.AddRoute(1, "100.64.1.5", "255.255.255.0", 0), 1);
    EXPECT_EQ(Own().back().dst, A("100.64.1.0"));
    EXPECT_EQ(mgr.HasRoute("100.64.1.5", "255.255.255.0"), 1);
    EXPECT_EQ(mgr.HasRoute("100.64.1.5", "255.255.255.255"), 0);
}

// One prefix through both gateways is two routes at two metrics: both are remembered and both go.
TEST_F(RouteManager, EveryAcceptedRowGoesAtDisconnect) {
    netcfg::CVelkoRouteMgr mgr;
    EXPECT_EQ(mgr.DeleteAllRoutes(), 0);
    ASSERT_EQ(mgr.Init(Gateways()), 1);
    ASSERT_EQ(mgr.AddRouteViaLocal(L"198.51.100.0", L"255.255.255.0", 1), 1);
    ASSERT_EQ(mgr.AddRouteViaTap(L"198.51.100.0", L"255.255.255.0", 1), 1);
    ASSERT_EQ(
        mgr.AddModeRoutes({{"10.20.0.0", "255.255.0.0"}, {"127.0.0.0", "255.0.0.0"}, {"10.21.0.0", "255.255.0.0"}}, 1),
        2);
    EXPECT_EQ(mgr.RememberedCount(), 4u);
    EXPECT_EQ(Own().size(), 4u);

    // The proxy engine's host routes: accepted until the disconnect, refused after it.
    SetRouteManager(&mgr);
    EXPECT_EQ(netcfg::AddRouteGlobal("203.0.113.9", "255.255.255.255", 1), 1);
    EXPECT_TRUE(mgr.HasRoute(std::string("203.0.113.9"), std::string("255.255.255.255")));
    EXPECT_EQ(mgr.DeleteAllRoutes(), 1);
    EXPECT_TRUE(Own().empty());
    EXPECT_EQ(netcfg::AddRouteGlobal("203.0.113.10", "255.255.255.255", 1), 0);
    EXPECT_TRUE(Own().empty());
    ASSERT_EQ(mgr.Init(Gateways()), 1);
    EXPECT_EQ(netcfg::AddRouteGlobal("203.0.113.10", "255.255.255.255", 1), 1);
    SetRouteManager(nullptr);
}

TEST_F(RouteManager, DestructionTakesTheRoutesAlong) {
    {
        netcfg::CVelkoRouteMgr mgr;
        ASSERT_EQ(mgr.Init(Gateways()), 1);
        SetRouteManager(&mgr);
        ASSERT_EQ(mgr.AddRouteViaTap(L"128.0.0.0", L"128.0.0.0", 1), 1);
    }
    EXPECT_TRUE(Own().empty());
    EXPECT_EQ(GetRouteManager(), nullptr);
}

TEST_F(RouteManager, TableHelpers) {
    uint32_t index = 0;
    ASSERT_TRUE(netcfg::GetIfIndexByAddress("10.9.0.1", &index));
    EXPECT_EQ(index, uint32_t(local_));
    // A gateway is nobody's address: the link the route lookup gives.
    ASSERT_TRUE(netcfg::GetIfIndexByAddress("10.198.75.61", &index));
    EXPECT_EQ(index, uint32_t(tap_));
    // Reached through the default route.
    ASSERT_TRUE(netcfg::GetIfIndexByAddress("172.16.0.1", &index));
    EXPECT_EQ(index, uint32_t(local_));
    EXPECT_FALSE(netcfg::GetIfIndexByAddress("10.9.0", &index));
    uint32_t metric = 0;
    ASSERT_TRUE(netcfg::GetInterfaceMetric(uint32_t(tap_), &metric));
    EXPECT_EQ(metric, 5u);
    ASSERT_TRUE(netcfg::GetInterfaceMetric(uint32_t(local_), &metric));
    EXPECT_EQ(metric, 100u);
    EXPECT_FALSE(netcfg::GetInterfaceMetric(999, &metric));
    EXPECT_EQ(netcfg::DeleteIpRoute("", "255.0.0.0", "10.9.0.2", 1), 0);

    // A user's route of the same values survives DeleteIpRoute.
    RouteInfo user{A("192.0.2.0"), 24, A("10.9.0.2"), local_, 0, RTPROT_STATIC};
    ASSERT_EQ(net_.AddRoute(user), 0);
    EXPECT_EQ(netcfg::DeleteIpRoute("192.0.2.0", "255.255.255.0", "10.9.0.2", uint32_t(local_)), 1);
    auto all = net_.Routes();
    EXPECT_EQ(std::count(all.begin(), all.end(), user), 1);

    // Without a route to it, an address nobody owns has no link.
    for (const auto& r : all) {
        if (r.dstLen == 0) net_.DeleteRoute(r);
    }
    EXPECT_FALSE(netcfg::GetIfIndexByAddress("172.16.0.1", &index));
}

// The real routing table: everything the manager added goes, byte for byte, whatever else is
// there; then host routes from eight threads against a disconnect.
TEST(RouteManagerKernel, TableComesBackByteForByte) {
    REQUIRE_NETNS();
    testsupport::TempDir dir;
    netcfgtest::InNamespace([&] {
        testsupport::WriteTextFile(dir / "resolv.conf", "nameserver 192.0.2.53\n");
        netcfg::DnsConfig::Options o;
        o.resolvConfPath = dir / "resolv.conf";
        o.backupPath = dir / "backup";
        netcfg::DnsConfig dns(o);
        netcfg::DnsConfig::SetInstanceForTest(&dns);

        Ip({"link", "add", "zv0", "type", "veth", "peer", "name", "zv1"});
        Ip({"addr", "add", "10.9.0.1/24", "dev", "zv0"});
        Ip({"link", "set", "zv0", "up"});
        Ip({"link", "set", "zv1", "up"});
        Ip({"route", "add", "default", "via", "10.9.0.2", "dev", "zv0", "metric", "100"});
        ASSERT_EQ(netcfg::InstallTapDriver(L"/nowhere"), 1);
        ASSERT_EQ(netcfg::SetTapStaticAddress(L"VELKO 1", false, 1), 1);
        ASSERT_EQ(netcfg::SetInterfaceMetricV4(L"VELKO 1", 1), 1);
        // A user's route that equals one of the mode's.
        Ip({"route", "add", "198.18.0.0/15", "via", "10.198.75.61", "dev", "velko1", "metric", "2"});
        const std::string before = Ip({"-4", "route", "show", "table", "all"});

        netcfg::CVelkoRouteMgr mgr;
        RouterGateways g;
        g.localGateway = "10.9.0.2";
        g.tapGateway = "10.198.75.61";
        ASSERT_EQ(mgr.Init(g), 1);
        ASSERT_EQ(mgr.AddRouteViaTap(L"0.0.0.0", L"128.0.0.0", 1), 1);
        ASSERT_EQ(mgr.AddRouteViaTap(L"128.0.0.0", L"128.0.0.0", 1), 1);
        ASSERT_EQ(mgr.AddRouteViaLocal(L"203.0.113.7", L"255.255.255.255", 1), 1);
        // A mode's ranges, good and bad, as the rule file reader leaves them.
        std::map<uint32_t, std::unique_ptr<RuleRoute>> ranges;
        const struct {
            uint32_t address;
            const char* text;
            const char* mask;
        } lines[] = {{0x0A010000, "10.1.0.0", "255.0.255.0"},   {0x64400105, "100.64.1.5", "255.255.255.0"},
                     {0x7F000000, "127.0.0.0", "255.0.0.0"},    {0xAC140000, "172.20.0.0", "255.255.0.0"},
                     {0xC6120000, "198.18.0.0", "255.254.0.0"}, {0xFFFFFFFF, "999.1.1.1", "255.255.255.0"}};
        for (const auto& l : lines) {
            auto r = std::make_unique<RuleRoute>();
            r->address = l.address;
            r->addressText = l.text;
            r->maskText = l.mask;
            ranges.emplace(l.address, std::move(r));
        }
        EXPECT_EQ(mgr.AddModeRoutes(std::map<uint32_t, std::unique_ptr<RuleRoute>>(), 1), 0);
        EXPECT_EQ(mgr.AddModeRoutes(ranges, 1), 2);
        EXPECT_EQ(mgr.HasRoute("198.18.0.0", "255.254.0.0"), 0);
        // One prefix at two metrics.
        ASSERT_EQ(mgr.AddRouteViaLocal(L"198.51.100.0", L"255.255.255.0", 1), 1);
        ASSERT_EQ(mgr.AddRouteViaTap(L"198.51.100.0", L"255.255.255.0", 1), 1);

        EXPECT_NE(Ip({"-4", "route", "get", "172.20.1.1"}).find("via 10.198.75.61 dev velko1"), std::string::npos);
        EXPECT_NE(Ip({"-4", "route", "get", "8.8.8.8"}).find("via 10.198.75.61 dev velko1"), std::string::npos);
        EXPECT_NE(Ip({"-4", "route", "get", "203.0.113.7"}).find("via 10.9.0.2 dev zv0"), std::string::npos);
        EXPECT_NE(Ip({"-4", "route", "get", "198.51.100.1"}).find("via 10.198.75.61 dev velko1"), std::string::npos);
        const std::string ours = Ip({"-4", "route", "show", "proto", "157"});
        EXPECT_NE(ours.find("0.0.0.0/1 via 10.198.75.61 dev velko1 metric 2"), std::string::npos) << ours;
        EXPECT_NE(ours.find("100.64.1.0/24 via 10.198.75.61 dev velko1 metric 2"), std::string::npos) << ours;
        EXPECT_NE(ours.find("198.51.100.0/24 via 10.9.0.2 dev zv0 metric 101"), std::string::npos) << ours;

        ASSERT_EQ(mgr.DeleteAllRoutes(), 1);
        EXPECT_EQ(Ip({"-4", "route", "show", "table", "all"}), before);

        // Eight threads add host routes and ask for them while the disconnect runs.
        SetRouteManager(&mgr);
        ASSERT_EQ(mgr.Init(g), 1);
        std::atomic<int> added{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++) {
            threads.emplace_back([t, &added] {
                CProxyRouteHook* hook = GetRouteManager();
                for (int i = 0; i < 200; i++) {
                    const std::string dest = "100." + std::to_string(70 + t) + "." + std::to_string(i) + ".1";
                    if (!hook->HasRoute(dest, "255.255.255.255") &&
                        netcfg::AddRouteGlobal(dest.c_str(), "255.255.255.255", 1)) {
                        added++;
                    }
                }
            });
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (added < 100 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_GE(added, 100);
        mgr.DeleteAllRoutes();
        for (auto& th : threads) th.join();
        EXPECT_EQ(Ip({"-4", "route", "show", "proto", "157"}), "");
        EXPECT_EQ(mgr.RememberedCount(), 0u);
        SetRouteManager(nullptr);
        netcfg::DnsConfig::SetInstanceForTest(nullptr);
    });
}

}  // namespace
