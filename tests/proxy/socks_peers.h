// Raw-socket peers for the local SOCKS service tests: a client side with byte helpers, and a
// scripted upstream SOCKS server that plays expected bytes and replies on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/unique_fd.h"
#include "support/deadline.h"
#include "support/peers.h"

namespace socks_test {

inline std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

inline std::string Port(uint16_t port) {
    return Bytes({port >> 8, port & 0xFF});
}

inline std::string Zeros(size_t n) {
    return std::string(n, '\0');
}

inline std::string Hex(const std::string& bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof(b), "%02X ", c);
        out += b;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

inline int64_t NowMs() {
    return platform::MonotonicMs();
}

inline sockaddr_in Address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

inline UniqueFd ConnectTcp(uint16_t port, const char* ip = "127.0.0.1") {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Address(ip, port);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return UniqueFd();
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

inline UniqueFd ListenTcp(const char* ip = "127.0.0.1", uint16_t port = 0) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = Address(ip, port);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd.get(), 64) != 0) return UniqueFd();
    return fd;
}

inline UniqueFd BindUdp(const char* ip = "127.0.0.1", uint16_t port = 0) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Address(ip, port);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return UniqueFd();
    return fd;
}

inline sockaddr_in LocalAddress(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

inline uint16_t LocalPort(int fd) {
    return ntohs(LocalAddress(fd).sin_port);
}

// A port on 127.0.0.1 where nothing listens, kept so while the test program runs.
inline uint16_t DeadPort() {
    return testsupport::ReserveClosedTcpPort();
}

inline bool SendBytes(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// One byte per write, with a pause so TCP carries each byte in its own segment.
inline bool SendSplit(int fd, const std::string& bytes, int pauseMs = 2) {
    for (char c : bytes) {
        if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

// Up to n bytes within timeoutMs, stretched by the build's deadline scale (fewer when the peer
// closes or the time runs out).
inline std::string RecvN(int fd, size_t n, int timeoutMs = 3000) {
    std::string out;
    const int64_t deadline = NowMs() + testsupport::ScaledMs(timeoutMs);
    while (out.size() < n) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buffer[4096];
        const ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), n - out.size()), 0);
        if (got <= 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

struct Outcome {
    std::string bytes;    // what arrived
    bool closed = false;  // the peer closed (end of stream or reset) within the time
};

// Reads until the peer closes or timeoutMs passes.
inline Outcome ReadUntilClose(int fd, int timeoutMs) {
    Outcome out;
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            out.closed = true;
            break;
        }
        out.bytes.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// Datagram within timeoutMs, or "" (with `from` untouched).
inline std::string RecvDatagram(int fd, int timeoutMs, sockaddr_in* from = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return "";
    char buffer[65536];
    sockaddr_in sender{};
    socklen_t len = sizeof(sender);
    const ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &len);
    if (n <= 0) return "";
    if (from) *from = sender;
    return std::string(buffer, static_cast<size_t>(n));
}

inline bool SendDatagram(int fd, const std::string& bytes, const sockaddr_in& to) {
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(bytes.size());
}

// Bytes [offset, offset + count) of a stream of 32-bit little-endian counters: a lost or
// repeated piece shows as a wrong byte.
inline std::string Pattern(size_t offset, size_t count) {
    std::string out(count, '\0');
    for (size_t k = 0; k < count; ++k) {
        const size_t i = offset + k;
        out[k] = static_cast<char>((static_cast<uint32_t>(i / 4) >> (8 * (i % 4))) & 0xFF);
    }
    return out;
}

// An upstream SOCKS server on 127.0.0.1 that plays a script on each connection it accepts.
class ScriptedUpstream {
public:
    struct Step {
        enum Kind {
            kExpect,     // read exactly these bytes
            kSend,       // write these bytes at once
            kSendSplit,  // write them one byte per segment
            kClose,      // close the connection
            kExpectEof,  // the proxy closes without sending anything (more)
            kEcho,       // echo everything until the proxy closes
            kHold,       // keep the connection until the proxy closes it
            kPattern,    // write `count` bytes of Pattern() until done or the proxy closes
            kExpectEnd,  // the proxy ends its stream without sending anything (more); go on
            kShutSend,   // end our sending side, keep the connection
        } kind;
        std::string bytes;
        size_t count = 0;
    };
    static Step Expect(const std::string& b) { return {Step::kExpect, b}; }
    static Step Send(const std::string& b) { return {Step::kSend, b}; }
    static Step SendSplit(const std::string& b) { return {Step::kSendSplit, b}; }
    static Step Close() { return {Step::kClose, ""}; }
    static Step ExpectEof() { return {Step::kExpectEof, ""}; }
    static Step Echo() { return {Step::kEcho, ""}; }
    static Step Hold() { return {Step::kHold, ""}; }
    static Step SendPattern(size_t count) { return {Step::kPattern, "", count}; }
    static Step ExpectEnd() { return {Step::kExpectEnd, ""}; }
    static Step ShutSend() { return {Step::kShutSend, ""}; }

    explicit ScriptedUpstream(std::vector<Step> script, int connections = 1)
        : script_(std::move(script)), connections_(connections) {
        listener_ = ListenTcp();
        port_ = LocalPort(listener_.get());
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedUpstream() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    ScriptedUpstream(const ScriptedUpstream&) = delete;
    ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

    uint16_t port() const { return port_; }
    // Waits for the scripts to finish; "" when every expectation held, else what went wrong.
    std::string Finish(int timeoutMs = 10000) {
        const int64_t deadline = NowMs() + timeoutMs;
        while (!done_ && NowMs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> guard(mutex_);
        if (!done_) return error_ + (error_.empty() ? "" : "; ") + "script did not finish";
        return error_;
    }
    int accepted() const { return accepted_; }
    // The address the proxy connected from, on the last connection.
    sockaddr_in peer() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return peer_;
    }

private:
    void Fail(const std::string& what) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (error_.empty()) error_ = what;
    }

    // Every connection plays the script on a thread of its own.
    void Run() {
        std::vector<std::thread> workers;
        for (int c = 0; c < connections_ && !stop_; ++c) {
            UniqueFd conn;
            while (!stop_) {
                pollfd p{listener_.get(), POLLIN, 0};
                if (poll(&p, 1, 50) > 0) {
                    sockaddr_in from{};
                    socklen_t len = sizeof(from);
                    conn = UniqueFd(accept(listener_.get(), reinterpret_cast<sockaddr*>(&from), &len));
                    std::lock_guard<std::mutex> guard(mutex_);
                    peer_ = from;
                    break;
                }
            }
            if (!conn.valid()) break;
            const int one = 1;
            setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            ++accepted_;
            workers.emplace_back([this, fd = conn.release()] {
                UniqueFd owned(fd);
                PlayOn(owned);
            });
        }
        for (std::thread& t : workers) t.join();
        done_ = true;
    }

    void PlayOn(UniqueFd& conn) {
        for (const Step& step : script_) {
            switch (step.kind) {
            case Step::kExpect: {
                const std::string got = RecvN(conn.get(), step.bytes.size(), 6000);
                if (got != step.bytes) {
                    Fail("expected [" + Hex(step.bytes) + "] got [" + Hex(got) + "]");
                    return;
                }
                break;
            }
            case Step::kSend: SendBytes(conn.get(), step.bytes); break;
            case Step::kSendSplit: socks_test::SendSplit(conn.get(), step.bytes); break;
            case Step::kClose: conn.reset(); return;
            case Step::kExpectEof:
            case Step::kExpectEnd: {
                const Outcome rest = ReadUntilClose(conn.get(), 6000);
                if (!rest.closed || !rest.bytes.empty()) {
                    Fail("expected the proxy to close, got [" + Hex(rest.bytes) + "]" +
                         (rest.closed ? "" : " and no close"));
                    return;
                }
                if (step.kind == Step::kExpectEof) return;
                break;
            }
            case Step::kShutSend: shutdown(conn.get(), SHUT_WR); break;
            case Step::kEcho:
                while (!stop_) {
                    pollfd p{conn.get(), POLLIN, 0};
                    if (poll(&p, 1, 50) <= 0) continue;
                    char buffer[65536];
                    const ssize_t n = recv(conn.get(), buffer, sizeof(buffer), 0);
                    if (n <= 0) return;
                    SendBytes(conn.get(), std::string(buffer, static_cast<size_t>(n)));
                }
                return;
            case Step::kPattern: {
                const std::string all = Pattern(0, step.count);
                size_t sent = 0;
                while (sent < all.size() && !stop_) {
                    pollfd p{conn.get(), POLLOUT, 0};
                    if (poll(&p, 1, 50) <= 0) continue;
                    const ssize_t n = send(conn.get(), all.data() + sent, std::min<size_t>(65536, all.size() - sent),
                                           MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n <= 0 && errno != EAGAIN) break;
                    if (n > 0) sent += static_cast<size_t>(n);
                }
                break;
            }
            case Step::kHold:
                while (!stop_) {
                    pollfd p{conn.get(), POLLIN, 0};
                    if (poll(&p, 1, 50) <= 0) continue;
                    char buffer[4096];
                    if (recv(conn.get(), buffer, sizeof(buffer), 0) <= 0) return;
                }
                return;
            }
        }
    }

    std::vector<Step> script_;
    int connections_;
    UniqueFd listener_;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    std::string error_;
    sockaddr_in peer_{};
};

}  // namespace socks_test
