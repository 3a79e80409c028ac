#include "proxy/dns_transport.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "proxy/cipher.h"
#include "proxy/engine_state.h"
#include "proxy/obfs.h"
#include "proxy/ss_datagram.h"
#include "proxy/testing.h"

namespace {

constexpr size_t kSsAddressHeaderIPv4 = 7;
constexpr size_t kSsAddressHeaderIPv6 = 19;
// A SOCKS5 UDP request header is RSV RSV FRAG followed by the Shadowsocks address header.
constexpr size_t kSocks5UdpPrefix = 3;
constexpr size_t kSocks5UdpHeaderIPv4 = kSocks5UdpPrefix + kSsAddressHeaderIPv4;

std::atomic<int> g_dnsSocketTimeoutMs{kDnsSocketTimeoutMs};

void ApplyDnsSocketTimeouts(int sock) {
    const int ms = DnsSocketTimeoutMs();
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

std::wstring CutWide(const std::wstring& text, size_t maxChars) {
    return text.size() <= maxChars ? text : text.substr(0, maxChars);
}

// Length of the Shadowsocks address header at the start of a datagram; 0 when the datagram is
// too short for it or its address type is unknown.
size_t SsAddressHeaderLength(const uint8_t* data, size_t length) {
    if (length < 1) return 0;
    size_t header = 0;
    switch (data[0]) {
    case 1: header = kSsAddressHeaderIPv4; break;
    case 3:
        if (length < 2) return 0;
        header = 1 + 1 + static_cast<size_t>(data[1]) + 2;
        break;
    case 4: header = kSsAddressHeaderIPv6; break;
    default: return 0;
    }
    return length >= header ? header : 0;
}

// The same for the SOCKS5 UDP request header.
size_t Socks5UdpHeaderLength(const uint8_t* data, size_t length) {
    if (length < kSocks5UdpPrefix) return 0;
    const size_t address = SsAddressHeaderLength(data + kSocks5UdpPrefix, length - kSocks5UdpPrefix);
    return address == 0 ? 0 : kSocks5UdpPrefix + address;
}

}  // namespace

int DnsSocketTimeoutMs() {
    return g_dnsSocketTimeoutMs.load();
}

int SetDnsSocketTimeoutMsForTest(int ms) {
    return g_dnsSocketTimeoutMs.exchange(ms > 0 ? ms : kDnsSocketTimeoutMs);
}

// ---- Sockets ----

CSocketEx::~CSocketEx() {
    CloseSocketClient(client_);
}

int CSocketClient::Connect(const wchar_t* host, uint16_t port) {
    if (!ConnectSocket(client_, host, port)) return 0;
    ApplyDnsSocketTimeouts(client_.sock.get());
    return 1;
}

// A server that stops reading must not hold the client: the whole message gets one limit.
int CSocketClient::SendMessage(const uint8_t* data, int length) {
    if (!client_.sock || data == nullptr || length <= 0 || length > 0xFFFF) return 0;
    std::vector<uint8_t> framed;
    framed.push_back(static_cast<uint8_t>(length >> 8));
    framed.push_back(static_cast<uint8_t>(length));
    framed.insert(framed.end(), data, data + length);
    const int64_t deadline = platform::MonotonicMs() + DnsSocketTimeoutMs();
    size_t sent = 0;
    while (sent < framed.size()) {
        const int64_t now = platform::MonotonicMs();
        if (now >= deadline) {
            client_.lastError = ETIMEDOUT;
            return 0;
        }
        pollfd p{client_.sock.get(), POLLOUT, 0};
        const int ready = poll(&p, 1, static_cast<int>(deadline - now));
        if (ready < 0 && errno != EINTR) {
            client_.lastError = errno;
            return 0;
        }
        if (ready <= 0) continue;
        const ssize_t n =
            send(client_.sock.get(), framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            client_.lastError = errno;
            return 0;
        }
        sent += static_cast<size_t>(n);
    }
    client_.lastError = 0;
    return 1;
}

int CSocketClient::ReceiveMessage(CNeuroBuffer& buffer) {
    uint16_t length = 0;
    if (!client_.sock || !RecvLength16(client_, &length)) return 0;
    std::vector<uint8_t> bytes(length);
    size_t got = 0;
    while (got < bytes.size()) {
        // The socket's 3-second receive limit bounds each wait.
        const ssize_t n = recv(client_.sock.get(), bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            client_.lastError = n < 0 ? errno : 0;
            return 0;
        }
        got += static_cast<size_t>(n);
    }
    return buffer.Assign(bytes.data(), bytes.size()) ? 1 : 0;
}

CProxySocketClient::CProxySocketClient(const wchar_t* relayHost, uint16_t relayPort, const wchar_t* dnsHost,
                                       uint16_t dnsPort)
    : relayHost_(CutWide(relayHost != nullptr ? relayHost : L"", kDnsMaxRelayHostChars)),
      relayPort_(relayPort),
      dnsHost_(CutWide(dnsHost != nullptr ? dnsHost : L"", kDnsMaxRelayHostChars)),
      dnsPort_(dnsPort) {
    client_.sock.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!client_.sock) {
        client_.lastError = errno;
        return;
    }
    if (!BindAny(client_)) {
        CloseSocketClient(client_);
        return;
    }
    ApplyDnsSocketTimeouts(client_.sock.get());
}

