#include "system/BConnection.h"

#include "base/BAssert.h"
#include "base/BLog.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_BConnection

namespace {

socklen_t ToSockaddr(const BAddr& addr, sockaddr_storage* out) {
    std::memset(out, 0, sizeof(*out));
    if (addr.type == BADDR_TYPE_IPV4) {
        sockaddr_in* sa = reinterpret_cast<sockaddr_in*>(out);
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = addr.ipv4.ip;
        sa->sin_port = addr.ipv4.port;
        return sizeof(sockaddr_in);
    }
    sockaddr_in6* sa = reinterpret_cast<sockaddr_in6*>(out);
    sa->sin6_family = AF_INET6;
    std::memcpy(sa->sin6_addr.s6_addr, addr.ipv6.ip, 16);
    sa->sin6_port = addr.ipv6.port;
    return sizeof(sockaddr_in6);
}

void CloseSocket(int fd) {
    if (close(fd) != 0) BLog(BLOG_ERROR, "close failed");
}

bool WouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// ---- connector ----

int PerformConnect(BReactorIo* io) {
    BConnector* o = static_cast<BConnector*>(io->user);
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(o->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == EINPROGRESS || err == EALREADY) return 0;
    io->succeeded = err == 0;
    io->bytes = 0;
    io->error = err;
    return 1;
}

// A completion that reports the record being freed: it is freed, and nothing else is to be done.
bool IoFreed(BReactorIo* io, int event) {
    if (event != BREACTORIO_EVENT_FREEING) return false;
    BReactorIo_Free(io);
    io->handler = nullptr;
    return true;
}

void ConnectorCompletion(void* user, int event, uint32_t bytes) {
    (void)bytes;
    BConnector* o = static_cast<BConnector*>(user);
    if (IoFreed(&o->io, event)) return;
    o->busy = 0;
    if (event == BREACTORIO_EVENT_FAILED) {
        BLog(BLOG_ERROR, "connection failed");
    } else {
        o->connected = 1;
    }
    o->handler(o->user, !o->connected);
}

// ---- connection ----

// The result of one send or receive: 0 when it would block (try again when ready), else 1 with
// the outcome in io.
int FinishIo(BReactorIo* io, ssize_t n) {
    if (n < 0) {
        if (WouldBlock(errno)) return 0;
        io->succeeded = 0;
        io->bytes = 0;
        io->error = errno;
        return 1;
    }
    io->succeeded = 1;
    io->bytes = static_cast<uint32_t>(n);
    io->error = 0;
    return 1;
}

int PerformSend(BReactorIo* io) {
    BConnection* o = static_cast<BConnection*>(io->user);
    const ssize_t n = send(o->fd, o->send_data + o->send_sent, static_cast<size_t>(o->send_len - o->send_sent),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    return FinishIo(io, n);
}

int PerformRecv(BReactorIo* io) {
    BConnection* o = static_cast<BConnection*>(io->user);
    const ssize_t n = recv(o->fd, o->recv_data, static_cast<size_t>(o->recv_len), MSG_DONTWAIT);
    return FinishIo(io, n);
}

void SendStart(void* user, const uint8_t* data, int data_len) {
    BConnection* o = static_cast<BConnection*>(user);
    BASSERT(!o->send_busy);
    BASSERT(o->send_shut != BCONNECTION_SEND_SHUT);
    o->send_data = data;
    o->send_len = data_len;
    o->send_sent = 0;
    o->send_busy = 1;
    BReactorIo_StartNow(&o->send_io, &o->rfd, BREACTORIO_WRITE, PerformSend);
}

void RecvStart(void* user, uint8_t* data, int data_avail) {
    BConnection* o = static_cast<BConnection*>(user);
    BASSERT(!o->recv_busy);
    BASSERT(!o->recv_closed);
    o->recv_data = data;
    o->recv_len = data_avail;
    o->recv_busy = 1;
    // Read at once when the socket holds data: waiting for the loop's turn leaves a flow whose
    // user has room for more idle for seconds while hundreds of other sockets are ready.
    BReactorIo_StartNow(&o->recv_io, &o->rfd, BREACTORIO_READ, PerformRecv);
}

// 1, or 0 with errno set.
int ShutSocket(BConnection* o) {
    o->send_shut = BCONNECTION_SEND_SHUT;
    return shutdown(o->fd, SHUT_WR) == 0;
}

void SendCompleted(void* user, int event, uint32_t bytes) {
    BConnection* o = static_cast<BConnection*>(user);
    if (IoFreed(&o->send_io, event)) return;
    o->send_busy = 0;
    if (event == BREACTORIO_EVENT_FAILED || bytes == 0) {
        // after the shut only the failed shutdown itself completes here
        BLog(BLOG_ERROR, o->send_shut == BCONNECTION_SEND_SHUT ? "shutdown failed" : "sending failed");
        o->handler(o->user, BCONNECTION_EVENT_ERROR);
        return;
    }
    o->send_sent += static_cast<int>(bytes);
    if (o->send_shut == BCONNECTION_SEND_SHUT_PENDING) {
        // the user asked for the end after this offer: all of it goes before the socket is shut
        if (o->send_sent < o->send_len) {
            o->send_busy = 1;
            BReactorIo_StartNow(&o->send_io, &o->rfd, BREACTORIO_WRITE, PerformSend);
            return;
        }
        if (!ShutSocket(o)) {
            BLog(BLOG_ERROR, "shutdown failed");
            o->handler(o->user, BCONNECTION_EVENT_ERROR);
            return;
        }
    }
    ByteStream_Done(&o->send_if, o->send_sent);
}

void RecvCompleted(void* user, int event, uint32_t bytes) {
    BConnection* o = static_cast<BConnection*>(user);
    if (IoFreed(&o->recv_io, event)) return;
    o->recv_busy = 0;
    if (event == BREACTORIO_EVENT_FAILED) {
        BLog(BLOG_ERROR, "receiving failed");
        o->handler(o->user, BCONNECTION_EVENT_ERROR);
        return;
    }
    if (bytes == 0) {
        o->recv_closed = 1;
        o->handler(o->user, BCONNECTION_EVENT_RECVCLOSED);
        return;
    }
    ByteStream_Done(&o->recv_if, static_cast<int>(bytes));
}

}  // namespace

int BConnector_Init(BConnector* o, BAddr addr, BReactor* reactor, void* user, BConnector_handler handler) {
    if (addr.type != BADDR_TYPE_IPV4 && addr.type != BADDR_TYPE_IPV6) {
        BLog(BLOG_ERROR, "address not supported");
        return 0;
    }
    o->reactor = reactor;
    o->user = user;
    o->handler = handler;

    const int family = addr.type == BADDR_TYPE_IPV4 ? AF_INET : AF_INET6;
    o->fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (o->fd < 0) {
        BLog(BLOG_ERROR, "socket failed");
        return 0;
    }

    // before the connect, so that the window scale offered fits the buffer
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        const int size = BCONNECTOR_SOCKET_BUFFER;
        setsockopt(o->fd, SOL_SOCKET, option, &size, sizeof(size));
    }
    {
        const int segment = BCONNECTOR_SEGMENT;
        setsockopt(o->fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof(segment));
    }

