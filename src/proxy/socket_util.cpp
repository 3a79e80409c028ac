#include "proxy/socket_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/text.h"
#include "platform/clock.h"
#include "platform/name_lookup.h"

namespace {

// Waits until the socket reports one of `events` (or an error or hang-up, which the following
// call reports): 1 ready, 0 time-out, -1 poll error.  ms < 0 waits without limit.
int WaitForMs(int sock, short events, int64_t ms) {
    if (sock < 0) {
        errno = EBADF;
        return -1;
    }
    const bool forever = ms < 0;
    const int64_t deadline = platform::MonotonicMs() + (forever ? 0 : ms);
    for (;;) {
        int timeoutMs = -1;
        if (!forever) {
            const int64_t left = deadline - platform::MonotonicMs();
            timeoutMs = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
        }
        pollfd p{};
        p.fd = sock;
        p.events = events;
        const int r = poll(&p, 1, timeoutMs);
        if (r > 0) {
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return 1;
        }
        if (r == 0) {
            // poll may wake a little early; only a passed deadline is a time-out.
            if (!forever && platform::MonotonicMs() < deadline) continue;
            return 0;
        }
        if (errno != EINTR) return -1;
    }
}

int WaitFor(int sock, short events, int seconds) {
    return WaitForMs(sock, events, seconds < 0 ? -1 : seconds * 1000LL);
}

// 0 when the connect in progress completed within ms, else -1 with errno telling why.
int WaitConnectMs(int sock, int64_t ms) {
    const int ready = WaitForMs(sock, POLLOUT, ms);
    if (ready <= 0) {
        if (ready == 0) errno = ETIMEDOUT;
        return -1;
    }
    // Writability alone does not mean connected: a refused connect is ready too.
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

bool WouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// The host cache.  Entries are never removed: an old entry only stops being used.
struct HostCacheEntry {
    std::string address;
    int64_t storedAt = 0;
};

struct HostCache {
    std::mutex mutex;
    std::map<std::string, HostCacheEntry> entries;
};

HostCache& Cache() {
    static HostCache cache;
    return cache;
}

int64_t NowSeconds() {
    return static_cast<int64_t>(time(nullptr));
}

// First IPv4 address of the system resolver; with a cancel flag, of the cancellable one.
bool SystemResolveIPv4(const char* host, in_addr* out, const std::atomic<bool>* cancel = nullptr) {
    if (cancel != nullptr) {
        platform::LookupOptions options;
        options.family = AF_INET;
        options.cancel = cancel;
        std::vector<std::string> addresses;
        return platform::LookupHostAddresses(host, options, addresses) == platform::LookupStatus::kFound &&
               inet_pton(AF_INET, addresses.front().c_str(), out) == 1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return false;
    bool found = false;
    for (addrinfo* a = result; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
            *out = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
            found = true;
            break;
        }
    }
    freeaddrinfo(result);
    return found;
}

std::string DottedText(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

// Stores only when the host has no entry yet, so an expired entry is never renewed here.
void DnsCacheStoreIfAbsent(const std::string& host, const std::string& address) {
    HostCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.mutex);
    cache.entries.emplace(host, HostCacheEntry{address, NowSeconds()});
}

void SetTimeoutOption(int sock, int option, int milliseconds) {
    timeval tv{};
    if (milliseconds > 0) {
        tv.tv_sec = milliseconds / 1000;
        tv.tv_usec = (milliseconds % 1000) * 1000;
    }
    setsockopt(sock, SOL_SOCKET, option, &tv, sizeof(tv));
}

}  // namespace

// ---- CSocketBase ----

int CSocketBase::ReadByte(int sock, uint8_t* out, int seconds) {
    return RecvWithTimeout(sock, out, 1, seconds) == 1 ? 1 : 0;
}

void CSocketBase::SetTimeouts(int sock, int seconds, int which) {
    // No limit for 0 or a negative value, as with the system's own 0.
    const int ms = seconds > 0 && seconds < INT_MAX / 1000 ? seconds * 1000 : (seconds > 0 ? INT_MAX : 0);
    if (which == 0 || which == 1) SetTimeoutOption(sock, SO_RCVTIMEO, ms);
    if (which == 0 || which == 2) SetTimeoutOption(sock, SO_SNDTIMEO, ms);
}

int CSocketBase::Recv(int sock, void* buffer, int size, int seconds) {
    return RecvWithTimeout(sock, buffer, size, seconds);
}

int CSocketBase::RecvFrom(int sock, void* buffer, int size, sockaddr* from, socklen_t* fromLen, int seconds) {
    return RecvFromWithTimeout(sock, buffer, size, from, fromLen, seconds);
}

int CSocketBase::SendAll(int sock, const void* data, int length, int seconds) {
    return SendAllWithTimeout(sock, data, length, seconds);
}

int CSocketBase::SendTo(int sock, const void* data, int length, const sockaddr* to, socklen_t toLen, int seconds) {
    return SendToWithTimeout(sock, data, length, to, toLen, seconds);
}

// ---- Transfers ----

int RecvWithTimeout(int sock, void* buffer, int size, int seconds) {
    if (buffer == nullptr || size < 0) return -1;
    if (seconds != 0) {
        const int ready = WaitFor(sock, POLLIN, seconds);
        if (ready <= 0) return ready;
    }
    for (;;) {
        const ssize_t n = recv(sock, buffer, static_cast<size_t>(size), 0);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return -1;  // end of stream
        if (errno == EINTR) continue;
        // A receive time-out or a non-blocking socket with nothing there: nothing arrived yet.
        return WouldBlock(errno) ? 0 : -1;
    }
}

int RecvFromWithTimeout(int sock, void* buffer, int size, sockaddr* from, socklen_t* fromLen, int seconds) {
    if (buffer == nullptr || size < 0) return -1;
    if (seconds != 0) {
        const int ready = WaitFor(sock, POLLIN, seconds);
        if (ready <= 0) return ready;
    }
    for (;;) {
        const ssize_t n = recvfrom(sock, buffer, static_cast<size_t>(size), 0, from, fromLen);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return -1;
        if (errno == EINTR) continue;
        return WouldBlock(errno) ? 0 : -1;
    }
}

int ReceiveDatagramWithin(int sock, void* buffer, int size, int seconds, sockaddr_in& from) {
    if (seconds != 0) {
        pollfd p{sock, POLLIN, 0};
        const int r = poll(&p, 1, seconds < 0 ? -1 : seconds * 1000);
        if (r == 0) return 0;
        if (r < 0) return errno == EINTR ? 0 : -1;
    }
    socklen_t fromLength = sizeof(from);
    const ssize_t n = recvfrom(sock, buffer, static_cast<size_t>(size), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    return static_cast<int>(n);
}

int RecvExact(int sock, void* buffer, int size, int seconds) {
    if (buffer == nullptr || size < 0) return -1;
    auto* bytes = static_cast<uint8_t*>(buffer);
    int got = 0;
    while (got < size) {
        const int n = RecvWithTimeout(sock, bytes + got, size - got, seconds);
        if (n <= 0) return -1;
        got += n;
    }
    return size;
}

int SendAllWithTimeout(int sock, const void* data, int length, int seconds) {
    if (data == nullptr || length < 0) return -1;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // With a limit the send must not block inside the kernel, or the limit would not hold.
    const int flags = MSG_NOSIGNAL | (seconds > 0 ? MSG_DONTWAIT : 0);
    int sent = 0;
    while (sent < length) {
        const ssize_t n = send(sock, bytes + sent, static_cast<size_t>(length - sent), flags);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && WouldBlock(errno)) {
            if (seconds == 0) return -1;
            const int ready = WaitFor(sock, POLLOUT, seconds);
            if (ready == 0) {
                errno = ETIMEDOUT;
                return sent;
            }
            if (ready < 0) return -1;
            continue;
        }
        return -1;
    }
    return length;
}

int SendAllWithin(int sock, const void* data, int length, int ms, int checkMs, const std::function<bool()>& goOn) {
    if (data == nullptr || length < 0) return -1;
    const auto* bytes = static_cast<const uint8_t*>(data);
    int sent = 0;
    int64_t deadline = platform::MonotonicMs() + ms;
    // The kernel says a TCP socket is writable again only once a third of its send queue has
    // gone, which on a large queue can take longer than the limit while the peer takes data all
    // along: what has left the queue counts as progress too.
    int queued = INT_MAX;
    while (sent < length) {
        const ssize_t n = send(sock, bytes + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            deadline = platform::MonotonicMs() + ms;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || !WouldBlock(errno)) return -1;
        for (;;) {
            if (!goOn()) {
                errno = ECANCELED;
                return sent;
            }
            const int64_t left = deadline - platform::MonotonicMs();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return sent;
            }
            const int ready = WaitForMs(sock, POLLOUT, std::min<int64_t>(left, checkMs));
            if (ready < 0) return -1;
            if (ready > 0) break;
            int now = 0;
            if (::ioctl(sock, SIOCOUTQ, &now) == 0) {
                if (now < queued) deadline = platform::MonotonicMs() + ms;
                queued = now;
            }
        }
    }
    return length;
}

