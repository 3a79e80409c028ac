// One IPv4 range as a rule file gives it and the route manager adds it: the proxy modes read
// ranges into it, and CRouterMgr::AddModeRoutes takes a mode's map of them, so the route manager
// needs nothing of the modes themselves.
#pragma once

#include <cstdint>
#include <string>

struct RuleRoute {
    uint32_t address = 0;     // host byte order, host bits cleared
    std::string addressText;  // dotted text of address
    uint32_t mask = 0;        // network byte order
    int prefixLength = 0;
    std::string maskText;  // dotted text of mask
};
