// The gateway's relay for SOCKS5 nodes: one UDP association on the node per session, each frame
// a SOCKS5 UDP request to its relay, each reply one frame back.
#include <sys/socket.h>

#include <cerrno>
#include <list>
#include <string>

#include "proxy/engine_state.h"
#include "proxy/node_info.h"
#include "proxy/s45_client.h"
#include "proxy/socket_util.h"
#include "proxy/socks_client.h"
#include "proxy/udpgw_relay.h"
#include "proxy/udpgw_server.h"
#include "system/udpgw_proto.h"

using namespace udpgw;

namespace {

constexpr int kControlConnectSeconds = 3;

// One frame as a SOCKS5 UDP request in scratch (room bytes, at least 3): RSV RSV FRAG, then the
// address-header form of the frame (L + 1 bytes in all).  Its length, or 0 when discarded.
int SocksRequest(const uint8_t* frame, int length, uint8_t* scratch, size_t room) {
    UdpGwFrame f;
    if (!UdpGw_ServerTakesFrame(frame, static_cast<size_t>(length), &f)) return 0;
    const int form = static_cast<int>(UdpGw_FrameToAddrForm(frame, static_cast<size_t>(length), scratch + 3, room - 3));
    if (form <= 0) return 0;
    scratch[0] = scratch[1] = scratch[2] = 0;
    return form + 3;
}

// One frame as a SOCKS5 UDP request on the socket connected to the relay.  Bytes sent, 0 when
// discarded, -1 when the send failed.
int SendSocksFrame(int sock, const sockaddr_in& relay, const UdpGwQueueEntry& frame, uint8_t* scratch) {
    const int request = SocksRequest(frame.data, frame.length, scratch, kUdpGwBufferSize + 3);
    if (request == 0) return 0;
    return SendDatagramTimed(sock, scratch, request, &relay);
}

// The SOCKS5 association of one session: its TCP connection, or none.
UniqueFd OpenSocksAssociation(CTUNTAPProtoBase* loop, sockaddr_in* relay) {
    return OpenSocks5Association(
        loop->owner, kControlConnectSeconds * 1000, [loop] { return loop->Running(); }, relay);
}

}  // namespace

int CS45TCPUDPMainLoop::SendFrameNow(UdpSession* s, const uint8_t* frame, int length) {
    // Only once the relay has its association.
    if (!s->udpSock || s->controlSock < 0 || s->relayAddr.sin_family != AF_INET) return -1;
    const size_t room = static_cast<size_t>(length) + 8;
    PrivateHeapBuffer scratch;
    scratch.p = static_cast<uint8_t*>(PrivateHeapAllocForWrite(room));
    if (scratch.p == nullptr) return -1;
    const int request = SocksRequest(frame, length, scratch.p, room);
    if (request == 0) return 0;
    return SendDatagramNow(s->udpSock.get(), scratch.p, request, &s->relayAddr);
}

int S45UdpSessionThread(CTUNTAPProtoBase* loop, UdpSession* s, uint64_t generation) {
    if (!loop->Running()) {
        EndRelay(s, generation);
        return 0;
    }
    uint16_t conid = 0;
    std::shared_ptr<UdpSessionWake> wake;
    const UniqueFd sockFd = AttachToSession(s, generation, &conid, nullptr, &wake);
    if (!sockFd) {
        EndRelay(s, generation);
        return 0;
    }
    const int sock = sockFd.get();
    sockaddr_in relay{};
    UniqueFd ctrlFd = loop->node != nullptr ? OpenSocksAssociation(loop, &relay) : UniqueFd();
    const int ctrl = ctrlFd.get();
    bool attached = false;
    if (ctrl >= 0) {
        ScopedLock guard(&s->stateLock);
        if (s->generation == generation && !s->freeFlag) {
            s->controlSock = ctrl;
            s->relayAddr = relay;
            attached = true;
        }
    }
    // Datagrams from anyone but the relay never reach a connected socket.
    if (!attached || connect(sock, reinterpret_cast<const sockaddr*>(&relay), sizeof(relay)) != 0) {
        EndRelay(s, generation, std::move(ctrlFd));
        return 0;
    }
    // Room for one byte in front of the datagram and the reply header written over it.
    auto* buffer = static_cast<uint8_t*>(PrivateHeapAlloc(kUdpGwBufferSize + 8));
    auto* scratch = static_cast<uint8_t*>(PrivateHeapAlloc(kUdpGwBufferSize + 8));
    while (buffer != nullptr && scratch != nullptr && loop->Running() && IsCurrent(s, generation)) {
        // Datagrams the reader could not send itself; then one wait, for a reply, more of them or
        // news on the association.
        int sent = 0;
        if (!SendQueuedFrames(
                s, generation,
                [&](const UdpGwQueueEntry& frame) { return SendSocksFrame(sock, relay, frame, scratch); }, &sent)) {
            break;
        }
        const int ready = WaitForWork(loop, sock, wake.get(), ctrl);
        if (ready == kWorkFailed) break;
        if (ready & kWorkControl) {
            // The node says nothing on it: data is dropped, its end ends the session.
            uint8_t discard[100];
            const ssize_t n = recv(ctrl, discard, sizeof(discard), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        }
        if (!(ready & kWorkReply)) continue;

        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        // One byte further on, so the address type lands at offset 4.
        const ssize_t n = recvfrom(sock, buffer + 1, kUdpGwBufferSize, MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        // Too large for a frame, not from the relay, a fragment or too short for its address:
        // dropped, the session goes on.
        if (n >= kUdpGwBufferSize || !SameSender(from, relay) || n < 4 || buffer[1 + 2] != 0) continue;
        const int total = static_cast<int>(UdpGw_ReplyFrameInPlace(buffer, static_cast<size_t>(n - 3), conid));
        if (total == 0) continue;
        if (!QueueReply(loop, s, generation, buffer, total)) break;
        CountDownload(s->node, total);
    }
    EndRelay(s, generation, std::move(ctrlFd));
    PrivateHeapFree(buffer);
    PrivateHeapFree(scratch);
    return 0;
}
