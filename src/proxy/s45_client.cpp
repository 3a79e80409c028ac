#include "proxy/s45_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "proxy/engine_state.h"
#include "proxy/node_info.h"
#include "proxy/udpgw_server.h"

namespace {

constexpr int kUpstreamTimeoutSeconds = 5;
constexpr int kTcpRelayBufferSize = 65507;
// How long a relay send waits for either side to take something.
constexpr int kRelaySendSeconds = 5;

void AppendPort(std::string& out, uint16_t portHostOrder) {
    out.push_back(static_cast<char>(portHostOrder >> 8));
    out.push_back(static_cast<char>(portHostOrder & 0xFF));
}

}  // namespace

CS45CLient::CS45CLient(int sock, const char* user, const char* password, CNodeInfo* givenNode)
    : CSocksClient(sock, user, password) {
    UseNode(givenNode);
}

CS45CLient::~CS45CLient() = default;

int CS45CLient::Serve() {
    if (node == nullptr) UseNode(g_pCurrentNode.load());
    if (node == nullptr) return Refuse("no current node");
    return CSocksClient::Serve();
}

// A send that cannot write everything ends the session rather than dropping the tail.
int CS45CLient::Send(int sock, const void* data, int length, int seconds) {
    if (data == nullptr || length <= 0) return 0;
    const int sent = SendAll(sock, data, length, seconds);
    return sent == length ? sent : -1;
}

int CS45CLient::Recv(int sock, void* buffer, int size, int seconds, int* sendBack, int* needMore) {
    if (sendBack) *sendBack = 0;
    if (needMore) *needMore = 0;
    if (size <= 0) return 0;
    return CSocketBase::Recv(sock, buffer, size, seconds);
}

int CS45CLient::SendTo(int sock, const void* data, int length, int seconds) {
    if (data == nullptr || length <= 0) return 0;
    const sockaddr_in* to = nullptr;
    if (sock == localUdpSock.get() && sock >= 0) {
        // Nothing has come from the local client yet: nowhere to send.
        if (localClientUdpAddr.sin_port == 0) return 0;
        to = &localClientUdpAddr;
    } else if (sock == nodeSock.get() && sock >= 0) {
        to = &nodeUdpAddr;
    } else {
        return -1;
    }
    return SendToWithTimeout(sock, data, length, reinterpret_cast<const sockaddr*>(to), sizeof(*to), seconds);
}

int CS45CLient::RecvFrom(int sock, void* buffer, int size, int seconds, int* out1, int* out2) {
    if (out1) *out1 = 0;
    if (out2) *out2 = 0;
    if (buffer == nullptr || size <= 0) return 0;
    sockaddr_in from{};
    const int n = ReceiveDatagramWithin(sock, buffer, size, seconds, from);
    // An empty datagram carries nothing to relay.
    if (n <= 0) return n;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (sock == localUdpSock.get()) {
        if (!IsLocalClientUdpSender(from)) return 0;
        localClientUdpAddr = from;
    } else if (sock == nodeSock.get()) {
        if (!IsNodeUdpSender(from)) return 0;
        if (n < 4 || bytes[2] != 0) return 0;  // fragments are not reassembled
    }
    return static_cast<int>(n);
}

int CS45CLient::ConnectServer(bool udp, bool wait, sockaddr_in* outAddress) {
    return ConnectNode(udp, wait, outAddress);
}

int CS45CLient::ConnectUpstream() {
    const bool connected = ConnectServer(false, true, nullptr) != 0;
    const bool ok = connected && Socks45ClientHandshake(this);
    if (connected && !ok) Refuse("the node did not take the request");
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    getsockname(localSock.get(), reinterpret_cast<sockaddr*>(&local), &len);
    const bool sent = SendConnectReply(ok, local);
    return ok && sent ? 1 : 0;
}

// The UDP-gateway server plugs in behind this answer (RunMainLoop).
int CS45CLient::ConnectGatewayStream() {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    getsockname(localSock.get(), reinterpret_cast<sockaddr*>(&local), &len);
    return SendConnectReply(true, local) ? 1 : 0;
}

// The UDP-gateway server runs on this thread until the stream ends.
int CS45CLient::RunMainLoop() {
    if (node == nullptr) return Refuse("no current node");
    CS45TCPUDPMainLoop loop(this);
    return loop.Run() ? 1 : Refuse("the UDP gateway could not serve the stream");
}

