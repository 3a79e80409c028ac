// The system road of the connect: the settings accessors its DNS steps use, connects that must
// stop at their checks with nothing on the system changed, and a connect that fails late and must
// put back what it set.
#include "connect/connect_road.h"

#include <gtest/gtest.h>
// net/if.h before the linux headers, which then leave its definitions alone.
#include <net/if.h>

#include <linux/if_arp.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "account/node_store.h"
#include "connect/additional_route.h"
#include "connect/proxy_mode.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "netcfg/adapters.h"
#include "netcfg/netcfg_fixture.h"
#include "netcfg/route_manager.h"
#include "netcfg/system_commands.h"
#include "platform/fs.h"
#include "proxy/node_info.h"
#include "proxy/proxy_service.h"

namespace {

TEST(ConnectSettings, DnsServersAndTheBasicRoute) {
    struct Case {
        const wchar_t *dns1, *dns2, *local1, *local2;
        bool localDns;
        const wchar_t *primary, *secondary;
    };
    const Case cases[] = {
        {L"1.1.1.1", L"8.8.8.8", L"192.168.1.1", L"", false, L"1.1.1.1", L"8.8.8.8"},
        {L"LocalDNS", L"", L"192.168.1.1", L"192.168.1.2", true, L"192.168.1.1", L"192.168.1.2"},
        {L"1.1.1.1", L"localdns", L"192.168.1.1", L"", true, L"192.168.1.1", L"localdns"},
        // Nothing saved for the local connection: the word itself comes back, and must be filtered.
        {L"localdns", L"", L"", L"", true, L"localdns", L""},
    };
    for (const Case& c : cases) {
        NetworkSettings n;
        n.public_dns1 = c.dns1;
        n.public_dns2 = c.dns2;
        n.local_connection_primary_dns = c.local1;
        n.local_connection_second_dns = c.local2;
        EXPECT_EQ(netcfg::IsLocalDns(n), c.localDns);
        EXPECT_EQ(netcfg::GetPrimaryDns(n), c.primary);
        EXPECT_EQ(netcfg::GetSecondaryDns(n), c.secondary);
    }
    for (const auto& [text, ok] : std::vector<std::pair<std::wstring, bool>>{
             {L"10.0.0.1", true}, {L"localdns", false}, {L"", false}, {L"1.2.3", false}, {L"::1", false}})
        EXPECT_EQ(netcfg::IsIpv4Text(text), ok) << std::string(text.begin(), text.end());

    NetworkSettings n;
    n.local_connection_shortest_r_ifindex = 2;
    n.local_connection_shortest_r_nexthop = L"192.168.1.1";
    EXPECT_FALSE(netcfg::IsBasicRouteMissing(n));
    n.local_connection_shortest_r_ifindex = -1;
    EXPECT_TRUE(netcfg::IsBasicRouteMissing(n));
    n.local_connection_shortest_r_ifindex = 2;
    n.local_connection_shortest_r_nexthop.clear();
    EXPECT_TRUE(netcfg::IsBasicRouteMissing(n));
}

class RecordingWindow : public netcfg::ConnectWindow {
public:
    void SetStatusText(const std::string& text) override { texts.push_back("status:" + text); }
    void MessageBox(const std::string& text) override { texts.push_back("box:" + text); }
    void EnableControls(bool) override {}
    void UpdateConnectButton() override {}
    void EnableConnectAndExitButtons() override {}
    void ShowConnectingPicture(bool) override {}
    void ShowConnectionPicture(bool) override {}
    void UpdateTrayIcon(bool) override {}
    void AutoHide() override {}
    void ShowUdpWarning(bool) override {}
    void EnableTrafficControls(bool) override {}
    void ClearActionLog() override {}
    void WorkerDone(int) override {}
    std::vector<std::string> texts;
};

// A maintenance node, or none, stops both roads at their checks: boxes only, no route added.
TEST(ConnectRoad, ChecksStopBeforeTheSystemIsTouched) {
    auto* nodes = CNodeMgr::GetInstance();
    auto* modes = CProxyModeMgr::GetInstance();
    auto node = std::make_unique<CNodeInfo>();
    node->SetHost("192.0.2.10");
    node->SetPort(1080);
    CNodeInfo* added = nodes->AddNode(std::move(node));
    ASSERT_NE(added, nullptr);
    for (int type : {ProxyMode::kTypeGlobal, ProxyMode::kTypeBrowserGlobal}) {
        auto mode = std::make_unique<ProxyMode>();
        mode->type = type;
        mode->name = L"check mode " + std::to_wstring(type);
        ASSERT_TRUE(modes->AddMode(std::move(mode)));
    }
    struct Case {
        const char* name;
        int modeIndex;
        bool selectNode;
        int status;
        std::vector<std::string> texts;
    };
    const std::string maintenanceBox =
        "box:The server node you selected is now undergoing maintenance, please select another server node.";
    const std::string maintenanceStatus = "status:The server node you selected is now undergoing maintenance.";
    const std::string noNode = "You have not purchased any packages yet, can not start proxy engine.";
    const Case cases[] = {
        {"adapter mode, maintenance", modes->GetModeCount() - 2, true, 0, {maintenanceBox, maintenanceStatus}},
        {"browser only, maintenance", modes->GetModeCount() - 1, true, 0, {maintenanceBox, maintenanceStatus}},
        {"adapter mode, no node", modes->GetModeCount() - 2, false, 1, {"box:" + noNode, "status:" + noNode}},
        {"browser only, no node", modes->GetModeCount() - 1, false, 1, {"box:" + noNode, "status:" + noNode}},
    };
    netcfg::CVelkoRouteMgr routes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        added->SetStatus(c.status);
        if (c.selectNode) nodes->SelectNodeOf(added);
        else nodes->ClearCurrentNode();
        modes->SetCurrentIndex(c.modeIndex);
        RecordingWindow window;
        netcfg::SystemConnectRoad road(routes, L"/nowhere", 1);
        netcfg::ConnectController controller(window, road);
        const int result =
            road.CurrentModeIsBrowserOnly() ? road.StartHttpProxyMode(controller) : road.StartTapMode(controller);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(window.texts, c.texts);
        EXPECT_EQ(routes.RememberedCount(), 0u);
    }
    nodes->RemoveNode(added->GetId());
}

