#include "connect/connect_road.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cwctype>
#include <mutex>
#include <thread>

#include "account/endpoints.h"
#include "account/node_store.h"
#include "connect/additional_route.h"
#include "connect/events.h"
#include "connect/proxy_mode.h"
#include "foundation/language.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "netcfg/adapters.h"
#include "netcfg/dns_config.h"
#include "netcfg/engine_control.h"
#include "netcfg/privoxy.h"
#include "netcfg/route_manager.h"
#include "netcfg/system_commands.h"
#include "netcfg/system_proxy.h"
#include "platform/netsys.h"
#include "proxy/node_info.h"
#include "proxy/node_test.h"
#include "proxy/proxy_service.h"

namespace netcfg {

namespace {

constexpr const wchar_t* kHostMask = L"255.255.255.255";
constexpr const char* kSystemProxyFailed = "Can not set the system proxy, so the browser would not use the proxy.";
constexpr int kTapGatewayMetric = 5000;
constexpr const char* kDnsFileUnreadable =
    "The DNS settings were left as they are: %s cannot be read back. It is kept for you to look at; remove it to "
    "let the program change them again.";

std::atomic<int> addressCheckIntervalMs{1000};
std::atomic<int> addressWaitLimitMs{10000};
std::mutex addressAdapterMutex;
std::wstring addressAdapterForTest;

std::wstring AddressAdapter(const std::wstring& ours) {
    std::lock_guard<std::mutex> lock(addressAdapterMutex);
    return addressAdapterForTest.empty() ? ours : addressAdapterForTest;
}

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

std::string TrimSpaces(const std::string& text) {
    const size_t b = text.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return text.substr(b, text.find_last_not_of(' ') - b + 1);
}

// The first IPv4 address of the host, dotted; "" when it has none.
std::string ResolveIpv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return "";
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, text, sizeof text);
    ::freeaddrinfo(result);
    return text;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A file that stopped a DNS change since the last call goes to the log, and to the status line
// when there is one.
void ReportUnreadableDnsFile(ConnectController* c) {
    const std::string file = DnsConfig::Instance().TakeUnreadableFile();
    if (file.empty()) return;
    const std::string text = GettextFormat(kDnsFileUnreadable, {file});
    std::fprintf(stderr, "DNS: %s\n", text.c_str());
    if (c) c->StatusText(text);
}

}  // namespace

bool IsLocalDns(const NetworkSettings& s) {
    return EqualsNoCase(s.public_dns1, L"localdns") || EqualsNoCase(s.public_dns2, L"localdns");
}

std::wstring GetPrimaryDns(const NetworkSettings& s) {
    if (IsLocalDns(s) && !s.local_connection_primary_dns.empty()) return s.local_connection_primary_dns;
    return s.public_dns1;
}

std::wstring GetSecondaryDns(const NetworkSettings& s) {
    if (IsLocalDns(s) && !s.local_connection_second_dns.empty()) return s.local_connection_second_dns;
    return s.public_dns2;
}

bool IsBasicRouteMissing(const NetworkSettings& s) {
    return s.local_connection_shortest_r_ifindex == -1 || s.local_connection_shortest_r_nexthop.empty();
}

bool IsIpv4Text(const std::wstring& text) {
    in_addr addr{};
    return !text.empty() && ::inet_pton(AF_INET, WideToUtf8(text).c_str(), &addr) == 1;
}

int CleanUpAfterCrash() {
    bool ok = true;
    std::vector<IpForwardRow> table;
    if (GetIpForwardTableAlloc(table)) {
        for (const IpForwardRow& row : table) {
            if (row.rtProtocol != platform::kOwnRouteProtocol) continue;
            char dest[INET_ADDRSTRLEN], mask[INET_ADDRSTRLEN], hop[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &row.dest, dest, sizeof dest);
            ::inet_ntop(AF_INET, &row.mask, mask, sizeof mask);
            ::inet_ntop(AF_INET, &row.nextHop, hop, sizeof hop);
            ok = DeleteIpRoute(dest, mask, hop, row.ifIndex) != 0 && ok;
        }
    } else {
        ok = false;
    }
    ok = DnsConfig::Instance().RestoreLeftover() && ok;
    ReportUnreadableDnsFile(nullptr);
    ok = SystemProxy::Instance().RestoreLeftover() && ok;
    ok = RemovePrivoxyLeftover() && ok;
    return ok ? 1 : 0;
}

void SystemConnectRoad::SetAddressWaitForTest(int intervalMs, int limitMs) {
    addressCheckIntervalMs = intervalMs;
    addressWaitLimitMs = limitMs;
}

