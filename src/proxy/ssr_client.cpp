#include "proxy/ssr_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/text.h"
#include "proxy/cipher.h"
#include "proxy/engine_state.h"
#include "proxy/node_info.h"
#include "proxy/obfs.h"
#include "proxy/obfs_factory.h"
#include "proxy/relay_buffer.h"
#include "proxy/ss_datagram.h"
#include "proxy/udpgw_server.h"

namespace {

// A cipher step for the plug-in pipeline: the buffer is replaced by the cipher's output.
ObfsCipherStep EncryptStep(CCryptor* cipher, int udp) {
    return [cipher, udp](uint8_t*& buffer, int& length) {
        uint8_t* out = nullptr;
        int outLength = 0;
        if (!cipher->Encrypt(buffer, length, &out, &outLength, udp)) return false;
        PrivateHeapFree(buffer);
        buffer = out;
        length = outLength;
        return true;
    };
}

}  // namespace

// ---- Address headers and datagram prefixes ----

std::string SsAddressHeader(uint8_t addressType, const std::string& targetHost, uint16_t targetPort) {
    std::string header;
    if (addressType == 1) {
        in_addr address{};
        if (!ParseDottedIPv4(targetHost.c_str(), &address)) return header;
        header.push_back(1);
        header.append(reinterpret_cast<const char*>(&address.s_addr), 4);
    } else if (addressType == 3) {
        if (targetHost.empty() || targetHost.size() > 255) return header;
        header.push_back(3);
        header.push_back(static_cast<char>(targetHost.size()));
        header += targetHost;
    } else {
        return header;
    }
    header.push_back(static_cast<char>(targetPort >> 8));
    header.push_back(static_cast<char>(targetPort & 0xFF));
    return header;
}

int SsHeadLength(uint8_t addressType, const std::string& targetHost) {
    switch (addressType) {
    case 1: return 7;
    case 2:
    case 3: return static_cast<int>(targetHost.size()) + 4;
    case 4: return 19;
    default: return kSsDefaultHeadLength;
    }
}

int BuildSsAddressHeader(CSSRCLient* session) {
    if (session == nullptr) return 0;
    const std::string header = SsAddressHeader(session->addressType, session->targetHost, session->targetPort);
    if (header.empty()) return 0;
    return session->Send(session->nodeSock.get(), header.data(), static_cast<int>(header.size()),
                         kSsHeaderSendSeconds) > 0
               ? 1
               : 0;
}

int StripSocksUdpHeader(int& length, uint8_t* datagram, bool gatewayForm) {
    const int prefix = gatewayForm ? kGatewayUdpPrefix : kSocksUdpPrefix;
    if (datagram == nullptr || length <= prefix) return 0;
    // The gateway prefix is followed by the second byte of the connection id, which becomes the
    // address type.
    if (gatewayForm) datagram[prefix] = (datagram[2] & kGatewayFlagIpv6) ? 4 : 1;
    std::memmove(datagram, datagram + prefix, static_cast<size_t>(length - prefix));
    length -= prefix;
    return 1;
}

int AddSocksUdpHeader(uint8_t* datagram, int& length, bool gatewayForm) {
    const int prefix = gatewayForm ? kGatewayUdpPrefix : kSocksUdpPrefix;
    if (datagram == nullptr || length < 0) return 0;
    std::memmove(datagram + prefix, datagram, static_cast<size_t>(length));
    std::memset(datagram, 0, static_cast<size_t>(prefix));
    length += prefix;
    return 1;
}

void SetPluginServerInfo(const NodeSnapshot& node, CCryptor* cipher, CObfs* protocol, CObfs* obfs) {
    CAuthData* shared = protocol->GetSharedData();
    // Made at start-up by the engine; a session started without it makes it here.
    if (shared == nullptr) shared = GetSharedAuthData();
    ServerInfo info;
    info.host = TrimA(node.host, " ");
    info.port = node.port;
    info.parameter = node.obfsParam;
    info.sharedData = shared;
    if (cipher != nullptr) {
        info.ivLength = std::min(cipher->IvLength(), static_cast<int>(sizeof(info.iv)));
        std::memcpy(info.iv, cipher->SendIv(), static_cast<size_t>(info.ivLength));
        info.keyLength = std::min(cipher->KeyLength(), static_cast<int>(sizeof(info.key)));
        std::memcpy(info.key, cipher->Key(), static_cast<size_t>(info.keyLength));
    }
    info.tcpMss = kSsTcpMss;
    info.headLength = kSsDefaultHeadLength;
    info.bufferSize = kSsPluginBufferSize;
    info.overhead = 0;
    obfs->SetServerInfo(info);
    info.overhead = static_cast<uint16_t>(obfs->GetOverhead() + protocol->GetOverhead());
    protocol->SetServerInfo(info);
}

