// The route manager and the helpers that read the system's routing and address tables.
//
// Routes go into the main table with the program's own route protocol, so only routes it added
// are ever deleted (a user's identical route survives) and a crashed run's leftovers can be found.
// Every route names its output link; its metric is the requested one plus the link's metric (the
// one stored by SetInterfaceMetricV4, else the priority of the link's default route).  A route the
// kernel refuses (also because it exists) is neither remembered nor reported as added.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/lock.h"
#include "proxy/route_hook.h"

namespace netcfg {

// A row of the forward table, in the shape the callers know.  Addresses in network byte order;
// type 3 is a direct route (no next hop: the next hop is the link's own address), 4 an indirect one;
// proto 3 (network management) for ours and for routes set by hand or by other programs, 2
// (local) for the kernel's own.
struct IpForwardRow {
    uint32_t dest = 0;
    uint32_t mask = 0;
    uint32_t policy = 0;
    uint32_t nextHop = 0;
    uint32_t ifIndex = 0;
    uint32_t type = 4;
    uint32_t proto = 3;
    uint32_t age = 0;
    uint32_t nextHopAS = 0;
    int32_t metric1 = 0;
    int32_t metric2 = -1, metric3 = -1, metric4 = -1, metric5 = -1;
    uint8_t rtProtocol = 0;  // the kernel's route protocol
};

// The main table's IPv4 unicast routes, unsorted.  False when it cannot be read.
bool GetIpForwardTableAlloc(std::vector<IpForwardRow>& table);
// The link owning the address; for an address no link owns (a gateway), the link a route lookup
// gives.  False for an invalid text, a failed query or no answer.
bool GetIfIndexByAddress(const char* address, uint32_t* index);
// The link's metric: the stored one, else the lowest priority of its default routes not ours,
// else 0.  False when there is no such link.
bool GetInterfaceMetric(uint32_t index, uint32_t* metric);
// Deletes the route of our protocol with these values; 1 whatever the kernel answers, 0 for a
// missing text.
int DeleteIpRoute(const char* dest, const char* mask, const char* nextHop, uint32_t ifIndex);
// The default route with the lowest metric that is not ours (the first of equal ones); null when
// there is none.
std::unique_ptr<IpForwardRow> GetBestDefaultRoute();

}  // namespace netcfg
