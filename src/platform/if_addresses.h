// The IPv4 addresses configured on this machine's network interfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

// Addresses (network byte order) of the interfaces that are up, in the kernel's order, each once.
// Loopback addresses are given only when no other interface has one, as the machine's own name
// resolves on a host without a network.  nullopt when the interfaces cannot be read.
std::optional<std::vector<uint32_t>> LocalIPv4Addresses();

}  // namespace platform
