// Glue between the TUN device and the TCP/IP stack: bringing the stack up, its timers, packets
// from the device into the stack and the stack's packets out to the device.
#include "base/BLog.h"
#include "tun2socks/tun2socks_internal.h"

#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6.h"
#include "lwip/ip6_frag.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"

#include <cstring>

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_tun2socks

namespace {

err_t netif_input_dispatch(struct pbuf* p, struct netif* inp) {
    uint8_t first = 0;
    if (p->len > 0) first = static_cast<const uint8_t*>(p->payload)[0];
    switch (first >> 4) {
    case 4: return ip4_input(p, inp);
    case 6:
        if (g_engine.have_netif_ip6addr) return ip6_input(p, inp);
        break;
    default: break;
    }
    pbuf_free(p);
    return ERR_OK;
}

err_t common_netif_output(struct netif* netif, struct pbuf* p) {
    tun2socks_engine& e = g_engine;
    if (e.quitting) return ERR_OK;

    SyncMark sync(&e.ss);
    const int mtu = BTap_GetMTU(&e.device);
    if (!p->next) {
        if (p->len > mtu) {
            BLog(BLOG_WARNING, "[%s] netif func output: no space left", "common_netif_output");
            return ERR_OK;
        }
        BTap_Send(&e.device, static_cast<const uint8_t*>(p->payload), p->len);
    } else {
        int len = 0;
        for (struct pbuf* q = p; q; q = q->next) {
            if (q->len > mtu - len) {
                BLog(BLOG_WARNING, "[%s] netif func output: no space left", "common_netif_output");
                return ERR_OK;
            }
            std::memcpy(e.device_write_buf + len, q->payload, q->len);
            len += q->len;
        }
        BTap_Send(&e.device, e.device_write_buf, len);
    }
    sync.Commit();
    return ERR_OK;
}

err_t netif_output_func(struct netif* netif, struct pbuf* p, const ip4_addr_t* ipaddr) {
    return common_netif_output(netif, p);
}

err_t netif_output_ip6_func(struct netif* netif, struct pbuf* p, const ip6_addr_t* ipaddr) {
    return common_netif_output(netif, p);
}

err_t netif_init_func(struct netif* netif) {
    netif->name[0] = 'h';
    netif->name[1] = 'o';
    netif->output = netif_output_func;
    netif->output_ip6 = netif_output_ip6_func;
    return ERR_OK;
}

// A listener bound to the engine's interface; null after logging which step failed.
struct tcp_pcb* make_listener(u8_t ip_type) {
    const char* name = "lwip_init_job_hadler";
    struct tcp_pcb* pcb = tcp_new_ip_type(ip_type);
    if (!pcb) {
        BLog(BLOG_ERROR, "[%s] %s", name, ip_type == IPADDR_TYPE_V6 ? "tcp_new_ip6 failed" : "tcp_new failed");
        return nullptr;
    }
    if (tcp_bind_to_netif(pcb, g_engine.netif_bind_name) != ERR_OK) {
        BLog(BLOG_ERROR, "[%s] tcp_bind_to_netif failed", name);
        tcp_close(pcb);
        return nullptr;
    }
    struct tcp_pcb* l = tcp_listen(pcb);
    if (!l) {
        BLog(BLOG_ERROR, "[%s] tcp_listen failed", name);
        tcp_close(pcb);
        return nullptr;
    }
    tcp_accept(l, listener_accept_func);
    return l;
}

}  // namespace

