// The UDP path.  The stack carries no UDP: with a UDP-gateway address the engine takes every UDP
// datagram from the device before the stack sees it and sends it as a frame over the gateway
// link; replies come back as frames and are written to the device as IPv4 or IPv6 packets.
// Without a gateway address datagrams go to the stack, which answers only those addressed to its
// own address (protocol unreachable).
#include "base/BLog.h"
#include "tun2socks/tun2socks_internal.h"
#include "tun2socks/udp_packet.h"

#include <arpa/inet.h>

#include <cstring>

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_tun2socks

namespace {

void LogAddrs(const char* what, int len, const BAddr& local, const BAddr& remote) {
    if (!BLog_WouldLog(BLOG_CURRENT_CHANNEL, BLOG_INFO)) return;
    char l[BADDR_MAX_PRINT_LEN];
    char r[BADDR_MAX_PRINT_LEN];
    BAddr_ToString(&local, l);
    BAddr_ToString(&remote, r);
    BLog(BLOG_INFO, "[%s] %s %d bytes,local addr: %s, remote addr: %s", "process_device_udp_packet", what, len, l, r);
}

void udpgw_client_handler_received(void* unused, BAddr local_addr, BAddr remote_addr, const uint8_t* data,
                                   int data_len) {
    tun2socks_engine& e = g_engine;
    const char* name = "udpgw_client_handler_received";
    const int mtu = BTap_GetMTU(&e.device);
    char l[BADDR_MAX_PRINT_LEN];
    char r[BADDR_MAX_PRINT_LEN];
    const bool verbose = BLog_WouldLog(BLOG_CURRENT_CHANNEL, BLOG_INFO);
    if (verbose) {
        BAddr_ToString(&local_addr, l);
        BAddr_ToString(&remote_addr, r);
    }
    int len = 0;
    if (local_addr.type == BADDR_TYPE_IPV4) {
        if (verbose)
            BLog(BLOG_INFO, "[%s] UDP: from udpgw %d bytes,local addr: %s, remote addr: %s", name, data_len, l, r);
        if (data_len > 65507 || data_len > mtu - 28) {
            BLog(BLOG_ERROR, "[%s] UDP: packet is too large", name);
            return;
        }
        len = udp_packet_build_ipv4(e.device_write_buf, mtu, remote_addr, local_addr, data, data_len);
    } else {
        if (verbose) {
            BLog(BLOG_INFO, "[%s] UDP/IPv6: from udpgw %d bytes,local addr: %s, remote addr: %s", name, data_len, l, r);
        }
        if (!e.have_netif_ip6addr) {
            BLog(BLOG_ERROR, "[%s] got IPv6 packet from udpgw but IPv6 is disabled", name);
            return;
        }
        if (data_len > 65527 || data_len > mtu - 48) {
            BLog(BLOG_ERROR, "[%s] UDP/IPv6: packet is too large", name);
            return;
        }
        len = udp_packet_build_ipv6(e.device_write_buf, mtu, remote_addr, local_addr, data, data_len);
    }
    // The addresses of a connection are of one family; a mixed pair cannot be written.
    if (len == 0) return;
    BTap_Send(&e.device, e.device_write_buf, len);
}

}  // namespace

int process_device_udp_packet(uint8_t* data, int data_len) {
    tun2socks_engine& e = g_engine;
    const char* name = "process_device_udp_packet";
    if (!e.options.udpgw_remote_server_addr || !e.have_udpgw_client) return 0;
    if (data_len < 1) return 0;

    UdpPacketInfo info;
    int is_dns = 0;
    switch (data[0] >> 4) {
    case 4: {
        const int r = udp_packet_parse_ipv4(data, data_len, &info);
        if (r == UDP_PACKET_FRAGMENT) {
            BLog(BLOG_INFO, "[%s] UDP: dropping a fragment", name);
            return 1;
        }
        if (r != UDP_PACKET_OK) return 0;
        is_dns = e.options.udpgw_transparent_dns && info.remote_addr.ipv4.ip == e.netif_ipaddr.ipv4 &&
                 info.remote_addr.ipv4.port == htons(53);
        LogAddrs("UDP: from device", info.data_len, info.local_addr, info.remote_addr);
        break;
    }
    case 6:
        if (!e.have_netif_ip6addr) return 0;
        if (udp_packet_parse_ipv6(data, data_len, &info) != UDP_PACKET_OK) return 0;
        BLog(BLOG_INFO, "[%s] UDP/IPv6: from device %d bytes", name, info.data_len);
        LogAddrs("UDP: from device", info.data_len, info.local_addr, info.remote_addr);
        break;
    default: return 0;
    }
    if (info.data_len > e.udp_mtu) {
        BLog(BLOG_ERROR, "[%s] packet is too large, cannot send to udpgw", name);
        return 0;
    }
    SocksUdpGwClient_SendDatagram(&e.udpgw_client, info.local_addr, info.remote_addr, is_dns, info.data, info.data_len);
    return 1;
}

int udp_path_init(void) {
    tun2socks_engine& e = g_engine;
    e.have_udpgw_client = 0;
    if (!SocksUdpGwClient_Init(&e.udpgw_client, e.udp_mtu, e.options.udpgw_connection_buffer_size, e.socks_server_addr,
                               e.socks_auth_info, e.socks_num_auth_info, e.udpgw_remote_server_addr, &e.ss, nullptr,
                               udpgw_client_handler_received)) {
        return 0;
    }
    e.have_udpgw_client = 1;
    return 1;
}

void udp_path_free(void) {
    tun2socks_engine& e = g_engine;
    if (!e.have_udpgw_client) return;
    SocksUdpGwClient_Free(&e.udpgw_client);
    e.have_udpgw_client = 0;
}
