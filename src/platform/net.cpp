#include "platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace platform {

std::optional<uint32_t> ResolveIPv4(const std::string& host) {
    if (host.empty()) return std::nullopt;
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
    struct addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return std::nullopt;
    std::optional<uint32_t> result;
    for (const struct addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
            struct sockaddr_in sin;
            std::memcpy(&sin, ai->ai_addr, sizeof sin);
            result = sin.sin_addr.s_addr;
            break;
        }
    }
    ::freeaddrinfo(list);
    return result;
}

std::string IPv4ToText(uint32_t addressNetworkOrder) {
    struct in_addr addr {};
    addr.s_addr = addressNetworkOrder;
    char buf[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &addr, buf, sizeof buf)) return "";
    return buf;
}

}  // namespace platform