void SystemConnectRoad::SetAddressAdapterForTest(const std::wstring& guid) {
    std::lock_guard<std::mutex> lock(addressAdapterMutex);
    addressAdapterForTest = guid;
}

SystemConnectRoad::SystemConnectRoad(CVelkoRouteMgr& routes, std::wstring programFolder, int tapCount)
    : routes_(routes), programFolder_(std::move(programFolder)), tapCount_(tapCount) {
}

SystemConnectRoad::~SystemConnectRoad() = default;

bool SystemConnectRoad::TapAdapterReady() {
    const NetworkSettings n = GetSettings()->networkSettings;
    return !n.tap_connection_name.empty() && !n.tap_connection_guid.empty() && tapCount_ >= 1;
}

void SystemConnectRoad::MakeCurrent(CNodeInfo* node, int modeIndex) {
    CNodeMgr::GetInstance()->SelectNodeOf(node);
    CProxyModeMgr::GetInstance()->SetCurrentIndex(modeIndex);
}

void SystemConnectRoad::FireEvent(int eventType) {
    CEventMgr::GetInstance()->Fire(eventType);
}

bool SystemConnectRoad::HasCurrentMode() {
    return CProxyModeMgr::GetInstance()->GetCurrentMode() != nullptr;
}

bool SystemConnectRoad::CurrentModeIsBrowserOnly() {
    ProxyMode* mode = CProxyModeMgr::GetInstance()->GetCurrentMode();
    return mode && mode->IsBrowserOnly();
}

void SystemConnectRoad::StartRelaying() {
    ::StartRelaying();
}
void SystemConnectRoad::StopRelaying() {
    ::StopRelaying();
}
void SystemConnectRoad::StopTun2Socks() {
    netcfg::StopTun2Socks();
}
void SystemConnectRoad::FetchSharedAuthData() {
    ::FetchSharedAuthData();
}
void SystemConnectRoad::FlushDns() {
    netcfg::FlushDns();
}
int SystemConnectRoad::RemoveSystemProxy() {
    return ::RemoveSystemProxy();
}

std::unique_ptr<CSocksClient> SystemConnectRoad::MakeTester(CNodeInfo* node, ConnectController& c) {
    const NodeTestTargets targets = NodeTestTargetsFromSettings();
    switch (node->GetType()) {
    case kNodeTypeShadowsocks: {
        auto tester = std::make_unique<CSSRClientTesting>(nullptr, nullptr, 1);
        tester->SetTargets(targets);
        tester->SetCancelFlag(c.CancelFlag());
        return tester;
    }
    case kNodeTypeSocks4:
    case kNodeTypeSocks5: {
        auto tester = std::make_unique<CS45ClientTesting>(nullptr, nullptr, 1);
        tester->SetTargets(targets);
        tester->SetCancelFlag(c.CancelFlag());
        return tester;
    }
    default: return nullptr;  // HTTP nodes have no test: they fail it
    }
}

// Mode, node and maintenance: the first three checks of both roads.
static CNodeInfo* CheckModeAndNode(ConnectController& c) {
    if (!CProxyModeMgr::GetInstance()->GetCurrentMode()) {
        c.Box("Proxy mode error");
        return nullptr;
    }
    CNodeInfo* node = CNodeMgr::GetInstance()->GetCurrentNode();
    if (!node) {
        c.Box("You have not purchased any packages yet, can not start proxy engine.");
        return nullptr;
    }
    if (node->IsUnderMaintenance()) {
        c.BoxAndStatus("The server node you selected is now undergoing maintenance, please select another server node.",
                       "The server node you selected is now undergoing maintenance.");
        return nullptr;
    }
    return node;
}

int SystemConnectRoad::StartHttpProxyMode(ConnectController& c) {
    CNodeInfo* node = CheckModeAndNode(c);
    if (!node) return 0;
    if (!is_privoxy_started()) {
        c.Box("HTTP is not started.");
        return 0;
    }
    auto tester = MakeTester(node, c);
    SetCurrentNode(node);
    c.Status("Testing TCP connection for current node...");
    if (!tester || !tester->RunTest(node, 0)) {
        // A test the exit called off says nothing of the node.
        if (!c.Cancelled()) c.Status("TCP connection test has failed, please switch a new node and try agian.");
        return 0;
    }
    const bool skipChinese = CProxyModeMgr::GetInstance()->GetCurrentMode()->type == ProxyMode::kTypeBrowserSkipChinese;
    if (!ChangeSystemProxy(skipChinese ? 1 : 0)) {
        // Without the desktop's proxy settings no browser goes through the node: no connection.
        const std::string why = SystemProxy::Instance().lastMessage();
        // Whatever of the settings was already changed goes back.
        ::RemoveSystemProxy();
        // The box says why (connect-runner prints it on standard error).
        c.BoxTextAndStatus(std::string(Gettext(kSystemProxyFailed)) + (why.empty() ? "" : "\n\n" + why),
                           kSystemProxyFailed);
        return 0;
    }
    return 1;
}

