// A packet read from the TUN device behind its virtio-net header (the input's first 10 bytes):
// whatever the header says, only the checksum's two bytes inside the packet change, large segments
// are refused, and a checksum left to the reader comes out complete.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "tuntap/tcp_gather.h"

namespace {

uint16_t Host16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The ones' complement sum of p[from, to) in 16-bit words from `from`, folded.
uint32_t Sum(const std::vector<uint8_t>& p, size_t from, size_t to) {
    uint32_t sum = 0;
    for (size_t i = from; i < to; i += 2) {
        sum += uint32_t(p[i]) << 8 | (i + 1 < to ? p[i + 1] : 0);
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < TcpGather::kHeaderSize) return 0;
    const uint8_t* header = data;
    const std::vector<uint8_t> before(data + TcpGather::kHeaderSize, data + size);
    std::vector<uint8_t> packet(before);
    const bool taken = CompleteReadPacket(header, packet.data(), packet.size());
    const bool needsChecksum = (header[0] & 1) != 0;
    if (header[1] != 0) fuzz::Check(!taken);
    if (!taken || !needsChecksum) {
        fuzz::Check(packet == before);
        return 0;
    }
    const size_t start = Host16(header + 6);
    const size_t place = start + Host16(header + 8);
    fuzz::Check(start < packet.size() && place + 2 <= packet.size());
    for (size_t i = 0; i < packet.size(); i++) {
        if (i != place && i != place + 1) fuzz::Check(packet[i] == before[i]);
    }
    // The place held the start of the sum (the pseudo-header's): with it, the completed range sums
    // to all ones.  Only a place at a whole word from the start lines up with the words summed.
    if ((place - start) % 2 == 0) {
        uint32_t total = Sum(packet, start, packet.size()) + (uint32_t(before[place]) << 8 | before[place + 1]);
        total = (total & 0xffff) + (total >> 16);
        fuzz::Check(total == 0xffff);
    }
    return 0;
}
