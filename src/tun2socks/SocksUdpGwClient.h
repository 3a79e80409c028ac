// The UDP-gateway client on top of a SOCKS5 connection to the gateway address: connects at once,
// attaches the connection as the client's server link once it is up, and after any failure
// tries again when the reconnect timer fires, without limit.  Connections and their ids, and
// the frames queued in them, survive reconnects.
#pragma once

#include "base/DebugObject.h"
#include "system/BAddr.h"
#include "system/BReactor.h"
#include "tun2socks/BSocksClient.h"
#include "tun2socks/UdpGwClient.h"

#include <cstddef>

enum {
    SOCKSUDPGWCLIENT_MAX_CONNECTIONS = 1000,
    SOCKSUDPGWCLIENT_KEEPALIVE_TIME_MS = 10000,
    SOCKSUDPGWCLIENT_RECONNECT_TIME_MS = 5000,
};

typedef UdpGwClient_handler_received SocksUdpGwClient_handler_received;

struct SocksUdpGwClient {
    int udp_mtu;
    BAddr socks_server_addr;
    const BSocksClient_auth_info* auth_info;
    size_t num_auth_info;
    BAddr remote_udpgw_addr;
    BReactor* reactor;
    void* user;
    SocksUdpGwClient_handler_received handler_received;
    UdpGwClient udpgw_client;
    BReactorTimer reconnect_timer;
    int have_socks;
    BSocksClient socks_client;
    int socks_up;
    DebugObject d_obj;
};

// The authentication list must outlive the client.  1, or 0 when the UDP-gateway client cannot
// be set up.  The first connect attempt starts at once.
int SocksUdpGwClient_Init(SocksUdpGwClient* o, int udp_mtu, int send_buffer_size, BAddr socks_server_addr,
                          const BSocksClient_auth_info* auth_info, size_t num_auth_info, BAddr remote_udpgw_addr,
                          BReactor* reactor, void* user, SocksUdpGwClient_handler_received handler_received);
void SocksUdpGwClient_Free(SocksUdpGwClient* o);
// See UdpGwClient_SendDatagram.
void SocksUdpGwClient_SendDatagram(SocksUdpGwClient* o, BAddr local_addr, BAddr remote_addr, int is_dns,
                                   const uint8_t* data, int data_len);
