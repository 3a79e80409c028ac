#include "tun2socks/BSocksClient.h"

#include "base/BAssert.h"
#include "base/BLog.h"

#include <cstdlib>
#include <cstring>

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_BSocksClient

namespace {

constexpr uint8_t kSocksVersion = 5;
constexpr uint8_t kPasswordVersion = 1;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypIPv6 = 4;
constexpr int kReplyHeaderLen = 4;
constexpr int kReplyMaxLen = 22;

void ReportError(BSocksClient* o) {
    BReactor_StopTimer(o->reactor, &o->timeout_timer);
    if (o->ended) return;
    o->ended = 1;
    o->handler(o->user, BSOCKSCLIENT_EVENT_ERROR);
}

// Logs why the handshake failed and reports the failure.
void Fail(BSocksClient* o, int level, const char* why) {
    BLog(level, "%s", why);
    ReportError(o);
}

// Resizes the control buffer for the next message.  0 after reporting the failure.
int ResizeBuffer(BSocksClient* o, size_t size) {
    if (size > static_cast<size_t>(INT32_MAX)) {
        Fail(o, BLOG_ERROR, "size overflow");
        return 0;
    }
    uint8_t* buf = static_cast<uint8_t*>(std::realloc(o->buffer, size));
    if (!buf) {
        Fail(o, BLOG_ERROR, "BRealloc failed");
        return 0;
    }
    o->buffer = buf;
    return 1;
}

StreamSink* SendIf(BSocksClient* o) {
    return BConnection_GetSendInterface(&o->con);
}

StreamSource* RecvIf(BSocksClient* o) {
    return BConnection_GetRecvInterface(&o->con);
}

// Counts n more bytes of the control message moving through the stream; 1 when all `total` have
// moved, else 0 after asking for exactly the missing part (on receiving, bytes past a reply belong
// to the data phase).
template <typename Byte>
int ControlProgress(ByteStream<Byte>* stream, uint8_t* buffer, int* moved, int total, int n) {
    *moved += n;
    if (*moved >= total) return 1;
    ByteStream_Start(stream, buffer + *moved, total - *moved);
    return 0;
}

void StartSend(BSocksClient* o, int len) {
    o->control_send_len = len;
    o->control_sent = 0;
    ByteStream_Start(SendIf(o), o->buffer, len);
}

// Receives exactly `len` bytes into the control buffer at `offset`.
void StartRecv(BSocksClient* o, int offset, int len) {
    o->control_recv_len = offset + len;
    o->control_recvd = offset;
    ByteStream_Start(RecvIf(o), o->buffer + offset, len);
}

void SendRequest(BSocksClient* o) {
    const bool v6 = o->dest_addr.type == BADDR_TYPE_IPV6;
    const int len = v6 ? 22 : 10;
    if (!ResizeBuffer(o, len)) return;
    uint8_t* b = o->buffer;
    b[0] = kSocksVersion;
    b[1] = kCmdConnect;
    b[2] = 0;
    if (v6) {
        b[3] = kAtypIPv6;
        std::memcpy(b + 4, o->dest_addr.ipv6.ip, 16);
        std::memcpy(b + 20, &o->dest_addr.ipv6.port, 2);
    } else {
        b[3] = kAtypIPv4;
        std::memcpy(b + 4, &o->dest_addr.ipv4.ip, 4);
        std::memcpy(b + 8, &o->dest_addr.ipv4.port, 2);
    }
    o->state = BSOCKSCLIENT_STATE_SENDING_REQUEST;
    StartSend(o, len);
}

void SendPassword(BSocksClient* o, const BSocksClient_auth_info* auth) {
    if (auth->username_len < 1 || auth->username_len > 255 || auth->password_len < 1 || auth->password_len > 255)
        return Fail(o, BLOG_NOTICE, "invalid username/password length");
    const size_t len = 3 + auth->username_len + auth->password_len;
    if (!ResizeBuffer(o, len)) return;
    uint8_t* b = o->buffer;
    b[0] = kPasswordVersion;
    b[1] = static_cast<uint8_t>(auth->username_len);
    std::memcpy(b + 2, auth->username, auth->username_len);
    b[2 + auth->username_len] = static_cast<uint8_t>(auth->password_len);
    std::memcpy(b + 3 + auth->username_len, auth->password, auth->password_len);
    o->state = BSOCKSCLIENT_STATE_SENDING_PASSWORD;
    StartSend(o, static_cast<int>(len));
}

// A message went out: waits for the first `len` bytes of its reply in a buffer of `size`.
void AwaitReply(BSocksClient* o, const char* sent, int state, size_t size, int len) {
    BLog(BLOG_DEBUG, "%s", sent);
    if (!ResizeBuffer(o, size)) return;
    o->state = state;
    StartRecv(o, 0, len);
}

void SendDone(void* user, int n) {
    BSocksClient* o = static_cast<BSocksClient*>(user);
    if (!ControlProgress(SendIf(o), o->buffer, &o->control_sent, o->control_send_len, n)) return;
    switch (o->state) {
    case BSOCKSCLIENT_STATE_SENDING_HELLO: AwaitReply(o, "sent hello", BSOCKSCLIENT_STATE_SENT_HELLO, 2, 2); break;
    case BSOCKSCLIENT_STATE_SENDING_PASSWORD:
        AwaitReply(o, "send password", BSOCKSCLIENT_STATE_SENT_PASSWORD, 2, 2);
        break;
    case BSOCKSCLIENT_STATE_SENDING_REQUEST:
        AwaitReply(o, "sent request", BSOCKSCLIENT_STATE_SENT_REQUEST, kReplyMaxLen, kReplyHeaderLen);
        break;
    default: BASSERT(0);
    }
}

void HandleHelloReply(BSocksClient* o) {
    BLog(BLOG_DEBUG, "received hello");
    if (o->buffer[0] != kSocksVersion) return Fail(o, BLOG_ERROR, "wrong version");
    const int method = o->buffer[1];
    const BSocksClient_auth_info* chosen = nullptr;
    for (size_t i = 0; i < o->num_auth_info; i++) {
        if (o->auth_info[i].auth_type == method) {
            chosen = &o->auth_info[i];
            break;
        }
    }
    if (!chosen) return Fail(o, BLOG_ERROR, "server didn't accept any authentication method");
    switch (method) {
    case BSOCKSCLIENT_AUTH_NONE:
        BLog(BLOG_DEBUG, "no authentication");
        SendRequest(o);
        break;
    case BSOCKSCLIENT_AUTH_PASSWORD:
        BLog(BLOG_DEBUG, "password authentication");
        SendPassword(o, chosen);
        break;
    default: Fail(o, BLOG_ERROR, "server didn't accept any authentication method"); break;
    }
}

void HandlePasswordReply(BSocksClient* o) {
    BLog(BLOG_DEBUG, "received password reply");
    if (o->buffer[0] != kPasswordVersion) return Fail(o, BLOG_NOTICE, "password reply has unknown version");
    if (o->buffer[1] != 0) return Fail(o, BLOG_NOTICE, "password reply is negative");
    SendRequest(o);
}

void HandleReplyHeader(BSocksClient* o) {
    BLog(BLOG_DEBUG, "received reply header");
    if (o->buffer[0] != kSocksVersion) return Fail(o, BLOG_ERROR, "wrong version");
    if (o->buffer[1] != 0) return Fail(o, BLOG_ERROR, "reply not successful");
    int rest;
    switch (o->buffer[3]) {
    case kAtypIPv4: rest = 4 + 2; break;
    case kAtypIPv6: rest = 16 + 2; break;
    default: return Fail(o, BLOG_ERROR, "reply has unknown address type");
    }
    o->state = BSOCKSCLIENT_STATE_RECEIVED_REPLY_HEADER;
    StartRecv(o, kReplyHeaderLen, rest);
}

void HandleReplyRest(BSocksClient* o) {
    BLog(BLOG_DEBUG, "received reply rest");
    // the bound address is not used
    std::free(o->buffer);
    o->buffer = nullptr;
    BReactor_StopTimer(o->reactor, &o->timeout_timer);
    o->state = BSOCKSCLIENT_STATE_UP;
    o->handler(o->user, BSOCKSCLIENT_EVENT_UP);
}

void RecvDone(void* user, int n) {
    BSocksClient* o = static_cast<BSocksClient*>(user);
    if (!ControlProgress(RecvIf(o), o->buffer, &o->control_recvd, o->control_recv_len, n)) return;
    switch (o->state) {
    case BSOCKSCLIENT_STATE_SENT_HELLO: HandleHelloReply(o); break;
    case BSOCKSCLIENT_STATE_SENT_PASSWORD: HandlePasswordReply(o); break;
    case BSOCKSCLIENT_STATE_SENT_REQUEST: HandleReplyHeader(o); break;
    case BSOCKSCLIENT_STATE_RECEIVED_REPLY_HEADER: HandleReplyRest(o); break;
    default: BASSERT(0);
    }
}

void ConnectionHandler(void* user, int event) {
    BSocksClient* o = static_cast<BSocksClient*>(user);
    if (o->state == BSOCKSCLIENT_STATE_UP && event == BCONNECTION_EVENT_RECVCLOSED) {
        if (o->ended) return;
        o->ended = 1;
        o->handler(o->user, BSOCKSCLIENT_EVENT_ERROR_CLOSED);
        return;
    }
    // an error, or the server ending the stream in the middle of the handshake
    ReportError(o);
}

void ConnectorHandler(void* user, int is_error) {
    BSocksClient* o = static_cast<BSocksClient*>(user);
    BASSERT(o->state == BSOCKSCLIENT_STATE_CONNECTING);
    if (is_error) return Fail(o, BLOG_ERROR, "connection failed");
    BLog(BLOG_DEBUG, "connected");

    if (!BConnection_Init(&o->con, &o->connector, o->reactor, o, ConnectionHandler))
        return Fail(o, BLOG_ERROR, "BConnection_Init failed");
    o->have_con = 1;
    BConnector_Free(&o->connector);
    o->have_connector = 0;
    FlowIface_SetUser(SendIf(o), SendDone, o);
    FlowIface_SetUser(RecvIf(o), RecvDone, o);

    if (o->num_auth_info < 1 || o->num_auth_info > 255)
        return Fail(o, BLOG_ERROR, "invalid number of authentication methods");
    const size_t len = 2 + o->num_auth_info;
    if (!ResizeBuffer(o, len)) return;
    o->buffer[0] = kSocksVersion;
    o->buffer[1] = static_cast<uint8_t>(o->num_auth_info);
    for (size_t i = 0; i < o->num_auth_info; i++) o->buffer[2 + i] = static_cast<uint8_t>(o->auth_info[i].auth_type);
    o->state = BSOCKSCLIENT_STATE_SENDING_HELLO;
    StartSend(o, static_cast<int>(len));
}

void TimeoutHandler(void* user) {
    BSocksClient* o = static_cast<BSocksClient*>(user);
    Fail(o, BLOG_ERROR, "handshake timed out");
}

}  // namespace

