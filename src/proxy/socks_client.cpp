#include "proxy/socks_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/socket_owner.h"
#include "proxy/engine_state.h"
#include "proxy/node_info.h"
#include "proxy/relay_buffer.h"
#include "proxy/testing.h"

namespace {

constexpr size_t kMaxCredentialBytes = 255;

std::string CopyCredential(const char* text) {
    if (text == nullptr) return std::string();
    return std::string(text, strnlen(text, kMaxCredentialBytes));
}

std::string DottedText(uint32_t addressNetworkOrder) {
    in_addr a{};
    a.s_addr = addressNetworkOrder;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

std::atomic<int> g_handshakeDeadlineMsForTest{0};
std::atomic<int> g_relaySendMsForTest{0};
std::atomic<int> g_clientWaitMsForTest{0};

int ClientWaitMs() {
    const int changed = g_clientWaitMsForTest.load();
    return changed > 0 ? changed : kClientTimeoutSeconds * 1000;
}

int HandshakeDeadlineMs() {
    const int shortened = g_handshakeDeadlineMsForTest.load();
    return shortened > 0 ? shortened : kHandshakeDeadlineMs;
}

std::atomic<int> g_udpPortRecheckMsForTest{0};

// Streams being relayed now, and the node receive buffers they took.
std::mutex g_tcpRelaysMutex;
int g_tcpRelays = 0;
int64_t g_nodeReceiveTaken = 0;

int RelaySendMs(int normal) {
    const int shortened = g_relaySendMsForTest.load();
    return shortened > 0 ? shortened : normal;
}

// True when the peer ended its stream and nothing is left to read from it.
bool PeerEndedStream(int sock) {
    char byte = 0;
    ssize_t n = 0;
    do {
        n = recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

// A UDP socket bound to the address the TCP socket was reached on, port chosen by the system;
// none on failure (errno says why).
UniqueFd BindLocalUdpSocket(int tcpSock, sockaddr_in* bound) {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (getsockname(tcpSock, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
        return UniqueFd();
    local.sin_port = 0;
    UniqueFd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!udp) return UniqueFd();
    len = sizeof(local);
    if (bind(udp.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        getsockname(udp.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        return UniqueFd();
    }
    *bound = local;
    return udp;
}

}  // namespace

void SetHandshakeDeadlineMsForTest(int ms) {
    g_handshakeDeadlineMsForTest = ms > 0 ? ms : 0;
}

void SetClientWaitMsForTest(int ms) {
    g_clientWaitMsForTest = ms > 0 ? ms : 0;
}

void SetRelaySendMsForTest(int ms) {
    g_relaySendMsForTest = ms > 0 ? ms : 0;
}

void SetUdpPortRecheckMsForTest(int ms) {
    g_udpPortRecheckMsForTest = ms;
}

int UdpPortRecheckMs() {
    const int set = g_udpPortRecheckMsForTest.load();
    return set == 0 ? kUdpPortRecheckMs : std::max(set, 0);
}

CSocksClient::CSocksClient(int sock, const char* user, const char* password)
    : localSock(sock), localUser(CopyCredential(user)), localPassword(CopyCredential(password)) {
}

CSocksClient::~CSocksClient() = default;

void CSocksClient::SetTestTargets(const wchar_t* host, const wchar_t* dnsServer) {
    testHost = host ? host : L"";
    testDnsServer = dnsServer ? dnsServer : L"";
}

// ---- Handshake I/O ----

int CSocksClient::HandshakeWaitMs(int capMs) const {
    if (handshakeDeadline_ == 0) return capMs;
    const int64_t left = handshakeDeadline_ - platform::MonotonicMs();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, capMs));
}

// Each wait for the local client lasts at most 5 s, and during the handshake all of them
// together end at its deadline: a client that sends one byte every few seconds is cut off.
bool CSocksClient::WaitClientReadable() {
    for (;;) {
        const int ms = HandshakeWaitMs(ClientWaitMs());
        if (ms <= 0) {
            Refuse("the handshake took longer than %d ms", HandshakeDeadlineMs());
            return false;
        }
        pollfd p{localSock.get(), POLLIN, 0};
        const int r = poll(&p, 1, ms);
        if (r > 0) return true;
        if (r == 0) {
            if (HandshakeWaitMs(1) <= 0) Refuse("the handshake took longer than %d ms", HandshakeDeadlineMs());
            else Refuse("the client sent nothing for %d ms", ms);
            return false;
        }
        if (errno != EINTR) {
            Refuse("waiting for the client failed (%s)", std::strerror(errno));
            return false;
        }
    }
}

int CSocksClient::SendWithoutWait(int sock, const void* data, int length) {
    const ssize_t n = send(sock, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

int CSocksClient::ReadClientByte(uint8_t* out) {
    if (!WaitClientReadable()) return 0;
    if (ReadByte(localSock.get(), out, 0)) return 1;
    return Refuse("the client closed the connection in the handshake");
}

int CSocksClient::ReadNodeByte(uint8_t* out) {
    return ReadByte(nodeSock.get(), out, kNodeByteTimeoutSeconds);
}

int CSocksClient::RecvClient(void* buffer, int size) {
    if (!WaitClientReadable()) return 0;
    const int n = CSocketBase::Recv(localSock.get(), buffer, size, 0);
    if (n < 0) Refuse("the client closed the connection in the handshake");
    return n;
}

int CSocksClient::RecvNode(void* buffer, int size) {
    return CSocketBase::Recv(nodeSock.get(), buffer, size, kClientTimeoutSeconds);
}

int CSocksClient::SendClient(const void* data, int length) {
    return SendAll(localSock.get(), data, length, kClientTimeoutSeconds);
}

int CSocksClient::SendNode(const void* data, int length) {
    return SendAll(nodeSock.get(), data, length, kClientTimeoutSeconds);
}

bool CSocksClient::RecvClientExact(void* buffer, int size) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    int got = 0;
    while (got < size) {
        const int n = RecvClient(bytes + got, size - got);
        if (n <= 0) return false;
        got += n;
    }
    return true;
}

bool CSocksClient::SendClientAll(const void* data, int length) {
    if (SendClient(data, length) == length) return true;
    Refuse("a reply to the client could not be sent");
    return false;
}

bool CSocksClient::RecvExactVia(int sock, void* buffer, int size, int seconds) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    int got = 0;
    while (got < size) {
        int sendBack = 0, needMore = 0;
        const int n = Recv(sock, bytes + got, size - got, seconds, &sendBack, &needMore);
        if (n <= 0) return false;
        got += n;
    }
    return true;
}

bool CSocksClient::SendAllVia(int sock, const void* data, int length, int seconds) {
    return Send(sock, data, length, seconds) == length;
}

bool CSocksClient::SendSocks4Reply(uint8_t code, uint32_t address, uint16_t port) {
    uint8_t reply[8] = {0, code};
    std::memcpy(reply + 2, &port, 2);
    std::memcpy(reply + 4, &address, 4);
    return SendClientAll(reply, sizeof(reply));
}

bool CSocksClient::SendSocks5Reply(uint8_t rep, uint32_t address, uint16_t port) {
    uint8_t reply[10] = {5, rep, 0, 1};
    std::memcpy(reply + 4, &address, 4);
    std::memcpy(reply + 8, &port, 2);
    return SendClientAll(reply, sizeof(reply));
}

bool CSocksClient::SendConnectReply(bool ok, const sockaddr_in& bound) {
    if (version == 4) {
        return ok ? SendSocks4Reply(0x5A, bound.sin_addr.s_addr, bound.sin_port) : SendSocks4Reply(0x5C, 0, 0);
    }
    return ok ? SendSocks5Reply(0, bound.sin_addr.s_addr, bound.sin_port) : SendSocks5Failure(1);
}

void CSocksClient::UseNode(CNodeInfo* given) {
    node = given;
    nodeSnapshot = given != nullptr ? given->Snapshot() : NodeSnapshot{};
}

int CSocksClient::Refuse(const char* format, ...) {
    if (!closeReason_.empty()) return 0;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    closeReason_ = text;
    return 0;
}

void CSocksClient::CountUpload(int n) {
    if (n <= 0 || node == nullptr) return;
    node->AddBytes(static_cast<uint32_t>(n));
    node->AddUploadBytes(static_cast<uint32_t>(n));
}

void CSocksClient::CountDownload(int n) {
    if (n <= 0 || node == nullptr) return;
    node->AddBytes(static_cast<uint32_t>(n));
    node->AddDownloadBytes(static_cast<uint32_t>(n));
}

bool CSocksClient::IsLocalClientUdpSender(const sockaddr_in& from) {
    if (from.sin_family != AF_INET) return false;
    if (from.sin_addr.s_addr != localClientAddr.sin_addr.s_addr) return false;
    // The port the request named or, when it named none, the port of the first datagram taken.
    const uint16_t port = udpClientPort != 0 ? udpClientPort : localClientUdpAddr.sin_port;
    if (port != 0 && from.sin_port != port) return false;
    return ClientUdpPortIsPrivate(from);
}

std::optional<uid_t> CSocksClient::ClientUid() {
    if (!clientUid_) {
        sockaddr_in service{};
        socklen_t len = sizeof(service);
        if (getsockname(localSock.get(), reinterpret_cast<sockaddr*>(&service), &len) != 0) return std::nullopt;
        clientUid_ = platform::TcpSocketOwner(localClientAddr, service);
    }
    return clientUid_;
}

void CSocksClient::LogUdpRefusal(const sockaddr_in& from, const char* why) {
    if (udpRefusalLogged_) return;
    udpRefusalLogged_ = true;
    const std::string client =
        DottedText(localClientAddr.sin_addr.s_addr) + ":" + std::to_string(ntohs(localClientAddr.sin_port));
    ProxyLog("proxy: UDP association of %s takes no datagram from port %u: %s", client.c_str(),
             static_cast<unsigned>(ntohs(from.sin_port)), why);
}

// The relay port shows in /proc/net/udp to every local user, and a UDP port bound with
// SO_REUSEADDR can be bound again by any user: datagrams from the client's address and port are
// the client's only while every socket that can send from there belongs to the user whose TCP
// connection asked for the association.
bool CSocksClient::ClientUdpPortIsPrivate(const sockaddr_in& from) {
    if (udpPortShared_) return false;
    const std::optional<uid_t> user = ClientUid();
    if (!user) {
        LogUdpRefusal(from, (std::string("its user cannot be told (") + std::strerror(errno) + ")").c_str());
        return false;
    }
    const UdpPortVerdict verdict = udpPortWatch_.Judge(
        from, *user, UdpPortRecheckMs(), [this] { return g_bRelayRunning.load() == 1 && stopRequest == 0; });
    switch (verdict) {
    case UdpPortVerdict::kPrivate: return true;
    case UdpPortVerdict::kShared:
        // What was taken from this port may have been the other user's: nothing more is.
        if (localClientUdpAddr.sin_port != 0) udpPortShared_ = true;
        LogUdpRefusal(from, "another user's socket is bound to it");
        return false;
    case UdpPortVerdict::kUnlisted:
        LogUdpRefusal(
            from, (std::string("the sockets on that port cannot be listed (") + std::strerror(errno) + ")").c_str());
        return false;
    case UdpPortVerdict::kNoSender:  // the sender has gone
    case UdpPortVerdict::kStopped: return false;
    }
    return false;
}

bool CSocksClient::IsNodeUdpSender(const sockaddr_in& from) const {
    return from.sin_family == AF_INET && from.sin_addr.s_addr == nodeUdpAddr.sin_addr.s_addr &&
           from.sin_port == nodeUdpAddr.sin_port;
}

// ---- The dialogue ----

int CSocksClient::Serve() {
    socklen_t len = sizeof(localClientAddr);
    if (getpeername(localSock.get(), reinterpret_cast<sockaddr*>(&localClientAddr), &len) != 0) {
        std::memset(&localClientAddr, 0, sizeof(localClientAddr));
    }
    SetNoDelay(localSock.get());
    handshakeDeadline_ = platform::MonotonicMs() + HandshakeDeadlineMs();

    uint8_t first = 0;
    const int got = ReadClientByte(&first);
    if (!got || (first != 4 && first != 5)) {
        otherProtocol = 1;
        firstByte = got ? first : 0;
        // Without a first byte the read already said why.
        if (!otherProtocolAllowed) return Refuse("not SOCKS (first byte 0x%02x)", first);
        const int handled = HandleOtherProtocol(firstByte);
        if (handled == 0) return Refuse("not SOCKS (first byte 0x%02x)", first);
        if (handled == 1) return 1;
        handshakeDeadline_ = 0;
        return Dispatch();
    }
    if (first == 5) {
        version = 5;
        if (!NegotiateMethod()) return Refuse("SOCKS5 greeting refused");
        if (!AuthenticateUserPass()) return Refuse("SOCKS5 authentication refused");
        if (!HandleSocks5Request()) return Refuse("SOCKS5 request refused");
    } else {
        version = 4;
        if (!HandleSocks4Request()) return Refuse("SOCKS4 request refused");
    }
    handshakeDeadline_ = 0;
    return Dispatch();
}

int CSocksClient::NegotiateMethod() {
    if (version != 5) return 1;
    const uint8_t refuse[2] = {5, 0xFF};
    uint8_t count = 0;
    if (!ReadClientByte(&count)) return 0;
    if (count == 0) {
        SendClientAll(refuse, 2);
        return Refuse("the greeting offers no method");
    }
    uint8_t methods[255];
    if (!RecvClientExact(methods, count)) return 0;
    bool noAuth = false, userPass = false;
    for (int i = 0; i < count; ++i) {
        if (methods[i] == 0) noAuth = true;
        if (methods[i] == 2) userPass = true;
    }
    const bool wantsCredentials = !localUser.empty() || !localPassword.empty();
    if ((wantsCredentials && !userPass) || (!wantsCredentials && !noAuth)) {
        SendClientAll(refuse, 2);
        return Refuse(wantsCredentials ? "the client does not offer user name and password"
                                       : "the client does not offer \"no authentication\"");
    }
    const uint8_t choice[2] = {5, static_cast<uint8_t>(wantsCredentials ? 2 : 0)};
    return SendClientAll(choice, 2) ? 1 : 0;
}

int CSocksClient::AuthenticateUserPass() {
    if (localUser.empty() && localPassword.empty()) return 1;
    uint8_t ver = 0, ulen = 0, plen = 0;
    if (!ReadClientByte(&ver) || ver != 1) return 0;
    char user[255], password[255];
    if (!ReadClientByte(&ulen) || ulen == 0 || !RecvClientExact(user, ulen)) return 0;
    if (!ReadClientByte(&plen) || plen == 0 || !RecvClientExact(password, plen)) return 0;
    const bool ok = CheckCredentials(std::string(user, ulen), std::string(password, plen)) != 0;
    const uint8_t status[2] = {1, static_cast<uint8_t>(ok ? 0 : 1)};
    const bool sent = SendClientAll(status, 2);
    if (!ok) return Refuse("wrong user name or password");
    return sent ? 1 : 0;
}

int CSocksClient::CheckCredentials(const std::string& user, const std::string& password) {
    if (localUser.empty() && localPassword.empty()) return 1;
    return !localUser.empty() && localUser == user && !localPassword.empty() && localPassword == password;
}

int CSocksClient::HandleSocks5Request() {
    uint8_t ver = 0, cmd = 0, rsv = 0, atyp = 0;
    if (!ReadClientByte(&ver) || (ver != 5 && ver != 4)) return 0;
    version = ver;
    if (!ReadClientByte(&cmd)) {
        SendSocks5Failure(7);
        return 0;
    }
    if (!ReadClientByte(&rsv)) {
        SendSocks5Failure(1);
        return 0;
    }
    if (!ReadClientByte(&atyp)) {
        SendSocks5Failure(8);
        return 0;
    }
    if (cmd < 1 || cmd > 3) return Refuse("SOCKS5 command %d is not served", cmd);

    uint32_t address = 0;  // network order
    uint16_t port = 0;     // network order
    std::string name;
    if (atyp == 1) {
        uint8_t raw[6];
        if (!RecvClientExact(raw, 6)) return 0;
        std::memcpy(&address, raw, 4);
        std::memcpy(&port, raw + 4, 2);
        if (cmd == 1 && (address == 0 || port == 0)) return Refuse("CONNECT to address 0 or port 0");
    } else if (atyp == 3) {
        uint8_t nameLength = 0;
        if (!ReadClientByte(&nameLength) || nameLength == 0) return 0;
        char raw[255];
        if (!RecvClientExact(raw, nameLength) || !RecvClientExact(&port, 2)) return 0;
        name.assign(raw, nameLength);
    } else {
        SendSocks5Failure(8);
        return Refuse("address type %d is not served", atyp);
    }

    command = cmd;
    reserved = rsv;
    addressType = atyp;
    if (cmd == 1 || cmd == 2) {
        targetPort = ntohs(port);
        targetHost = atyp == 1 ? DottedText(address) : name;
    } else {
        udpClientPort = port;
        if (atyp == 1) udpClientIp = address;
    }
    switch (cmd) {
    case 1: return ConnectTarget();
    case 2: return BindSocks5();
    default: return UdpAssociate();
    }
}

bool CSocksClient::ReadZeroTerminated(std::string& out) {
    out.clear();
    for (int i = 0; i < 255; ++i) {
        uint8_t b = 0;
        if (!ReadClientByte(&b)) return false;
        if (b == 0) return true;
        out.push_back(static_cast<char>(b));
    }
    return false;
}

int CSocksClient::HandleSocks4Request() {
    uint8_t cd = 0;
    if (!ReadClientByte(&cd)) {
        SendSocks4Reply(0x5B, 0, 0);
        return 0;
    }
    if (cd != 1 && cd != 2) return Refuse("SOCKS4 command %d is not served", cd);
    command = cd;
    addressType = 1;
    uint8_t raw[6];
    if (!RecvClientExact(raw, 6)) return 0;
    uint16_t port = 0;
    uint32_t address = 0;
    std::memcpy(&port, raw, 2);
    std::memcpy(&address, raw + 2, 4);
    if (raw[2] == 0 && raw[3] == 0 && raw[4] == 0 && raw[5] != 0) addressType = 3;
    if (address == 0 || port == 0) return Refuse("SOCKS4 request for address 0 or port 0");

    std::string userId, name;
    if (!ReadZeroTerminated(userId) || (addressType == 3 && !ReadZeroTerminated(name))) {
        SendSocks4Reply(0x5B, 0, 0);
        return 0;
    }
    // SOCKS4 carries no password: when local credentials are required it cannot pass them.
    if (!localUser.empty() || !localPassword.empty()) {
        SendSocks4Reply(0x5B, 0, 0);
        return Refuse("SOCKS4 cannot give the credentials the service requires");
    }
    targetPort = ntohs(port);
    targetHost = addressType == 3 ? name : DottedText(address);
    return cd == 1 ? ConnectTarget() : BindSocks4();
}

int CSocksClient::ConnectTarget() {
    in_addr parsed{};
    if (ParseDottedIPv4(targetHost.c_str(), &parsed) && parsed.s_addr == htonl(INADDR_LOOPBACK) &&
        targetPort == g_localProxyConfig.gatewayPort) {
        gatewayFlag = 1;
        return ConnectGatewayStream();
    }
    return ConnectUpstream();
}

int CSocksClient::BindSocks5() {
    return Bind(false);
}

int CSocksClient::BindSocks4() {
    return Bind(true);
}

// Served here, nothing goes to the node.  The listening socket takes the local connection's own
// address (the loopback address), so only local programs can reach it.
int CSocksClient::Bind(bool socks4) {
    auto fail = [&] {
        if (socks4) SendSocks4Reply(0x5B, 0, 0);
        else SendSocks5Failure(1);
        return 0;
    };
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return fail();
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    if (getsockname(localSock.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0 || bound.sin_family != AF_INET) {
        bound = sockaddr_in{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    bound.sin_port = 0;
    len = sizeof(bound);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0 || listen(listener.get(), 1) != 0) {
        return fail();
    }
    const bool firstSent = socks4 ? SendSocks4Reply(0x5A, bound.sin_addr.s_addr, bound.sin_port)
                                  : SendSocks5Reply(0, bound.sin_addr.s_addr, bound.sin_port);
    if (!firstSent) return 0;

    // Wait for the peer; give up early when the local client goes away.
    const int64_t deadline = platform::MonotonicMs() + kBindWaitSeconds * 1000LL;
    bool ready = false;
    while (!ready) {
        const int64_t left = deadline - platform::MonotonicMs();
        if (left <= 0) break;
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {localSock.get(), POLLRDHUP, 0}};
        const int r = poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 1000)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) break;
        if (fds[0].revents & POLLIN) ready = true;
        else if (fds[0].revents) break;
    }
    sockaddr_in peer{};
    len = sizeof(peer);
    UniqueFd accepted(ready ? accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC) : -1);
    listener.reset();
    if (!accepted) return 0;
    nodeSock = std::move(accepted);
    SetNoDelay(nodeSock.get());
    const bool secondSent = socks4 ? SendSocks4Reply(0x5A, peer.sin_addr.s_addr, peer.sin_port)
                                   : SendSocks5Reply(0, peer.sin_addr.s_addr, peer.sin_port);
    return secondSent ? 1 : 0;
}

int CSocksClient::Dispatch() {
    if (command == 3) return RelayUdp();
    if (gatewayFlag) return RunMainLoop();
    return RelayTcp();
}

// ---- Relays ----

namespace {

// "10 s", or "300 ms" for a limit that is no whole number of seconds.
std::string DurationText(int ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

int CSocksClient::SendAll(int sock, const void* data, int length, int seconds) {
    if (relaySendMs_ <= 0) return CSocketBase::SendAll(sock, data, length, seconds);
    return SendAllWithin(sock, data, length, relaySendMs_, kRelayPollMs,
                         [this] { return g_bRelayRunning.load() == 1 && stopRequest == 0; });
}

int NodeReceiveShare(int relays, int64_t taken) {
    const int64_t fair = kNodeReceiveBudget / std::max(relays, 1);
    const int64_t left = std::max<int64_t>(kNodeReceiveBudget - taken, 0);
    return int(std::clamp<int64_t>(std::min(fair, left), kNodeReceiveFloor, kNodeReceiveCeiling));
}

int CSocksClient::RunTcpRelay(int bufferSize, int recvMax, int sendSeconds) {
    RelayBuffer relayBuffer(static_cast<size_t>(bufferSize));
    uint8_t* const buffer = relayBuffer.data();
    if (buffer == nullptr) return CutRelay("no memory for the relay buffer");
    recvMax = std::min(recvMax, bufferSize);
    for (int option : {SO_SNDBUF, SO_RCVBUF}) {
        const int size = kLocalSocketBuffer;
        setsockopt(localSock.get(), SOL_SOCKET, option, &size, sizeof(size));
    }
    // Set once: a buffer made smaller later than the window it already offered drops what the
    // node sends into that window.
    int nodeReceive;
    {
        std::lock_guard<std::mutex> lock(g_tcpRelaysMutex);
        nodeReceive = NodeReceiveShare(++g_tcpRelays, g_nodeReceiveTaken);
        g_nodeReceiveTaken += nodeReceive;
    }
    struct RelayCount {
        int share;
        ~RelayCount() {
            std::lock_guard<std::mutex> lock(g_tcpRelaysMutex);
            g_tcpRelays--;
            g_nodeReceiveTaken -= share;
        }
    } relayCount{nodeReceive};
    // Forced past the system's limit for programs (root may): that limit is often far below what
    // a distant node needs.
    if (setsockopt(nodeSock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &nodeReceive, sizeof(nodeReceive)) != 0)
        setsockopt(nodeSock.get(), SOL_SOCKET, SO_RCVBUF, &nodeReceive, sizeof(nodeReceive));
    // Every send of the relay (through the session's own Send) waits at most this long for the
    // peer to take something, and no longer than the relay runs.
    relaySendMs_ = RelaySendMs(sendSeconds * 1000);
    struct SendLimitReset {
        int& limit;
        ~SendLimitReset() { limit = 0; }
    } sendLimitReset{relaySendMs_};
    // Why a send or receive failed; errno is cleared before each, so 0 means the session's own
    // coding refused the bytes.
    const auto sendFailure = [&](const char* side) {
        if (errno == ETIMEDOUT) return std::string("the ") + side + " took no data for " + DurationText(relaySendMs_);
        if (errno == ECANCELED) return std::string("the service stopped relaying");
        if (errno == 0) return std::string("the data for the ") + side + " could not be encoded";
        return std::string("sending to the ") + side + " failed (" + std::strerror(errno) + ")";
    };
    const auto receiveFailure = [&](const char* side) {
        if (errno == 0) return std::string("the ") + side + "'s data does not decode";
        return std::string("receiving from the ") + side + " failed (" + std::strerror(errno) + ")";
    };
    const short readable = POLLIN | POLLHUP;
    // A direction is open until its sender ends its stream.  An application that shuts its
    // sending side and then waits for the answer must still get it, so an end is passed on as
    // a shutdown of the other socket's sending side, not as the end of the session.
    bool clientOpen = true;
    bool nodeOpen = true;
    // The client ended, but the node's sending side waits for bytes the session still holds.
    bool nodeShutdownDue = false;
    bool nodeWriteShut = false;
    // Cleared when a drain gave nothing, so a decoder that claims held bytes cannot spin us.
    bool drain = true;
    std::string cut;
    while (cut.empty() && (clientOpen || nodeOpen)) {
        if (g_bRelayRunning.load() != 1 || stopRequest != 0) {
            cut = "the service stopped relaying";
            break;
        }
        // Bytes already decoded are handed on without waiting for the socket.
        const bool pending = nodeOpen && drain && HasPendingNodeInput();
        drain = true;
        // An ended direction is still watched for errors, not for reading.
        pollfd fds[2] = {{localSock.get(), static_cast<short>(clientOpen ? POLLIN : 0), 0},
                         {nodeSock.get(), static_cast<short>(nodeOpen ? POLLIN : 0), 0}};
        const int r = poll(fds, 2, pending ? 0 : kRelayPollMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            cut = std::string("waiting for data failed (") + std::strerror(errno) + ")";
            break;
        }
        if (r == 0 && !pending) {
            // Nothing moved for a whole wait: an idle session keeps no buffer pages.
            if (relayBuffer.ReleaseIfUsed()) TrimIdleSession();
            continue;
        }
        if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) {
            const bool client = (fds[0].revents & (POLLERR | POLLNVAL)) != 0;
            cut = std::string("the ") + (client ? "client" : "node") + "'s connection failed (" +
                  std::strerror(PendingSocketError(client ? localSock.get() : nodeSock.get())) + ")";
            break;
        }
        if (g_bRelayRunning.load() != 1 || stopRequest != 0) continue;

        const bool nodeReadable = nodeOpen && (fds[1].revents & readable);
        if (pending || nodeReadable) {
            if (!pending && PeerEndedStream(nodeSock.get())) {
                // Everything the node sent went out: now the client learns of the end.
                nodeOpen = false;
                if (shutdown(localSock.get(), SHUT_WR) != 0) {
                    cut = std::string("ending the client's stream failed (") + std::strerror(errno) + ")";
                    break;
                }
            } else {
                int sendBack = 0, needMore = 0;
                relayBuffer.MarkUsed();
                errno = 0;
                const int n = Recv(nodeSock.get(), buffer, recvMax, 0, &sendBack, &needMore);
                if (n < 0) {
                    cut = receiveFailure("node");
                    break;
                }
                if (n == 0 && !nodeReadable) drain = false;
                // The obfs plug-in has a handshake answer to send.
                errno = 0;
                if (sendBack && !nodeWriteShut && Send(nodeSock.get(), buffer, 0, 5) < 0) {
                    cut = sendFailure("node");
                    break;
                }
                if (n > 0) {
                    CountDownload(n);
                    errno = 0;
                    if (Send(localSock.get(), buffer, n, sendSeconds) < 0) {
                        cut = sendFailure("client");
                        break;
                    }
                }
            }
        }
        if (clientOpen && (fds[0].revents & readable)) {
            if (PeerEndedStream(localSock.get())) {
                clientOpen = false;
                nodeShutdownDue = true;
            } else {
                int sendBack = 0, needMore = 0;
                relayBuffer.MarkUsed();
                errno = 0;
                const int n = Recv(localSock.get(), buffer, recvMax, 0, &sendBack, &needMore);
                if (n < 0) {
                    cut = receiveFailure("client");
                    break;
                }
                if (n > 0) {
                    errno = 0;
                    const int sent = Send(nodeSock.get(), buffer, n, sendSeconds);
                    CountUpload(sent);
                    if (sent < 0) {
                        cut = sendFailure("node");
                        break;
                    }
                }
            }
        }
        if (nodeShutdownDue && !HoldsNodeOutput()) {
            nodeShutdownDue = false;
            nodeWriteShut = true;
            if (shutdown(nodeSock.get(), SHUT_WR) != 0) {
                cut = std::string("ending the node's stream failed (") + std::strerror(errno) + ")";
                break;
            }
        }
    }
    if (cut.empty()) return 1;
    return CutRelay(cut.c_str());
}

int CSocksClient::CutRelay(const char* why) {
    SetResetOnClose(localSock.get());
    SetResetOnClose(nodeSock.get());
    return Refuse("reset: %s", why);
}

int CSocksClient::RunUdpRelay(int controlSock) {
    const auto receive = [this](int sock, uint8_t* buffer, int size) {
        int a = 0, b = 0;
        return RecvFrom(sock, buffer, size, 0, &a, &b);
    };
    const auto send = [this](int sock, const uint8_t* data, int length) { return SendTo(sock, data, length, 5); };
    // RSV RSV FRAG ATYP at least; fragments are not reassembled, so they are dropped.
    const auto whole = [](const uint8_t* data, int length) { return length >= 4 && data[2] == 0; };
    return RelayDatagrams(controlSock, receive, send, whole);
}

int CSocksClient::RelayDatagrams(int controlSock,
                                 const std::function<int(int sock, uint8_t* buffer, int size)>& receive,
                                 const std::function<int(int sock, const uint8_t* data, int length)>& send,
                                 const std::function<bool(const uint8_t* data, int length)>& passUp) {
    RelayBuffer relayBuffer(kUdpRelayBufferSize);
    uint8_t* const buffer = relayBuffer.data();
    if (buffer == nullptr) return 0;
    // A TCP connection that ends (or fails) ends the association; its bytes are dropped.
    auto tcpEnded = [&](int sock) {
        uint8_t junk[100];
        const ssize_t n = recv(sock, junk, sizeof(junk), MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    };
    const short readable = POLLIN | POLLHUP | POLLERR;
    while (g_bRelayRunning.load() == 1 && stopRequest == 0) {
        pollfd fds[4] = {{localSock.get(), POLLIN, 0},
                         {controlSock, POLLIN, 0},
                         {nodeSock.get(), POLLIN, 0},
                         {localUdpSock.get(), POLLIN, 0}};
        const int r = poll(fds, 4, kRelayPollMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) {
            relayBuffer.ReleaseIfUsed();
            continue;
        }
        if ((fds[0].revents | fds[1].revents | fds[2].revents | fds[3].revents) & POLLNVAL) break;
        if (g_bRelayRunning.load() != 1 || stopRequest != 0) break;

        if ((fds[0].revents & readable) && tcpEnded(localSock.get())) break;
        if (controlSock >= 0 && (fds[1].revents & readable) && tcpEnded(controlSock)) break;

        if (fds[3].revents & readable) {
            relayBuffer.MarkUsed();
            const int n = receive(localUdpSock.get(), buffer, kUdpRelayBufferSize);
            if (n < 0) break;
            if (udpPortShared_) return Refuse("another user's socket is bound to the client's UDP port");
            if (passUp(buffer, n)) {
                const int sent = send(nodeSock.get(), buffer, n);
                if (sent < 0) break;
                CountUpload(sent);
            }
        }
        if (fds[2].revents & readable) {
            relayBuffer.MarkUsed();
            const int n = receive(nodeSock.get(), buffer, kUdpRelayBufferSize);
            if (n < 0) break;
            if (n > 0) {
                CountDownload(n);
                // A reply goes to whichever socket on the client's port the kernel picks.
                const bool toClient = localClientUdpAddr.sin_port == 0 || ClientUdpPortIsPrivate(localClientUdpAddr);
                if (udpPortShared_) return Refuse("another user's socket is bound to the client's UDP port");
                if (toClient && send(localUdpSock.get(), buffer, n) < 0) break;
            }
        }
    }
    return 1;
}

// ---- Connecting to the node ----

int CSocksClient::ConnectNode(bool udp, bool wait, sockaddr_in* outAddress) {
    nodeSock.reset();
    std::string why;
    nodeSock = ConnectNodeSocket(node, nodeSnapshot, udp, wait, outAddress, &why);
    if (nodeSock) return 1;
    return Refuse("cannot reach the node %s:%u over %s: %s", nodeSnapshot.GetServerAddress().c_str(),
                  static_cast<unsigned>(nodeSnapshot.port), udp ? "UDP" : "TCP", why.c_str());
}

UniqueFd ConnectNodeSocket(CNodeInfo* node, const NodeSnapshot& where, bool udp, bool wait, sockaddr_in* outAddress,
                           std::string* why) {
    auto fail = [&](const char* step, int error) {
        if (why != nullptr) *why = std::string(step) + (error != 0 ? std::string(": ") + std::strerror(error) : "");
        return UniqueFd();
    };
    if (node == nullptr) return fail("no node", 0);
    for (int attempt = 1;; ++attempt) {
        UniqueFd sock(socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
        if (!sock) return fail("socket", errno);
        if (wait) SetBlocking(sock.get(), false);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        if (bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) return fail("bind", errno);
        node->connectAttempts.fetch_add(1);
        sockaddr_in address{};
        bool connected = false;
        int64_t started = 0;
        const char* step = "connect";
        int error = 0;
        const std::string& host = where.GetServerAddress();
        if (ResolveServerAddress(where.port, &address, host.c_str())) {
            if (outAddress != nullptr) *outAddress = address;
            started = platform::MonotonicMs();
            connected = ConnectWithin(sock.get(), address, kNodeConnectSeconds * 1000);
            if (!connected) error = errno;
        } else {
            step = "the address does not resolve";
        }
        if (connected) {
            const int64_t elapsed = platform::MonotonicMs() - started;
            if (!udp) node->latency.store(elapsed <= 0 ? 1u : static_cast<uint32_t>(elapsed));
            if (wait) SetBlocking(sock.get(), true);
            SetNoDelay(sock.get());
            return sock;
        }
        sock.reset();
        node->connectFailures.fetch_add(1);
        if (attempt > g_localProxyConfig.connectRetryLimit) {
            fail(step, error);
            if (why != nullptr) *why += " (" + std::to_string(attempt) + (attempt == 1 ? " try)" : " tries)");
            return UniqueFd();
        }
    }
}

UniqueFd CSocksClient::OpenLocalUdpSocket(sockaddr_in* bound) {
    UniqueFd udp = BindLocalUdpSocket(localSock.get(), bound);
    if (!udp) {
        Refuse("no local UDP socket (%s)", std::strerror(errno));
        SendSocks5Failure(1);
    }
    return udp;
}