int CS45CLient::ConnectUdpRelay(const sockaddr_in& relay) {
    nodeSock.reset();
    UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return 0;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) return 0;
    node->connectAttempts.fetch_add(1);
    if (!ConnectWithin(sock.get(), relay, kNodeConnectSeconds * 1000)) {
        node->connectFailures.fetch_add(1);
        return 0;
    }
    nodeSock = std::move(sock);
    return 1;
}

int CS45CLient::UdpAssociate() {
    if (!OpenUpstreamUdpAssociate(this)) {
        Refuse("the node did not take UDP ASSOCIATE");
        SendSocks5Failure(1);
        return 0;
    }
    sockaddr_in local{};
    UniqueFd udp = OpenLocalUdpSocket(&local);
    if (!udp) return 0;
    if (!ConnectUdpRelay(nodeUdpAddr)) {
        Refuse("cannot reach the node's UDP relay (%s)", std::strerror(errno));
        SendSocks5Failure(1);
        return 0;
    }
    localUdpSock = std::move(udp);
    if (!SendSocks5Reply(0, local.sin_addr.s_addr, local.sin_port)) return 0;
    return OnUdpAssociated();
}

int CS45CLient::RelayTcp() {
    return RunTcpRelay(kTcpRelayBufferSize, kTcpRelayBufferSize, kRelaySendSeconds);
}

int CS45CLient::RelayUdp() {
    return RunUdpRelay(upstreamControlSock.get());
}

// ---- Upstream client steps ----

int Socks4ClientConnect(int sock, CSocksClient* s) {
    if (s == nullptr || s->node == nullptr) return 0;
    // SOCKS4 carries no names: a SOCKS4a target is resolved here.
    sockaddr_in target{};
    if (!ResolveServerAddress(s->targetPort, &target, s->targetHost.c_str())) return 0;
    std::string request = {4, 1};
    request.append(reinterpret_cast<const char*>(&target.sin_port), 2);
    request.append(reinterpret_cast<const char*>(&target.sin_addr.s_addr), 4);
    request += s->nodeSnapshot.username;
    request.push_back('\0');
    if (!s->SendAllVia(sock, request.data(), static_cast<int>(request.size()), kUpstreamTimeoutSeconds)) return 0;
    uint8_t reply[8];
    if (!s->RecvExactVia(sock, reply, 8, kUpstreamTimeoutSeconds)) return 0;
    return reply[1] == 0x5A ? 1 : 0;
}

int Socks5ClientGreeting(int sock, CSocksClient* s) {
    if (s == nullptr || s->node == nullptr) return 0;
    const std::string& user = s->nodeSnapshot.username;
    const std::string& password = s->nodeSnapshot.password;
    // RFC 1929 lengths are one byte each.
    if (user.size() > 255 || password.size() > 255) return 0;
    const uint8_t greeting[3] = {5, 1, static_cast<uint8_t>(user.empty() ? 0 : 2)};
    if (!s->SendAllVia(sock, greeting, 3, kUpstreamTimeoutSeconds)) return 0;
    uint8_t choice[2];
    if (!s->RecvExactVia(sock, choice, 2, kUpstreamTimeoutSeconds) || choice[0] != 5) return 0;
    // A refusal (FF) shows up as a failed request.
    if (user.empty() || choice[1] != 2) return 1;

    std::string auth;
    auth.push_back(1);
    auth.push_back(static_cast<char>(user.size()));
    auth += user;
    auth.push_back(static_cast<char>(password.size()));
    auth += password;
    if (!s->SendAllVia(sock, auth.data(), static_cast<int>(auth.size()), kUpstreamTimeoutSeconds)) return 0;
    uint8_t status[2];
    if (!s->RecvExactVia(sock, status, 2, kUpstreamTimeoutSeconds)) return 0;
    return status[0] == 1 && status[1] == 0 ? 1 : 0;
}