// The additional routes go in after the node's and the DNS servers' host routes: a route the
// system refuses is named in one box, while an address an earlier step already routes, and an
// entry whose action gives no route, say nothing.
class AdditionalRoutesAtConnect : public netcfgtest::FakeNetFixture {
protected:
    void SetUp() override {
        FakeNetFixture::SetUp();
        platform::LinkInfo uplink;
        uplink.name = "zv0";
        uplink.arpType = ARPHRD_ETHER;
        uplink.flags = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;
        uplink.ipv4 = netcfgtest::A("10.9.0.1");
        uplink.prefixLen = 24;
        net_.AddLink(uplink);
        ASSERT_EQ(netcfg::InstallTapDriver(L"/nowhere"), 1);
        ASSERT_EQ(netcfg::SetTapStaticAddress(L"VELKO 1", false, 1), 1);
        netcfg::RouterGateways g;
        g.localGateway = "10.9.0.2";
        g.tapGateway = "10.198.75.61";
        ASSERT_EQ(routes_.Init(g), 1);
        CAdditionalRouteMgr::ReleaseInstance();
    }
    void TearDown() override {
        routes_.DeleteAllRoutes();
        CAdditionalRouteMgr::ReleaseInstance();
        FakeNetFixture::TearDown();
    }

    netcfg::CVelkoRouteMgr routes_;
};

