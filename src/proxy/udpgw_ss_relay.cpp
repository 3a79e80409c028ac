// The gateway's relay for Shadowsocks and ShadowsocksR nodes: each frame one Shadowsocks UDP
// datagram to the node, each reply from the node one frame back.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "proxy/cipher.h"
#include "proxy/engine_state.h"
#include "proxy/obfs_factory.h"
#include "proxy/socks_client.h"
#include "proxy/ss_datagram.h"
#include "proxy/ssr_client.h"
#include "proxy/udpgw_relay.h"
#include "proxy/udpgw_server.h"
#include "system/udpgw_proto.h"

using namespace udpgw;

namespace {

// Largest decrypted reply that still leaves room for the 4 bytes put in front.
constexpr int kMaxReplyForm = kUdpGwBufferSize - 3;

// One frame as a sealed Shadowsocks UDP datagram; false when the frame is discarded.
bool SealFrame(UdpSessionCiphers* set, const uint8_t* frame, int length, std::vector<uint8_t>& sealed) {
    if (set == nullptr || set->cipher == nullptr || set->protocol == nullptr || set->obfs == nullptr) return false;
    std::vector<uint8_t> form(static_cast<size_t>(std::max(length, 1)));
    const int formLength =
        static_cast<int>(UdpGw_FrameToAddrForm(frame, static_cast<size_t>(length), form.data(), form.size()));
    if (formLength <= 0) return false;
    std::lock_guard<std::mutex> guard(set->use);
    return SealSsDatagram(*set->cipher, set->protocol, form.data(), formLength, sealed);
}

// One frame as a Shadowsocks UDP datagram.  Bytes sent, 0 when the frame is discarded, -1 when
// the send failed.
int SendSsFrame(int sock, UdpSessionCiphers* set, const sockaddr_in& nodeAddr, const UdpGwQueueEntry& frame) {
    std::vector<uint8_t> sealed;
    if (!SealFrame(set, frame.data, frame.length, sealed)) return 0;
    return SendDatagramTimed(sock, sealed.data(), static_cast<int>(sealed.size()), &nodeAddr);
}

}  // namespace

std::shared_ptr<UdpSessionCiphers> udpgw::MakeCiphers(const NodeSnapshot& node) {
    auto set = std::make_shared<UdpSessionCiphers>();
    set->cipher = CreateCryptor(node.method.c_str(), node.password.c_str());
    set->protocol = CreateObfsOrProtocol(node.protocol.c_str(), node.protocolParam.c_str());
    set->obfs = CreateObfsOrProtocol(node.obfs.c_str(), node.obfsParam.c_str());
    if (set->protocol == nullptr || set->obfs == nullptr) return set;
    SetPluginServerInfo(node, set->cipher, set->protocol, set->obfs);
    return set;
}

int CSSRTCPUDPMainLoop::SendFrameNow(UdpSession* s, const uint8_t* frame, int length) {
    if (!s->udpSock) return -1;
    std::vector<uint8_t> sealed;
    if (!SealFrame(s->ciphers.get(), frame, length, sealed)) return 0;
    return SendDatagramNow(s->udpSock.get(), sealed.data(), static_cast<int>(sealed.size()), &owner->nodeUdpAddr);
}

int SsrUdpSessionThread(CTUNTAPProtoBase* loop, UdpSession* s, uint64_t generation) {
    uint16_t conid = 0;
    std::shared_ptr<UdpSessionCiphers> set;
    std::shared_ptr<UdpSessionWake> wake;
    const UniqueFd sockFd = AttachToSession(s, generation, &conid, &set, &wake);
    if (!sockFd) {
        EndRelay(s, generation);
        return 0;
    }
    const int sock = sockFd.get();
    const sockaddr_in nodeAddr = loop->owner->nodeUdpAddr;
    auto* buffer = static_cast<uint8_t*>(PrivateHeapAlloc(kUdpGwSsRelayBufferSize));
    while (buffer != nullptr && loop->Running() && IsCurrent(s, generation)) {
        // Datagrams the reader could not send itself; then one wait, for a reply or more of them.
        int sent = 0;
        if (!SendQueuedFrames(
                s, generation,
                [&](const UdpGwQueueEntry& frame) { return SendSsFrame(sock, set.get(), nodeAddr, frame); }, &sent)) {
            break;
        }
        const int ready = WaitForWork(loop, sock, wake.get(), -1);
        if (ready == kWorkFailed) break;
        if (!(ready & kWorkReply)) continue;

        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t n =
            recvfrom(sock, buffer, kUdpGwBufferSize, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        // Only the node answers on this socket; anything else, and anything that does not decrypt,
        // is dropped and the session goes on.
        if (!SameSender(from, nodeAddr) || n == 0 || set == nullptr || set->cipher == nullptr ||
            set->protocol == nullptr) {
            continue;
        }
        // The reply's address form lands behind room for the frame header.
        int formLength;
        {
            std::lock_guard<std::mutex> guard(set->use);
            formLength =
                OpenSsDatagram(*set->cipher, set->protocol, buffer, static_cast<int>(n), buffer + 4, kMaxReplyForm);
        }
        if (formLength <= 0) continue;
        const int total = static_cast<int>(UdpGw_ReplyFrameInPlace(buffer, static_cast<size_t>(formLength), conid));
        if (total == 0) continue;
        if (!QueueReply(loop, s, generation, buffer, total)) break;
        CountDownload(s->node, total);
    }
    EndRelay(s, generation);
    PrivateHeapFree(buffer);
    return 0;
}
