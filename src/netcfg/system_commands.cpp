#include "netcfg/system_commands.h"

// net/if.h before the linux headers, which then leave its definitions alone.
#include <net/if.h>

#include <fcntl.h>
#include <linux/if.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "netcfg/adapters.h"
#include "netcfg/dns_config.h"
#include "platform/netsys.h"
#include "platform/process.h"

namespace netcfg {

namespace {

constexpr int kCommandTimeoutMs = 60000;

struct MetricStore {
    std::mutex mutex;
    std::map<std::string, int> v4, v6;
};

MetricStore& Metrics() {
    static MetricStore store;
    return store;
}

uint32_t Addr(const wchar_t* text) {
    return *platform::Ipv4FromText(WideToUtf8(text));
}

std::optional<platform::LinkInfo> FindOwnTun(const std::wstring& connectionName) {
    auto link = FindConnection(connectionName);
    if (!link || ClassifyLink(*link) != LinkRole::kOwnTun) return std::nullopt;
    return link;
}

// Removes our default routes from the link, whatever their metric.
bool DeleteOwnDefaultRoutes(int index) {
    platform::RouteInfo route;
    route.oif = index;
    route.protocol = platform::kOwnRouteProtocol;
    for (int i = 0; i < 64; i++) {
        const int rc = platform::CurrentNetSys().DeleteRoute(route);
        if (rc == ESRCH) return true;
        if (rc != 0) return false;
    }
    return false;
}

int StoreMetric(std::map<std::string, int> MetricStore::*table, const std::wstring& connectionName, int metric) {
    auto link = FindConnection(connectionName);
    if (!link) return 0;
    MetricStore& store = Metrics();
    std::lock_guard<std::mutex> lock(store.mutex);
    (store.*table)[link->name] = metric;
    return 1;
}

std::optional<int> LoadMetric(std::map<std::string, int> MetricStore::*table, const std::string& interfaceName) {
    MetricStore& store = Metrics();
    std::lock_guard<std::mutex> lock(store.mutex);
    auto it = (store.*table).find(interfaceName);
    if (it == (store.*table).end()) return std::nullopt;
    return it->second;
}

// The link the DNS change is for, and whether it is our TUN device.
bool DnsTarget(const std::wstring& connectionName, std::string* name, bool* isTun) {
    auto link = FindConnection(connectionName);
    if (!link) return false;
    *name = link->name;
    *isTun = ClassifyLink(*link) == LinkRole::kOwnTun;
    return true;
}

}  // namespace

int RunProcessAndWait(const std::vector<std::string>& argv, int outputFd) {
    platform::RunOptions options;
    options.timeoutMs = kCommandTimeoutMs;
    options.captureOutput = outputFd >= 0;
    platform::RunResult result;
    const int status = platform::RunProgram(argv, options, &result);
    if (outputFd >= 0) {
        const std::string& out = result.output;
        for (size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(outputFd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
    }
    return status == 0 ? 1 : 0;
}

int RunRouteCommand(const std::vector<std::string>& args, int outputFd) {
    std::vector<std::string> argv = {"ip", "route"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcessAndWait(argv, outputFd);
}

int InstallTapDriver(const std::wstring& programFolder, int outputFd) {
    platform::NetSys& net = platform::CurrentNetSys();
    std::vector<platform::LinkInfo> links;
    if (net.ListLinks(links) != 0) return 0;
    int n = 1;
    for (bool taken = true; taken; n += taken ? 1 : 0) {
        taken = false;
        for (const auto& l : links) taken = taken || l.name == "velko" + std::to_string(n);
    }
    const std::string name = "velko" + std::to_string(n);
    if (net.CreateTun(name) != 0) return 0;
    // The kernel gives a device without a hardware address random IPv6 interface ids, but only
    // when its first reader brings the carrier; set from the start, the device looks the same
    // before and after every run.  Without IPv6 there is nothing to set.
    if (&net == &platform::SystemNetSys()) {
        const int fd = ::open(("/proc/sys/net/ipv6/conf/" + name + "/addr_gen_mode").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, "3", 1);  // IN6_ADDR_GEN_MODE_RANDOM
            ::close(fd);
        }
    }
    auto link = net.FindLink(name);
    if (link && net.SetAlias(link->index, "VELKO " + std::to_string(n)) == 0 && net.SetLinkUp(link->index, true) == 0) {
        return 1;
    }
    // No half-made device stays behind.
    if (link) net.DeleteLink(link->index);
    return 0;
}

int RemoveTapDriver(const std::wstring& programFolder, bool force, int outputFd) {
    platform::NetSys& net = platform::CurrentNetSys();
    std::vector<platform::LinkInfo> links;
    if (net.ListLinks(links) != 0) return 0;
    int ok = 1;
    for (const auto& l : links) {
        if (ClassifyLink(l) != LinkRole::kOwnTun) continue;
        // A device with a reader has its carrier.
        if (!force && (l.flags & IFF_LOWER_UP)) continue;
        const int rc = net.DeleteLink(l.index);
        if (rc != 0 && rc != ENODEV) ok = 0;
    }
    return ok;
}

int SetInterfaceMetricV4(const std::wstring& connectionName, int metric, int outputFd) {
    return StoreMetric(&MetricStore::v4, connectionName, metric);
}

int SetInterfaceMetricV6(const std::wstring& connectionName, int metric, int outputFd) {
    return StoreMetric(&MetricStore::v6, connectionName, metric);
}

std::optional<int> StoredInterfaceMetricV4(const std::string& interfaceName) {
    return LoadMetric(&MetricStore::v4, interfaceName);
}

std::optional<int> StoredInterfaceMetricV6(const std::string& interfaceName) {
    return LoadMetric(&MetricStore::v6, interfaceName);
}

InterfaceMetrics GetInterfaceMetrics(const std::wstring& connectionName) {
    auto link = FindConnection(connectionName);
    if (!link) return {};
    return {LoadMetric(&MetricStore::v4, link->name), LoadMetric(&MetricStore::v6, link->name)};
}

int RestoreInterfaceMetrics(const std::wstring& connectionName, const InterfaceMetrics& saved) {
    auto link = FindConnection(connectionName);
    if (!link) return 0;
    MetricStore& store = Metrics();
    std::lock_guard<std::mutex> lock(store.mutex);
    for (auto [table, value] : {std::pair{&store.v4, saved.v4}, std::pair{&store.v6, saved.v6}}) {
        if (value) (*table)[link->name] = *value;
        else table->erase(link->name);
    }
    return 1;
}

int SetTapStaticAddress(const std::wstring& connectionName, bool withGateway, int gatewayMetric, int outputFd) {
    auto link = FindOwnTun(connectionName);
    if (!link) return 0;
    platform::NetSys& net = platform::CurrentNetSys();
    if (net.ReplaceAddress(link->index, Addr(kTapAddress), kTapPrefixLen) != 0) return 0;
    if (net.SetLinkUp(link->index, true) != 0) return 0;
    if (!DeleteOwnDefaultRoutes(link->index)) return 0;
    if (withGateway) {
        platform::RouteInfo route;
        route.gateway = Addr(kTapGateway);
        route.oif = link->index;
        route.priority = uint32_t(gatewayMetric);
        route.protocol = platform::kOwnRouteProtocol;
        if (net.AddRoute(route) != 0) return 0;
    }
    DnsConfig& dns = DnsConfig::Instance();
    return dns.SetPreferredTun(withGateway ? link->name : "") ? 1 : 0;
}

int ResetTapAddress(const std::wstring& connectionName) {
    return SetTapStaticAddress(connectionName, false, 1);
}

int SetTapDhcp(const std::wstring& connectionName) {
    if (connectionName.empty()) return 1;
    auto link = FindOwnTun(connectionName);
    if (!link) return 0;
    platform::NetSys& net = platform::CurrentNetSys();
    if (net.FlushAddresses(link->index) != 0 || !DeleteOwnDefaultRoutes(link->index)) return 0;
    return DnsConfig::Instance().SetPreferredTun("") ? 1 : 0;
}

int SetPrimaryDns(const std::wstring& connectionName, const std::wstring& server) {
    std::string name;
    bool isTun = false;
    if (!IsValidIPv4(server.c_str()) || !DnsTarget(connectionName, &name, &isTun)) return 0;
    return DnsConfig::Instance().SetPrimary(name, isTun, WideToUtf8(server)) ? 1 : 0;
}

int AddSecondaryDns(const std::wstring& connectionName, const std::wstring& server) {
    std::string name;
    bool isTun = false;
    if (!IsValidIPv4(server.c_str()) || !DnsTarget(connectionName, &name, &isTun)) return 0;
    return DnsConfig::Instance().AddSecondary(name, isTun, WideToUtf8(server)) ? 1 : 0;
}

int SetInterfaceDns(const std::wstring& connectionName, const std::wstring& server1, const std::wstring& server2) {
    if (!server1.empty()) SetPrimaryDns(connectionName, server1);
    if (!server2.empty()) AddSecondaryDns(connectionName, server2);
    return 1;
}

int SetInterfaceDnsDhcp(const std::wstring& connectionName) {
    std::string name;
    bool isTun = false;
    if (!DnsTarget(connectionName, &name, &isTun)) return 0;
    return DnsConfig::Instance().SetDhcp(name, isTun) ? 1 : 0;
}

int RenameConnection(const std::wstring& oldName, const std::wstring& newName) {
    const std::string alias = WideToUtf8(newName);
    if (newName.empty() || !platform::IsValidLinkAlias(alias)) return 0;
    auto link = FindConnection(oldName);
    if (!link) return 0;
    std::vector<platform::LinkInfo> links;
    platform::NetSys& net = platform::CurrentNetSys();
    if (net.ListLinks(links) != 0) return 0;
    for (const auto& other : links) {
        if (other.index != link->index && ClassifyLink(other) != LinkRole::kIgnored &&
            StringEquals(WideToUtf8(ConnectionNameOf(other)), alias, true)) {
            return 0;
        }
    }
    return net.SetAlias(link->index, alias) == 0 ? 1 : 0;
}

int FlushDns(int outputFd) {
    return DnsConfig::Instance().Flush() ? 1 : 0;
}

int DeleteStaleDefaultRoutes(int outputFd) {
    platform::NetSys& net = platform::CurrentNetSys();
    std::vector<platform::RouteInfo> routes, ours;
    if (net.ListRoutes(routes) != 0) return 0;
    for (const auto& r : routes) {
        if (r.protocol == platform::kOwnRouteProtocol) ours.push_back(r);
    }
    int ok = 1;
    for (int rc : net.DeleteRoutes(ours)) {
        if (rc != 0 && rc != ESRCH) ok = 0;
    }
    return ok;
}

int EnsureDhcpService() {
    return SetServiceRunning(L"Dhcp", true, true);
}

}  // namespace netcfg