BSocksClient_auth_info BSocksClient_auth_none() {
    BSocksClient_auth_info info{};
    info.auth_type = BSOCKSCLIENT_AUTH_NONE;
    return info;
}

BSocksClient_auth_info BSocksClient_auth_password(const char* username, size_t username_len, const char* password,
                                                  size_t password_len) {
    BSocksClient_auth_info info{};
    info.auth_type = BSOCKSCLIENT_AUTH_PASSWORD;
    info.username = username;
    info.username_len = username_len;
    info.password = password;
    info.password_len = password_len;
    return info;
}

int BSocksClient_Init(BSocksClient* o, BAddr server_addr, const BSocksClient_auth_info* auth_info, size_t num_auth_info,
                      BAddr dest_addr, BSocksClient_handler handler, void* user, BReactor* reactor) {
    if (dest_addr.type != BADDR_TYPE_IPV4 && dest_addr.type != BADDR_TYPE_IPV6) {
        BLog(BLOG_ERROR, "destination address not supported");
        return 0;
    }
    o->auth_info = auth_info;
    o->num_auth_info = num_auth_info;
    o->dest_addr = dest_addr;
    o->handler = handler;
    o->user = user;
    o->reactor = reactor;
    o->state = BSOCKSCLIENT_STATE_CONNECTING;
    o->ended = 0;
    o->buffer = nullptr;
    o->control_send_len = o->control_sent = 0;
    o->control_recv_len = o->control_recvd = 0;
    o->have_con = 0;
    if (!BConnector_Init(&o->connector, server_addr, reactor, o, ConnectorHandler)) {
        BLog(BLOG_ERROR, "BConnector_Init failed");
        return 0;
    }
    o->have_connector = 1;
    BReactorTimer_Init(&o->timeout_timer, BSOCKSCLIENT_HANDSHAKE_TIMEOUT_MS, TimeoutHandler, o);
    BReactor_SetTimer(reactor, &o->timeout_timer);
    DebugObject_Init(&o->d_obj);
    return 1;
}

