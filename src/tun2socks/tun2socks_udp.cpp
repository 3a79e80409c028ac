// The UDP path.  The stack carries no UDP: with a UDP-gateway address the engine takes every UDP
// datagram from the device before the stack sees it.  The gateway client that relays them is not
// part of the engine yet, so taken datagrams are dropped; without a gateway address they go to
// the stack, which answers only those addressed to its own address (protocol unreachable).
#include "tun2socks/tun2socks_internal.h"

int process_device_udp_packet(uint8_t* data, int data_len) {
    if (!g_engine.options.udpgw_remote_server_addr) return 0;
    if (data_len < 1) return 0;
    switch (data[0] >> 4) {
        case 4:
            return data_len >= 20 && data[9] == 17;
        case 6:
            return g_engine.have_netif_ip6addr && data_len >= 40 && data[6] == 17;
        default:
            return 0;
    }
}
