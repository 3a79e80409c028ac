#include "platform/netsys.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <cctype>

namespace platform {

namespace {

std::atomic<NetSys*> g_testNetSys{nullptr};

}  // namespace

bool LinkInfo::up() const {
    return (flags & IFF_UP) != 0;
}

bool IsValidLinkName(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c == '/' || c == ':' || c == 0 || std::isspace(c)) return false;
    }
    return true;
}

bool IsValidLinkAlias(const std::string& alias) {
    if (alias.size() >= 256) return false;
    for (char c : alias) {
        if (c == 0 || c == '\n' || c == '\r') return false;
    }
    return true;
}

void AttachFirstAddresses(std::vector<LinkInfo>& links, const std::vector<AddressInfo>& addresses) {
    for (auto& link : links) {
        link.ipv4 = 0;
        link.prefixLen = 0;
        for (const auto& a : addresses) {
            if (a.index != link.index) continue;
            link.ipv4 = a.address;
            link.prefixLen = a.prefixLen;
            break;
        }
    }
    std::sort(links.begin(), links.end(), [](const LinkInfo& a, const LinkInfo& b) { return a.index < b.index; });
}

std::optional<LinkInfo> NetSys::GetLink(int index) {
    std::vector<LinkInfo> links;
    if (ListLinks(links) != 0) return std::nullopt;
    for (auto& l : links) {
        if (l.index == index) return l;
    }
    return std::nullopt;
}

std::optional<LinkInfo> NetSys::FindLink(const std::string& name) {
    std::vector<LinkInfo> links;
    if (ListLinks(links) != 0) return std::nullopt;
    for (auto& l : links) {
        if (l.name == name) return l;
    }
    return std::nullopt;
}

int NetSys::FlushAddresses(int index) {
    std::vector<AddressInfo> addresses;
    if (int rc = ListAddresses(addresses)) return rc;
    for (const auto& a : addresses) {
        if (a.index != index) continue;
        // A secondary address goes with its primary: a vanished one is no failure.
        const int rc = DeleteAddress(index, a.address, a.prefixLen);
        if (rc != 0 && rc != EADDRNOTAVAIL) return rc;
    }
    return 0;
}

int NetSys::ReplaceAddress(int index, uint32_t address, int prefixLen) {
    std::vector<AddressInfo> addresses;
    if (int rc = ListAddresses(addresses)) return rc;
    bool present = false;
    for (const auto& a : addresses) {
        if (a.index != index) continue;
        if (a.address == address && a.prefixLen == prefixLen) {
            present = true;
            continue;
        }
        const int rc = DeleteAddress(index, a.address, a.prefixLen);
        if (rc != 0 && rc != EADDRNOTAVAIL) return rc;
    }
    return present ? 0 : AddAddress(index, address, prefixLen);
}

int NetSys::AddRoute(const RouteInfo& route) {
    return AddRoutes({route}).at(0);
}

int NetSys::DeleteRoute(const RouteInfo& route) {
    return DeleteRoutes({route}).at(0);
}

NetSys& CurrentNetSys() {
    NetSys* test = g_testNetSys.load();
    return test ? *test : SystemNetSys();
}

NetSys* SetNetSysForTest(NetSys* netsys) {
    return g_testNetSys.exchange(netsys);
}

std::string Ipv4ToText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::optional<uint32_t> Ipv4FromText(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return a.s_addr;
}

uint32_t PrefixMask(int prefixLen) {
    if (prefixLen <= 0) return 0;
    if (prefixLen >= 32) return 0xFFFFFFFFu;
    return htonl(~((1u << (32 - prefixLen)) - 1));
}

int MaskPrefix(uint32_t mask) {
    const uint32_t host = ntohl(mask);
    int n = 0;
    while (n < 32 && (host & (0x80000000u >> n))) n++;
    return PrefixMask(n) == mask ? n : -1;
}

}  // namespace platform
