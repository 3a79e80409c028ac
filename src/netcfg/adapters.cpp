#include "netcfg/adapters.h"

// net/if.h before the linux headers, which then leave its definitions alone.
#include <net/if.h>

#include <linux/if_arp.h>
#include <linux/if_tun.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "netcfg/dns_config.h"
#include "netcfg/route_manager.h"
#include "netcfg/system_commands.h"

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

namespace netcfg {

namespace {

constexpr const wchar_t* kTapDescriptions[] = {L"TAP-Win32 Adapter V9", L"TAP-Windows Adapter V9"};
constexpr const wchar_t* kProductWord = L"VELKO";

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
    return text.size() >= prefix.size() && ToUpperW(text.substr(0, prefix.size())) == ToUpperW(prefix);
}

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
    return ToUpperW(a) == ToUpperW(b);
}

std::wstring Text(uint32_t address) {
    return Utf8ToWide(platform::Ipv4ToText(address));
}

std::mutex g_foreignMutex;
std::vector<std::wstring> g_foreignHolders;

}  // namespace

AdapterDescription DescribeLink(const platform::LinkInfo& link) {
    switch (ClassifyLink(link)) {
    case LinkRole::kOwnTun: {
        const int n = OwnTunNumber(link.name);
        std::wstring d = kTapDescriptions[1];
        if (n >= 2) d += L" #" + std::to_wstring(n);
        return {6, d};
    }
    case LinkRole::kWireless: return {71, L"Wireless Adapter"};
    case LinkRole::kPhysicalEthernet: return {6, L"Ethernet Adapter"};
    case LinkRole::kVirtualEthernet: return {6, L"Virtual Ethernet"};
    case LinkRole::kIgnored: break;
    }
    return {};
}

std::unique_ptr<std::vector<AdapterInfo>> GetAdaptersInfoAlloc() {
    platform::NetSys& net = platform::CurrentNetSys();
    std::vector<platform::LinkInfo> links;
    std::vector<platform::RouteInfo> routes;
    if (net.ListLinks(links) != 0 || net.ListRoutes(routes) != 0) return nullptr;
    auto list = std::make_unique<std::vector<AdapterInfo>>();
    for (const auto& link : links) {
        const AdapterDescription d = DescribeLink(link);
        if (d.type == 0) continue;
        AdapterInfo a;
        a.adapterName = link.name;
        a.description = d.description;
        a.index = uint32_t(link.index);
        a.type = d.type;
        a.ipAddress = platform::Ipv4ToText(link.ipv4);
        a.ipMask = platform::Ipv4ToText(platform::PrefixMask(link.ipv4 ? link.prefixLen : 0));
        const platform::RouteInfo* best = nullptr;
        for (const auto& r : routes) {
            if (r.dstLen == 0 && r.oif == link.index && r.type == 1 && (!best || r.priority < best->priority))
                best = &r;
        }
        if (best) a.gateway = platform::Ipv4ToText(best->gateway ? best->gateway : link.ipv4);
        a.link = link;
        list->push_back(std::move(a));
    }
    return list;
}

int EnumNetworkConnections(std::vector<NetworkConnection>& out) {
    out.clear();
    auto adapters = GetAdaptersInfoAlloc();
    if (!adapters) return 0;
    int count = 0;
    for (const auto& a : *adapters) {
        count++;
        if (a.type != 6 && a.type != 71) continue;
        NetworkConnection c;
        c.connectionName = ConnectionNameOf(a.link);
        c.description = a.description;
        c.adapterGuid = Utf8ToWide(a.adapterName);
        c.interfaceIndex = a.index;
        c.adapterType = a.type;
        c.ipAddress = Utf8ToWide(a.ipAddress);
        c.registryIpAddress = c.ipAddress;
        c.mask = Utf8ToWide(a.ipMask);
        if (ClassifyLink(a.link) != LinkRole::kOwnTun) {
            const std::vector<std::string> dhcp = DnsConfig::Instance().SystemServers(a.adapterName);
            if (dhcp.size() > 0) c.dhcpDns1 = Utf8ToWide(dhcp[0]);
            if (dhcp.size() > 1) c.dns2 = Utf8ToWide(dhcp[1]);
        }
        out.push_back(std::move(c));
    }
    return count;
}

int GetAdapterAddressByGuid(const std::wstring& guid, std::wstring& ip, std::wstring& mask, std::wstring& gateway) {
    auto adapters = GetAdaptersInfoAlloc();
    if (!adapters) return 0;
    for (const auto& a : *adapters) {
        if (Utf8ToWide(a.adapterName) != guid) continue;
        ip = Utf8ToWide(a.ipAddress);
        mask = Utf8ToWide(a.ipMask);
        gateway = Utf8ToWide(a.gateway);
        return 1;
    }
    return 0;
}