int SendToWithTimeout(int sock, const void* data, int length, const sockaddr* to, socklen_t toLen, int seconds) {
    if (data == nullptr || length < 0) return -1;
    if (seconds != 0) {
        const int ready = WaitFor(sock, POLLOUT, seconds);
        if (ready <= 0) return ready;
    }
    for (;;) {
        const ssize_t n = sendto(sock, data, static_cast<size_t>(length), MSG_NOSIGNAL, to, toLen);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        return -1;
    }
}

int WaitConnect(int sock, int seconds) {
    return WaitConnectMs(sock, seconds < 0 ? -1 : seconds * 1000LL);
}

bool ConnectWithin(int sock, const sockaddr_in& address, int timeoutMs) {
    if (connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
    if (errno != EINPROGRESS && errno != EWOULDBLOCK) return false;
    return WaitConnectMs(sock, timeoutMs) == 0;
}

void SetNoDelay(int sock) {
    const int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void SetResetOnClose(int sock) {
    const linger abort{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
}

int PendingSocketError(int sock) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

bool SetBlocking(int sock, bool blocking) {
    const int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags || fcntl(sock, F_SETFL, wanted) == 0;
}

// ---- Name resolution ----

bool ParseDottedIPv4(const char* text, in_addr* out) {
    if (text == nullptr) return false;
    uint32_t value = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.') return false;
            ++p;
        }
        int digits = 0;
        uint32_t number = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > 3) return false;
            number = number * 10 + static_cast<uint32_t>(*p - '0');
            ++p;
        }
        if (digits == 0 || number > 255) return false;
        value = (value << 8) | number;
    }
    if (*p != '\0') return false;
    if (out != nullptr) out->s_addr = htonl(value);
    return true;
}