int SystemConnectRoad::StartTapMode(ConnectController& c) {
    tapAddressSet_ = metricsSet_ = dnsSet_ = false;
    const int ok = [&]() -> int {
        CNodeInfo* node = CheckModeAndNode(c);
        if (!node) return 0;
        ProxyMode* mode = CProxyModeMgr::GetInstance()->GetCurrentMode();
        node->SetHost(TrimSpaces(node->GetHost()));

        c.Status("Getting basic network configuration...");
        GetBasicNetworkConfig();
        if (IsBasicRouteMissing(GetSettings()->networkSettings)) {
            c.BoxAndStatus(
                "Basic routing information is missing! \n\nMaybe your computer does not  have any network "
                "connection.\nPlease restart this program and try again.",
                "Basic routing information is missing");
            return 0;
        }
        if (c.Cancelled()) return 0;

        c.Status("Loading proxy mode...");
        mode->LoadRoutes();

        c.Status("Resolving SS server's domain name...");
        if (node->GetResolvedAddress().empty()) node->SetResolvedAddress(ResolveIpv4(node->GetHost()));
        const std::string resolved = node->GetResolvedAddress();
        if (resolved.empty()) {
            c.Box("Can not resolve SS server's domain name");
            return 0;
        }
        if (c.Cancelled()) return 0;

        auto tester = MakeTester(node, c);
        std::string actualIp;
        if (IsLocalHostW(Utf8ToWide(resolved).c_str()) && tester) {
            c.Status("Retrieving the actual proxy IP address...");
            for (const std::string& url : AddressCheckUrlsFromSettings()) {
                if (tester->GetActualProxyAddress(node, url.c_str(), actualIp)) break;
                actualIp.clear();
            }
            if (!actualIp.empty()) {
                std::string text = GettextFormat("Your actual proxy IP is: %s", {actualIp});
                // At most 99 bytes, not cutting a character.
                if (text.size() > 99) {
                    size_t cut = 99;
                    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
                    text.resize(cut);
                }
                c.StatusText(text);
            } else {
                c.Status("Retrieving the actual proxy IP address...Failed!");
            }
        }

        c.Status("Testing TCP connection for current node...");
        if (!tester || !tester->RunTest(node, 0)) {
            if (!c.Cancelled()) c.Status("TCP connection test has failed, please switch a new node and try agian.");
            return 0;
        }
        if (c.Cancelled()) return 0;

        bool udp = false;
        if (GetSettings()->networkSettings.bDontProxyUDP) {
            c.Status("You are disabled UDP in the configuration.");
        } else if (node->GetType() == kNodeTypeSocks4 || node->GetType() == kNodeTypeHttp) {
            c.Status("UDP relay is disabled because you are using SOCKS 4 or HTTP proxy.");
        } else {
            c.Status("Testing UDP relay for current node...");
            udp = tester->RunTest(node, 1) != 0;
            if (!udp) c.Status("UDP relay test has failed, UDP relay will be disabled.");
        }
        udpRelayed_ = udp;
        c.SetUdpRelayed(udp);
        tester.reset();
        if (c.Cancelled()) return 0;

        c.Status("Configging TAP network interface...");
        const int metric = mode->global ? 1 : 1000;
        const NetworkSettings n = GetSettings()->networkSettings;
        if (!n.tap_connection_name.empty() && !n.tap_connection_guid.empty()) {
            SetTapStaticAddress(n.tap_connection_name, true, kTapGatewayMetric);
            tapAddressSet_ = true;
            // Without UDP through the node a lookup sent into the device would never come back: the
            // uplink keeps the DNS (its servers routed around the device, below).
            if (udp) {
                std::wstring dns1 = GetPrimaryDns(n), dns2 = GetSecondaryDns(n);
                SetInterfaceDns(n.tap_connection_name, IsIpv4Text(dns1) ? dns1 : L"", IsIpv4Text(dns2) ? dns2 : L"");
            }
        }

        c.Status("Starting TAP service...");
        SetCurrentNode(node);
        Tun2SocksStartRequest request;
        request.tapConnectionName = n.tap_connection_name;
        request.socksPort = GetProxyCorePort();
        request.udpRelay = udp ? 1 : 0;
        if (!StartTun2Socks(request)) {
            c.Box("Launch TUN service failed.");
            return 0;
        }

        c.Status("Verifying connection's status...");
        const int64_t start = NowMs();
        for (;;) {
            // Waits in small steps so an exit is not kept waiting.
            const int64_t wake = NowMs() + addressCheckIntervalMs;
            while (!c.Cancelled() && NowMs() < wake) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (c.Cancelled()) return 0;
            std::wstring ip, mask, gateway;
            GetAdapterAddressByGuid(AddressAdapter(n.tap_connection_guid), ip, mask, gateway);
            if (ip == kTapAddress) {
                GetSettings()->networkSettings.tap_adapter_configed = true;
                SaveSettings();
                break;
            }
            if (NowMs() - start >= addressWaitLimitMs) {
                c.Box("TUN virtual network interface status is abnormal, please try agian.");
                return 0;
            }
        }

        c.Status("Configging network...");
        metricsBefore_ = GetInterfaceMetrics(n.tap_connection_name);
        SetInterfaceMetricV4(n.tap_connection_name, metric);
        SetInterfaceMetricV6(n.tap_connection_name, metric);
        metricsSet_ = true;
        if (!InitRouteManager()) {
            c.Box("The route manager is failed to initialize.");
            return 0;
        }
        AddHostRouteViaLocal(Utf8ToWide(resolved));
        if (!actualIp.empty()) AddServerHostRoute(actualIp);
        if (mode->global) {
            routes_.AddRouteViaTap(L"0.0.0.0", L"128.0.0.0", 1);
            routes_.AddRouteViaTap(L"128.0.0.0", L"128.0.0.0", 1);
        }
        if (!mode->IsGlobalWide()) routes_.AddModeRoutes(mode->routes, mode->rulesDirect ? 0 : 1);
        AddDnsServerRoutes(!udp);
        c.window().ShowUdpWarning(!udp);
        ApplyAdditionalRoutes(c);
        ApplyDnsSettings(udp);
        dnsSet_ = true;
        if (c.Cancelled()) return 0;
        return 1;
    }();
    if (!ok) UndoTapSteps();
    ReportUnreadableDnsFile(&c);
    return ok;
}

