// The system road of the connect: the settings accessors its DNS steps use, and connects that
// must stop at their checks with nothing on the system changed.
#include "netcfg/connect_road.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/settings.h"
#include "netcfg/node_store.h"
#include "netcfg/proxy_mode.h"
#include "netcfg/route_manager.h"
#include "proxy/node_info.h"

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

}  // namespace