int ResolveServerAddress(uint16_t port, sockaddr_in* out, const char* host, const std::atomic<bool>* cancel) {
    if (out == nullptr) return 0;
    std::memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    if (host == nullptr || *host == '\0') return 0;
    if (ParseDottedIPv4(host, &out->sin_addr)) return 1;

    std::string cached;
    if (DnsCacheLookup(host, cached) && ParseDottedIPv4(cached.c_str(), &out->sin_addr)) return 1;

    in_addr resolved{};
    if (!SystemResolveIPv4(host, &resolved, cancel)) return 0;
    out->sin_addr = resolved;
    DnsCacheStoreIfAbsent(host, DottedText(resolved));
    return 1;
}

int ResolveHost(const char* host, std::string& outAddress, const std::atomic<bool>* cancel) {
    if (host == nullptr || *host == '\0') return 0;
    std::string cached;
    if (DnsCacheLookup(host, cached)) {
        outAddress = cached;
        return 1;
    }
    in_addr resolved{};
    if (!SystemResolveIPv4(host, &resolved, cancel)) return 0;
    outAddress = DottedText(resolved);
    DnsCacheStoreIfAbsent(host, outAddress);
    return 1;
}

bool DnsCacheContains(const std::string& host) {
    HostCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.mutex);
    return cache.entries.count(host) != 0;
}

int DnsCacheLookup(const std::string& host, std::string& outAddress) {
    return DnsCacheLookupAt(host, outAddress, NowSeconds());
}

