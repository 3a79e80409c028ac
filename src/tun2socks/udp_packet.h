// UDP datagrams in raw IPv4 and IPv6 packets as the TUN device carries them: reading one out of a
// packet with every length and checksum checked, and building a reply packet.
#pragma once

#include "system/BAddr.h"

#include <cstdint>

enum {
    UDP_PACKET_NOT_UDP = 0,   // not a valid UDP datagram: leave it to the stack
    UDP_PACKET_OK = 1,        // a datagram; the result fields are set
    UDP_PACKET_FRAGMENT = 2,  // a valid IPv4 header of a fragment of a UDP datagram: drop it
};

struct UdpPacketInfo {
    BAddr local_addr;   // the sender: IP source and UDP source port
    BAddr remote_addr;  // IP destination and UDP destination port
    const uint8_t* data;
    int data_len;
};

// Header length within the packet, total length within the packet and at least the header,
// header checksum, then the UDP header and its length within the IP payload, and the UDP
// checksum (a stored 0 does not match).  Bytes past the total length are ignored.
int udp_packet_parse_ipv4(const uint8_t* packet, int len, UdpPacketInfo* out);
// Fixed header with next header 17 only (no extension headers); payload length within the
// packet; UDP checksum with the IPv6 pseudo header.
int udp_packet_parse_ipv6(const uint8_t* packet, int len, UdpPacketInfo* out);

// Builds a packet from src_addr to dst_addr (both IPv4, or both IPv6) carrying data, with TTL or
// hop limit 64 and all checksums.  Returns its length, or 0 when it does not fit into cap or
// beyond the protocol's limit (65507 payload bytes for IPv4, 65527 for IPv6).
int udp_packet_build_ipv4(uint8_t* out, int cap, BAddr src_addr, BAddr dst_addr, const uint8_t* data, int data_len);
int udp_packet_build_ipv6(uint8_t* out, int cap, BAddr src_addr, BAddr dst_addr, const uint8_t* data, int data_len);
