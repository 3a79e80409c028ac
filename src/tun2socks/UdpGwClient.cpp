#include "tun2socks/UdpGwClient.h"

#include "base/BAssert.h"
#include "base/BLog.h"

#include <new>

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_UdpGwClient

bool UdpGwClient_conaddr_less::operator()(const UdpGwClient_conaddr& a, const UdpGwClient_conaddr& b) const {
    if (int c = BAddrCompare(a.remote_addr, b.remote_addr)) return c > 0;
    return BAddrCompare(a.local_addr, b.local_addr) > 0;
}

namespace {

typedef UdpGwClient_connection Connection;

// Writes one frame into the connection's queue.
void SendPacket(Connection* con, uint8_t flags, const uint8_t* data, int data_len) {
    UdpGwClient* o = con->client;
    uint8_t* out;
    if (!PacketWriter_StartPacket(con->send_if, &out)) {
        BLog(BLOG_ERROR, "out of buffer");
        return;
    }
    const size_t len = UdpGw_EncodeBody(flags, con->conid, con->conaddr.remote_addr, data, size_t(data_len), out,
                                        size_t(o->udpgw_mtu));
    // The sizes were checked by the caller; a zero here would be a broken invariant.
    BASSERT(len > 0);
    PacketWriter_EndPacket(con->send_if, int(len));
}

void FirstJobHandler(void* user) {
    Connection* con = static_cast<Connection*>(user);
    SendPacket(con, uint8_t(con->first_flags | UDPGW_FLAG_REBIND), con->first_data, con->first_data_len);
    con->first_data = nullptr;
}

// The first id from the candidate on that no connection holds.  Only called below the limit.
uint16_t NextFreeConid(UdpGwClient* o) {
    BASSERT(o->num_connections < o->max_connections);
    while (o->connections_by_id[o->next_conid]) {
        o->next_conid = (o->next_conid + 1 == o->max_connections) ? 0 : uint16_t(o->next_conid + 1);
    }
    return o->next_conid;
}

void NewConnection(UdpGwClient* o, const UdpGwClient_conaddr& conaddr, int flags, const uint8_t* data, int data_len) {
    Connection* con = new (std::nothrow) Connection();
    if (!con) {
        BLog(BLOG_ERROR, "malloc failed");
        return;
    }
    con->client = o;
    con->conaddr = conaddr;
    con->first_flags = flags;
    con->first_data = data;
    con->first_data_len = data_len;
    con->conid = NextFreeConid(o);
    con->lru_links = {};
    // Set before the queue exists: the queue offers its first buffer through jobs set later,
    // which therefore run first.
    BJob_Init(&con->first_job, o->reactor, FirstJobHandler, con);
    BJob_Set(&con->first_job);
    PacketFairQueueFlow_Init(&con->send_qflow, &o->send_queue);
    if (!PacketProtoFlow_Init(&con->send_ppflow, o->udpgw_mtu, o->send_buffer_size,
                              PacketFairQueueFlow_GetInput(&con->send_qflow), o->reactor)) {
        BLog(BLOG_ERROR, "PacketProtoFlow_Init failed");
        PacketFairQueueFlow_Free(&con->send_qflow);
        BJob_Free(&con->first_job);
        delete con;
        return;
    }
    con->send_if = PacketProtoFlow_GetInput(&con->send_ppflow);
    // Node allocations only ever happen here, once per connection.
    try {
        o->connections_by_addr.emplace(conaddr, con);
    } catch (const std::bad_alloc&) {
        BLog(BLOG_ERROR, "malloc failed");
        PacketProtoFlow_Free(&con->send_ppflow);
        PacketFairQueueFlow_Free(&con->send_qflow);
        BJob_Free(&con->first_job);
        delete con;
        return;
    }
    o->connections_by_id[con->conid] = con;
    o->lru.Append(con);
    o->num_connections++;
}

void FreeConnection(UdpGwClient* o, Connection* con) {
    o->connections_by_addr.erase(con->conaddr);
    o->connections_by_id[con->conid] = nullptr;
    o->lru.Remove(con);
    o->num_connections--;
    PacketProtoFlow_Free(&con->send_ppflow);
    PacketFairQueueFlow_Free(&con->send_qflow);
    BJob_Free(&con->first_job);
    delete con;
}

void KeepaliveDone(void* user) {
    UdpGwClient* o = static_cast<UdpGwClient*>(user);
    o->keepalive_sending = 0;
}

void KeepaliveHandler(void* user) {
    UdpGwClient* o = static_cast<UdpGwClient*>(user);
    if (o->keepalive_sending) return;
    BLog(BLOG_INFO, "keepalive");
    PacketSink_Sender_Send(PacketFairQueueFlow_GetInput(&o->keepalive_qflow), o->keepalive_packet,
                           int(sizeof(o->keepalive_packet)));
    o->keepalive_sending = 1;
}

void DecoderError(void* user) {
    UdpGwClient* o = static_cast<UdpGwClient*>(user);
    BASSERT(o->have_server);
    BLog(BLOG_ERROR, "decoder error");
    o->handler_servererror(o->user);  // last: the owner may drop the link or free us
}

void RecvHandler(void* user, uint8_t* data, int data_len) {
    UdpGwClient* o = static_cast<UdpGwClient*>(user);
    // Taken at once; the decoder keeps the bytes until this returns.
    PacketSink_Done(&o->recv_if);

    UdpGwFrame frame;
    switch (UdpGw_DecodeBody(data, size_t(data_len), &frame)) {
    case UDPGW_DECODE_OK: break;
    case UDPGW_DECODE_MISSING_HEADER: BLog(BLOG_ERROR, "missing header"); return;
    case UDPGW_DECODE_MISSING_IPV6: BLog(BLOG_ERROR, "missing ipv6 address"); return;
    case UDPGW_DECODE_MISSING_IPV4: BLog(BLOG_ERROR, "missing ipv4 address"); return;
    }
    if (frame.dataLen > size_t(o->udp_mtu)) {
        BLog(BLOG_ERROR, "too much data");
        return;
    }
    Connection* con = frame.conid < o->connections_by_id.size() ? o->connections_by_id[frame.conid] : nullptr;
    if (!con) {
        BLog(BLOG_ERROR, "unknown conid");
        return;
    }
    if (!BAddr_Equal(frame.addr, con->conaddr.remote_addr)) return;
    o->lru.MoveToEnd(con);
    o->handler_received(o->user, con->conaddr.local_addr, con->conaddr.remote_addr, frame.data, int(frame.dataLen));
}

}  // namespace