    // bound to the unspecified address with any port, as before the connect
    {
        BAddr any;
        if (family == AF_INET) {
            any = BAddr_MakeIPv4(0, 0);
        } else {
            const uint8_t zero[16] = {};
            any = BAddr_MakeIPv6(zero, 0);
        }
        sockaddr_storage ss;
        const socklen_t len = ToSockaddr(any, &ss);
        if (bind(o->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            BLog(BLOG_ERROR, "bind failed");
            CloseSocket(o->fd);
            return 0;
        }
    }

    BReactorFd_Init(&o->rfd, reactor, o->fd);
    BReactorIo_Init(&o->io, reactor, o, ConnectorCompletion);

    sockaddr_storage ss;
    const socklen_t len = ToSockaddr(addr, &ss);
    if (connect(o->fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 || errno == EINPROGRESS) {
        BReactorIo_Start(&o->io, &o->rfd, BREACTORIO_WRITE, PerformConnect);
    } else {
        // a refusal known at once still arrives as a completion
        BReactorIo_Post(&o->io, 0, 0, errno);
    }
    o->busy = 1;
    o->connected = 0;
    DebugObject_Init(&o->d_obj);
    return 1;
}

void BConnector_Free(BConnector* o) {
    DebugObject_Free(&o->d_obj);
    if (o->io.handler) BReactorIo_Free(&o->io);
    if (o->fd >= 0) {
        BReactorFd_Free(&o->rfd);
        CloseSocket(o->fd);
        o->fd = -1;
    }
}

int BConnection_Init(BConnection* o, BConnector* source, BReactor* reactor, void* user, BConnection_handler handler) {
    DebugObject_Access(&source->d_obj);
    BASSERT(source->connected && source->fd >= 0);
    o->reactor = reactor;
    o->user = user;
    o->handler = handler;

    // take over the socket
    BReactorFd_Free(&source->rfd);
    o->fd = source->fd;
    source->fd = -1;
    BReactorFd_Init(&o->rfd, reactor, o->fd);

    FlowIface_Init(&o->send_if, SendStart, o, reactor);
    BReactorIo_Init(&o->send_io, reactor, o, SendCompleted);
    o->send_busy = 0;
    o->send_data = nullptr;
    o->send_len = 0;
    o->send_sent = 0;
    o->send_shut = BCONNECTION_SEND_OPEN;

    FlowIface_Init(&o->recv_if, RecvStart, o, reactor);
    BReactorIo_Init(&o->recv_io, reactor, o, RecvCompleted);
    o->recv_busy = 0;
    o->recv_data = nullptr;
    o->recv_len = 0;
    o->recv_closed = 0;
    o->freed = 0;
    DebugObject_Init(&o->d_obj);
    return 1;
}

void BConnection_Free(BConnection* o) {
    DebugObject_Free(&o->d_obj);
    // cancelling is immediate: a disarmed operation is never performed and a queued completion
    // is dropped, so nothing reaches the handlers afterwards
    if (o->recv_io.handler) BReactorIo_Free(&o->recv_io);
    if (o->send_io.handler) BReactorIo_Free(&o->send_io);
    FlowIface_Free(&o->recv_if);
    FlowIface_Free(&o->send_if);
    BReactorFd_Free(&o->rfd);
    CloseSocket(o->fd);
    o->fd = -1;
    o->freed = 1;
}

void BConnection_FreeReset(BConnection* o) {
    const linger reset{1, 0};
    setsockopt(o->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    BConnection_Free(o);
}

StreamSink* BConnection_GetSendInterface(BConnection* o) {
    return &o->send_if;
}

StreamSource* BConnection_GetRecvInterface(BConnection* o) {
    return &o->recv_if;
}

void BConnection_ShutdownSend(BConnection* o) {
    DebugObject_Access(&o->d_obj);
    if (o->send_shut != BCONNECTION_SEND_OPEN) return;
    // an offer still waiting for its job or being written: it completes first
    if (o->send_busy || o->send_if.op.state == FLOWOP_STATE_OPERATION) {
        o->send_shut = BCONNECTION_SEND_SHUT_PENDING;
        return;
    }
    if (!ShutSocket(o)) {
        // reported from the loop, like any other failure of the send side
        o->send_busy = 1;
        BReactorIo_Post(&o->send_io, 0, 0, errno);
    }
}
