// An in-memory NetSys for tests of the code above the platform layer: links, addresses and
// routes that answer like the kernel does (EEXIST for a route that exists at the same priority,
// ESRCH for a deletion that matches nothing, ENETUNREACH for a route through a missing link), plus hooks to refuse
// requests.  Thread-safe.
#pragma once

#include <functional>
#include <mutex>

#include "platform/netsys.h"

namespace platform {

class FakeNetSys : public NetSys {
public:
    // Adds a link with these facts (its index is chosen when 0) and returns its index.
    int AddLink(LinkInfo link);
    void SetOperState(int index, OperState state);
    // Every route of the main table, in the order they were added.
    std::vector<RouteInfo> Routes() const;
    // Called for each route to add; a non-zero result is the kernel's refusal.
    void SetAddRouteHook(std::function<int(const RouteInfo&)> hook);

    int ListLinks(std::vector<LinkInfo>& out) override;
    int CreateTun(const std::string& name) override;
    int DeleteLink(int index) override;
    int SetAlias(int index, const std::string& alias) override;
    int SetLinkUp(int index, bool up) override;
    int ListAddresses(std::vector<AddressInfo>& out) override;
    int AddAddress(int index, uint32_t address, int prefixLen) override;
    int DeleteAddress(int index, uint32_t address, int prefixLen) override;
    int ListRoutes(std::vector<RouteInfo>& out) override;
    int LookupRoute(uint32_t dst, RouteInfo& out) override;
    std::vector<int> AddRoutes(const std::vector<RouteInfo>& routes) override;
    std::vector<int> DeleteRoutes(const std::vector<RouteInfo>& routes) override;

private:
    LinkInfo* Find(int index);

    mutable std::mutex mutex_;
    std::vector<LinkInfo> links_;
    std::vector<AddressInfo> addresses_;
    std::vector<RouteInfo> routes_;
    std::function<int(const RouteInfo&)> addHook_;
    int nextIndex_ = 1;
};

}  // namespace platform