void SystemConnectRoad::UndoTapSteps() {
    routes_.DeleteAllRoutes();
    ClearRoutedHosts();
    const NetworkSettings n = GetSettings()->networkSettings;
    if (dnsSet_) ApplyLocalDnsSettings(udpRelayed_);
    if (metricsSet_) RestoreInterfaceMetrics(n.tap_connection_name, metricsBefore_);
    if (tapAddressSet_) {
        ResetTapAddress(n.tap_connection_name);
        SetInterfaceDnsDhcp(n.tap_connection_name);
    }
    tapAddressSet_ = metricsSet_ = dnsSet_ = false;
}

int SystemConnectRoad::StopTapMode(ConnectController& c) {
    routes_.DeleteAllRoutes();
    ClearRoutedHosts();
    c.window().ShowUdpWarning(false);
    netcfg::StopTun2Socks();
    const NetworkSettings n = GetSettings()->networkSettings;
    ResetTapAddress(n.tap_connection_name);
    // The adapter's servers go too: with systemd-resolved they would stay on its link.
    SetInterfaceDnsDhcp(n.tap_connection_name);
    ApplyLocalDnsSettings(c.udpRelayed());
    ReportUnreadableDnsFile(&c);
    return 1;
}

int SystemConnectRoad::UninstallOldDrivers(ConnectController& c) {
    c.Status("UnInstalling old drivers...");
    RemoveTapDriver(programFolder_, true);
    c.window().EnableControls(true);
    c.Status("Ready!");
    return 1;
}

int SystemConnectRoad::InstallDriver(ConnectController& c) {
    c.Status("Installing driver...");
    if (!TapAdapterReady()) {
        InstallTapDriver(programFolder_);
        c.Status("Checking whether the driver is installed correctly...");
        DetectedAdapters found;
        int count = 0;
        DetectNetworkAdapters(found, count);
        tapCount_ = count;
        StoreDetectedAdapters(found);
        if (!TapAdapterReady()) {
            c.Box("TUN virtual network interface driver install failed.");
            return 0;
        }
        SaveSettings();
    }
    c.window().EnableControls(true);
    c.Status("Ready!");
    return 1;
}

bool SystemConnectRoad::LinkLost() {
    const NetworkSettings n = GetSettings()->networkSettings;
    return IsInterfaceDisconnected(n.tap_connection_index) ||
           IsInterfaceDisconnected(static_cast<uint32_t>(n.local_connection_shortest_r_ifindex));
}