int CProxySocketClient::Open() {
    if (!client_.sock) return 0;
    if (!MakeSockaddr(client_, &dnsServer_, dnsHost_.c_str(), dnsPort_)) return 0;
    return ConnectRelay();
}

int CProxySocketClient::ConnectRelay() {
    sockaddr_in relay{};
    if (!client_.sock || !MakeSockaddr(client_, &relay, relayHost_.c_str(), relayPort_)) return 0;
    return ConnectClientTo(client_, relay);
}

int CProxySocketClient::WriteUdpHeader(uint8_t* buffer, int size) {
    if (buffer == nullptr || size < static_cast<int>(kSocks5UdpHeaderIPv4)) return 0;
    buffer[0] = 0;
    buffer[1] = 0;
    buffer[2] = 0;
    buffer[3] = 1;
    std::memcpy(buffer + 4, &dnsServer_.sin_addr.s_addr, 4);
    std::memcpy(buffer + 8, &dnsServer_.sin_port, 2);
    return static_cast<int>(kSocks5UdpHeaderIPv4);
}

bool CProxySocketClient::Wrap(const uint8_t* data, int length, std::vector<uint8_t>& out) {
    if (data == nullptr || length <= 0) return false;
    uint8_t header[32];
    const int headerLength = WriteUdpHeader(header, sizeof(header));
    if (headerLength <= 0) return false;
    out.assign(header, header + headerLength);
    out.insert(out.end(), data, data + length);
    return true;
}

int CProxySocketClient::Send(const uint8_t* data, int length) {
    std::vector<uint8_t> datagram;
    if (!client_.sock || !Wrap(data, length, datagram)) return 0;
    ssize_t n;
    do {
        n = send(client_.sock.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    client_.lastError = n < 0 ? errno : 0;
    return n == static_cast<ssize_t>(datagram.size()) ? 1 : 0;
}

int CProxySocketClient::Receive(CNeuroBuffer& message) {
    uint8_t datagram[kDnsReplyBufferSize];
    const int n = RecvFromAny(client_, datagram, sizeof(datagram));
    if (n <= 0) return 0;
    const size_t header = Socks5UdpHeaderLength(datagram, static_cast<size_t>(n));
    if (header == 0) return 0;
    return message.Assign(datagram + header, static_cast<size_t>(n) - header) ? 1 : 0;
}

CSSRProxySocketClient::CSSRProxySocketClient(const wchar_t* relayHost, uint16_t relayPort, const wchar_t* dnsHost,
                                             uint16_t dnsPort, CCryptor* cipher, CObfs* protocol)
    : CSSProxySocketClient(relayHost, relayPort, dnsHost, dnsPort), cipher_(cipher), protocol_(protocol) {
}

int CSSRProxySocketClient::WriteUdpHeader(uint8_t* buffer, int size) {
    if (buffer == nullptr || size < static_cast<int>(kSsAddressHeaderIPv4)) return 0;
    buffer[0] = 1;
    std::memcpy(buffer + 1, &dnsServer_.sin_addr.s_addr, 4);
    std::memcpy(buffer + 5, &dnsServer_.sin_port, 2);
    return static_cast<int>(kSsAddressHeaderIPv4);
}

bool CSSRProxySocketClient::Wrap(const uint8_t* data, int length, std::vector<uint8_t>& out) {
    if (cipher_ == nullptr || data == nullptr || length <= 0) return false;
    uint8_t header[32];
    const int headerLength = WriteUdpHeader(header, sizeof(header));
    if (headerLength <= 0) return false;
    std::vector<uint8_t> form(header, header + headerLength);
    form.insert(form.end(), data, data + length);
    return SealSsDatagram(*cipher_, protocol_, form.data(), static_cast<int>(form.size()), out);
}

int CSSRProxySocketClient::Send(const uint8_t* data, int length) {
    return CProxySocketClient::Send(data, length);
}

int CSSRProxySocketClient::Receive(CNeuroBuffer& message) {
    if (cipher_ == nullptr) return 0;
    uint8_t datagram[kDnsReplyBufferSize];
    const int n = RecvFromAny(client_, datagram, sizeof(datagram));
    if (n <= 0) return 0;
    const int formLength = OpenSsDatagram(*cipher_, protocol_, datagram, n, datagram, sizeof(datagram));
    if (formLength <= 0) return 0;
    const size_t length = static_cast<size_t>(formLength);
    const size_t header = SsAddressHeaderLength(datagram, length);
    return header != 0 && message.Assign(datagram + header, length - header) ? 1 : 0;
}
