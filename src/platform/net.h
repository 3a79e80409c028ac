// Host-name resolution and IPv4 address text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// First IPv4 address of a host name or dotted address through the system resolver
// (getaddrinfo), in network byte order; nullopt when it does not resolve.
std::optional<uint32_t> ResolveIPv4(const std::string& host);
// Dotted text of an address in network byte order.
std::string IPv4ToText(uint32_t addressNetworkOrder);

}  // namespace platform
