// The additional-routes file as the main window's start-up loads it, and the table saved and
// loaded again: only valid, non-loopback dotted addresses are kept, and what is saved comes back
// unchanged.
#include <cstdint>
#include <string>

#include "connect/additional_route.h"
#include "foundation/text.h"
#include "fuzz_support.h"
#include "program_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Folder().Write("config/additionalroute.ini", std::string(reinterpret_cast<const char*>(data), size));
    CAdditionalRouteMgr mgr;
    const int count = mgr.Load();
    const CAdditionalRouteMgr::RouteTable routes = mgr.GetRoutes();
    fuzz::Check(count == static_cast<int>(routes.size()));
    for (const auto& [address, action] : routes) {
        fuzz::Check(IsValidIPv4(address.c_str()) && address.compare(0, 4, L"127.") != 0);
        (void)action;
    }
    mgr.Save();
    CAdditionalRouteMgr again;
    again.Load();
    fuzz::Check(again.GetRoutes() == routes);
    return 0;
}
