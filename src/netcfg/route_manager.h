// The route manager and the helpers that read the system's routing and address tables.
//
// Routes go into the main table with the program's own route protocol, so only routes it added
// are ever deleted (a user's identical route survives) and a crashed run's leftovers can be found.
// Every route names its output link; its metric is the requested one plus the link's metric (the
// one stored by SetInterfaceMetricV4, else the priority of the link's default route).  A route the
// kernel refuses (also because it exists) is neither remembered nor reported as added.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/lock.h"
#include "netcfg/rule_route.h"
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

// The local gateway and the TAP adapter's, with the addresses in narrow or wide text.
template <typename String>
struct BasicRouterGateways {
    String localGateway;
    uint32_t localIfIndex = 0;
    int localDirectHop = 0;
    String tapGateway;
    uint32_t tapIfIndex = 0;
    int tapDirectHop = 0;
};
using RouterGateways = BasicRouterGateways<std::string>;
using RouterGatewaysW = BasicRouterGateways<std::wstring>;

// Adds routes through the local gateway or the TAP adapter's and remembers every one the kernel
// accepted, so that DeleteAllRoutes removes exactly those.  The worker thread and the proxy
// engine's UDP threads call in concurrently: adding and remembering is one step under the lock.
class CRouterMgr {
public:
    CRouterMgr();
    // Deletes every remembered route when initialised.
    virtual ~CRouterMgr();
    CRouterMgr(const CRouterMgr&) = delete;
    CRouterMgr& operator=(const CRouterMgr&) = delete;

    // Deletes what an earlier Init added, looks up missing interface indexes from the gateways
    // and reads both interfaces' metrics.  0 for an empty gateway or a lookup that fails.
    virtual int Init(const RouterGateways& gateways);
    virtual int InitW(const RouterGatewaysW& gateways);
    int IsInitialized() const;

    // 1 when the kernel took the route.  Refused: empty texts, not initialised, 127.0.0.0/8, a
    // destination or mask that is not one, and whatever the kernel refuses (an existing route
    // included).  Host bits of the destination are masked off.
    int AddRoute(int metric, const char* dest, const char* mask, int viaTap);
    // 1 without doing anything for an empty text or when not initialised.
    int AddRouteW(int metric, const wchar_t* dest, const wchar_t* mask, int viaTap);
    int AddRouteViaTap(const wchar_t* dest, const wchar_t* mask, int metric);
    int AddRouteViaLocal(const wchar_t* dest, const wchar_t* mask, int metric);
    // (address text, mask text) pairs in ascending address order, with metric 1, in one
    // pipelined request; returns how many the kernel took.
    int AddModeRoutes(const std::vector<std::pair<std::string, std::string>>& ranges, int viaTap);
    // A proxy mode's ranges (ProxyMode::routes); returns 0 at once for an empty map.
    int AddModeRoutes(const std::map<uint32_t, std::unique_ptr<RuleRoute>>& routes, int viaTap);
    // Deletes the destination's routes of ours through both gateways and forgets the key; 2.
    int DeleteRoute(const char* dest, const char* mask);
    int DeleteRouteW(const wchar_t* dest, const wchar_t* mask);
    // Deletes every remembered route: 1, or 0 when nothing was remembered.  AddRouteGlobal is
    // refused from here until the next Init.
    int DeleteAllRoutes();
    int HasRoute(const char* dest, const char* mask);
    int HasRouteW(const wchar_t* dest, const wchar_t* mask);

    // AddRoute through the local gateway, for the proxy engine: refused after DeleteAllRoutes.
    int AddRouteGlobalLocal(const char* dest, const char* mask, int metric);

    // Remembered routes, each accepted row once (for tests and diagnosis).
    size_t RememberedCount();

private:
    // Builds the route of dest/mask through the chosen gateway; false when refused.
    bool MakeRoute(int metric, const char* dest, const char* mask, int viaTap, IpForwardRow* row);

    std::atomic<int> initialized_{0};
    int localDirectHop_ = 0;
    int tapDirectHop_ = 0;
    std::string localGateway_;
    std::string tapGateway_;
    uint32_t localIfIndex_ = 0;
    uint32_t tapIfIndex_ = 0;
    uint32_t localMetric_ = 0;
    uint32_t tapMetric_ = 0;
    // Key: destination text followed by the mask text.  One prefix can be there at two metrics.
    std::map<std::string, std::vector<IpForwardRow>> routes_;
    bool acceptsGlobal_ = false;
    NamedLock lock_{L"Unspecific"};
};

// The main window's route manager, and what the proxy engine reaches through its pointer.
class CVelkoRouteMgr : public CRouterMgr, public CProxyRouteHook {
public:
    CVelkoRouteMgr() = default;
    ~CVelkoRouteMgr() override;

    using CRouterMgr::HasRoute;
    bool HasRoute(const std::string& dest, const std::string& mask) override;
    bool AddRouteGlobal(const std::string& dest, const std::string& mask, int metric) override;
};

// AddRoute through the local gateway on the route manager the proxy engine holds (which must
// have been set).
int AddRouteGlobal(const char* dest, const char* mask, int metric);

}  // namespace netcfg
