#include "system/BAddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

BAddr BAddr_MakeIPv4(uint32_t ipNetworkOrder, uint16_t portNetworkOrder) {
    BAddr addr;
    addr.type = BADDR_TYPE_IPV4;
    addr.ipv4.ip = ipNetworkOrder;
    addr.ipv4.port = portNetworkOrder;
    return addr;
}

BAddr BAddr_MakeIPv6(const uint8_t ip[16], uint16_t portNetworkOrder) {
    BAddr addr;
    addr.type = BADDR_TYPE_IPV6;
    std::memcpy(addr.ipv6.ip, ip, 16);
    addr.ipv6.port = portNetworkOrder;
    return addr;
}

bool BAddr_IsDnsPort(const BAddr& addr) {
    switch (addr.type) {
    case BADDR_TYPE_IPV4: return ntohs(addr.ipv4.port) == 53;
    case BADDR_TYPE_IPV6: return ntohs(addr.ipv6.port) == 53;
    default: return false;
    }
}

bool BAddr_Equal(const BAddr& a, const BAddr& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
    case BADDR_TYPE_IPV4: return a.ipv4.ip == b.ipv4.ip && a.ipv4.port == b.ipv4.port;
    case BADDR_TYPE_IPV6: return std::memcmp(a.ipv6.ip, b.ipv6.ip, 16) == 0 && a.ipv6.port == b.ipv6.port;
    default: return true;
    }
}

namespace {

// 1 when x comes first, -1 when y does, 0 when equal.
template <typename T>
int Order(T x, T y) {
    return x < y ? 1 : (y < x ? -1 : 0);
}

}  // namespace

int BAddrCompare(const BAddr& a, const BAddr& b) {
    if (int c = Order(a.type, b.type)) return c;
    switch (a.type) {
    case BADDR_TYPE_IPV4:
        if (int c = Order(ntohl(a.ipv4.ip), ntohl(b.ipv4.ip))) return c;
        return Order(ntohs(a.ipv4.port), ntohs(b.ipv4.port));
    case BADDR_TYPE_IPV6: {
        const int c = std::memcmp(a.ipv6.ip, b.ipv6.ip, 16);
        if (c != 0) return c < 0 ? 1 : -1;
        return Order(ntohs(a.ipv6.port), ntohs(b.ipv6.port));
    }
    default: return 0;
    }
}

BIPAddr BIPAddr_MakeIPv4(uint32_t ipNetworkOrder) {
    BIPAddr addr;
    addr.type = BADDR_TYPE_IPV4;
    addr.ipv4 = ipNetworkOrder;
    return addr;
}

BIPAddr BIPAddr_MakeIPv6(const uint8_t ip[16]) {
    BIPAddr addr;
    addr.type = BADDR_TYPE_IPV6;
    std::memcpy(addr.ipv6, ip, 16);
    return addr;
}