void ResetUdpSessionCiphers(CCryptor* cipher, CObfs* protocol, CObfs* obfs) {
    if (cipher == nullptr) return;
    cipher->Reset();
    for (CObfs* plugin : {protocol, obfs}) {
        if (plugin != nullptr) {
            plugin->SetIvKey(cipher->SendIv(), cipher->IvLength(), cipher->Key(), cipher->KeyLength());
        }
    }
}

// ---- CSSCLient ----

CSSCLient::CSSCLient(int sock, const char* user, const char* password) : CSocksClient(sock, user, password) {
}

CSSCLient::~CSSCLient() {
    delete cipher;
    cipher = nullptr;
}

int CSSCLient::ConnectServer(bool udp, bool wait, sockaddr_in* outAddress) {
    return ConnectNode(udp, wait, outAddress);
}

int CSSCLient::ReceiveDatagram(int sock, void* buffer, int size, int seconds, sockaddr_in* from) {
    if (sock < 0 || buffer == nullptr || size <= 0) return -1;
    sockaddr_in sender{};
    const int n = ReceiveDatagramWithin(sock, buffer, size, seconds, sender);
    if (n < 0) return -1;
    // The sender is known once a datagram, even an empty one, came in.
    if (from != nullptr && sender.sin_family != 0) *from = sender;
    // An empty datagram carries nothing to relay.
    return n;
}

int CSSCLient::SendDatagram(int sock, const void* data, int length, int seconds) {
    const sockaddr_in* to = nullptr;
    if (sock >= 0 && sock == localUdpSock.get()) {
        // Nothing has come from the local client yet: nowhere to send.
        if (localClientUdpAddr.sin_port == 0) return 0;
        to = &localClientUdpAddr;
    } else if (sock >= 0) {
        to = &nodeUdpAddr;
    } else {
        return -1;
    }
    return SendToWithTimeout(sock, data, length, reinterpret_cast<const sockaddr*>(to), sizeof(*to), seconds);
}

int CSSCLient::UdpAssociate() {
    sockaddr_in local{};
    UniqueFd udp = OpenLocalUdpSocket(&local);
    if (!udp) return 0;
    if (!ConnectServer(true, false, &nodeUdpAddr)) return 0;
    localUdpSock = std::move(udp);
    if (!SendSocks5Reply(0, local.sin_addr.s_addr, local.sin_port)) return 0;
    return OnUdpAssociated();
}

