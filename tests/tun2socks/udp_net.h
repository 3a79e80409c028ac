// UDP peers for the engine's end-to-end tests and benchmark, in the namespaces of engine_net.h:
// an echo server and a small DNS server for the target namespace, a UDP-gateway server of the
// test's own (SOCKS5 CONNECT, then frames relayed through UDP sockets of its namespace), and a TCP
// forwarder that makes a service listening on a namespace's loopback reachable from outside it.
// Header-only, so the benchmark can use it as well.
#pragma once

#include "system/udpgw_proto.h"
#include "tun2socks/engine_net.h"

#include <chrono>
#include <functional>
#include <map>

namespace enginenet {

constexpr uint16_t kUdpEchoPort = 7007;
constexpr uint16_t kDnsPort = 53;

// A thread serving one UDP socket bound in a namespace.
class UdpServer {
public:
    virtual ~UdpServer() { Stop(); }

    bool Start(const std::string& ns, const char* ip, uint16_t port) {
        fd_ = SocketIn(ns, SOCK_DGRAM);
        if (fd_ < 0) return false;
        // Room for bursts (root may exceed the system's limit).
        int big = 8 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        }
        sockaddr_in a = Addr(ip, port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
        thread_ = std::thread([this] { Loop(); });
        return true;
    }
    void Stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        ::close(fd_);
        fd_ = -1;
    }
    int served() const { return served_.load(); }

protected:
    // The answer to one datagram; empty for none.
    virtual std::vector<uint8_t> Answer(const uint8_t* data, size_t len) = 0;

private:
    void Loop() {
        std::vector<uint8_t> buf(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof(from);
            const ssize_t r = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (r < 0) continue;
            const std::vector<uint8_t> answer = Answer(buf.data(), size_t(r));
            if (answer.empty() && r > 0) continue;
            ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
            served_++;
        }
    }

    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
};

class UdpEcho : public UdpServer {
protected:
    std::vector<uint8_t> Answer(const uint8_t* data, size_t len) override { return {data, data + len}; }
};

// Answers A queries for one name with one address; anything else with "no such name".
class TinyDns : public UdpServer {
public:
    static constexpr const char* kName = "gateway.zorvane.test";
    static constexpr uint8_t kAnswer[4] = {10, 9, 8, 7};

protected:
    std::vector<uint8_t> Answer(const uint8_t* q, size_t len) override {
        if (len < 12 + 5) return {};
        // the question: labels up to the zero byte, then type and class
        size_t at = 12;
        std::string name;
        while (at < len && q[at] != 0) {
            const size_t l = q[at];
            if (at + 1 + l > len) return {};
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(q + at + 1), l);
            at += 1 + l;
        }
        if (at + 5 > len) return {};
        const size_t qend = at + 5;
        const bool match = name == kName && q[at + 1] == 0 && q[at + 2] == 1;
        std::vector<uint8_t> r(q, q + qend);
        r[2] = 0x81;                 // response, recursion desired
        r[3] = match ? 0x80 : 0x83;  // recursion available; NXDOMAIN otherwise
        r[4] = 0;
        r[5] = 1;
        r[6] = 0;
        r[7] = match ? 1 : 0;
        r[8] = r[9] = r[10] = r[11] = 0;
        if (match) {
            const uint8_t rr[] = {0xC0, 12, 0, 1, 0,          1,          0,          0,
                                  0,    60, 0, 4, kAnswer[0], kAnswer[1], kAnswer[2], kAnswer[3]};
            r.insert(r.end(), rr, rr + sizeof(rr));
        }
        return r;
    }
};

