// What the proxy engine needs from the route manager: the UDP-gateway server asks for a host
// route for a busy destination.  The route manager implements this interface and hands itself
// to SetRouteManager; the proxy engine never owns it.
#pragma once

#include <string>

class CProxyRouteHook {
public:
    virtual ~CProxyRouteHook() = default;
    // Whether a route to dest with this mask text is already known.
    virtual bool HasRoute(const std::string& dest, const std::string& mask) = 0;
    // Adds the route through the local (non-adapter) gateway; false when it was not added.
    virtual bool AddRouteGlobal(const std::string& dest, const std::string& mask, int metric) = 0;
};
