// The engine's reading of UDP datagrams out of raw IPv4 and IPv6 packets from the TUN device.
// Whatever a packet holds, the datagram found lies within it; and the packet built for the same
// addresses and data (as the engine builds replies) is read back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "system/BAddr.h"
#include "tun2socks/udp_packet.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool SameAddr(const BAddr& a, const BAddr& b) {
    return BAddr_Equal(a, b);
}

void CheckOne(const uint8_t* packet, int len, bool ipv6) {
    UdpPacketInfo info{};
    const int r = ipv6 ? udp_packet_parse_ipv6(packet, len, &info) : udp_packet_parse_ipv4(packet, len, &info);
    Check(r == UDP_PACKET_NOT_UDP || r == UDP_PACKET_OK || (r == UDP_PACKET_FRAGMENT && !ipv6));
    if (r != UDP_PACKET_OK) return;
    Check(info.data_len >= 0 && info.data != nullptr);
    Check(info.data >= packet && info.data + info.data_len <= packet + len);
    Check(info.local_addr.type == (ipv6 ? BADDR_TYPE_IPV6 : BADDR_TYPE_IPV4));
    Check(info.remote_addr.type == info.local_addr.type);

    std::vector<uint8_t> rebuilt(static_cast<size_t>(info.data_len) + 48);
    const int n = ipv6 ? udp_packet_build_ipv6(rebuilt.data(), int(rebuilt.size()), info.local_addr, info.remote_addr,
                                               info.data, info.data_len)
                       : udp_packet_build_ipv4(rebuilt.data(), int(rebuilt.size()), info.local_addr, info.remote_addr,
                                               info.data, info.data_len);
    Check(n > 0 && n <= int(rebuilt.size()));
    UdpPacketInfo again{};
    const int r2 =
        ipv6 ? udp_packet_parse_ipv6(rebuilt.data(), n, &again) : udp_packet_parse_ipv4(rebuilt.data(), n, &again);
    Check(r2 == UDP_PACKET_OK);
    Check(SameAddr(again.local_addr, info.local_addr) && SameAddr(again.remote_addr, info.remote_addr));
    Check(again.data_len == info.data_len && std::memcmp(again.data, info.data, size_t(info.data_len)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    // An exact-size copy, so a read past the packet is caught.
    std::vector<uint8_t> packet(data, data + size);
    const int len = int(size);
    CheckOne(packet.data(), len, false);
    CheckOne(packet.data(), len, true);
    return 0;
}