bool SystemConnectRoad::HasHostRoute(const std::wstring& address) {
    return routes_.HasRouteW(address.c_str(), kHostMask) != 0;
}

void SystemConnectRoad::AddHostRouteViaLocal(const std::wstring& address) {
    if (address.empty() || !routes_.IsInitialized() || IsLocalHostW(address.c_str()) || HasHostRoute(address)) return;
    routes_.AddRouteViaLocal(address.c_str(), kHostMask, 1);
}

void SystemConnectRoad::AddServerHostRoute(const std::string& address) {
    const std::wstring wide = Utf8ToWide(address);
    if (!wide.empty()) AddHostRouteViaLocal(wide);
}

int SystemConnectRoad::InitRouteManager() {
    const NetworkSettings n = GetSettings()->networkSettings;
    RouterGatewaysW g;
    g.localGateway = n.local_connection_shortest_r_nexthop;
    g.localIfIndex = static_cast<uint32_t>(n.local_connection_shortest_r_ifindex);
    g.localDirectHop = n.local_connection_shortest_r_directhop ? 1 : 0;
    g.tapGateway = kTapGateway;
    g.tapIfIndex = n.tap_connection_index;
    g.tapDirectHop = 0;
    return routes_.InitW(g);
}

void SystemConnectRoad::AddDnsServerRoutes(bool throughLocal) {
    NetworkSettings n;
    {
        auto s = GetSettings();
        s->EnsurePrimaryDns();
        n = s->networkSettings;
    }
    // "localdns" and other names are not addresses: they never reach the routing table.
    std::vector<std::wstring> servers;
    for (const std::wstring& dns : {GetPrimaryDns(n), GetSecondaryDns(n)})
        if (IsIpv4Text(dns)) servers.push_back(dns);
    for (const std::wstring& dns : servers) routes_.DeleteRouteW(dns.c_str(), kHostMask);
    for (const std::wstring& dns : servers) {
        if (throughLocal || !n.ForceProxyDNSServer) routes_.AddRouteViaLocal(dns.c_str(), kHostMask, 1);
        else routes_.AddRouteViaTap(dns.c_str(), kHostMask, 1);
    }
}

int SystemConnectRoad::ApplyAdditionalRoutes(ConnectController& c) {
    std::string refused;
    int count = 0;
    for (const auto& [address, action] : CAdditionalRouteMgr::GetInstance()->GetRoutes()) {
        if (action != kAdditionalRouteDirect && action != kAdditionalRouteProxify) continue;
        // The node's or a DNS server's host route of this connect may be there already: the
        // system then refuses the second one, and the address is routed all the same.
        const bool routedBefore = HasHostRoute(address);
        const int added = action == kAdditionalRouteDirect ? routes_.AddRouteViaLocal(address.c_str(), kHostMask, 1)
                                                           : routes_.AddRouteViaTap(address.c_str(), kHostMask, 1);
        if (added || routedBefore) continue;
        refused += (count++ == 0 ? "" : ", ") + WideToUtf8(address);
    }
    if (count > 0) c.BoxText(GettextFormat("These additional routes could not be added: %s", {refused}));
    return count;
}

void SystemConnectRoad::ApplyInterfaceDns(const std::wstring& connection, const std::wstring& primary,
                                          const std::wstring& secondary) {
    if (connection.empty()) return;
    SetInterfaceDnsDhcp(connection);
    if (IsIpv4Text(primary)) SetPrimaryDns(connection, primary);
    if (IsIpv4Text(secondary)) AddSecondaryDns(connection, secondary);
}

static bool DnsLeftAlone(bool udpRelayed, const NetworkSettings& n) {
    ProxyMode* mode = CProxyModeMgr::GetInstance()->GetCurrentMode();
    return udpRelayed && n.ForceProxyDNSServer && mode && !mode->IsGlobalWide();
}

void SystemConnectRoad::ApplyDnsSettings(bool udpRelayed) {
    const NetworkSettings n = GetSettings()->networkSettings;
    if (DnsLeftAlone(udpRelayed, n)) return;
    ApplyInterfaceDns(n.local_connection_name, GetPrimaryDns(n), GetSecondaryDns(n));
}

void SystemConnectRoad::ApplyLocalDnsSettings(bool udpRelayed) {
    const NetworkSettings n = GetSettings()->networkSettings;
    if (DnsLeftAlone(udpRelayed, n)) return;
    ApplyInterfaceDns(n.local_connection_name, n.local_connection_primary_dns, n.local_connection_second_dns);
}

}  // namespace netcfg
