#include "proxy/proxy_service.h"

#include <arpa/inet.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "foundation/ini.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "platform/fs.h"
#include "platform/if_addresses.h"
#include "proxy/engine_state.h"
#include "proxy/listener.h"
#include "proxy/node_info.h"
#include "proxy/obfs.h"
#include "proxy/route_hook.h"
#include "proxy/socket_util.h"
#include "proxy/ssr_subscriptions.h"

namespace {

constexpr const char* kHostRouteMask = "255.255.255.255";
// How long StopProxyCore gives running sessions to finish.
constexpr int kStopSettleMs = 1000;
constexpr int kStopRelayingPauseMs = 500;

std::atomic<CProxyRouteHook*> g_pRouteManager{nullptr};

// Function-local statics that are never destroyed: session and gateway threads may still ask
// while the process exits.
struct RoutedHosts {
    std::mutex mutex;
    std::set<std::string> hosts;
};
RoutedHosts& Routed() {
    static RoutedHosts* routed = new RoutedHosts;
    return *routed;
}

struct LocalHostInfo {
    std::mutex mutex;
    std::string hostName;
    std::set<uint32_t> addresses;  // network order
};
LocalHostInfo& LocalInfo() {
    static LocalHostInfo* info = new LocalHostInfo;
    return *info;
}

std::atomic<uint32_t> g_nDummyIpFirstOctet{10};

uint8_t FirstByte(uint32_t addressNetworkOrder) {
    return static_cast<uint8_t>(ntohl(addressNetworkOrder) >> 24);
}

}  // namespace

// ---- Service ----

void InitProxyCore(const wchar_t* programDir) {
    const std::wstring dir = programDir ? programDir : L"";
    SetProxyProgramDir(dir);
    g_localProxyConfig.SetPacPath(WideToUtf8(GetProxyProgramDir()) + "/config/pac.txt");
    if (sodium_init() == -1) g_bCryptoInitFailed = true;
    WriteLocalhostIni(dir.c_str());
    LoadSSRSubscriptions();
    GetSharedAuthData();
}

CAuthData* FetchSharedAuthData() {
    return GetSharedAuthData();
}

int StartProxyCore(const char* localUser, const char* localPassword, uint16_t port) {
    if (port == 0) {
        port = FindFreeTcpPort();
        if (port == 0) return 0;
    }
    g_localProxyConfig.listenPort = port;
    if (localUser != nullptr || localPassword != nullptr) {
        const std::string user = localUser ? localUser : "";
        const std::string password = localPassword ? localPassword : "";
        g_localProxyConfig.SetLocalCredentials(localUser ? &user : nullptr, localPassword ? &password : nullptr);
    }
    if (!PrivateHeapExists()) CreatePrivateHeap();
    if (!StartListener()) return 0;
    g_bRelayRunning = 1;
    return 1;
}

void StopProxyCore() {
    g_bRelayRunning = 0;
    if (g_listener.IsOpen()) {
        g_listener.Stop();
        WaitForSessionThreads(kStopSettleMs);
    }
    SaveSSRSubscriptions();
}

uint16_t GetProxyCorePort() {
    return g_localProxyConfig.listenPort.load();
}

bool IsProxyCoreRunning() {
    return g_listener.IsOpen();
}

int SetCurrentNode(CNodeInfo* node) {
    if (node == nullptr) return 0;
    const NodeSnapshot n = node->Snapshot();
    switch (n.type) {
    case kNodeTypeShadowsocks:
        if (n.host.empty() || n.password.empty() || n.method.empty() || n.port == 0) return 0;
        break;
    case kNodeTypeHttp:
    case kNodeTypeSocks4:
    case kNodeTypeSocks5:
        if (n.host.empty() || n.port == 0) return 0;
        break;
    default: return 0;
    }
    g_pCurrentNode = node;
    return 1;
}

void StartRelaying() {
    g_bRelayRunning = 1;
}

void StopRelaying() {
    g_bRelayRunning = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopRelayingPauseMs));
}

int GetActiveSessionCount() {
    return g_nActiveSessions.load();
}

// ---- Host routes ----

void SetRouteManager(CProxyRouteHook* manager) {
    g_pRouteManager = manager;
}

CProxyRouteHook* GetRouteManager() {
    return g_pRouteManager.load();
}

void ClearRoutedHosts() {
    RoutedHosts& routed = Routed();
    std::lock_guard<std::mutex> guard(routed.mutex);
    routed.hosts.clear();
}