AdapterChoice ScoreAdapters(const std::vector<NetworkConnection>& connections) {
    AdapterChoice choice;
    const std::wstring address = kTapAddress;
    for (int i = 0; i < int(connections.size()); i++) {
        const NetworkConnection& c = connections[size_t(i)];
        if (c.adapterType != 6 && c.adapterType != 71) continue;
        const std::wstring& desc = c.description;
        const bool isTap =
            (StartsWithNoCase(desc, kTapDescriptions[0]) || StartsWithNoCase(desc, kTapDescriptions[1])) &&
            !ContainsNoCase(L"openvpn", desc);
        if (isTap) {
            choice.tapCount++;
            std::wstring ip = c.ipAddress, registryIp = c.registryIpAddress;
            const bool plain = EqualsNoCase(desc, kTapDescriptions[0]) || EqualsNoCase(desc, kTapDescriptions[1]);
            const bool numbered = StartsWithNoCase(desc, std::wstring(kTapDescriptions[0]) + L" #") ||
                                  StartsWithNoCase(desc, std::wstring(kTapDescriptions[1]) + L" #");
            if ((ip == address || registryIp == address) && !plain && !numbered) {
                choice.foreignHolders.push_back(i);
                ip = registryIp = L"0.0.0.0";
            }
            if (ip == address || registryIp == address || StartsWithNoCase(c.connectionName, kProductWord)) {
                choice.tap = i;
                choice.tapScore = 1000;
            } else if (numbered) {
                // One character only: "#12" scores 1.
                const wchar_t digit = desc[desc.find(L'#') + 1 < desc.size() ? desc.find(L'#') + 1 : 0];
                const int n = digit >= L'0' && digit <= L'9' ? digit - L'0' : 0;
                if (n > choice.tapScore) {
                    choice.tap = i;
                    choice.tapScore = n;
                }
            } else if (plain) {
                if (choice.tapScore < 1) {
                    choice.tap = i;
                    choice.tapScore = 1;
                }
            } else if (choice.tapScore == 0 && choice.tap < 0) {
                choice.tap = i;
            }
            continue;
        }
        bool physical = false;
        for (const wchar_t* word : {L"PCIe", L"PCI E", L"Wireless", L"PCI-E", L"Ethernet", L"b/g/n"}) {
            physical = physical || ContainsNoCase(word, desc);
        }
        for (const wchar_t* word : {L"VMware Virtual", L"Virtual Ethernet", L"Virtual"}) {
            physical = physical && !ContainsNoCase(word, desc);
        }
        const bool hasAddress = IsValidIPv4(c.ipAddress.c_str());
        const int score = physical ? (hasAddress ? 10 : 2) : (hasAddress ? 3 : 1);
        if (score > choice.localScore) {
            choice.local = i;
            choice.localScore = score;
        }
    }
    return choice;
}

std::wstring MakeTapConnectionName() {
    std::vector<NetworkConnection> list;
    EnumNetworkConnections(list);
    int n = 0;
    for (const auto& c : list) {
        if (c.adapterType != 6 || !ContainsNoCase(kProductWord, c.connectionName)) continue;
        std::vector<std::wstring> parts;
        SplitW(c.connectionName, L" ", parts, true);
        if (parts.size() == 2) n = std::max(n, int(std::wcstol(parts[1].c_str(), nullptr, 10)));
    }
    return std::wstring(kProductWord) + L" " + std::to_wstring(n + 1);
}

int IsConnectionNamed(const std::wstring& guid, const std::wstring& name) {
    std::vector<NetworkConnection> list;
    EnumNetworkConnections(list);
    for (const auto& c : list) {
        if (c.adapterType == 6 && EqualsNoCase(c.adapterGuid, guid) && EqualsNoCase(c.connectionName, name)) return 1;
    }
    return 0;
}

int RenameTapConnection(const std::wstring& guid, const std::wstring& oldName, const std::wstring& newName) {
    RenameConnection(oldName, newName);
    return IsConnectionNamed(guid, newName);
}