TEST_F(AdditionalRoutesAtConnect, RefusedRoutesAreNamed) {
    CAdditionalRouteMgr* table = CAdditionalRouteMgr::GetInstance();
    for (const auto& [address, action] :
         std::vector<std::pair<std::wstring, int>>{{L"198.51.100.7", kAdditionalRouteDirect},
                                                   {L"198.51.100.8", kAdditionalRouteProxify},
                                                   {L"198.51.100.9", kAdditionalRouteDirect},
                                                   {L"198.51.100.10", kAdditionalRouteDirect},
                                                   {L"198.51.100.11", 7}})
        ASSERT_TRUE(table->AddRoute(address, action));
    net_.SetAddRouteHook([](const platform::RouteInfo& r) {
        return r.dst == netcfgtest::A("198.51.100.8") || r.dst == netcfgtest::A("198.51.100.9") ? EPERM : 0;
    });
    RecordingWindow window;
    netcfg::SystemConnectRoad road(routes_, L"/nowhere", 1);
    netcfg::ConnectController controller(window, road);
    // The node's host route, as an earlier step of the connect adds it.
    road.AddHostRouteViaLocal(L"198.51.100.10");
    ASSERT_TRUE(road.HasHostRoute(L"198.51.100.10"));

    EXPECT_EQ(road.ApplyAdditionalRoutes(controller), 2);
    const std::string text = "These additional routes could not be added: 198.51.100.8, 198.51.100.9";
    EXPECT_EQ(window.texts, (std::vector<std::string>{"box:" + text, "status:" + text}));
    EXPECT_TRUE(road.HasHostRoute(L"198.51.100.7"));
    EXPECT_FALSE(road.HasHostRoute(L"198.51.100.8"));
    EXPECT_FALSE(road.HasHostRoute(L"198.51.100.11"));

    // Nothing refused: nothing said.
    net_.SetAddRouteHook(nullptr);
    routes_.DeleteAllRoutes();
    window.texts.clear();
    EXPECT_EQ(road.ApplyAdditionalRoutes(controller), 0);
    EXPECT_TRUE(window.texts.empty()) << testing::PrintToString(window.texts);
    EXPECT_EQ(routes_.RememberedCount(), 4u);
}

// Holds the connect at its UDP warning, late in the adapter road, until the program's exit has
// cancelled it.
class ExitingWindow : public RecordingWindow {
public:
    void ShowUdpWarning(bool) override {
        reached = true;
        netcfgtest::WaitFor([this] { return controller->Cancelled(); }, 30000);
    }
    netcfg::ConnectController* controller = nullptr;
    std::atomic<bool> reached{false};
};

