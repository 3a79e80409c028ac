#include "platform/if_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace platform {

std::optional<std::vector<uint32_t>> LocalIPv4Addresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<uint32_t> external;
    std::vector<uint32_t> loopback;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0) continue;
        const uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        std::vector<uint32_t>& into = (entry->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : external;
        if (std::find(into.begin(), into.end(), address) == into.end()) into.push_back(address);
    }
    freeifaddrs(list);
    return external.empty() ? loopback : external;
}

}  // namespace platform