namespace {

constexpr size_t kMaxResolveLen = 128;
constexpr size_t kMaxAddrLen = 1000;

int ResolveFamily(const std::string& host, int family, BIPAddr* out) {
    addrinfo hints{};
    hints.ai_family = family;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return 0;
    int ok = 0;
    if (family == AF_INET && res->ai_addr->sa_family == AF_INET) {
        *out = BIPAddr_MakeIPv4(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
        ok = 1;
    } else if (family == AF_INET6 && res->ai_addr->sa_family == AF_INET6) {
        *out = BIPAddr_MakeIPv6(reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr.s6_addr);
        ok = 1;
    }
    freeaddrinfo(res);
    return ok;
}

}  // namespace

int BIPAddr_Resolve(const char* text, BIPAddr* out) {
    const size_t len = std::strlen(text);
    if (len > kMaxResolveLen) return 0;
    if (len >= 1 && text[0] == '[') {
        if (len < 2 || text[len - 1] != ']') return 0;
        return ResolveFamily(std::string(text + 1, len - 2), AF_INET6, out);
    }
    return ResolveFamily(std::string(text, len), AF_INET, out);
}

int BAddr_Parse2(const char* text, BAddr* out) {
    const size_t len = std::strlen(text);
    if (len < 1 || len > kMaxAddrLen) return 0;

    std::string host;
    const char* port_text;
    int family;
    if (text[0] == '[') {
        const char* close = std::strchr(text, ']');
        if (!close || close[1] != ':') return 0;
        host.assign(text + 1, close - (text + 1));
        port_text = close + 2;
        family = AF_INET6;
    } else {
        const char* colon = std::strchr(text, ':');
        if (!colon) return 0;
        host.assign(text, colon - text);
        port_text = colon + 1;
        family = AF_INET;
    }
    if (host.size() >= kMaxResolveLen) return 0;

    const size_t port_len = std::strlen(port_text);
    if (port_len < 1 || port_len > 5) return 0;
    unsigned long port = 0;
    for (size_t i = 0; i < port_len; i++) {
        if (port_text[i] < '0' || port_text[i] > '9') return 0;
        port = port * 10 + static_cast<unsigned long>(port_text[i] - '0');
    }
    if (port > 65535) return 0;

    BIPAddr ip;
    if (!ResolveFamily(host, family, &ip)) return 0;
    *out = BAddr_FromIPAddr(ip, htons(static_cast<uint16_t>(port)));
    return 1;
}

void BIPAddr_ToString(const BIPAddr* addr, char* out) {
    switch (addr->type) {
    case BADDR_TYPE_IPV4: {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr->ipv4);
        std::snprintf(out, BIPADDR_MAX_PRINT_LEN, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        break;
    }
    case BADDR_TYPE_IPV6: {
        unsigned g[8];
        for (int i = 0; i < 8; i++) g[i] = (unsigned(addr->ipv6[2 * i]) << 8) | addr->ipv6[2 * i + 1];
        std::snprintf(out, BIPADDR_MAX_PRINT_LEN, "%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2], g[3], g[4], g[5], g[6],
                      g[7]);
        break;
    }
    default: std::snprintf(out, BIPADDR_MAX_PRINT_LEN, "(none)"); break;
    }
}

void BAddr_ToString(const BAddr* addr, char* out) {
    if (addr->type != BADDR_TYPE_IPV4 && addr->type != BADDR_TYPE_IPV6) {
        std::snprintf(out, BADDR_MAX_PRINT_LEN, "(none)");
        return;
    }
    const BIPAddr ip = BAddr_GetIPAddr(*addr);
    char ip_text[BIPADDR_MAX_PRINT_LEN];
    BIPAddr_ToString(&ip, ip_text);
    std::snprintf(out, BADDR_MAX_PRINT_LEN, "%s:%u", ip_text, unsigned(ntohs(BAddr_GetPort(*addr))));
}

BIPAddr BAddr_GetIPAddr(const BAddr& addr) {
    switch (addr.type) {
    case BADDR_TYPE_IPV4: return BIPAddr_MakeIPv4(addr.ipv4.ip);
    case BADDR_TYPE_IPV6: return BIPAddr_MakeIPv6(addr.ipv6.ip);
    default: return BIPAddr();
    }
}

uint16_t BAddr_GetPort(const BAddr& addr) {
    switch (addr.type) {
    case BADDR_TYPE_IPV4: return addr.ipv4.port;
    case BADDR_TYPE_IPV6: return addr.ipv6.port;
    default: return 0;
    }
}

BAddr BAddr_FromIPAddr(const BIPAddr& ip, uint16_t portNetworkOrder) {
    switch (ip.type) {
    case BADDR_TYPE_IPV4: return BAddr_MakeIPv4(ip.ipv4, portNetworkOrder);
    case BADDR_TYPE_IPV6: return BAddr_MakeIPv6(ip.ipv6, portNetworkOrder);
    default: return BAddr();
    }
}
