// SOCKS5 client of the tunnel engine: connects to a SOCKS5 server, negotiates (no authentication,
// or user name and password), asks it to CONNECT to an IPv4 or IPv6 destination, then hands the
// raw streams to its user.  Handshakes that get no answer end after a time-out.
#pragma once

#include "base/DebugObject.h"
#include "system/BAddr.h"
#include "system/BConnection.h"
#include "system/BReactor.h"

#include <cstddef>
#include <cstdint>

enum {
    BSOCKSCLIENT_EVENT_ERROR = 1,         // the client can only be freed now
    BSOCKSCLIENT_EVENT_UP = 2,            // the streams are ready
    BSOCKSCLIENT_EVENT_ERROR_CLOSED = 3,  // the server ended its stream after up
};

enum {
    BSOCKSCLIENT_STATE_CONNECTING = 1,
    BSOCKSCLIENT_STATE_SENDING_HELLO = 2,
    BSOCKSCLIENT_STATE_SENT_HELLO = 3,
    BSOCKSCLIENT_STATE_SENDING_REQUEST = 4,
    BSOCKSCLIENT_STATE_SENT_REQUEST = 5,
    BSOCKSCLIENT_STATE_RECEIVED_REPLY_HEADER = 6,
    BSOCKSCLIENT_STATE_UP = 7,
    BSOCKSCLIENT_STATE_SENDING_PASSWORD = 10,
    BSOCKSCLIENT_STATE_SENT_PASSWORD = 11,
};

enum {
    BSOCKSCLIENT_AUTH_NONE = 0,
    BSOCKSCLIENT_AUTH_PASSWORD = 2,
};

// One entry of the authentication list.  The texts must outlive the client.
struct BSocksClient_auth_info {
    int auth_type;
    const char* username;
    size_t username_len;
    const char* password;
    size_t password_len;
};

BSocksClient_auth_info BSocksClient_auth_none();
BSocksClient_auth_info BSocksClient_auth_password(const char* username, size_t username_len, const char* password,
                                                  size_t password_len);

typedef void (*BSocksClient_handler)(void* user, int event);

// Time-out for the whole handshake, from BSocksClient_Init to up.
enum { BSOCKSCLIENT_HANDSHAKE_TIMEOUT_MS = 10000 };

struct BSocksClient {
    const BSocksClient_auth_info* auth_info;
    size_t num_auth_info;
    BAddr dest_addr;
    BSocksClient_handler handler;
    void* user;
    BReactor* reactor;
    int state;
    int ended;        // error or closed was reported: nothing follows
    uint8_t* buffer;  // control buffer, resized per message, freed when up
    // control I/O
    int control_send_len;  // message length being sent
    int control_sent;
    int control_recv_len;  // exact length wanted
    int control_recvd;
    BReactorTimer timeout_timer;
    BConnector connector;
    int have_connector;
    BConnection con;
    int have_con;
    DebugObject d_obj;
};

// Starts connecting to the server.  1, or 0 after logging "BConnector_Init failed".
int BSocksClient_Init(BSocksClient* o, BAddr server_addr, const BSocksClient_auth_info* auth_info, size_t num_auth_info,
                      BAddr dest_addr, BSocksClient_handler handler, void* user, BReactor* reactor);
void BSocksClient_Free(BSocksClient* o);
// The same, and the server sees its connection reset rather than ended (BConnection_FreeReset).
void BSocksClient_FreeReset(BSocksClient* o);
// Up only; valid until BSocksClient_Free.  The user installs its own handlers on them.
StreamSink* BSocksClient_GetSendInterface(BSocksClient* o);
StreamSource* BSocksClient_GetRecvInterface(BSocksClient* o);
// Up only: ends the stream towards the server once what was offered on the send interface has
// gone (see BConnection_ShutdownSend); the server's data keeps arriving.
void BSocksClient_ShutdownSend(BSocksClient* o);
