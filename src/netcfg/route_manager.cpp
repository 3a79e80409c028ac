#include "netcfg/route_manager.h"

#include <arpa/inet.h>

#include <cerrno>

#include "foundation/text.h"
#include "platform/netsys.h"
#include "proxy/proxy_service.h"

namespace netcfg {

namespace {

platform::RouteInfo ToRoute(const IpForwardRow& row) {
    platform::RouteInfo r;
    r.dst = row.dest;
    r.dstLen = platform::MaskPrefix(row.mask);
    // A direct route has no next hop: the row names the link's own address.
    r.gateway = row.type == 3 ? 0 : row.nextHop;
    r.oif = int(row.ifIndex);
    r.priority = uint32_t(row.metric1);
    r.protocol = platform::kOwnRouteProtocol;
    return r;
}

bool Empty(const char* text) {
    return !text || !*text;
}
bool Empty(const wchar_t* text) {
    return !text || !*text;
}

}  // namespace

CRouterMgr::CRouterMgr() = default;

CRouterMgr::~CRouterMgr() {
    if (initialized_) DeleteAllRoutes();
}

int CRouterMgr::Init(const RouterGateways& gateways) {
    if (initialized_) {
        DeleteAllRoutes();
        initialized_ = 0;
    }
    if (gateways.localGateway.empty() || gateways.tapGateway.empty()) return 0;
    uint32_t localIndex = gateways.localIfIndex, tapIndex = gateways.tapIfIndex;
    if (localIndex == 0 && !GetIfIndexByAddress(gateways.localGateway.c_str(), &localIndex)) return 0;
    if (tapIndex == 0 && !GetIfIndexByAddress(gateways.tapGateway.c_str(), &tapIndex)) return 0;
    uint32_t localMetric = 0, tapMetric = 0;
    if (!GetInterfaceMetric(localIndex, &localMetric) || !GetInterfaceMetric(tapIndex, &tapMetric)) return 0;

    ScopedLock guard(&lock_);
    localDirectHop_ = gateways.localDirectHop;
    tapDirectHop_ = gateways.tapDirectHop;
    localIfIndex_ = localIndex;
    tapIfIndex_ = tapIndex;
    localMetric_ = localMetric;
    tapMetric_ = tapMetric;
    localGateway_ = gateways.localGateway;
    tapGateway_ = gateways.tapGateway;
    acceptsGlobal_ = true;
    initialized_ = 1;
    return 1;
}

int CRouterMgr::InitW(const RouterGatewaysW& g) {
    RouterGateways narrow;
    narrow.localGateway = WideToAnsiString(g.localGateway.c_str());
    narrow.localIfIndex = g.localIfIndex;
    narrow.localDirectHop = g.localDirectHop;
    narrow.tapGateway = WideToAnsiString(g.tapGateway.c_str());
    narrow.tapIfIndex = g.tapIfIndex;
    narrow.tapDirectHop = g.tapDirectHop;
    return Init(narrow);
}

int CRouterMgr::IsInitialized() const {
    return initialized_.load();
}

bool CRouterMgr::MakeRoute(int metric, const char* dest, const char* mask, int viaTap, IpForwardRow* row) {
    if (Empty(dest) || Empty(mask) || !initialized_) return false;
    const auto parsed = platform::Ipv4FromText(dest);
    if (!parsed) return false;
    const uint32_t d = *parsed;
    // Loopback traffic never leaves the machine.
    if ((ntohl(d) >> 24) == 127) return false;
    const auto m = platform::Ipv4FromText(mask);
    if (!m || platform::MaskPrefix(*m) < 0) return false;
    const bool tap = viaTap != 0;
    const std::string& gateway = tap ? tapGateway_ : localGateway_;
    *row = IpForwardRow();
    row->dest = d & *m;
    row->mask = *m;
    row->nextHop = platform::Ipv4FromText(gateway).value_or(0);
    row->ifIndex = tap ? tapIfIndex_ : localIfIndex_;
    row->type = (tap ? tapDirectHop_ : localDirectHop_) ? 3 : 4;
    row->proto = 3;
    row->metric1 = metric + int32_t(tap ? tapMetric_ : localMetric_);
    row->rtProtocol = platform::kOwnRouteProtocol;
    return true;
}

int CRouterMgr::AddRoute(int metric, const char* dest, const char* mask, int viaTap) {
    ScopedLock guard(&lock_);
    IpForwardRow row;
    if (!MakeRoute(metric, dest, mask, viaTap, &row)) return 0;
    // Refused, also when it exists: then it is not ours to delete later.
    if (platform::CurrentNetSys().AddRoute(ToRoute(row)) != 0) return 0;
    routes_[std::string(dest) + mask].push_back(row);
    return 1;
}

int CRouterMgr::AddRouteW(int metric, const wchar_t* dest, const wchar_t* mask, int viaTap) {
    if (Empty(dest) || Empty(mask) || !initialized_) return 1;
    return AddRoute(metric, WideToAnsiString(dest).c_str(), WideToAnsiString(mask).c_str(), viaTap);
}

int CRouterMgr::AddRouteViaTap(const wchar_t* dest, const wchar_t* mask, int metric) {
    return AddRouteW(metric, dest, mask, 1);
}

int CRouterMgr::AddRouteViaLocal(const wchar_t* dest, const wchar_t* mask, int metric) {
    return AddRouteW(metric, dest, mask, 0);
}

int CRouterMgr::AddModeRoutes(const std::vector<std::pair<std::string, std::string>>& ranges, int viaTap) {
    if (ranges.empty()) return 0;
    ScopedLock guard(&lock_);
    std::vector<IpForwardRow> rows;
    std::vector<const std::pair<std::string, std::string>*> keys;
    std::vector<platform::RouteInfo> requests;
    for (const auto& range : ranges) {
        IpForwardRow row;
        if (!MakeRoute(1, range.first.c_str(), range.second.c_str(), viaTap, &row)) continue;
        rows.push_back(row);
        keys.push_back(&range);
        requests.push_back(ToRoute(row));
    }
    const std::vector<int> results = platform::CurrentNetSys().AddRoutes(requests);
    int added = 0;
    for (size_t i = 0; i < results.size(); i++) {
        if (results[i] != 0) continue;
        routes_[keys[i]->first + keys[i]->second].push_back(rows[i]);
        added++;
    }
    return added;
}

int CRouterMgr::AddModeRoutes(const std::map<uint32_t, std::unique_ptr<RuleRoute>>& routes, int viaTap) {
    if (routes.empty()) return 0;
    std::vector<std::pair<std::string, std::string>> ranges;
    ranges.reserve(routes.size());
    for (const auto& [address, route] : routes) {
        if (route) ranges.emplace_back(route->addressText, route->maskText);
    }
    return AddModeRoutes(ranges, viaTap);
}

int CRouterMgr::DeleteRoute(const char* dest, const char* mask) {
    if (Empty(dest) || Empty(mask)) return 0;
    const std::string key = std::string(dest) + mask;
    std::vector<IpForwardRow> rows;
    {
        ScopedLock guard(&lock_);
        auto it = routes_.find(key);
        if (it != routes_.end()) {
            rows = std::move(it->second);
            routes_.erase(it);
        }
    }
    std::vector<platform::RouteInfo> remembered;
    for (const auto& row : rows) remembered.push_back(ToRoute(row));
    platform::CurrentNetSys().DeleteRoutes(remembered);
    // And whatever of ours through either gateway, remembered or not.
    int count = 0;
    count += DeleteIpRoute(dest, mask, localGateway_.c_str(), localIfIndex_);
    count += DeleteIpRoute(dest, mask, tapGateway_.c_str(), tapIfIndex_);
    return count;
}

int CRouterMgr::DeleteRouteW(const wchar_t* dest, const wchar_t* mask) {
    if (Empty(dest) || Empty(mask)) return 0;
    return DeleteRoute(WideToAnsiString(dest).c_str(), WideToAnsiString(mask).c_str());
}

int CRouterMgr::DeleteAllRoutes() {
    ScopedLock guard(&lock_);
    acceptsGlobal_ = false;
    if (routes_.empty()) return 0;
    std::vector<platform::RouteInfo> all;
    for (const auto& [key, rows] : routes_) {
        for (const auto& row : rows) all.push_back(ToRoute(row));
    }
    platform::CurrentNetSys().DeleteRoutes(all);
    routes_.clear();
    return 1;
}

int CRouterMgr::HasRoute(const char* dest, const char* mask) {
    if (Empty(dest) || Empty(mask)) return 0;
    ScopedLock guard(&lock_);
    return routes_.count(std::string(dest) + mask) ? 1 : 0;
}

int CRouterMgr::HasRouteW(const wchar_t* dest, const wchar_t* mask) {
    if (Empty(dest) || Empty(mask)) return 0;
    return HasRoute(WideToAnsiString(dest).c_str(), WideToAnsiString(mask).c_str());
}

int CRouterMgr::AddRouteGlobalLocal(const char* dest, const char* mask, int metric) {
    ScopedLock guard(&lock_);
    if (!acceptsGlobal_) return 0;
    return AddRoute(metric, dest, mask, 0);
}

size_t CRouterMgr::RememberedCount() {
    ScopedLock guard(&lock_);
    size_t n = 0;
    for (const auto& [key, rows] : routes_) n += rows.size();
    return n;
}

CVelkoRouteMgr::~CVelkoRouteMgr() {
    // The proxy engine must not reach a manager that is gone.
    if (GetRouteManager() == this) SetRouteManager(nullptr);
}

bool CVelkoRouteMgr::HasRoute(const std::string& dest, const std::string& mask) {
    return CRouterMgr::HasRoute(dest.c_str(), mask.c_str()) != 0;
}

bool CVelkoRouteMgr::AddRouteGlobal(const std::string& dest, const std::string& mask, int metric) {
    return AddRouteGlobalLocal(dest.c_str(), mask.c_str(), metric) != 0;
}

int AddRouteGlobal(const char* dest, const char* mask, int metric) {
    CProxyRouteHook* manager = GetRouteManager();
    if (!manager || Empty(dest) || Empty(mask)) return 0;
    return manager->AddRouteGlobal(dest, mask, metric) ? 1 : 0;
}

}  // namespace netcfg
