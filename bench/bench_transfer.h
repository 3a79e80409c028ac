// Shared by the end-to-end benchmarks: a sink/source server on loopback, SOCKS5 CONNECT, timed
// transfers in either direction and the figure formatting.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"

namespace bench {

using testsupport::ConnectLoopback;
using testsupport::RecvExactTimed;
using testsupport::SendAllTimed;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kChunk = 256 * 1024;
inline constexpr int kIoTimeoutMs = 60000;

// Requests of the sink/source server: one command byte and a 64-bit big-endian count.
inline constexpr char kSource = 'S';          // server sends count zero bytes, then closes
inline constexpr char kDiscard = 'D';         // server reads count bytes, then answers one byte
inline constexpr char kIdle = 'I';            // server holds the connection until the client closes it
inline constexpr char kSourceThenIdle = 'T';  // server sends count zero bytes, then holds it as kIdle

class SinkSourceServer {
public:
    ~SinkSourceServer() { Stop(); }

    bool Start() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, SOMAXCONN) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return false;
        port_ = ntohs(addr.sin_port);
        acceptThread_ = std::thread([this] { AcceptLoop(); });
        return true;
    }

    void Stop() {
        stop_ = true;
        if (acceptThread_.joinable()) acceptThread_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    uint16_t port() const { return port_; }

private:
    void AcceptLoop() {
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            workers_.emplace_back([this, c] {
                Serve(c);
                ::close(c);
            });
        }
    }

    void Serve(int c) {
        unsigned char head[9];
        if (!RecvUntilStop(c, head, sizeof head)) return;
        uint64_t count = 0;
        for (int i = 1; i < 9; ++i) count = (count << 8) | head[i];
        std::vector<char> buf(kChunk, 0);
        if (head[0] == kSource || head[0] == kSourceThenIdle) {
            for (uint64_t left = count; left > 0 && !stop_;) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
                if (!SendAllTimed(c, buf.data(), n, kIoTimeoutMs)) return;
                left -= n;
            }
            if (head[0] == kSourceThenIdle) {
                char b;
                RecvUntilStop(c, &b, 1);
            }
        } else if (head[0] == kDiscard) {
            for (uint64_t left = count; left > 0 && !stop_;) {
                pollfd pfd{c, POLLIN, 0};
                if (::poll(&pfd, 1, 200) <= 0) continue;
                ssize_t n = ::recv(c, buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())), 0);
                if (n <= 0) return;
                left -= static_cast<uint64_t>(n);
            }
            SendAllTimed(c, "K", 1, kIoTimeoutMs);
        } else if (head[0] == kIdle) {
            char b;
            RecvUntilStop(c, &b, 1);
        }
    }

    bool RecvUntilStop(int c, void* out, size_t length) {
        char* p = static_cast<char*>(out);
        while (length > 0) {
            if (stop_) return false;
            pollfd pfd{c, POLLIN, 0};
            if (::poll(&pfd, 1, 200) <= 0) continue;
            ssize_t n = ::recv(c, p, length, 0);
            if (n <= 0) return false;
            p += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

// SOCKS5 CONNECT to 127.0.0.1:targetPort through the proxy; the connected socket or -1.
inline int Socks5Connect(uint16_t proxyPort, uint16_t targetPort) {
    int fd = ConnectLoopback(proxyPort, 5000);
    if (fd < 0) return -1;
    const unsigned char greeting[] = {5, 1, 0};
    const unsigned char request[] = {5,
                                     1,
                                     0,
                                     1,
                                     127,
                                     0,
                                     0,
                                     1,
                                     static_cast<unsigned char>(targetPort >> 8),
                                     static_cast<unsigned char>(targetPort & 0xff)};
    unsigned char reply[10];
    if (SendAllTimed(fd, greeting, sizeof greeting, 5000) && RecvExactTimed(fd, reply, 2, 10000) && reply[0] == 5 &&
        reply[1] == 0 && SendAllTimed(fd, request, sizeof request, 5000) && RecvExactTimed(fd, reply, 10, 30000) &&
        reply[0] == 5 && reply[1] == 0 && reply[3] == 1)
        return fd;
    ::close(fd);
    return -1;
}

// Opens a connection to the sink/source server, directly (proxyPort 0) or through the proxy.
inline int OpenToServer(uint16_t proxyPort, uint16_t serverPort) {
    return proxyPort ? Socks5Connect(proxyPort, serverPort) : ConnectLoopback(serverPort, 5000);
}

inline bool SendRequest(int fd, char command, uint64_t count) {
    unsigned char head[9];
    head[0] = static_cast<unsigned char>(command);
    for (int i = 8; i >= 1; --i, count >>= 8) head[i] = static_cast<unsigned char>(count & 0xff);
    return SendAllTimed(fd, head, sizeof head, 5000);
}

// MB/s (10^6 bytes) of one transfer of `bytes` from the server to us; nullopt on failure.
inline std::optional<double> MeasureDownload(uint16_t proxyPort, uint16_t serverPort, uint64_t bytes) {
    int fd = OpenToServer(proxyPort, serverPort);
    if (fd < 0) return std::nullopt;
    std::vector<char> buf(kChunk);
    auto start = Clock::now();
    bool ok = SendRequest(fd, kSource, bytes);
    uint64_t got = 0;
    while (ok && got < bytes) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, kIoTimeoutMs) <= 0) break;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    if (got != bytes) return std::nullopt;
    return static_cast<double>(bytes) / 1e6 / seconds;
}

// MB/s of one transfer of `bytes` from us to the server, until it confirmed the last byte.
inline std::optional<double> MeasureUpload(uint16_t proxyPort, uint16_t serverPort, uint64_t bytes) {
    int fd = OpenToServer(proxyPort, serverPort);
    if (fd < 0) return std::nullopt;
    std::vector<char> buf(kChunk, 0);
    auto start = Clock::now();
    bool ok = SendRequest(fd, kDiscard, bytes);
    for (uint64_t left = bytes; ok && left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        ok = SendAllTimed(fd, buf.data(), n, kIoTimeoutMs);
        left -= n;
    }
    char ack = 0;
    ok = ok && RecvExactTimed(fd, &ack, 1, kIoTimeoutMs) && ack == 'K';
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    if (!ok) return std::nullopt;
    return static_cast<double>(bytes) / 1e6 / seconds;
}

inline std::optional<uint64_t> ParseSize(const std::string& text) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str()) return std::nullopt;
    std::string suffix = end;
    if (suffix.empty()) return value;
    if (suffix == "K" || suffix == "k") return value << 10;
    if (suffix == "M" || suffix == "m") return value << 20;
    if (suffix == "G" || suffix == "g") return value << 30;
    return std::nullopt;
}

inline std::string Figure(const std::optional<double>& v) {
    char buf[32];
    if (!v) return "failed";
    std::snprintf(buf, sizeof buf, "%.0f", *v);
    return buf;
}

inline std::string Ratio(const std::optional<double>& a, const std::optional<double>& b) {
    char buf[32];
    if (!a || !b || *b <= 0) return "-";
    std::snprintf(buf, sizeof buf, "%.2f", *a / *b);
    return buf;
}

}  // namespace bench