bool IsHostRouted(const char* address) {
    if (g_pRouteManager.load() == nullptr) return true;
    if (address == nullptr) return false;
    RoutedHosts& routed = Routed();
    std::lock_guard<std::mutex> guard(routed.mutex);
    return routed.hosts.count(address) != 0;
}

// The route manager is called without our lock held: it takes its own.
void AddHostRouteOnce(const char* address, uint8_t dnsFlag) {
    CProxyRouteHook* manager = g_pRouteManager.load();
    if (manager == nullptr || address == nullptr) return;
    if (IsHostRouted(address)) return;
    const bool known = dnsFlag != 0 && manager->HasRoute(address, kHostRouteMask);
    if (!known && !manager->AddRouteGlobal(address, kHostRouteMask, 1)) return;
    RoutedHosts& routed = Routed();
    std::lock_guard<std::mutex> guard(routed.mutex);
    routed.hosts.insert(address);
}

// ---- Local host ----

// The machine's addresses are those of its interfaces: resolving its own name gives only
// loopback addresses on most Linux systems, and a node on the local network would never count
// as local.
int WriteLocalhostIni(const wchar_t* programDir) {
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) return WriteLocalhostIniWith(programDir, nullptr, nullptr);
    name[sizeof(name) - 1] = '\0';

    const std::optional<std::vector<uint32_t>> found = platform::LocalIPv4Addresses();
    if (!found) return WriteLocalhostIniWith(programDir, name, nullptr);
    std::vector<in_addr> addresses;
    for (const uint32_t address : *found) {
        in_addr a{};
        a.s_addr = address;
        addresses.push_back(a);
    }
    return WriteLocalhostIniWith(programDir, name, &addresses);
}

int WriteLocalhostIniWith(const wchar_t* programDir, const char* hostName, const std::vector<in_addr>* addresses) {
    const std::wstring dir = programDir ? programDir : L"";
    platform::MakeDirs(WideToUtf8(dir) + "/config");
    CIniNimbrelLab ini(dir.c_str(), L"localhost.ini");

    g_nDummyIpFirstOctet = 10;
    ini.WriteString(L"basic", L"dummyip", L"10");
    LocalHostInfo& info = LocalInfo();
    if (hostName == nullptr) return 0;
    {
        std::lock_guard<std::mutex> guard(info.mutex);
        info.hostName.assign(hostName, strnlen(hostName, 255));
    }
    ini.WriteString(L"basic", L"hostname", Utf8ToWide(hostName).c_str());
    if (addresses == nullptr) return 0;

    bool startsWith10 = false;
    std::string list;
    {
        std::lock_guard<std::mutex> guard(info.mutex);
        info.addresses.clear();
        for (const in_addr& address : *addresses) {
            if (FirstByte(address.s_addr) == 10) startsWith10 = true;
            info.addresses.insert(address.s_addr);
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &address, text, sizeof(text));
            if (!list.empty()) list += ",";
            list += text;
        }
    }
    if (startsWith10) {
        g_nDummyIpFirstOctet = 240;
        ini.WriteString(L"basic", L"dummyip", L"240");
    }
    ini.WriteString(L"basic", L"iplist", Utf8ToWide(list).c_str());
    return 1;
}

uint32_t GetDummyIpFirstOctet() {
    return g_nDummyIpFirstOctet.load();
}

bool IsLocalHost(const char* host) {
    if (host == nullptr) return true;
    const std::string text = host;
    if (StringEquals(text, "localhost", true)) return true;
    LocalHostInfo& info = LocalInfo();
    std::lock_guard<std::mutex> guard(info.mutex);
    if (!info.hostName.empty() && StringEquals(text, info.hostName, true)) return true;
    in_addr address{};
    if (!ParseDottedIPv4(host, &address)) return false;
    if (FirstByte(address.s_addr) == 127) return true;
    // Same /24 as one of the machine's addresses.
    const uint32_t subnet = ntohl(address.s_addr) >> 8;
    for (uint32_t local : info.addresses) {
        if ((ntohl(local) >> 8) == subnet) return true;
    }
    return false;
}

bool IsLocalHostW(const wchar_t* host) {
    if (host == nullptr) return true;
    char* narrow = WideToAnsiDup(host);
    if (narrow == nullptr) return false;
    const bool local = IsLocalHost(narrow);
    delete[] narrow;
    return local;
}
