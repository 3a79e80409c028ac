// The engine's process-wide state and the functions its modules share.  Everything here runs on
// the engine thread, except the flags that are atomics.
#pragma once

#ifndef ZORVANE_INSIDE_TUN2SOCKS
#error "tun2socks_internal.h belongs to the tunnel engine: link zorvane_tun2socks_internals to use it"
#endif

#include "base/BLog.h"
#include "system/BAddr.h"
#include "system/BReactor.h"
#include "system/flow/PacketSink.h"
#include "system/flow/SinglePacketBuffer.h"
#include "tun2socks/BSocksClient.h"
#include "tun2socks/SocksUdpGwClient.h"
#include "tuntap/BTap.h"

#include "lwip/netif.h"
#include "lwip/tcp.h"

#include <atomic>
#include <cstdint>

enum { TUN2SOCKS_UDPGW_MAX_HEADER = 21 };

struct engine_options {
    int help;
    int loglevel;
    int loglevels[BLOG_NUM_CHANNELS];
    char* tundev;
    char* netif_ipaddr;
    char* netif_netmask;
    char* netif_ip6addr;
    char* socks_server_addr;
    char* username;
    char* password;
    char* password_file;
    int append_source_to_username;
    char* udpgw_remote_server_addr;
    int udpgw_connection_buffer_size;
    int udpgw_transparent_dns;
};

struct tcp_relay_client;

struct tun2socks_engine {
    engine_options options;

    // derived from the options
    BIPAddr netif_ipaddr;
    BIPAddr netif_netmask;
    int have_netif_ip6addr;
    uint8_t netif_ip6addr[16];
    BAddr socks_server_addr;
    BAddr udpgw_remote_server_addr;
    BSocksClient_auth_info socks_auth_info[2];
    size_t socks_num_auth_info;
    char* password_file_contents;
    int udp_mtu;

    BReactor ss;
    // Set by the internal quit paths; the stack's output then writes nothing.
    std::atomic<int> quitting;

    BTap device;
    PacketSink device_read_interface;
    SinglePacketBuffer device_read_buffer;
    BJob lwip_init_job;
    uint8_t* device_write_buf;
    BReactorTimer tcp_timer;
    int tcp_timer_mod2;

    struct netif the_netif;
    int have_netif;
    char netif_bind_name[3];  // the name listeners bind to: two letters and the number's digit
    struct tcp_pcb* listener;
    struct tcp_pcb* listener_ip6;
    std::atomic<int> stack_ready;  // the stack, the interface and the listeners are up

    SocksUdpGwClient udpgw_client;
    int have_udpgw_client;

    tcp_relay_client* clients_first;
    tcp_relay_client* clients_last;
    int num_clients;
};

extern tun2socks_engine g_engine;

// Where the engine's log lines go from the next start on (null: discarded, the default).  For
// tests and the runner; the program itself keeps no engine log.
void tun2socks_set_log_output(BLog_output_func output);

// Internal quit: sets quitting and ends the loop with exit code 1.
void terminate(void);

// Pushes a marker job; Commit runs the jobs set since then (the work started here) before the
// caller returns to the stack.
struct SyncMark {
    BJob job;
    explicit SyncMark(BReactor* reactor);
    void Commit();
    ~SyncMark();
};

// ---- stack glue (tun2socks_stack.cpp) ----
void lwip_init_job_hadler(void* unused);
void tcp_timer_handler(void* unused);
void device_read_handler_send(void* unused, uint8_t* data, int data_len);
// Closes the listeners, aborts every connection the stack still holds and removes the interface.
void stack_teardown(void);

// ---- TCP relay (tun2socks_tcp.cpp) ----
err_t listener_accept_func(void* arg, struct tcp_pcb* newpcb, err_t err);
// Engine teardown: every client goes, whatever its state.
void tcp_relay_free_all_clients(void);

// ---- UDP path (tun2socks_udp.cpp) ----
// 1 when the packet belongs to the UDP path (taken), 0 to let the stack have it.
int process_device_udp_packet(uint8_t* data, int data_len);
// The UDP-gateway client (only with a gateway address).  1, or 0 when it cannot be set up.
int udp_path_init(void);
// Frees the client when it was set up.
void udp_path_free(void);
