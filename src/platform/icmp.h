// ICMP echo (ping) over a raw socket; needs CAP_NET_RAW, which the program has as root.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct IcmpEchoReply {
    uint32_t address = 0;      // the replying host, network byte order
    uint32_t roundTripMs = 0;  // from sending the request to receiving the reply
    std::string payload;       // the reply's data as received
};

// Sends one echo request to the IPv4 address (network order) with the given identifier, sequence
// number, time-to-live (1..255) and payload (at most 65507 bytes), then waits up to timeoutMs for
// the matching reply: an echo reply from the target with the same identifier and sequence number
// and a correct checksum.  Everything else arriving meanwhile (other ICMP traffic, our own request
// when pinging a local address, damaged replies) is skipped.  False on time-out or when the
// request cannot be sent; `error` (when given) then says why.  Once `cancel` (when given) is set,
// the wait ends within kIcmpCancelSliceMs with the error "cancelled".
bool IcmpEcho(uint32_t targetNetworkOrder, uint16_t id, uint16_t sequence, int ttl, const std::string& payload,
              int timeoutMs, IcmpEchoReply* reply, std::string* error = nullptr,
              const std::atomic<bool>* cancel = nullptr);

// How often a wait for a reply looks at its cancel flag.
inline constexpr int kIcmpCancelSliceMs = 50;

// The Internet checksum (RFC 1071) of the bytes, ready to be stored as is.  A packet that carries
// its correct checksum sums to 0.
uint16_t InternetChecksum(const void* data, size_t length);

}  // namespace platform