namespace {

void FreeClient(BSocksClient* o, bool reset) {
    DebugObject_Free(&o->d_obj);
    BReactor_StopTimer(o->reactor, &o->timeout_timer);
    if (o->have_con) {
        if (reset) BConnection_FreeReset(&o->con);
        else BConnection_Free(&o->con);
    }
    if (o->have_connector) BConnector_Free(&o->connector);
    std::free(o->buffer);
    o->buffer = nullptr;
}

}  // namespace

void BSocksClient_Free(BSocksClient* o) {
    FreeClient(o, false);
}

void BSocksClient_FreeReset(BSocksClient* o) {
    FreeClient(o, true);
}

StreamSink* BSocksClient_GetSendInterface(BSocksClient* o) {
    BASSERT(o->state == BSOCKSCLIENT_STATE_UP);
    return SendIf(o);
}

StreamSource* BSocksClient_GetRecvInterface(BSocksClient* o) {
    BASSERT(o->state == BSOCKSCLIENT_STATE_UP);
    return RecvIf(o);
}

void BSocksClient_ShutdownSend(BSocksClient* o) {
    DebugObject_Access(&o->d_obj);
    BASSERT(o->state == BSOCKSCLIENT_STATE_UP);
    BConnection_ShutdownSend(&o->con);
}
