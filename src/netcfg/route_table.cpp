// The helpers over the system's routing and address tables (route_manager.h).
#include <linux/rtnetlink.h>

#include "foundation/text.h"
#include "netcfg/route_manager.h"
#include "netcfg/system_commands.h"
#include "platform/netsys.h"

namespace netcfg {

namespace {

uint32_t WindowsProto(uint8_t rtProtocol) {
    return rtProtocol == RTPROT_KERNEL ? 2 : 3;
}

}  // namespace

bool GetIpForwardTableAlloc(std::vector<IpForwardRow>& table) {
    table.clear();
    platform::NetSys& net = platform::CurrentNetSys();
    std::vector<platform::RouteInfo> routes;
    std::vector<platform::LinkInfo> links;
    if (net.ListRoutes(routes) != 0 || net.ListLinks(links) != 0) return false;
    for (const auto& r : routes) {
        if (r.type != RTN_UNICAST) continue;
        IpForwardRow row;
        row.dest = r.dst;
        row.mask = platform::PrefixMask(r.dstLen);
        row.ifIndex = uint32_t(r.oif);
        row.type = r.gateway ? 4 : 3;
        row.nextHop = r.gateway;
        if (!r.gateway) {
            // On the link: its own address stands for the next hop (PPP, WireGuard uplinks).
            for (const auto& l : links) {
                if (l.index == r.oif) row.nextHop = r.prefsrc ? r.prefsrc : l.ipv4;
            }
        }
        row.proto = WindowsProto(r.protocol);
        row.metric1 = int32_t(r.priority);
        row.rtProtocol = r.protocol;
        table.push_back(row);
    }
    return true;
}

bool GetIfIndexByAddress(const char* address, uint32_t* index) {
    if (!address || !IsValidIPv4A(address)) return false;
    const uint32_t a = *platform::Ipv4FromText(address);
    platform::NetSys& net = platform::CurrentNetSys();
    std::vector<platform::AddressInfo> addresses;
    if (net.ListAddresses(addresses) != 0) return false;
    for (const auto& own : addresses) {
        if (own.address == a) {
            *index = uint32_t(own.index);
            return true;
        }
    }
    // A gateway is never one of our addresses: the link that reaches it.
    platform::RouteInfo route;
    if (net.LookupRoute(a, route) != 0 || route.oif <= 0) return false;
    *index = uint32_t(route.oif);
    return true;
}

bool GetInterfaceMetric(uint32_t index, uint32_t* metric) {
    platform::NetSys& net = platform::CurrentNetSys();
    auto link = net.GetLink(int(index));
    if (!link) return false;
    if (auto stored = StoredInterfaceMetricV4(link->name)) {
        *metric = uint32_t(*stored);
        return true;
    }
    std::vector<platform::RouteInfo> routes;
    if (net.ListRoutes(routes) != 0) return false;
    bool found = false;
    uint32_t best = 0;
    for (const auto& r : routes) {
        if (r.dstLen != 0 || r.oif != link->index || r.protocol == platform::kOwnRouteProtocol) continue;
        if (!found || r.priority < best) best = r.priority;
        found = true;
    }
    *metric = found ? best : 0;
    return true;
}

int DeleteIpRoute(const char* dest, const char* mask, const char* nextHop, uint32_t ifIndex) {
    if (!dest || !mask || !nextHop || !*dest || !*mask) return 0;
    auto d = platform::Ipv4FromText(dest), m = platform::Ipv4FromText(mask), g = platform::Ipv4FromText(nextHop);
    if (!d || !m || platform::MaskPrefix(*m) < 0) return 1;
    platform::RouteInfo route;
    route.dst = *d & *m;
    route.dstLen = platform::MaskPrefix(*m);
    route.gateway = g ? *g : 0;
    // A direct route went in without a next hop: its "next hop" is the link's own address.
    std::vector<platform::AddressInfo> addresses;
    platform::CurrentNetSys().ListAddresses(addresses);
    for (const auto& a : addresses) {
        if (a.address == route.gateway && uint32_t(a.index) == ifIndex) route.gateway = 0;
    }
    route.oif = int(ifIndex);
    route.protocol = platform::kOwnRouteProtocol;
    platform::CurrentNetSys().DeleteRoute(route);
    return 1;
}

std::unique_ptr<IpForwardRow> GetBestDefaultRoute() {
    std::vector<IpForwardRow> table;
    if (!GetIpForwardTableAlloc(table)) return nullptr;
    const IpForwardRow* best = nullptr;
    for (const auto& row : table) {
        if (row.dest != 0 || row.mask != 0 || row.rtProtocol == platform::kOwnRouteProtocol) continue;
        if (!best || row.metric1 < best->metric1) best = &row;
    }
    return best ? std::make_unique<IpForwardRow>(*best) : nullptr;
}

}  // namespace netcfg
