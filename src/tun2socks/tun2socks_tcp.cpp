// The TCP path: every connection the stack accepts gets its own SOCKS5 connection to the
// destination the application asked for, and bytes are relayed both ways with flow control
// resting on two fixed buffers, the stack's window and its send buffer.
#include "base/BLog.h"
#include "tun2socks/tun2socks_internal.h"

#include "lwip/priv/tcp_priv.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_tun2socks

// As much as the stack's send buffer holds: the next receive starts only once all of it is
// queued, so each turn of the loop moves a whole send buffer's worth per connection.  Smaller
// reads also keep the loopback socket's window shut: the kernel opens it again only by whole
// segments, which on loopback are up to 64 KiB, and the local service then waits on its probes.
enum { CLIENT_SOCKS_RECV_BUF_SIZE = TCP_SND_BUF };

struct ClientCall;

struct tcp_relay_client {
    // Callers in the middle of a call into this client, innermost first: they learn here whether
    // the record was released or the application side went away meanwhile.
    ClientCall* calls;
    tcp_relay_client* list_prev;
    tcp_relay_client* list_next;
    BAddr local_addr;   // the destination the application asked for
    BAddr remote_addr;  // the application's end
    struct tcp_pcb* pcb;
    int client_closed;  // the application side is gone (pcb released)
    int client_eof;     // the application finished sending; its side stays open for our data
    int client_reset;   // the application's connection was reset or failed: so is the SOCKS one
    uint8_t buf[TCP_WND];
    int buf_used;
    char* socks_username;
    BSocksClient_auth_info auth_info[2];
    BSocksClient socks_client;
    int socks_up;
    int socks_closed;
    int socks_send_shut;
    StreamSink* socks_send_if;
    StreamSource* socks_recv_if;
    uint8_t socks_recv_buf[CLIENT_SOCKS_RECV_BUF_SIZE];
    int socks_recv_buf_used;  // -1 when nothing received is outstanding
    int socks_recv_buf_sent;
    int socks_recv_waiting;
    int socks_recv_tcp_pending;
};

struct ClientCall {
    tcp_relay_client* c;
    ClientCall* prev;
    int released = 0;
    int client_gone = 0;
    int pcb_freed = 0;  // the stack's connection was aborted: the stack must hear ERR_ABRT
    explicit ClientCall(tcp_relay_client* client) : c(client), prev(client->calls) { c->calls = this; }
    ~ClientCall() {
        if (!released) c->calls = prev;
    }
    ClientCall(const ClientCall&) = delete;
    ClientCall& operator=(const ClientCall&) = delete;
};