void DnsCacheStore(const std::string& host, const std::string& address) {
    DnsCacheStoreAt(host, address, NowSeconds());
}

int DnsCacheLookupAt(const std::string& host, std::string& outAddress, int64_t now) {
    HostCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.mutex);
    const auto it = cache.entries.find(host);
    if (it == cache.entries.end()) return 0;
    if (now - it->second.storedAt >= kHostCacheValiditySeconds) return 0;
    outAddress = it->second.address;
    return 1;
}

void DnsCacheStoreAt(const std::string& host, const std::string& address, int64_t now) {
    HostCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.mutex);
    cache.entries[host] = HostCacheEntry{address, now};
}

void DnsCacheClear() {
    HostCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.mutex);
    cache.entries.clear();
}

// ---- DNS client helpers ----

void CloseSocketClient(SocketClient& client) {
    client.sock.reset();
}

int RecvLength16(SocketClient& client, uint16_t* outLength) {
    uint8_t bytes[2] = {};
    ssize_t n;
    do {
        // WAITALL: the two bytes may come in two segments.
        n = recv(client.sock.get(), bytes, 2, MSG_WAITALL);
    } while (n < 0 && errno == EINTR);
    client.lastError = n < 0 ? errno : 0;
    if (n != 2) return 0;
    if (outLength != nullptr) *outLength = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    return 1;
}

int ConnectClientTo(SocketClient& client, const sockaddr_in& address) {
    int r;
    do {
        r = connect(client.sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        client.lastError = errno;
        return 0;
    }
    client.peer = address;
    return 1;
}

int ConnectSocket(SocketClient& client, const wchar_t* host, uint16_t port) {
    sockaddr_in address{};
    bool ok = MakeSockaddr(client, &address, host, port) != 0;
    if (ok && !client.sock) {
        client.sock.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!client.sock) {
            client.lastError = errno;
            ok = false;
        }
    }
    if (!ok || !ConnectClientTo(client, address)) {
        CloseSocketClient(client);
        return 0;
    }
    SetNoDelay(client.sock.get());
    SetSocketTimeouts3000(client);
    return 1;
}

void SetSocketTimeouts3000(SocketClient& client) {
    SetTimeoutOption(client.sock.get(), SO_RCVTIMEO, 3000);
    SetTimeoutOption(client.sock.get(), SO_SNDTIMEO, 3000);
}

int RecvFromAny(SocketClient& client, void* buffer, int size) {
    if (buffer == nullptr || size < 0) return -1;
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n;
    do {
        n = recvfrom(client.sock.get(), buffer, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&from),
                     &fromLen);
    } while (n < 0 && errno == EINTR);
    client.lastError = n < 0 ? errno : 0;
    return n < 0 ? -1 : static_cast<int>(n);
}

int MakeSockaddr(SocketClient& client, sockaddr_in* out, const wchar_t* host, uint16_t port) {
    if (out == nullptr) return 0;
    std::memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    const std::string narrow = host != nullptr ? WideToUtf8String(host) : std::string();
    if (narrow.empty() ||
        (!ParseDottedIPv4(narrow.c_str(), &out->sin_addr) && !SystemResolveIPv4(narrow.c_str(), &out->sin_addr))) {
        client.lastError = EINVAL;
        errno = EINVAL;
        return 0;
    }
    return 1;
}

int BindAny(SocketClient& client) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (bind(client.sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
        client.lastError = errno;
        return 0;
    }
    return 1;
}

// ---- Address texts ----

bool IsLoopbackHost(const wchar_t* text) {
    if (text == nullptr) return false;
    in_addr address{};
    if (!ParseDottedIPv4(WideToUtf8String(text).c_str(), &address)) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

bool IsLoopbackAddressRecord(const uint8_t address[4]) {
    return address != nullptr && address[0] == 127;
}

bool IsHostLiteral(const char* text) {
    if (text == nullptr) return false;
    return std::strchr(text, ':') != nullptr || ParseDottedIPv4(text, nullptr);
}

bool IsHostLiteralW(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') return false;
    return IsHostLiteral(WideToUtf8String(text).c_str());
}