// In a namespace of its own, a real connect through a SOCKS node runs the engine, sets the
// metrics, routes and DNS, and is then cancelled by the program's exit: whatever it set (adapter
// gateway route, metrics, routes, DNS) is put back.
TEST(ConnectRoad, AConnectCancelledLatePutsEverythingBack) {
    REQUIRE_NETNS();
    if (testsupport::FindProgram("microsocks").empty()) GTEST_SKIP() << "needs microsocks";
    testsupport::TempDir dir;
    netcfgtest::InNamespace([&] {
        using netcfgtest::Ip;
        netcfg::DnsConfig::Options o;
        testsupport::WriteTextFile(dir / "resolv.conf", "nameserver 192.0.2.53\n");
        o.resolvConfPath = dir / "resolv.conf";
        o.backupPath = dir / "resolv.backup";
        netcfg::DnsConfig dns(o);
        netcfg::DnsConfig::SetInstanceForTest(&dns);
        // The uplink: a veth whose other end stays here, up, with nothing behind it.
        Ip({"link", "add", "zu0", "type", "veth", "peer", "name", "zu1"});
        Ip({"addr", "add", "10.9.0.1/24", "dev", "zu0"});
        Ip({"link", "set", "zu1", "up"});
        Ip({"link", "set", "zu0", "up"});
        Ip({"route", "add", "default", "via", "10.9.0.2"});

        testsupport::WriteTextFile(dir / "www/page.txt", "page\n");
        testsupport::WriteTextFile(dir / "www/ip", "10.9.0.7");
        testsupport::HttpFileServer http;
        testsupport::MicrosocksPeer node;
        ASSERT_TRUE(http.Start(dir / "www"));
        ASSERT_TRUE(node.Start(dir.path()));
        SetAppDir(Utf8ToWide(dir / "pd"));
        platform::MakeDirs(dir / "pd/config");
        const std::wstring base = L"http://127.0.0.1:" + std::to_wstring(http.port());
        {
            auto s = GetSettings();
            s->endpoints.tcp_test_urls[0] = base + L"/page.txt";
            for (std::wstring& url : s->endpoints.address_check_urls) url = base + L"/ip";
            s->networkSettings.bDontProxyUDP = true;
        }
        InitProxyCore(Utf8ToWide(dir / "pd").c_str());
        ASSERT_TRUE(StartProxyCore(nullptr, nullptr, 0));

        ASSERT_EQ(netcfg::InstallTapDriver(L"/nowhere"), 1);
        netcfg::DetectedAdapters found;
        int tapCount = 0;
        netcfg::DetectNetworkAdapters(found, tapCount);
        ASSERT_EQ(tapCount, 1);
        {
            auto s = GetSettings();
            s->networkSettings.tap_connection_name = found.tapName;
            s->networkSettings.tap_connection_guid = found.tapGuid;
            s->networkSettings.tap_connection_index = found.tapIndex;
        }
        // As an earlier run leaves it: with its address.
        ASSERT_EQ(netcfg::SetTapStaticAddress(found.tapName, false, 0), 1);
        NodeParams params;
        params.type = kNodeTypeSocks5;
        params.host = "127.0.0.1";
        params.port = node.port();
        netcfg::SystemConnectRoad::SetAddressWaitForTest(20, 10000);

        ASSERT_TRUE(netcfgtest::WaitForTunReleased("velko1"));
        const std::string before = netcfgtest::NetworkSnapshot(dir / "resolv.conf");
        const netcfg::InterfaceMetrics metricsBefore = netcfg::GetInterfaceMetrics(found.tapName);
        netcfg::CVelkoRouteMgr routes;
        SetRouteManager(&routes);
        ExitingWindow window;
        netcfg::SystemConnectRoad road(routes, L"/nowhere", tapCount);
        netcfg::ConnectController controller(window, road);
        window.controller = &controller;
        netcfg::ConnectRequest request;
        request.nodeSelected = true;
        request.node = CNodeMgr::GetInstance()->AddNodeFromRecord(0, params);
        request.modeIndex = 0;  // global
        controller.OnConnect(request);
        ASSERT_TRUE(netcfgtest::WaitFor([&] { return window.reached.load(); }, 60000))
            << testing::PrintToString(window.texts);
        // Routes and DNS are in place by now.
        EXPECT_NE(netcfgtest::NetworkSnapshot(dir / "resolv.conf"), before);
        controller.Exit();
        EXPECT_EQ(controller.state(), netcfg::kStateIdle);
        EXPECT_EQ(std::find(window.texts.begin(), window.texts.end(), "status:Connected!"), window.texts.end());
        EXPECT_NE(std::find(window.texts.begin(), window.texts.end(), "status:Configging network..."),
                  window.texts.end());

        const netcfg::InterfaceMetrics metricsAfter = netcfg::GetInterfaceMetrics(found.tapName);
        EXPECT_EQ(metricsAfter.v4, metricsBefore.v4);
        EXPECT_EQ(metricsAfter.v6, metricsBefore.v6);
        EXPECT_EQ(routes.RememberedCount(), 0u);
        EXPECT_TRUE(netcfgtest::WaitForTunReleased("velko1"));
        EXPECT_EQ(netcfgtest::NetworkSnapshot(dir / "resolv.conf"), before);
        SetRouteManager(nullptr);
        StopProxyCore();
        netcfg::DnsConfig::SetInstanceForTest(nullptr);
    });
}

}  // namespace
