#include "netcfg/adapters.h"

// net/if.h before the linux headers, which then leave its definitions alone.
#include <net/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>

#include "foundation/text.h"

namespace netcfg {

int OwnTunNumber(const std::string& name) {
    constexpr std::string_view prefix = "velko";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
    const std::string digits = name.substr(prefix.size());
    if (digits.size() > 6 || digits[0] == '0' || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(digits);
}

LinkRole ClassifyLink(const platform::LinkInfo& link) {
    if ((link.flags & IFF_LOOPBACK) || link.arpType == ARPHRD_LOOPBACK) return LinkRole::kIgnored;
    if (link.isTun) {
        const bool plainTun = (link.tunFlags & IFF_TUN) && !(link.tunFlags & IFF_TAP);
        return plainTun && OwnTunNumber(link.name) > 0 ? LinkRole::kOwnTun : LinkRole::kIgnored;
    }
    if (link.arpType != ARPHRD_ETHER) return LinkRole::kIgnored;
    if (link.wireless) return LinkRole::kWireless;
    return link.physical ? LinkRole::kPhysicalEthernet : LinkRole::kVirtualEthernet;
}

std::wstring ConnectionNameOf(const platform::LinkInfo& link) {
    return Utf8ToWide(link.alias.empty() ? link.name : link.alias);
}

std::optional<platform::LinkInfo> FindConnection(const std::wstring& name) {
    if (name.empty()) return std::nullopt;
    std::vector<platform::LinkInfo> links;
    if (platform::CurrentNetSys().ListLinks(links) != 0) return std::nullopt;
    for (auto& link : links) {
        if (ClassifyLink(link) != LinkRole::kIgnored && ConnectionNameOf(link) == name) return link;
    }
    return std::nullopt;
}

}  // namespace netcfg