int DetectNetworkAdapters(DetectedAdapters& out, int& tapCount) {
    std::vector<NetworkConnection> list;
    EnumNetworkConnections(list);
    const AdapterChoice choice = ScoreAdapters(list);
    tapCount += choice.tapCount;

    out = DetectedAdapters();
    if (choice.local >= 0) {
        const NetworkConnection& local = list[size_t(choice.local)];
        out.localName = local.connectionName;
        out.localGuid = local.adapterGuid;
        out.localIndex = local.interfaceIndex;
        out.localDns1 = local.dns1;
        out.localDns2 = local.dns2;
        out.localDhcpDns1 = local.dhcpDns1;
    }
    if (choice.tap >= 0) {
        const NetworkConnection& tap = list[size_t(choice.tap)];
        out.tapName = tap.connectionName;
        out.tapGuid = tap.adapterGuid;
        out.tapIndex = tap.interfaceIndex;
    }
    if (!ContainsNoCase(kProductWord, out.tapName)) {
        const std::wstring name = MakeTapConnectionName();
        if (RenameTapConnection(out.tapGuid, out.tapName, name)) out.tapName = name;
    }

    // Whoever else holds the engine's address is reported and left alone.
    std::vector<std::wstring> foreign;
    for (int i : choice.foreignHolders) foreign.push_back(list[size_t(i)].adapterGuid);
    std::vector<platform::LinkInfo> links;
    if (platform::CurrentNetSys().ListLinks(links) == 0) {
        for (const auto& l : links) {
            if (ClassifyLink(l) == LinkRole::kIgnored && !(l.flags & IFF_LOOPBACK) &&
                Text(l.ipv4) == std::wstring(kTapAddress)) {
                foreign.push_back(Utf8ToWide(l.name));
            }
        }
    }
    for (const auto& name : foreign) {
        std::fprintf(stderr, "Zorvane: %s holds %s and is not ours; it is left as it is\n", WideToUtf8(name).c_str(),
                     WideToUtf8(kTapAddress).c_str());
    }
    std::lock_guard<std::mutex> lock(g_foreignMutex);
    g_foreignHolders = std::move(foreign);
    return 1;
}

std::vector<std::wstring> ForeignAddressHolders() {
    std::lock_guard<std::mutex> lock(g_foreignMutex);
    return g_foreignHolders;
}

void ReadDefaultRoute() {
    std::unique_ptr<IpForwardRow> best = GetBestDefaultRoute();
    {
        SettingsAccess s = GetSettings();
        NetworkSettings& n = s->networkSettings;
        n.local_connection_shortest_r_directhop = best && best->type == 3;
        n.local_connection_shortest_r_ifindex = best ? int(best->ifIndex) : -1;
        n.local_connection_shortest_r_nexthop = best ? Text(best->nextHop) : L"";
    }
    SaveSettings();
}

void StoreDetectedAdapters(const DetectedAdapters& found) {
    SettingsAccess s = GetSettings();
    NetworkSettings& n = s->networkSettings;
    n.local_connection_name = found.localName;
    n.local_connection_guid = found.localGuid;
    n.local_connection_index = found.localIndex;
    n.tap_connection_name = found.tapName;
    n.tap_connection_guid = found.tapGuid;
    n.tap_connection_index = found.tapIndex;
    n.local_connection_primary_dns = found.localDns1;
    n.local_connection_second_dns = found.localDns2;
    n.local_connection_DhcpNameServer = found.localDhcpDns1;
    n.local_connection_dns_is_dhcp = n.local_connection_primary_dns.empty() && n.local_connection_second_dns.empty();
}

int GetBasicNetworkConfig() {
    int tapCount = 0;
    DetectedAdapters found;
    DetectNetworkAdapters(found, tapCount);
    StoreDetectedAdapters(found);
    ReadDefaultRoute();
    std::wstring guid;
    {
        SettingsAccess s = GetSettings();
        guid = s->networkSettings.local_connection_guid;
    }
    std::wstring ip, mask, gateway;
    GetAdapterAddressByGuid(guid, ip, mask, gateway);
    {
        SettingsAccess s = GetSettings();
        NetworkSettings& n = s->networkSettings;
        n.local_connection_ip = ip;
        n.local_connection_mask = mask;
        n.local_connection_gateway = gateway;
    }
    SaveSettings();
    return tapCount;
}

int IsInterfaceDisconnected(uint32_t index) {
    auto link = platform::CurrentNetSys().GetLink(int(index));
    // A link that went away is as disconnected as it gets.
    if (!link) return 1;
    // The carrier flag changes at once; the operational state follows a moment later, so a
    // "down" state beside a carrier is one that has not caught up yet.
    if (!link->up() || !(link->flags & IFF_LOWER_UP)) return 1;
    switch (link->operState) {
    case platform::OperState::kLowerLayerDown:
    case platform::OperState::kNotPresent: return 1;
    default: return 0;
    }
}

}  // namespace netcfg