namespace {

void client_log(tcp_relay_client* c, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void client_log(tcp_relay_client* c, int level, const char* fmt, ...) {
    if (!BLog_WouldLog(BLOG_CHANNEL_tun2socks, level)) return;
    char local[BADDR_MAX_PRINT_LEN];
    char remote[BADDR_MAX_PRINT_LEN];
    BAddr_ToString(&c->local_addr, local);
    BAddr_ToString(&c->remote_addr, remote);
    BLog_Begin();
    BLog_AppendText("Total Clients: %05d Local addr: %s, Remote addr: %s: ", g_engine.num_clients, local, remote);
    va_list ap;
    va_start(ap, fmt);
    BLog_AppendTextV(fmt, ap);
    va_end(ap);
    BLog_Finish(BLOG_CHANNEL_tun2socks, level);
}

void notify_client_gone(tcp_relay_client* c, bool pcb_freed) {
    for (ClientCall* k = c->calls; k; k = k->prev) {
        k->client_gone = 1;
        if (pcb_freed) k->pcb_freed = 1;
    }
}

BAddr pcb_addr(const ip_addr_t* ip, u16_t port_host_order) {
    if (IP_IS_V6(ip)) {
        uint8_t bytes[16];
        std::memcpy(bytes, ip_2_ip6(ip)->addr, 16);
        return BAddr_MakeIPv6(bytes, htons(port_host_order));
    }
    return BAddr_MakeIPv4(ip4_addr_get_u32(ip_2_ip4(ip)), htons(port_host_order));
}

// lwIP's tcp_close resets and frees a connection whose received data was not all consumed.
bool close_would_reset(const struct tcp_pcb* pcb) {
    return (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT) &&
           (pcb->refused_data != nullptr || pcb->rcv_wnd != TCP_WND_MAX(pcb));
}

void client_dealloc(tcp_relay_client* c);
void client_handle_freed_client(tcp_relay_client* c, bool pcb_freed);
bool client_free_client(tcp_relay_client* c);
void client_abort_client(tcp_relay_client* c);
void client_free_socks(tcp_relay_client* c);
void client_socks_handler(void* user, int event);
void client_socks_send_handler_done(void* user, int data_len);
void client_socks_recv_done(void* user, int data_len);
err_t client_recv_func(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err);
err_t client_recv_drain_func(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err);
err_t client_sent_func(void* arg, struct tcp_pcb* pcb, u16_t len);
void client_err_func(void* arg, err_t err);

void client_clear_callbacks(struct tcp_pcb* pcb) {
    tcp_arg(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
}

void client_send_to_socks(tcp_relay_client* c) {
    ByteStream_Start(c->socks_send_if, c->buf, c->buf_used);
}

// Once the application has finished sending and everything it sent went to SOCKS, our side of
// the SOCKS connection stops sending too; replies still flow back.
void client_shutdown_socks_send(tcp_relay_client* c) {
    if (!c->client_eof || c->socks_send_shut || !c->socks_up || c->socks_closed || c->buf_used > 0) return;
    BSocksClient_ShutdownSend(&c->socks_client);
    c->socks_send_shut = 1;
    client_log(c, BLOG_INFO, "SOCKS send side shut");
}

void client_socks_recv_initiate(tcp_relay_client* c) {
    ByteStream_Start(c->socks_recv_if, c->socks_recv_buf, CLIENT_SOCKS_RECV_BUF_SIZE);
}

// Queues received SOCKS data into the stack.  false when the client was aborted.
bool client_socks_recv_send_out(tcp_relay_client* c) {
    do {
        int to_write = c->socks_recv_buf_used - c->socks_recv_buf_sent;
        const int room = int(tcp_sndbuf(c->pcb));
        if (to_write > room) to_write = room;
        if (to_write == 0) break;
        const err_t err =
            tcp_write(c->pcb, c->socks_recv_buf + c->socks_recv_buf_sent, u16_t(to_write), TCP_WRITE_FLAG_COPY);
        if (err != ERR_OK) {
            if (err == ERR_MEM) break;
            client_log(c, BLOG_INFO, "tcp_write failed (%d)", int(err));
            client_abort_client(c);
            return false;
        }
        c->socks_recv_buf_sent += to_write;
        c->socks_recv_tcp_pending += to_write;
    } while (c->socks_recv_buf_sent < c->socks_recv_buf_used);

    const err_t err = tcp_output(c->pcb);
    if (err != ERR_OK) {
        client_log(c, BLOG_INFO, "tcp_output failed (%d)", int(err));
        client_abort_client(c);
        return false;
    }
    if (c->socks_recv_buf_sent == c->socks_recv_buf_used) {
        c->socks_recv_buf_used = -1;
    } else if (c->socks_recv_tcp_pending > 0) {
        c->socks_recv_waiting = 1;
    } else {
        client_log(c, BLOG_ERROR, "can't queue data, but all data was confirmed !?!");
        client_abort_client(c);
        return false;
    }
    return true;
}

void client_dealloc(tcp_relay_client* c) {
    tun2socks_engine& e = g_engine;
    if (c->list_prev) c->list_prev->list_next = c->list_next;
    else e.clients_first = c->list_next;
    if (c->list_next) c->list_next->list_prev = c->list_prev;
    else e.clients_last = c->list_prev;
    e.num_clients--;
    for (ClientCall* k = c->calls; k; k = k->prev) {
        k->released = 1;
        k->client_gone = 1;
    }
    std::free(c->socks_username);
    delete c;
}

void client_handle_freed_client(tcp_relay_client* c, bool pcb_freed) {
    notify_client_gone(c, pcb_freed);
    c->client_closed = 1;
    c->pcb = nullptr;
    if (!c->socks_closed && c->buf_used > 0) {
        client_log(c, BLOG_INFO, "waiting untill buffered data is sent to SOCKS");
        return;
    }
    if (!c->socks_closed) client_free_socks(c);
    else client_dealloc(c);
}

// Closes the application's connection.  true when the stack's connection was freed (reset)
// rather than closed gracefully.
bool client_free_client(tcp_relay_client* c) {
    struct tcp_pcb* pcb = c->pcb;
    client_clear_callbacks(pcb);
    bool freed = false;
    if (close_would_reset(pcb)) {
        tcp_abort(pcb);
        freed = true;
    } else {
        const err_t err = tcp_close(pcb);
        if (err != ERR_OK) {
            client_log(c, BLOG_ERROR, "tcp_close failed (%d)", int(err));
            tcp_abort(pcb);
            freed = true;
        }
    }
    client_handle_freed_client(c, freed);
    return freed;
}

void client_abort_client(tcp_relay_client* c) {
    c->client_reset = 1;
    client_clear_callbacks(c->pcb);
    tcp_abort(c->pcb);
    client_handle_freed_client(c, true);
}

void client_free_socks(tcp_relay_client* c) {
    if (c->socks_up && !c->client_closed) {
        // Nothing more is taken from the application for this connection.
        tcp_recv(c->pcb, client_recv_drain_func);
    }
    // What the application sent before its reset has gone to SOCKS by now; the server must not
    // take it for a whole stream either.
    if (c->client_reset) BSocksClient_FreeReset(&c->socks_client);
    else BSocksClient_Free(&c->socks_client);
    c->socks_closed = 1;
    if (c->socks_up && (c->socks_recv_buf_used != -1 || c->socks_recv_tcp_pending > 0) && !c->client_closed) {
        client_log(c, BLOG_INFO, "waiting until buffered data is sent to client");
        return;
    }
    if (!c->client_closed) client_free_client(c);
    else client_dealloc(c);
}

void client_socks_handler(void* user, int event) {
    tcp_relay_client* c = static_cast<tcp_relay_client*>(user);
    switch (event) {
    case BSOCKSCLIENT_EVENT_ERROR:
        client_log(c, BLOG_INFO, "SOCKS error");
        if (c->socks_up && !c->client_closed) {
            // The stream broke off (the service resets what it gives up): the application must
            // not take what it got for the whole stream, so it sees a reset too, never an end.
            BSocksClient_Free(&c->socks_client);
            c->socks_closed = 1;
            client_abort_client(c);
            break;
        }
        client_free_socks(c);
        break;
    case BSOCKSCLIENT_EVENT_ERROR_CLOSED:
        client_log(c, BLOG_INFO, "SOCKS closed");
        client_free_socks(c);
        break;
    case BSOCKSCLIENT_EVENT_UP: {
        client_log(c, BLOG_INFO, "SOCKS up");
        c->socks_send_if = BSocksClient_GetSendInterface(&c->socks_client);
        FlowIface_SetUser(c->socks_send_if, client_socks_send_handler_done, c);
        c->socks_recv_if = BSocksClient_GetRecvInterface(&c->socks_client);
        FlowIface_SetUser(c->socks_recv_if, client_socks_recv_done, c);
        c->socks_recv_buf_used = -1;
        c->socks_recv_tcp_pending = 0;
        if (!c->client_closed) tcp_sent(c->pcb, client_sent_func);
        c->socks_up = 1;
        if (c->buf_used > 0) client_send_to_socks(c);
        else client_shutdown_socks_send(c);
        if (!c->client_closed) client_socks_recv_initiate(c);
        break;
    }
    default: break;
    }
}

void client_socks_send_handler_done(void* user, int data_len) {
    tcp_relay_client* c = static_cast<tcp_relay_client*>(user);
    std::memmove(c->buf, c->buf + data_len, size_t(c->buf_used - data_len));
    c->buf_used -= data_len;
    if (!c->client_closed) {
        // The window reopens only as SOCKS takes the data.
        tcp_recved(c->pcb, u16_t(data_len));
    }
    if (c->buf_used > 0) {
        client_send_to_socks(c);
        return;
    }
    if (c->client_closed) {
        client_log(c, BLOG_INFO, "removing after client went down");
        client_free_socks(c);
        return;
    }
    client_shutdown_socks_send(c);
}

void client_socks_recv_done(void* user, int data_len) {
    tcp_relay_client* c = static_cast<tcp_relay_client*>(user);
    if (c->client_closed) return;
    c->socks_recv_buf_used = data_len;
    c->socks_recv_buf_sent = 0;
    c->socks_recv_waiting = 0;
    if (!client_socks_recv_send_out(c)) return;
    if (c->socks_recv_buf_used == -1) client_socks_recv_initiate(c);
}

err_t client_recv_func(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
    tcp_relay_client* c = static_cast<tcp_relay_client*>(arg);
    if (!p) {
        client_log(c, BLOG_INFO, "client closed");
        c->client_eof = 1;
        if (c->socks_closed) return client_free_client(c) ? ERR_ABRT : ERR_OK;
        // Keep the connection for the replies; SOCKS stops receiving once the buffer is through.
        client_shutdown_socks_send(c);
        return ERR_OK;
    }
    if (p->tot_len > sizeof(c->buf) - size_t(c->buf_used)) {
        client_log(c, BLOG_ERROR, "no buffer for data !?!");
        return ERR_MEM;
    }
    const bool was_empty = c->buf_used == 0;
    pbuf_copy_partial(p, c->buf + c->buf_used, p->tot_len, 0);
    c->buf_used += p->tot_len;
    pbuf_free(p);
    if (was_empty && c->socks_up && !c->socks_closed) {
        ClientCall call(c);
        SyncMark sync(&g_engine.ss);
        client_send_to_socks(c);
        sync.Commit();
        if (call.pcb_freed) return ERR_ABRT;
    }
    return ERR_OK;
}

// After SOCKS went away while its data is still being delivered: the application's data is
// dropped (there is nobody to take it), its end of stream only noted.
err_t client_recv_drain_func(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
    tcp_relay_client* c = static_cast<tcp_relay_client*>(arg);
    if (!p) {
        c->client_eof = 1;
        return ERR_OK;
    }
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
}

err_t client_sent_func(void* arg, struct tcp_pcb* pcb, u16_t len) {
    tcp_relay_client* c = static_cast<tcp_relay_client*>(arg);
    c->socks_recv_tcp_pending -= len;
    if (c->socks_recv_buf_used > 0) {
        c->socks_recv_waiting = 0;
        ClientCall call(c);
        if (!client_socks_recv_send_out(c)) return ERR_ABRT;
        if (c->socks_recv_buf_used == -1 && !c->socks_closed) {
            SyncMark sync(&g_engine.ss);
            client_socks_recv_initiate(c);
            sync.Commit();
            if (call.pcb_freed) return ERR_ABRT;
        }
        return ERR_OK;
    }
    if (c->socks_closed && c->socks_recv_tcp_pending == 0) {
        client_log(c, BLOG_INFO, "removing after SOCKS went down");
        return client_free_client(c) ? ERR_ABRT : ERR_OK;
    }
    return ERR_OK;
}

void client_err_func(void* arg, err_t err) {
    tcp_relay_client* c = static_cast<tcp_relay_client*>(arg);
    client_log(c, BLOG_INFO, "client error (%d)", int(err));
    c->client_reset = 1;
    // The stack has already freed the connection.
    client_handle_freed_client(c, false);
}

}  // namespace

err_t listener_accept_func(void* arg, struct tcp_pcb* newpcb, err_t err) {
    tun2socks_engine& e = g_engine;
    const char* name = "listener_accept_func";
    // The stack reports a connection it could not allocate without one.
    if (err != ERR_OK || !newpcb) return ERR_VAL;

    SyncMark sync(&e.ss);
    tcp_relay_client* c = new (std::nothrow) tcp_relay_client();
    if (!c) {
        BLog(BLOG_ERROR, "[%s] listener accept: malloc failed", name);
        return ERR_MEM;
    }
    c->calls = nullptr;
    c->local_addr = pcb_addr(&newpcb->local_ip, newpcb->local_port);
    c->remote_addr = pcb_addr(&newpcb->remote_ip, newpcb->remote_port);

    c->auth_info[0] = e.socks_auth_info[0];
    if (e.socks_num_auth_info > 1) c->auth_info[1] = e.socks_auth_info[1];
    c->socks_username = nullptr;
    if (e.options.username && e.options.append_source_to_username) {
        char remote[BADDR_MAX_PRINT_LEN];
        BAddr_ToString(&c->remote_addr, remote);
        const size_t n = std::strlen(e.options.username) + 1 + std::strlen(remote) + 1;
        c->socks_username = static_cast<char*>(std::malloc(n));
        if (!c->socks_username) {
            BLog(BLOG_ERROR, "[%s] listener accept: malloc failed", name);
            delete c;
            return ERR_MEM;
        }
        std::snprintf(c->socks_username, n, "%s@%s", e.options.username, remote);
        c->auth_info[1].username = c->socks_username;
        c->auth_info[1].username_len = std::strlen(c->socks_username);
    }

    if (!BSocksClient_Init(&c->socks_client, e.socks_server_addr, c->auth_info, e.socks_num_auth_info, c->local_addr,
                           client_socks_handler, c, &e.ss)) {
        BLog(BLOG_ERROR, "[%s] listener accept: BSocksClient_Init failed", name);
        std::free(c->socks_username);
        delete c;
        return ERR_MEM;
    }

    c->list_next = nullptr;
    c->list_prev = e.clients_last;
    if (e.clients_last) e.clients_last->list_next = c;
    else e.clients_first = c;
    e.clients_last = c;
    e.num_clients++;

    c->pcb = newpcb;
    c->client_closed = 0;
    c->client_eof = 0;
    c->client_reset = 0;
    tcp_arg(newpcb, c);
    tcp_err(newpcb, client_err_func);
    tcp_recv(newpcb, client_recv_func);
    c->buf_used = 0;
    c->socks_up = 0;
    c->socks_closed = 0;
    c->socks_send_shut = 0;
    c->socks_recv_buf_used = -1;
    c->socks_recv_tcp_pending = 0;
    client_log(c, BLOG_INFO, "accepted");

    ClientCall call(c);
    sync.Commit();
    return call.pcb_freed ? ERR_ABRT : ERR_OK;
}

void tcp_relay_free_all_clients(void) {
    tun2socks_engine& e = g_engine;
    while (e.clients_first) {
        tcp_relay_client* c = e.clients_first;
        if (!c->client_closed) {
            client_clear_callbacks(c->pcb);
            tcp_abort(c->pcb);
            c->client_closed = 1;
            c->pcb = nullptr;
        }
        if (!c->socks_closed) {
            // Cut like the application's side: neither may take its stream for a whole one.
            BSocksClient_FreeReset(&c->socks_client);
            c->socks_closed = 1;
        }
        client_dealloc(c);
    }
}
