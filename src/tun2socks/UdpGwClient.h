// Client side of the UDP-gateway link: every (local, remote) address pair of the PC is one
// connection with a 16-bit id, each with its own queue of frames; a fair queue merges them onto
// the server link, an idle monitor sends keep-alives, and frames coming back are matched to their
// connection by id.  The server link itself (a byte stream each way) is attached and detached by
// the owner; frames wait in the connections' queues while there is none.
#pragma once

#include "base/BList.h"
#include "base/DebugObject.h"
#include "system/BAddr.h"
#include "system/BReactor.h"
#include "system/flow/IdleMonitor.h"
#include "system/flow/PacketFairQueue.h"
#include "system/flow/PacketProtoDecoder.h"
#include "system/flow/PacketProtoFlow.h"
#include "system/flow/PacketStreamSender.h"
#include "system/flow/SinkConnector.h"
#include "system/udpgw_proto.h"

#include <cstdint>
#include <map>
#include <vector>

// Called when the decoder finds a frame too long for the link; the owner drops the link.  The
// client may be disconnected or freed inside.
typedef void (*UdpGwClient_handler_servererror)(void* user);
// One valid reply for a connection: the PC's address, the address it talked to, the payload.
// The data is valid only during the call.
typedef void (*UdpGwClient_handler_received)(void* user, BAddr local_addr, BAddr remote_addr, const uint8_t* data,
                                             int data_len);

struct UdpGwClient;

struct UdpGwClient_conaddr {
    BAddr local_addr;
    BAddr remote_addr;
};

// Remote address first, then local, in BAddrCompare's order.
struct UdpGwClient_conaddr_less {
    bool operator()(const UdpGwClient_conaddr& a, const UdpGwClient_conaddr& b) const;
};

struct UdpGwClient_connection;
typedef std::map<UdpGwClient_conaddr, UdpGwClient_connection*, UdpGwClient_conaddr_less> UdpGwClient_addr_map;

struct UdpGwClient_connection {
    UdpGwClient* client;
    UdpGwClient_conaddr conaddr;
    // the first datagram, sent by first_job once the connection's queue offers a buffer
    int first_flags;
    const uint8_t* first_data;
    int first_data_len;
    uint16_t conid;
    BJob first_job;
    // least-recently-used list
    BListLinks<UdpGwClient_connection> lru_links;
    PacketFairQueueFlow send_qflow;
    PacketProtoFlow send_ppflow;
    PacketWriter* send_if;
};

struct UdpGwClient {
    int udp_mtu;
    int max_connections;
    int send_buffer_size;
    btime_t keepalive_time;
    BReactor* reactor;
    void* user;
    UdpGwClient_handler_servererror handler_servererror;
    UdpGwClient_handler_received handler_received;
    int udpgw_mtu;  // largest frame without the length prefix
    int pp_mtu;     // with it
    UdpGwClient_addr_map connections_by_addr;
    std::vector<UdpGwClient_connection*> connections_by_id;
    int num_connections;
    uint16_t next_conid;
    BList<UdpGwClient_connection, &UdpGwClient_connection::lru_links> lru;  // least recently used first
    PacketFairQueue send_queue;
    IdleMonitor send_monitor;
    SinkConnector send_connector;
    uint8_t keepalive_packet[UDPGW_KEEPALIVE_FRAME_LEN];
    PacketFairQueueFlow keepalive_qflow;
    int keepalive_sending;
    int have_server;
    // while have_server
    PacketProtoDecoder recv_decoder;
    PacketSink recv_if;
    PacketStreamSender send_sender;
    DebugObject d_obj;
};

// udp_mtu: the largest payload carried (0..65535 - UDPGW_MAX_HEADER - 2); max_connections:
// 1..65536; send_buffer_size: frames queued per connection (>= 1).  1, or 0 when the sizes are
// out of range or a component cannot be set up.
int UdpGwClient_Init(UdpGwClient* o, int udp_mtu, int max_connections, int send_buffer_size, btime_t keepalive_time,
                     BReactor* reactor, void* user, UdpGwClient_handler_servererror handler_servererror,
                     UdpGwClient_handler_received handler_received);
void UdpGwClient_Free(UdpGwClient* o);
// Queues one datagram for remote_addr (IPv4 or IPv6) from local_addr; data_len at most the UDP
// MTU.  A datagram that opens a connection is sent by a job: its data must stay valid until the
// reactor's pending jobs have run.  Failures drop the datagram and are logged.
void UdpGwClient_SendDatagram(UdpGwClient* o, BAddr local_addr, BAddr remote_addr, int is_dns, const uint8_t* data,
                              int data_len);
// Attaches the server link.  1, or 0 ("PacketProtoDecoder_Init failed").  No link may be attached.
int UdpGwClient_ConnectServer(UdpGwClient* o, StreamSink* send_if, StreamSource* recv_if);
// Detaches the link (it must then be freed); a frame half sent goes again whole on the next link.
void UdpGwClient_DisconnectServer(UdpGwClient* o);
int UdpGwClient_NumConnections(const UdpGwClient* o);
