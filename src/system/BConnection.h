// The engine's outgoing TCP connections: BConnector opens one with a non-blocking connect on the
// reactor, BConnection then carries both byte streams through a StreamSink (send) and a
// StreamSource (receive) whose completions come from the loop.
#pragma once

#include "base/DebugObject.h"
#include "system/BAddr.h"
#include "system/BReactor.h"
#include "system/flow/ByteStream.h"

// ---- connector -----------------------------------------------------------------------------

// The kernel's buffers of every socket a connector opens, each way.  The engine's peer is the
// local service on loopback, where a small buffer costs no speed; left to the kernel, each grows
// to megabytes while the engine is the slower side, hundreds of connections then hold the
// machine's TCP memory, and its pressure drops and stalls every flow on the machine.  Bounded,
// the service is held back through the window instead.
enum { BCONNECTOR_SOCKET_BUFFER = 128 * 1024 };
// The largest segment on those connections.  The receive window reopens by whole segments, which
// on loopback are 64 KiB: with a buffer of a few of them the peer then waits with nothing acked
// while the engine reads, and gives up on a stream that moves slowly but steadily.
enum { BCONNECTOR_SEGMENT = 16 * 1024 };

// is_error: 0 connected, 1 the connect failed ("connection failed" is logged).
typedef void (*BConnector_handler)(void* user, int is_error);

struct BConnector {
    BReactor* reactor;
    void* user;
    BConnector_handler handler;
    int fd;  // -1 once handed to a BConnection
    BReactorFd rfd;
    BReactorIo io;
    int busy;
    int connected;
    DebugObject d_obj;
};

// Starts connecting to an IPv4 or IPv6 address.  Result 1; 0 when the socket cannot be made (logged).
// A refused connect is reported through the handler, never inside this call.
int BConnector_Init(BConnector* o, BAddr addr, BReactor* reactor, void* user, BConnector_handler handler);
// Closes the socket when it was not handed on; cancels a connect in flight.
void BConnector_Free(BConnector* o);

// ---- connection ----------------------------------------------------------------------------

enum {
    BCONNECTION_EVENT_ERROR = 1,
    BCONNECTION_EVENT_RECVCLOSED = 2,  // the peer ended its stream; sending stays possible
};

typedef void (*BConnection_handler)(void* user, int event);

enum {
    BCONNECTION_SEND_OPEN = 0,
    BCONNECTION_SEND_SHUT_PENDING = 1,  // shut once the queued send has gone
    BCONNECTION_SEND_SHUT = 2,
};

struct BConnection {
    BReactor* reactor;
    void* user;
    BConnection_handler handler;
    int fd;
    BReactorFd rfd;
    // send side
    StreamSink send_if;
    BReactorIo send_io;
    int send_busy;
    const uint8_t* send_data;
    int send_len;
    int send_sent;  // of the current offer
    int send_shut;  // BCONNECTION_SEND_*
    // receive side
    StreamSource recv_if;
    BReactorIo recv_io;
    int recv_busy;
    uint8_t* recv_data;
    int recv_len;
    int recv_closed;
    int freed;
    DebugObject d_obj;
};

// Takes over a connected connector's socket (the connector must still be freed by its owner) and
// sets up both stream interfaces.  Result 1.
int BConnection_Init(BConnection* o, BConnector* source, BReactor* reactor, void* user, BConnection_handler handler);
// Cancels operations in flight (none of their completions is delivered) and closes the socket.
void BConnection_Free(BConnection* o);
// The same, and the peer sees the connection reset, not ended: what it got is not the whole
// stream.  Bytes still queued in the socket are dropped.
void BConnection_FreeReset(BConnection* o);
// Valid until BConnection_Free.  Sends may take fewer bytes than offered.
StreamSink* BConnection_GetSendInterface(BConnection* o);
StreamSource* BConnection_GetRecvInterface(BConnection* o);
// Ends our sending direction (the peer sees the end of the stream) while receiving goes on.  With
// a send queued on the sink, every byte of it goes first (its completion then reports the whole
// length) and the socket is shut right after; otherwise it is shut at once.  Nothing may be sent
// afterwards; calling again does nothing.  A failure arrives from the loop as
// BCONNECTION_EVENT_ERROR, never inside this call.
void BConnection_ShutdownSend(BConnection* o);
