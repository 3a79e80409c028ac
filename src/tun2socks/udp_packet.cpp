#include "tun2socks/udp_packet.h"

#include <cstring>

namespace {

constexpr int kIpv4MinHeader = 20;
constexpr int kIpv6Header = 40;
constexpr int kUdpHeader = 8;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kHopLimit = 64;

uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Ones' complement sum of big-endian 16-bit words, an odd last byte padded with zero.
uint32_t Sum(const uint8_t* d, int n, uint32_t sum) {
    int i = 0;
    for (; i + 1 < n; i += 2) sum += uint32_t(d[i] << 8 | d[i + 1]);
    if (i < n) sum += uint32_t(d[i] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

uint16_t Finish(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// The UDP checksum over a pseudo-header sum and the datagram whose checksum field is taken as 0.
uint16_t UdpChecksum(uint32_t pseudo, const uint8_t* udp, int udp_len) {
    uint32_t sum = Sum(udp, 6, pseudo);  // ports and length
    sum = Sum(udp + kUdpHeader, udp_len - kUdpHeader, sum);
    const uint16_t c = Finish(sum);
    return c == 0 ? 0xFFFF : c;
}

uint32_t PseudoIpv4(const uint8_t* src, const uint8_t* dst, int udp_len) {
    uint8_t tail[4] = {0, kProtoUdp, uint8_t(udp_len >> 8), uint8_t(udp_len)};
    uint32_t sum = Sum(src, 4, 0);
    sum = Sum(dst, 4, sum);
    return Sum(tail, 4, sum);
}

uint32_t PseudoIpv6(const uint8_t* src, const uint8_t* dst, int udp_len) {
    uint8_t tail[8] = {uint8_t(uint32_t(udp_len) >> 24),
                       uint8_t(udp_len >> 16),
                       uint8_t(udp_len >> 8),
                       uint8_t(udp_len),
                       0,
                       0,
                       0,
                       kProtoUdp};
    uint32_t sum = Sum(src, 16, 0);
    sum = Sum(dst, 16, sum);
    return Sum(tail, 8, sum);
}

// The UDP datagram within an IP payload of payload_len bytes; fills the ports and data.
bool ParseUdp(const uint8_t* udp, int payload_len, uint32_t (*pseudo)(const uint8_t*, const uint8_t*, int),
              const uint8_t* src, const uint8_t* dst, uint16_t* sport, uint16_t* dport, UdpPacketInfo* out) {
    if (payload_len < kUdpHeader) return false;
    const int udp_len = Get16(udp + 4);
    if (udp_len < kUdpHeader || udp_len > payload_len) return false;
    if (UdpChecksum(pseudo(src, dst, udp_len), udp, udp_len) != Get16(udp + 6)) return false;
    std::memcpy(sport, udp, 2);
    std::memcpy(dport, udp + 2, 2);
    out->data = udp + kUdpHeader;
    out->data_len = udp_len - kUdpHeader;
    return true;
}

void PutUdp(uint8_t* udp, uint16_t sport, uint16_t dport, const uint8_t* data, int data_len, uint32_t pseudo) {
    std::memcpy(udp, &sport, 2);
    std::memcpy(udp + 2, &dport, 2);
    Put16(udp + 4, uint16_t(kUdpHeader + data_len));
    if (data_len > 0) std::memmove(udp + kUdpHeader, data, size_t(data_len));
    Put16(udp + 6, UdpChecksum(pseudo, udp, kUdpHeader + data_len));
}

}  // namespace

int udp_packet_parse_ipv4(const uint8_t* p, int len, UdpPacketInfo* out) {
    if (len < kIpv4MinHeader || p[9] != kProtoUdp) return UDP_PACKET_NOT_UDP;
    if (p[0] >> 4 != 4) return UDP_PACKET_NOT_UDP;
    const int header_len = (p[0] & 0x0F) * 4;
    if (header_len < kIpv4MinHeader || header_len > len) return UDP_PACKET_NOT_UDP;
    const int total_len = Get16(p + 2);
    if (total_len < header_len || total_len > len) return UDP_PACKET_NOT_UDP;
    // checksum over the header with its checksum field as zero
    uint32_t sum = Sum(p, 10, 0);
    sum = Sum(p + 12, header_len - 12, sum);
    if (Finish(sum) != Get16(p + 10)) return UDP_PACKET_NOT_UDP;
    // More-fragments flag or an offset: only a piece of a datagram, whose first bytes would be
    // read as a header they are not.
    if (Get16(p + 6) & 0x3FFF) return UDP_PACKET_FRAGMENT;

    uint16_t sport, dport;
    if (!ParseUdp(p + header_len, total_len - header_len, PseudoIpv4, p + 12, p + 16, &sport, &dport, out)) {
        return UDP_PACKET_NOT_UDP;
    }
    uint32_t src, dst;
    std::memcpy(&src, p + 12, 4);
    std::memcpy(&dst, p + 16, 4);
    out->local_addr = BAddr_MakeIPv4(src, sport);
    out->remote_addr = BAddr_MakeIPv4(dst, dport);
    return UDP_PACKET_OK;
}

int udp_packet_parse_ipv6(const uint8_t* p, int len, UdpPacketInfo* out) {
    if (len < kIpv6Header || p[0] >> 4 != 6 || p[6] != kProtoUdp) return UDP_PACKET_NOT_UDP;
    const int payload_len = Get16(p + 4);
    if (payload_len > len - kIpv6Header) return UDP_PACKET_NOT_UDP;
    uint16_t sport, dport;
    if (!ParseUdp(p + kIpv6Header, payload_len, PseudoIpv6, p + 8, p + 24, &sport, &dport, out)) {
        return UDP_PACKET_NOT_UDP;
    }
    out->local_addr = BAddr_MakeIPv6(p + 8, sport);
    out->remote_addr = BAddr_MakeIPv6(p + 24, dport);
    return UDP_PACKET_OK;
}

int udp_packet_build_ipv4(uint8_t* out, int cap, BAddr src_addr, BAddr dst_addr, const uint8_t* data, int data_len) {
    if (src_addr.type != BADDR_TYPE_IPV4 || dst_addr.type != BADDR_TYPE_IPV4) return 0;
    if (data_len < 0 || data_len > 65535 - kIpv4MinHeader - kUdpHeader) return 0;
    const int total = kIpv4MinHeader + kUdpHeader + data_len;
    if (cap < total) return 0;
    uint8_t* ip = out;
    ip[0] = 0x45;
    ip[1] = 0;
    Put16(ip + 2, uint16_t(total));
    Put16(ip + 4, 0);
    Put16(ip + 6, 0);
    ip[8] = kHopLimit;
    ip[9] = kProtoUdp;
    Put16(ip + 10, 0);
    std::memcpy(ip + 12, &src_addr.ipv4.ip, 4);
    std::memcpy(ip + 16, &dst_addr.ipv4.ip, 4);
    Put16(ip + 10, Finish(Sum(ip, kIpv4MinHeader, 0)));
    PutUdp(ip + kIpv4MinHeader, src_addr.ipv4.port, dst_addr.ipv4.port, data, data_len,
           PseudoIpv4(ip + 12, ip + 16, kUdpHeader + data_len));
    return total;
}

int udp_packet_build_ipv6(uint8_t* out, int cap, BAddr src_addr, BAddr dst_addr, const uint8_t* data, int data_len) {
    if (src_addr.type != BADDR_TYPE_IPV6 || dst_addr.type != BADDR_TYPE_IPV6) return 0;
    if (data_len < 0 || data_len > 65535 - kUdpHeader) return 0;
    const int total = kIpv6Header + kUdpHeader + data_len;
    if (cap < total) return 0;
    uint8_t* ip = out;
    ip[0] = 0x60;
    ip[1] = ip[2] = ip[3] = 0;
    Put16(ip + 4, uint16_t(kUdpHeader + data_len));
    ip[6] = kProtoUdp;
    ip[7] = kHopLimit;
    std::memcpy(ip + 8, src_addr.ipv6.ip, 16);
    std::memcpy(ip + 24, dst_addr.ipv6.ip, 16);
    PutUdp(ip + kIpv6Header, src_addr.ipv6.port, dst_addr.ipv6.port, data, data_len,
           PseudoIpv6(ip + 8, ip + 24, kUdpHeader + data_len));
    return total;
}