int CSSCLient::ConnectGatewayStream() {
    sockaddr_in address{};
    sockaddr_in local{};
    bool ok = false;
    if (node != nullptr) {
        const std::string& host = nodeSnapshot.GetServerAddress();
        ok = ResolveServerAddress(nodeSnapshot.port, &address, host.c_str()) != 0;
    }
    if (ok) {
        nodeUdpAddr = address;
        socklen_t len = sizeof(local);
        if (getsockname(localSock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) local = sockaddr_in{};
    }
    const bool sent = SendConnectReply(ok, local);
    if (!ok) return Refuse("the node's address %s does not resolve", nodeSnapshot.GetServerAddress().c_str());
    return sent ? 1 : 0;
}

// ---- CSSRCLient ----

CSSRCLient::CSSRCLient(int sock, const char* user, const char* password, CNodeInfo* givenNode)
    : CSSCLient(sock, user, password) {
    UseNode(givenNode);
}

CSSRCLient::~CSSRCLient() {
    delete protocol;
    protocol = nullptr;
    delete obfs;
    obfs = nullptr;
}

int CSSRCLient::Serve() {
    if (node == nullptr) UseNode(g_pCurrentNode.load());
    if (node == nullptr) return Refuse("no current node");
    const NodeSnapshot& n = nodeSnapshot;
    cipher = CreateCryptor(n.method.c_str(), n.password.c_str());
    protocol = CreateObfsOrProtocol(n.protocol.c_str(), n.protocolParam.c_str());
    obfs = CreateObfsOrProtocol(n.obfs.c_str(), n.obfsParam.c_str());
    if (cipher == nullptr) return Refuse("no cipher \"%s\" for the node", n.method.c_str());
    if (protocol == nullptr) return Refuse("no protocol \"%s\" for the node", n.protocol.c_str());
    if (obfs == nullptr) return Refuse("no obfs \"%s\" for the node", n.obfs.c_str());
    SetPluginServerInfo(n, cipher, protocol, obfs);
    return CSocksClient::Serve();
}

void CSSRCLient::SetPluginHeadLength(int headLength) {
    if (protocol != nullptr) protocol->SetHeadLength(headLength);
    if (obfs != nullptr) obfs->SetHeadLength(headLength);
}

bool CSSRCLient::HasPendingNodeInput() const {
    return !recvPending_.empty() || (obfs != nullptr && obfs->HasPendingDecoded()) ||
           (cipher != nullptr && cipher->HasPendingOutput());
}

void CSSRCLient::TrimIdleSession() {
    if (cipher != nullptr) cipher->TrimKeptBuffers();
    recvPending_.shrink_to_fit();
}

bool CSSRCLient::HoldsNodeOutput() const {
    return transforms && obfs != nullptr && obfs->HoldsOutgoing();
}

int CSSRCLient::Send(int sock, const void* data, int length, int seconds) {
    if (length < 0 || (data == nullptr && length > 0)) return -1;
    const bool toNode = transforms && sock >= 0 && sock == nodeSock.get();
    if (!toNode) {
        if (length == 0) return 0;
        const int sent = SendAll(sock, data, length, seconds);
        return sent == length ? sent : -1;
    }
    if (cipher == nullptr || protocol == nullptr || obfs == nullptr) return -1;
    // An empty piece goes through as well: an obfs plug-in may have something to send.
    PrivateHeapBuffer piece(static_cast<size_t>(length));
    if (piece.p == nullptr) return -1;
    if (length > 0) std::memcpy(piece.p, data, static_cast<size_t>(length));
    int pieceLength = length;
    // A piece that cannot be transformed would leave a hole in the stream: the session ends.
    if (!RunClientSendSteps(*protocol, EncryptStep(cipher, 0), *obfs, piece.p, pieceLength)) return -1;
    if (pieceLength <= 0) return 0;
    const int sent = SendAll(sock, piece.p, pieceLength, seconds);
    return sent == pieceLength ? sent : -1;
}

int CSSRCLient::Recv(int sock, void* buffer, int size, int seconds, int* sendBack, int* needMore) {
    if (sendBack) *sendBack = 0;
    if (needMore) *needMore = 0;
    if (buffer == nullptr || size <= 0) return 0;
    const bool fromNode = transforms && sock >= 0 && sock == nodeSock.get();
    if (!fromNode) {
        const int n = CSocketBase::Recv(sock, buffer, size, seconds);
        return n > 0 ? n : -1;
    }
    if (cipher == nullptr || protocol == nullptr || obfs == nullptr) return -1;
    auto* out = static_cast<uint8_t*>(buffer);

    // What an earlier call could not hand out comes first.
    if (!recvPending_.empty()) {
        const size_t give = std::min(recvPending_.size(), static_cast<size_t>(size));
        std::memcpy(out, recvPending_.data(), give);
        recvPending_.erase(recvPending_.begin(), recvPending_.begin() + static_cast<std::ptrdiff_t>(give));
        return static_cast<int>(give);
    }

    // With decoded bytes still held by the plug-in or the cipher the socket is not read: an
    // empty piece drains them.
    PrivateHeapBuffer piece(static_cast<size_t>(size));
    if (piece.p == nullptr) return -1;
    int n = 0;
    if (!((obfs->HasPendingDecoded()) || cipher->HasPendingOutput())) {
        n = CSocketBase::Recv(sock, piece.p, size, seconds);
        if (n <= 0) return -1;
    }
    const int savedErrno = errno;

    int decoded = 0;
    int back = 0;
    const int decodeResult = obfs->ClientDecode(piece.p, n, size, decoded, back);
    if (sendBack) *sendBack = back;
    // A piece the obfs plug-in refuses is damaged or forged input: nothing of it goes on.
    if (decodeResult == kObfsFailed) return -1;

    uint8_t* plain = nullptr;
    int plainLength = 0;
    if (decoded > 0 || cipher->HasPendingOutput()) {
        int more = 0;
        if (!cipher->Decrypt(piece.p, decoded, &plain, &plainLength, &more, 0, size)) return -1;
        if (needMore) *needMore = more;
    }
    if (plainLength <= 0) {
        PrivateHeapFree(plain);
        errno = savedErrno;
        return 0;
    }
    int unframed = 0;
    if (!protocol->ClientPostDecrypt(plain, plainLength, unframed)) {
        PrivateHeapFree(plain);
        return -1;
    }
    const size_t produced = static_cast<size_t>(std::max(unframed, 0));
    const size_t give = std::min(produced, static_cast<size_t>(size));
    if (give > 0) std::memcpy(out, plain, give);
    if (produced > give) recvPending_.assign(plain + give, plain + produced);
    PrivateHeapFree(plain);
    errno = savedErrno;
    return static_cast<int>(give);
}

int CSSRCLient::SendUdp(int sock, const void* data, int length, int seconds) {
    if (data == nullptr || length <= 0) return 0;
    const bool toNode = sock >= 0 && sock == nodeSock.get();
    if (!toNode) {
        if (sock < 0 || sock != localUdpSock.get()) return -1;
        return SendDatagram(sock, data, length, seconds);
    }
    if (cipher == nullptr || protocol == nullptr) return 0;
    // RSV RSV FRAG and at least the address type; a fragment cannot be reassembled here.
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (length < kSocksUdpPrefix + 1 || bytes[2] != 0) return 0;
    std::vector<uint8_t> sealed;
    if (!SealSsDatagram(*cipher, protocol, bytes + kSocksUdpPrefix, length - kSocksUdpPrefix, sealed)) return 0;
    return SendDatagram(sock, sealed.data(), static_cast<int>(sealed.size()), seconds);
}

int CSSRCLient::RecvUdp(int sock, void* buffer, int size, int seconds, int* out1, int* out2) {
    if (out1) *out1 = 0;
    if (out2) *out2 = 0;
    if (buffer == nullptr || size <= 0) return 0;
    sockaddr_in from{};
    const int n = ReceiveDatagram(sock, buffer, size, seconds, &from);
    if (n <= 0) return n;
    if (sock == localUdpSock.get()) {
        if (!IsLocalClientUdpSender(from)) return 0;
        localClientUdpAddr = from;
        return n;
    }
    if (sock != nodeSock.get()) return n;
    // Replies are taken only from the node's address.
    if (!IsNodeUdpSender(from) || cipher == nullptr || protocol == nullptr) return 0;
    if (size <= kSocksUdpPrefix) return 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    int formLength = OpenSsDatagram(*cipher, protocol, bytes, n, bytes, size - kSocksUdpPrefix);
    if (formLength <= 0) return 0;
    AddSocksUdpHeader(bytes, formLength, false);
    return formLength;
}

int CSSRCLient::ConnectUpstream() {
    SetPluginHeadLength(SsHeadLength(addressType, targetHost));
    // The node is unreachable: no reply, the local client sees the connection close.
    if (!ConnectServer(false, true, nullptr)) return 0;
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (getsockname(nodeSock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) local = sockaddr_in{};
    // The reply goes out before anything is sent to the node.
    const bool replied = version == 4 ? SendSocks4Reply(0x5A, local.sin_addr.s_addr, local.sin_port)
                                      : SendSocks5Reply(0, local.sin_addr.s_addr, local.sin_port);
    if (!replied) return 0;
    if (BuildSsAddressHeader(this)) return 1;
    return Refuse("the address header could not be sent to the node");
}

int CSSRCLient::BindSocks5() {
    transforms = 0;
    return CSocksClient::BindSocks5();
}

int CSSRCLient::BindSocks4() {
    transforms = 0;
    return CSocksClient::BindSocks4();
}

// The UDP-gateway server runs on this thread until the stream ends.
int CSSRCLient::RunMainLoop() {
    if (node == nullptr) return Refuse("no current node");
    CSSRTCPUDPMainLoop loop(this);
    return loop.Run() ? 1 : Refuse("the UDP gateway could not serve the stream");
}

int CSSRCLient::RelayTcp() {
    return RunTcpRelay(kSsTcpRelayBufferSize, kSsTcpRelayRecvMax, kSsRelaySendSeconds);
}

int CSSRCLient::RelayUdp() {
    const auto receive = [this](int sock, uint8_t* buffer, int size) {
        int a = 0, b = 0;
        return RecvUdp(sock, buffer, size, 0, &a, &b);
    };
    const auto send = [this](int sock, const uint8_t* data, int length) {
        return SendUdp(sock, data, length, kSsUdpSendSeconds);
    };
    return RelayDatagrams(-1, receive, send, [](const uint8_t*, int length) { return length > 0; });
}