int UdpGwClient_Init(UdpGwClient* o, int udp_mtu, int max_connections, int send_buffer_size, btime_t keepalive_time,
                     BReactor* reactor, void* user, UdpGwClient_handler_servererror handler_servererror,
                     UdpGwClient_handler_received handler_received) {
    if (udp_mtu < 0 || udp_mtu > int(UDPGW_MAX_BODY - UDPGW_MAX_HEADER)) return 0;
    if (max_connections < 1 || max_connections > 65536) return 0;
    if (send_buffer_size < 1) return 0;
    o->udp_mtu = udp_mtu;
    o->max_connections = max_connections;
    o->send_buffer_size = send_buffer_size;
    o->keepalive_time = keepalive_time;
    o->reactor = reactor;
    o->user = user;
    o->handler_servererror = handler_servererror;
    o->handler_received = handler_received;
    o->udpgw_mtu = udp_mtu + int(UDPGW_MAX_HEADER);
    o->pp_mtu = o->udpgw_mtu + int(UDPGW_LENGTH_PREFIX);
    o->connections_by_addr.clear();
    try {
        o->connections_by_id.assign(size_t(max_connections), nullptr);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    o->num_connections = 0;
    o->next_conid = 0;
    o->lru = {};

    SinkConnector_Init(&o->send_connector, o->pp_mtu, reactor);
    IdleMonitor_Init(&o->send_monitor, FlowProvider_Iface(&o->send_connector), reactor, keepalive_time,
                     KeepaliveHandler, o);
    if (!PacketFairQueue_Init(&o->send_queue, IdleMonitor_GetInput(&o->send_monitor), reactor)) {
        IdleMonitor_Free(&o->send_monitor);
        FlowProvider_Free(&o->send_connector);
        o->connections_by_id.clear();
        return 0;
    }
    UdpGw_EncodeKeepAlive(o->keepalive_packet, sizeof(o->keepalive_packet));
    PacketFairQueueFlow_Init(&o->keepalive_qflow, &o->send_queue);
    FlowIface_SetUser(PacketFairQueueFlow_GetInput(&o->keepalive_qflow), KeepaliveDone, o);
    o->keepalive_sending = 0;
    o->have_server = 0;
    DebugObject_Init(&o->d_obj);
    return 1;
}

void UdpGwClient_Free(UdpGwClient* o) {
    DebugObject_Free(&o->d_obj);
    if (o->have_server) UdpGwClient_DisconnectServer(o);
    PacketFairQueue_PrepareFree(&o->send_queue);
    while (o->lru.first) FreeConnection(o, o->lru.first);
    PacketFairQueueFlow_Free(&o->keepalive_qflow);
    PacketFairQueue_Free(&o->send_queue);
    IdleMonitor_Free(&o->send_monitor);
    FlowProvider_Free(&o->send_connector);
    o->connections_by_addr.clear();
    o->connections_by_id.clear();
    o->connections_by_id.shrink_to_fit();
}

void UdpGwClient_SendDatagram(UdpGwClient* o, BAddr local_addr, BAddr remote_addr, int is_dns, const uint8_t* data,
                              int data_len) {
    DebugObject_Access(&o->d_obj);
    if (remote_addr.type != BADDR_TYPE_IPV4 && remote_addr.type != BADDR_TYPE_IPV6) {
        BLog(BLOG_ERROR, "bad remote address");
        return;
    }
    if (data_len < 0 || data_len > o->udp_mtu) {
        BLog(BLOG_ERROR, "too much data");
        return;
    }
    int flags = is_dns ? UDPGW_FLAG_DNS : 0;
    UdpGwClient_conaddr conaddr;
    conaddr.local_addr = local_addr;
    conaddr.remote_addr = remote_addr;

    Connection* con;
    auto it = o->connections_by_addr.find(conaddr);
    if (it != o->connections_by_addr.end()) {
        con = it->second;
    } else if (o->num_connections < o->max_connections) {
        NewConnection(o, conaddr, flags, data, data_len);
        return;
    } else {
        // Reuse the least recently used connection and its id; the rebind flag tells the server.
        con = o->lru.first;
        auto node = o->connections_by_addr.extract(con->conaddr);
        node.key() = conaddr;
        con->conaddr = conaddr;
        o->connections_by_addr.insert(std::move(node));
        flags |= UDPGW_FLAG_REBIND;
        if (BJob_IsSet(&con->first_job)) {
            // Its first datagram has not left yet; this one goes in its place.
            con->first_flags = flags;
            con->first_data = data;
            con->first_data_len = data_len;
            o->lru.MoveToEnd(con);
            return;
        }
    }
    o->lru.MoveToEnd(con);
    SendPacket(con, uint8_t(flags), data, data_len);
}

int UdpGwClient_ConnectServer(UdpGwClient* o, StreamSink* send_if, StreamSource* recv_if) {
    DebugObject_Access(&o->d_obj);
    BASSERT(!o->have_server);
    PacketSink_Init(&o->recv_if, o->udpgw_mtu, RecvHandler, o, o->reactor);
    if (!PacketProtoDecoder_Init(&o->recv_decoder, recv_if, &o->recv_if, o->reactor, o, DecoderError)) {
        BLog(BLOG_ERROR, "PacketProtoDecoder_Init failed");
        FlowIface_Free(&o->recv_if);
        return 0;
    }
    PacketStreamSender_Init(&o->send_sender, send_if, o->pp_mtu, o->reactor);
    SinkConnector_ConnectOutput(&o->send_connector, FlowProvider_Iface(&o->send_sender));
    o->have_server = 1;
    return 1;
}

void UdpGwClient_DisconnectServer(UdpGwClient* o) {
    DebugObject_Access(&o->d_obj);
    BASSERT(o->have_server);
    SinkConnector_DisconnectOutput(&o->send_connector);
    FlowProvider_Free(&o->send_sender);
    PacketProtoDecoder_Free(&o->recv_decoder);
    FlowIface_Free(&o->recv_if);
    o->have_server = 0;
}

int UdpGwClient_NumConnections(const UdpGwClient* o) {
    return o->num_connections;
}