// A DNS query for name (type A, recursion desired).
inline std::vector<uint8_t> DnsQuery(uint16_t id, const std::string& name) {
    std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(uint8_t(dot - start));
        q.insert(q.end(), name.begin() + long(start), name.begin() + long(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

// Sends data from a UDP socket to ip:port and waits for an answer that `accept` takes (any, by
// default: answers it refuses, e.g. late duplicates of an earlier exchange, are skipped); sends
// again up to `tries` times.  Fills the answer and where it came from.
inline bool UdpExchange(int fd, const char* ip, uint16_t port, const std::vector<uint8_t>& data,
                        std::vector<uint8_t>* answer, sockaddr_in* from, int timeoutMs = 2000, int tries = 3,
                        const std::function<bool(const std::vector<uint8_t>&)>& accept = nullptr) {
    sockaddr_in to = Addr(ip, port);
    std::vector<uint8_t> buf(65536);
    for (int t = 0; t < tries; t++) {
        if (::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) !=
            ssize_t(data.size()))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) break;
            socklen_t fl = sizeof(*from);
            const ssize_t r = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(from), &fl);
            if (r < 0) return false;
            answer->assign(buf.begin(), buf.begin() + r);
            if (!accept || accept(*answer)) return true;
        }
    }
    return false;
}

// Accepts TCP connections on ip:port in a namespace and joins each to 127.0.0.1:target_port of
// the same namespace.
class TcpForwarder {
public:
    ~TcpForwarder() { Stop(); }

    bool Start(const std::string& ns, const char* ip, uint16_t port, uint16_t target_port) {
        ns_ = ns;
        target_port_ = target_port;
        fd_ = SocketIn(ns, SOCK_STREAM);
        if (fd_ < 0) return false;
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a = Addr(ip, port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 64) != 0) return false;
        thread_ = std::thread([this] { AcceptLoop(); });
        return true;
    }
    void Stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& w : workers_) w.join();
        workers_.clear();
        ::close(fd_);
    }

private:
    void AcceptLoop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            const int u = ConnectIn(ns_, "127.0.0.1", target_port_, 5000, 0);
            if (u < 0) {
                ::close(c);
                continue;
            }
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            ::setsockopt(u, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            std::lock_guard<std::mutex> lock(mutex_);
            live_.insert(c);
            live_.insert(u);
            workers_.emplace_back([this, c, u] {
                Pump(c, u);
                std::lock_guard<std::mutex> l(mutex_);
                live_.erase(c);
                live_.erase(u);
                ::close(c);
                ::close(u);
            });
        }
    }
    static void Pump(int a, int b) {
        std::vector<uint8_t> buf(65536);
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        for (;;) {
            if (::poll(p, 2, 1000) < 0 && errno != EINTR) return;
            for (int i = 0; i < 2; i++) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t r = ::recv(p[i].fd, buf.data(), buf.size(), 0);
                if (r <= 0 || !SendAll(p[1 - i].fd, buf.data(), size_t(r))) return;
            }
        }
    }

    std::string ns_;
    uint16_t target_port_ = 0;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::set<int> live_;
    std::vector<std::thread> workers_;
};

// A UDP gateway of the test's own: SOCKS5 without authentication on ip:port; after the CONNECT
// (whatever its destination, which it records) the stream carries gateway frames, and each
// connection id gets a UDP socket in the namespace that sends its datagrams and frames the
// replies back with their source address.
class TestUdpGateway {
public:
    ~TestUdpGateway() { Stop(); }

    bool Start(const std::string& ns, const char* ip, uint16_t port) {
        ns_ = ns;
        fd_ = SocketIn(ns, SOCK_STREAM);
        if (fd_ < 0) return false;
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a = Addr(ip, port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 16) != 0) return false;
        thread_ = std::thread([this] { AcceptLoop(); });
        return true;
    }
    void Stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        CloseLinks();
        for (auto& w : workers_) w.join();
        workers_.clear();
        ::close(fd_);
    }
    // Ends every open link (the engine reconnects by itself).
    void CloseLinks() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    }

    struct Stats {
        std::vector<std::string> destinations;  // each CONNECT's destination, "a.b.c.d:port"
        int frames = 0;
        int keepalives = 0;
        int rebinds = 0;
        int replies = 0;
        int unrelayed = 0;  // data frames that could not be sent on (no socket, send failed)
    };
    Stats stats() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stats_;
    }

