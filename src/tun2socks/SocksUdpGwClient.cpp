#include "tun2socks/SocksUdpGwClient.h"
#include "tun2socks/testing.h"

#include "base/BAssert.h"
#include "base/BLog.h"

#include <atomic>

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_SocksUdpGwClient

namespace {

std::atomic<btime_t> g_keepalive_ms{SOCKSUDPGWCLIENT_KEEPALIVE_TIME_MS};
std::atomic<btime_t> g_reconnect_ms{SOCKSUDPGWCLIENT_RECONNECT_TIME_MS};

void FreeSocks(SocksUdpGwClient* o) {
    BASSERT(o->have_socks);
    if (o->socks_up) UdpGwClient_DisconnectServer(&o->udpgw_client);
    BSocksClient_Free(&o->socks_client);
    o->have_socks = 0;
}

void SocksHandler(void* user, int event);

void TryConnect(SocksUdpGwClient* o) {
    BASSERT(!o->have_socks);
    if (!BSocksClient_Init(&o->socks_client, o->socks_server_addr, o->auth_info, o->num_auth_info, o->remote_udpgw_addr,
                           SocksHandler, o, o->reactor)) {
        BLog(BLOG_ERROR, "BSocksClient_Init failed");
        BReactor_SetTimer(o->reactor, &o->reconnect_timer);
        return;
    }
    o->have_socks = 1;
    o->socks_up = 0;
}

void ReconnectTimerHandler(void* user) {
    SocksUdpGwClient* o = static_cast<SocksUdpGwClient*>(user);
    DebugObject_Access(&o->d_obj);
    TryConnect(o);
}

void SocksHandler(void* user, int event) {
    SocksUdpGwClient* o = static_cast<SocksUdpGwClient*>(user);
    DebugObject_Access(&o->d_obj);
    BASSERT(o->have_socks);
    if (event == BSOCKSCLIENT_EVENT_UP) {
        BASSERT(!o->socks_up);
        BLog(BLOG_INFO, "SOCKS up");
        if (!UdpGwClient_ConnectServer(&o->udpgw_client, BSocksClient_GetSendInterface(&o->socks_client),
                                       BSocksClient_GetRecvInterface(&o->socks_client))) {
            BLog(BLOG_ERROR, "UdpGwClient_ConnectServer failed");
            FreeSocks(o);
            BReactor_SetTimer(o->reactor, &o->reconnect_timer);
            return;
        }
        o->socks_up = 1;
        return;
    }
    // an error, or the server closed the link
    BLog(BLOG_INFO, "SOCKS error");
    FreeSocks(o);
    BReactor_SetTimer(o->reactor, &o->reconnect_timer);
}

void ServerErrorHandler(void* user) {
    SocksUdpGwClient* o = static_cast<SocksUdpGwClient*>(user);
    DebugObject_Access(&o->d_obj);
    BASSERT(o->have_socks && o->socks_up);
    BLog(BLOG_ERROR, "client reports server error");
    FreeSocks(o);
    BReactor_SetTimer(o->reactor, &o->reconnect_timer);
}

void ReceivedHandler(void* user, BAddr local_addr, BAddr remote_addr, const uint8_t* data, int data_len) {
    SocksUdpGwClient* o = static_cast<SocksUdpGwClient*>(user);
    o->handler_received(o->user, local_addr, remote_addr, data, data_len);
}

}  // namespace

void SocksUdpGwClient_SetTimesForTest(btime_t keepalive_ms, btime_t reconnect_ms) {
    g_keepalive_ms = keepalive_ms > 0 ? keepalive_ms : btime_t(SOCKSUDPGWCLIENT_KEEPALIVE_TIME_MS);
    g_reconnect_ms = reconnect_ms > 0 ? reconnect_ms : btime_t(SOCKSUDPGWCLIENT_RECONNECT_TIME_MS);
}

int SocksUdpGwClient_Init(SocksUdpGwClient* o, int udp_mtu, int send_buffer_size, BAddr socks_server_addr,
                          const BSocksClient_auth_info* auth_info, size_t num_auth_info, BAddr remote_udpgw_addr,
                          BReactor* reactor, void* user, SocksUdpGwClient_handler_received handler_received) {
    o->udp_mtu = udp_mtu;
    o->socks_server_addr = socks_server_addr;
    o->auth_info = auth_info;
    o->num_auth_info = num_auth_info;
    o->remote_udpgw_addr = remote_udpgw_addr;
    o->reactor = reactor;
    o->user = user;
    o->handler_received = handler_received;
    if (!UdpGwClient_Init(&o->udpgw_client, udp_mtu, SOCKSUDPGWCLIENT_MAX_CONNECTIONS, send_buffer_size,
                          g_keepalive_ms.load(), reactor, o, ServerErrorHandler, ReceivedHandler)) {
        return 0;
    }
    BReactorTimer_Init(&o->reconnect_timer, g_reconnect_ms.load(), ReconnectTimerHandler, o);
    o->have_socks = 0;
    o->socks_up = 0;
    DebugObject_Init(&o->d_obj);
    TryConnect(o);
    return 1;
}

void SocksUdpGwClient_Free(SocksUdpGwClient* o) {
    DebugObject_Free(&o->d_obj);
    if (o->have_socks) FreeSocks(o);
    BReactor_StopTimer(o->reactor, &o->reconnect_timer);
    UdpGwClient_Free(&o->udpgw_client);
}

void SocksUdpGwClient_SendDatagram(SocksUdpGwClient* o, BAddr local_addr, BAddr remote_addr, int is_dns,
                                   const uint8_t* data, int data_len) {
    DebugObject_Access(&o->d_obj);
    UdpGwClient_SendDatagram(&o->udpgw_client, local_addr, remote_addr, is_dns, data, data_len);
}