int Socks5ClientRequest(int sock, CSocksClient* s, int command, sockaddr_in* outAddress) {
    if (s == nullptr) return 0;
    std::string request = {5, static_cast<char>(command), 0};
    if (command == 1) {
        in_addr target{};
        if (s->addressType == 1) {
            if (!ParseDottedIPv4(s->targetHost.c_str(), &target)) return 0;
            request.push_back(1);
            request.append(reinterpret_cast<const char*>(&target.s_addr), 4);
        } else {
            if (s->targetHost.empty() || s->targetHost.size() > 255) return 0;
            request.push_back(3);
            request.push_back(static_cast<char>(s->targetHost.size()));
            request += s->targetHost;
        }
        AppendPort(request, s->targetPort);
    } else {
        request.push_back(1);
        request.append(6, '\0');
    }
    if (!s->SendAllVia(sock, request.data(), static_cast<int>(request.size()), kUpstreamTimeoutSeconds)) return 0;

    uint8_t head[4];
    if (!s->RecvExactVia(sock, head, 4, kUpstreamTimeoutSeconds) || head[0] != 5 || head[1] != 0) return 0;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    switch (head[3]) {
    case 1: {
        uint8_t raw[6];
        if (!s->RecvExactVia(sock, raw, 6, kUpstreamTimeoutSeconds)) return 0;
        std::memcpy(&bound.sin_addr.s_addr, raw, 4);
        std::memcpy(&bound.sin_port, raw + 4, 2);
        break;
    }
    case 3: {
        uint8_t length = 0;
        uint8_t raw[257];
        if (!s->RecvExactVia(sock, &length, 1, kUpstreamTimeoutSeconds) ||
            !s->RecvExactVia(sock, raw, length + 2, kUpstreamTimeoutSeconds)) {
            return 0;
        }
        std::memcpy(&bound.sin_port, raw + length, 2);
        break;
    }
    case 4: {
        // IPv6 relays are not supported.
        uint8_t raw[18];
        s->RecvExactVia(sock, raw, 18, kUpstreamTimeoutSeconds);
        return 0;
    }
    default: return 0;
    }
    if (outAddress != nullptr) *outAddress = bound;
    return 1;
}

int Socks45ClientHandshake(CSocksClient* s) {
    if (s == nullptr || s->nodeSock.get() < 0 || s->node == nullptr) return 0;
    switch (s->nodeSnapshot.type) {
    case kNodeTypeSocks4: return Socks4ClientConnect(s->nodeSock.get(), s);
    case kNodeTypeSocks5: {
        sockaddr_in bound{};
        return Socks5ClientGreeting(s->nodeSock.get(), s) && Socks5ClientRequest(s->nodeSock.get(), s, 1, &bound) ? 1
                                                                                                                  : 0;
    }
    default: return 0;
    }
}

UniqueFd OpenSocks5Association(CSocksClient* s, int connectMs, const std::function<bool()>& going, sockaddr_in* relay) {
    if (s == nullptr || s->node == nullptr) return UniqueFd();
    UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return UniqueFd();
    SetBlocking(sock.get(), false);
    CNodeInfo* node = s->node;
    node->connectAttempts.fetch_add(1);
    sockaddr_in nodeAddress{};
    const std::string& host = s->nodeSnapshot.GetServerAddress();
    bool connected = false;
    if (ResolveServerAddress(s->nodeSnapshot.port, &nodeAddress, host.c_str())) {
        connected = ConnectWithin(sock.get(), nodeAddress, connectMs);
    }
    if (!connected) {
        node->connectFailures.fetch_add(1);
        return UniqueFd();
    }
    if (!going()) return UniqueFd();
    SetBlocking(sock.get(), true);
    SetNoDelay(sock.get());
    sockaddr_in bound{};
    if (!Socks5ClientGreeting(sock.get(), s) || !going() || !Socks5ClientRequest(sock.get(), s, 3, &bound) ||
        !going()) {
        return UniqueFd();
    }
    // A relay on "any address" (or given by name) is on the node itself.
    if (bound.sin_addr.s_addr == 0) bound.sin_addr = nodeAddress.sin_addr;
    bound.sin_family = AF_INET;
    *relay = bound;
    return sock;
}

int OpenUpstreamUdpAssociate(CS45CLient* s) {
    if (s == nullptr) return 0;
    s->upstreamControlSock.reset();
    sockaddr_in relay{};
    UniqueFd sock = OpenSocks5Association(
        s, kNodeConnectSeconds * 1000, [] { return true; }, &relay);
    if (!sock) return 0;
    s->nodeUdpAddr = relay;
    s->upstreamControlSock = std::move(sock);
    return 1;
}