private:
    void AcceptLoop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            SetIoTimeout(c, 5000);
            std::lock_guard<std::mutex> lock(mutex_);
            live_.insert(c);
            workers_.emplace_back([this, c] {
                Serve(c);
                std::lock_guard<std::mutex> l(mutex_);
                live_.erase(c);
                ::close(c);
            });
        }
    }

    struct Session {
        int fd;
        BAddr dest;
    };

    void Serve(int c) {
        uint8_t hello[2];
        if (!RecvAll(c, hello, 2) || hello[0] != 5) return;
        std::vector<uint8_t> methods(hello[1]);
        if (!methods.empty() && !RecvAll(c, methods.data(), methods.size())) return;
        if (!SendAll(c, "\x05\x00", 2)) return;
        uint8_t req[10];
        if (!RecvAll(c, req, 10) || req[1] != 1 || req[3] != 1) return;
        char dest[32];
        std::snprintf(dest, sizeof(dest), "%u.%u.%u.%u:%u", req[4], req[5], req[6], req[7], req[8] << 8 | req[9]);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stats_.destinations.push_back(dest);
        }
        if (!SendAll(c, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)) return;

        std::map<uint16_t, Session> sessions;
        std::vector<uint8_t> in;
        std::vector<uint8_t> buf(65536);
        std::vector<uint8_t> out(65536 + 32);
        while (!stop_) {
            std::vector<pollfd> p = {{c, POLLIN, 0}};
            std::vector<uint16_t> ids;
            for (auto& s : sessions) {
                p.push_back({s.second.fd, POLLIN, 0});
                ids.push_back(s.first);
            }
            if (::poll(p.data(), p.size(), 50) <= 0) continue;
            if (p[0].revents) {
                const ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
                if (r <= 0) break;
                in.insert(in.end(), buf.begin(), buf.begin() + r);
                for (;;) {
                    const size_t span = UdpGw_FrameSpan(in.data(), in.size());
                    if (span == 0) break;
                    Take(in.data(), span, sessions);
                    in.erase(in.begin(), in.begin() + long(span));
                }
            }
            for (size_t i = 1; i < p.size(); i++) {
                if (!(p[i].revents & POLLIN)) continue;
                sockaddr_in from{};
                socklen_t fl = sizeof(from);
                const ssize_t r =
                    ::recvfrom(p[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (r < 0) continue;
                const size_t n = UdpGw_EncodeFrame(0, ids[i - 1], BAddr_MakeIPv4(from.sin_addr.s_addr, from.sin_port),
                                                   buf.data(), size_t(r), out.data(), out.size());
                if (n == 0) break;
                {
                    // counted before it leaves: whoever sees the reply sees the count
                    std::lock_guard<std::mutex> lock(mutex_);
                    stats_.replies++;
                }
                if (!SendAll(c, out.data(), n)) break;
            }
        }
        for (auto& s : sessions) ::close(s.second.fd);
    }

    void Take(const uint8_t* frame, size_t len, std::map<uint16_t, Session>& sessions) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stats_.frames++;
            if (len >= 3 && (frame[2] & UDPGW_FLAG_KEEPALIVE)) stats_.keepalives++;
            if (len >= 3 && (frame[2] & UDPGW_FLAG_REBIND)) stats_.rebinds++;
        }
        UdpGwFrame f;
        if (!UdpGw_ServerTakesFrame(frame, len, &f) || f.addr.type != BADDR_TYPE_IPV4) return;
        auto it = sessions.find(f.conid);
        if (it != sessions.end() && ((f.flags & UDPGW_FLAG_REBIND) || !BAddr_Equal(it->second.dest, f.addr))) {
            ::close(it->second.fd);
            sessions.erase(it);
            it = sessions.end();
        }
        if (it == sessions.end()) {
            const int s = SocketIn(ns_, SOCK_DGRAM);
            if (s < 0) return Unrelayed();
            it = sessions.emplace(f.conid, Session{s, f.addr}).first;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = f.addr.ipv4.ip;
        to.sin_port = f.addr.ipv4.port;
        if (::sendto(it->second.fd, f.data, f.dataLen, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) !=
            ssize_t(f.dataLen))
            Unrelayed();
    }
    void Unrelayed() {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.unrelayed++;
    }

    std::string ns_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::set<int> live_;
    std::vector<std::thread> workers_;
    Stats stats_;
};

}  // namespace enginenet