void lwip_init_job_hadler(void* unused) {
    tun2socks_engine& e = g_engine;
    const char* name = "lwip_init_job_hadler";
    BLog(BLOG_DEBUG, "[%s] lwip init", name);
    lwip_init();

    ip4_addr_t addr;
    ip4_addr_t netmask;
    ip4_addr_t gw;
    ip4_addr_set_u32(&addr, e.netif_ipaddr.ipv4);
    ip4_addr_set_u32(&netmask, e.netif_netmask.ipv4);
    ip4_addr_set_any(&gw);
    std::memset(&e.the_netif, 0, sizeof(e.the_netif));
    if (!netif_add(&e.the_netif, &addr, &netmask, &gw, nullptr, netif_init_func, netif_input_dispatch)) {
        BLog(BLOG_ERROR, "[%s] netif_add failed", name);
        goto fail;
    }
    e.have_netif = 1;
    // The number is new on every netif_add: listeners must bind to the interface actually added.
    e.netif_bind_name[0] = e.the_netif.name[0];
    e.netif_bind_name[1] = e.the_netif.name[1];
    e.netif_bind_name[2] = char('0' + e.the_netif.num);
    netif_set_up(&e.the_netif);
    // Without the link flag the stack never routes anything out of the interface.
    netif_set_link_up(&e.the_netif);
    netif_set_flags(&e.the_netif, NETIF_FLAG_CATCH_ALL_TCP);
    netif_set_default(&e.the_netif);
    if (e.have_netif_ip6addr) {
        ip6_addr_t a;
        std::memset(&a, 0, sizeof(a));
        std::memcpy(a.addr, e.netif_ip6addr, sizeof(a.addr));
        netif_ip6_addr_set(&e.the_netif, 0, &a);
        netif_ip6_addr_set_state(&e.the_netif, 0, IP6_ADDR_VALID);
    }

    e.listener = make_listener(IPADDR_TYPE_V4);
    if (!e.listener) goto fail;
    if (e.have_netif_ip6addr) {
        e.listener_ip6 = make_listener(IPADDR_TYPE_V6);
        if (!e.listener_ip6) goto fail;
    }
    e.stack_ready = 1;
    return;

fail:
    if (!e.quitting) terminate();
}

void tcp_timer_handler(void* unused) {
    tun2socks_engine& e = g_engine;
    BReactor_SetTimer(&e.ss, &e.tcp_timer);
    tcp_fasttmr();
    if (e.tcp_timer_mod2 == 0) tcp_slowtmr();
    e.tcp_timer_mod2 = (e.tcp_timer_mod2 + 1) % 2;
}

void device_read_handler_send(void* unused, uint8_t* data, int data_len) {
    tun2socks_engine& e = g_engine;
    const char* name = "device_read_handler_send";
    // Taken at once: the device may read the next packet; the data stays valid until we return.
    PacketSink_Done(&e.device_read_interface);

    if (process_device_udp_packet(data, data_len)) return;
    if (!e.stack_ready) return;  // nothing to deliver to before the stack is up

    if (data_len >= 65536) {
        BLog(BLOG_WARNING, "[%s] device read: packet too large", name);
        return;
    }
    struct pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(data_len), PBUF_POOL);
    if (!p) {
        BLog(BLOG_WARNING, "[%s] device read: pbuf_alloc failed", name);
        return;
    }
    pbuf_take(p, data, u16_t(data_len));
    if (e.the_netif.input(p, &e.the_netif) != ERR_OK) {
        BLog(BLOG_WARNING, "[%s] device read: input failed", name);
        pbuf_free(p);
    }
}

void stack_teardown(void) {
    tun2socks_engine& e = g_engine;
    if (e.listener_ip6) {
        tcp_close(e.listener_ip6);
        e.listener_ip6 = nullptr;
    }
    if (e.listener) {
        tcp_close(e.listener);
        e.listener = nullptr;
    }
    // Connections no client owns any more (closing, TIME-WAIT, not yet accepted) are aborted so
    // that nothing is carried into the next start.
    while (tcp_active_pcbs) {
        struct tcp_pcb* pcb = tcp_active_pcbs;
        tcp_arg(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        tcp_err(pcb, nullptr);
        tcp_abort(pcb);
    }
    while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
    while (tcp_bound_pcbs) tcp_close(tcp_bound_pcbs);
    while (tcp_listen_pcbs.listen_pcbs) tcp_close(reinterpret_cast<struct tcp_pcb*>(tcp_listen_pcbs.listen_pcbs));
    // Incomplete datagrams are never aged while running; age them out now.
    for (int i = 0; i <= IP_REASS_MAXAGE; i++) ip_reass_tmr();
    for (int i = 0; i <= IPV6_REASS_MAXAGE; i++) ip6_reass_tmr();
    if (e.have_netif) {
        netif_remove(&e.the_netif);
        e.have_netif = 0;
    }
    e.stack_ready = 0;
}
