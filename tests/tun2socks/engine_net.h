// The network the tunnel engine's end-to-end tests and benchmark run in: three network namespaces
// of their own, joined by veth pairs, nothing joined to the outside.
//
//   client ns: TUN device 10.198.75.60/24 (the engine at 10.198.75.61 sits behind it), the route
//              to the targets' network goes into the device; veth 10.201.0.1/24 to the SOCKS ns
//   SOCKS ns:  veth 10.201.0.2/24 (SOCKS servers listen here), veth 10.202.0.1/24 to the targets
//   target ns: veth 10.202.0.2/24, the target servers
//
// The targets are reachable from the client namespace only through the engine.  Sockets of each
// namespace are made in-process (setns around socket()); servers of the test run as threads.
// Header-only, so the benchmark can use it as well.
#pragma once

#include "support/child.h"
#include "support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace enginenet {

constexpr const char* kTunAddr = "10.198.75.60";
constexpr const char* kEngineAddr = "10.198.75.61";
constexpr const char* kMask = "255.255.255.0";
constexpr const char* kClientVeth = "10.201.0.1";
constexpr const char* kSocksAddr = "10.201.0.2";
constexpr const char* kSocksTargetVeth = "10.202.0.1";
constexpr const char* kTargetAddr = "10.202.0.2";

// Target servers' ports.
constexpr uint16_t kDownloadPort = 7001;  // request: 8-byte big-endian size, 4-byte seed; then data
constexpr uint16_t kEchoEofPort = 7002;   // reads to end of stream, then sends everything back
constexpr uint16_t kHoldPort = 7003;      // sends "hello\n", then holds until the peer closes
constexpr uint16_t kEchoPort = 7004;      // echoes as data arrives
constexpr uint16_t kClosedPort = 7009;    // nobody listens

inline const std::string& IpProgram() {
    static const std::string path = testsupport::FindProgram("ip");
    return path;
}

inline bool Ip(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<std::string> argv = {IpProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunProgram(argv, {}, "", 15000, output) == 0;
}

// A socket made inside the named namespace (it stays there whichever thread uses it).
inline int SocketIn(const std::string& ns, int type) {
    const int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int s = -1;
    if (target >= 0 && self >= 0 && ::setns(target, CLONE_NEWNET) == 0) {
        s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (::setns(self, CLONE_NEWNET) != 0) std::abort();  // this thread would stay in the wrong namespace
    }
    if (target >= 0) ::close(target);
    if (self >= 0) ::close(self);
    return s;
}

inline sockaddr_in Addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

inline void SetIoTimeout(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// A TCP connection from namespace ns to ip:port, from sourcePort when it is not 0; -1 on failure.
// Blocking afterwards, with send and receive time-outs of ioTimeoutMs.
inline int ConnectIn(const std::string& ns, const char* ip, uint16_t port, int timeoutMs = 5000,
                     int ioTimeoutMs = 20000, uint16_t sourcePort = 0) {
    int s = SocketIn(ns, SOCK_STREAM);
    if (s < 0) return -1;
    if (sourcePort != 0) {
        int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in from = Addr("0.0.0.0", sourcePort);
        if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
            ::close(s);
            return -1;
        }
    }
    const int flags = ::fcntl(s, F_GETFL);
    ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in a = Addr(ip, port);
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd pfd{s, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof(err);
        if (::poll(&pfd, 1, timeoutMs) == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
            rc = 0;
        }
    }
    if (rc != 0) {
        ::close(s);
        return -1;
    }
    ::fcntl(s, F_SETFL, flags);
    SetIoTimeout(s, ioTimeoutMs);
    return s;
}

inline bool SendAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Whether the peer's shut window holds a TCP connection back: data waits to be sent, nothing sent
// is unacknowledged, and the window stayed shut long enough for the kernel to probe it (as it does
// after a retransmission time-out, at least 200 ms), so a window that shuts for a moment between
// two acknowledgements does not count.
inline bool HeldBackByPeer(int fd) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    int unsent = 0;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 &&
           unsent > 0 && info.tcpi_unacked == 0 && info.tcpi_backoff > 0;
}

inline bool RecvAll(int fd, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// What a receive ends with: 0 end of stream, -1 error (errno kept), -2 time-out, 1 data.
inline int WaitForEnd(int fd, int timeoutMs, int* err = nullptr) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) != 1) return -2;
    char b[4096];
    const ssize_t r = ::recv(fd, b, sizeof(b), MSG_DONTWAIT);
    if (r < 0 && err) *err = errno;
    return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

// The download stream and its checksum touch only memory of the thread that calls them; left to
// ThreadSanitizer, which checks every byte they touch, the gigabytes of a load test take minutes of
// the machine's CPU that the engine under test needs.
#define ENGINENET_UNCHECKED_BY_TSAN __attribute__((no_sanitize("thread")))

// The download stream: 8 bytes per step of xorshift64*, seeded per request.
class Pattern {
public:
    explicit Pattern(uint32_t seed) : state_(0x9E3779B97F4A7C15ull ^ (uint64_t(seed) << 1 | 1)) {}
    ENGINENET_UNCHECKED_BY_TSAN void Fill(uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; i++) {
            if (left_ == 0) {
                state_ ^= state_ >> 12;
                state_ ^= state_ << 25;
                state_ ^= state_ >> 27;
                word_ = state_ * 0x2545F4914F6CDD1Dull;
                left_ = 8;
            }
            out[i] = uint8_t(word_);
            word_ >>= 8;
            left_--;
        }
    }

private:
    uint64_t state_;
    uint64_t word_ = 0;
    int left_ = 0;
};

// FNV-1a, 64 bits.
ENGINENET_UNCHECKED_BY_TSAN inline uint64_t Checksum(uint64_t h, const uint8_t* d, size_t n) {
    for (size_t i = 0; i < n; i++) {
        h ^= d[i];
        h *= 0x100000001B3ull;
    }
    return h;
}
constexpr uint64_t kChecksumStart = 0xCBF29CE484222325ull;

inline uint64_t ExpectedChecksum(uint64_t size, uint32_t seed) {
    Pattern p(seed);
    uint64_t h = kChecksumStart;
    std::vector<uint8_t> buf(64 * 1024);
    while (size > 0) {
        const size_t n = size < buf.size() ? size_t(size) : buf.size();
        p.Fill(buf.data(), n);
        h = Checksum(h, buf.data(), n);
        size -= n;
    }
    return h;
}

// Asks the download server for size bytes and reads them to the end of the stream.  Returns the
// checksum of what arrived, and the count in *received.
inline uint64_t Download(int fd, uint64_t size, uint32_t seed, uint64_t* received) {
    uint8_t req[12];
    for (int i = 0; i < 8; i++) req[i] = uint8_t(size >> (56 - 8 * i));
    for (int i = 0; i < 4; i++) req[8 + i] = uint8_t(seed >> (24 - 8 * i));
    *received = 0;
    uint64_t h = kChecksumStart;
    if (!SendAll(fd, req, sizeof(req))) return h;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
        const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        h = Checksum(h, buf.data(), size_t(r));
        *received += uint64_t(r);
    }
    return h;
}

// SOCKS5 CONNECT without authentication on a connected socket (for the direct path).
inline bool SocksConnect(int fd, const char* ip, uint16_t port) {
    const uint8_t hello[3] = {5, 1, 0};
    uint8_t reply[10];
    if (!SendAll(fd, hello, 3) || !RecvAll(fd, reply, 2) || reply[0] != 5 || reply[1] != 0) return false;
    uint8_t req[10] = {5, 1, 0, 1};
    sockaddr_in a = Addr(ip, port);
    std::memcpy(req + 4, &a.sin_addr, 4);
    std::memcpy(req + 8, &a.sin_port, 2);
    return SendAll(fd, req, 10) && RecvAll(fd, reply, 10) && reply[1] == 0;
}

class Namespaces {
public:
    Namespaces() = default;
    ~Namespaces() { Destroy(); }
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    // Removes namespaces left by a test process that no longer exists.
    static void RemoveStale() {
        std::string list;
        if (!Ip({"netns", "list"}, &list)) return;
        std::istringstream in(list);
        std::string line;
        while (std::getline(in, line)) {
            const std::string name = line.substr(0, line.find(' '));
            if (name.size() < 4 || name.compare(0, 2, "zt") != 0) continue;
            const std::string digits = name.substr(2, name.size() - 3);
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = pid_t(std::stol(digits));
            if (::kill(pid, 0) != 0 && errno == ESRCH) Ip({"netns", "del", name});
        }
    }

    bool Create(std::string* error) {
        RemoveStale();
        const std::string prefix = "zt" + std::to_string(::getpid());
        client = prefix + "c";
        socks = prefix + "s";
        target = prefix + "t";
        tun = prefix + "tun";
        const std::string a0 = prefix + "a0", a1 = prefix + "a1", b0 = prefix + "b0", b1 = prefix + "b1";
        const std::vector<std::vector<std::string>> steps = {
            {"netns", "add", client},
            {"netns", "add", socks},
            {"netns", "add", target},
            {"-n", client, "link", "add", a0, "type", "veth", "peer", "name", a1, "netns", socks},
            {"-n", socks, "link", "add", b0, "type", "veth", "peer", "name", b1, "netns", target},
            {"-n", client, "link", "set", "lo", "up"},
            {"-n", socks, "link", "set", "lo", "up"},
            {"-n", target, "link", "set", "lo", "up"},
            {"-n", client, "addr", "add", std::string(kClientVeth) + "/24", "dev", a0},
            {"-n", client, "link", "set", a0, "up"},
            {"-n", socks, "addr", "add", std::string(kSocksAddr) + "/24", "dev", a1},
            {"-n", socks, "link", "set", a1, "up"},
            {"-n", socks, "addr", "add", std::string(kSocksTargetVeth) + "/24", "dev", b0},
            {"-n", socks, "link", "set", b0, "up"},
            {"-n", target, "addr", "add", std::string(kTargetAddr) + "/24", "dev", b1},
            {"-n", target, "link", "set", b1, "up"},
            {"-n", client, "tuntap", "add", "dev", tun, "mode", "tun"},
            {"-n", client, "addr", "add", std::string(kTunAddr) + "/24", "dev", tun},
            {"-n", client, "link", "set", tun, "up"},
            {"-n", client, "route", "add", "10.202.0.0/24", "dev", tun},
        };
        socksLink = a1;
        created_ = true;
        for (const auto& s : steps) {
            if (!Ip(s)) {
                std::string cmd = "ip";
                for (const auto& a : s) cmd += " " + a;
                if (error) *error = "failed: " + cmd;
                return false;
            }
        }
        return true;
    }

    // Deleting a namespace takes its veth ends and the TUN device with it.
    void Destroy() {
        if (!created_) return;
        created_ = false;
        for (const std::string& ns : {client, socks, target}) Ip({"netns", "del", ns});
    }

    std::string DeviceSpec() const { return "tap0901:" + tun + ":" + kTunAddr + ":10.198.75.0:" + kMask; }

    std::string client, socks, target, tun;
    std::string socksLink;  // the SOCKS namespace's end of the link to the client namespace

private:
    bool created_ = false;
};

// The target servers, as threads with sockets in the target namespace.
class TargetServers {
public:
    // Connections a listener holds before they are accepted.  The load tests open hundreds at
    // once while one thread accepts them: on a busy machine a queue of 256 overflowed, the kernel
    // dropped the connections it could not hold, and the node refused as many requests.
    static constexpr int kBacklog = 1024;

    ~TargetServers() { Stop(); }

    bool Start(const std::string& ns) {
        for (uint16_t port : {kDownloadPort, kEchoEofPort, kHoldPort, kEchoPort}) {
            int s = SocketIn(ns, SOCK_STREAM);
            if (s < 0) return false;
            int one = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in a = Addr(kTargetAddr, port);
            if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(s, kBacklog) != 0) {
                ::close(s);
                return false;
            }
            listeners_.push_back({s, port});
        }
        if (::pipe2(wake_, O_CLOEXEC) != 0) return false;
        accept_thread_ = std::thread([this] { AcceptLoop(); });
        return true;
    }

    void Stop() {
        if (!accept_thread_.joinable()) return;
        stop_ = true;
        const char x = 0;
        (void)!::write(wake_[1], &x, 1);
        accept_thread_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        workers_.clear();
        for (auto& l : listeners_) ::close(l.fd);
        listeners_.clear();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

private:
    struct Listener {
        int fd;
        uint16_t port;
    };

    void AcceptLoop() {
        std::vector<pollfd> pfds;
        for (auto& l : listeners_) pfds.push_back({l.fd, POLLIN, 0});
        pfds.push_back({wake_[0], POLLIN, 0});
        while (!stop_) {
            if (::poll(pfds.data(), pfds.size(), -1) < 0 && errno != EINTR) return;
            for (size_t i = 0; i < listeners_.size(); i++) {
                if (!(pfds[i].revents & POLLIN)) continue;
                const int c = ::accept4(listeners_[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                SetIoTimeout(c, 30000);
                std::lock_guard<std::mutex> lock(mutex_);
                live_.insert(c);
                const uint16_t port = listeners_[i].port;
                workers_.emplace_back([this, c, port] {
                    Serve(c, port);
                    std::lock_guard<std::mutex> l(mutex_);
                    live_.erase(c);
                    ::close(c);
                });
            }
        }
    }

    static void Serve(int c, uint16_t port) {
        std::vector<uint8_t> buf(64 * 1024);
        if (port == kDownloadPort) {
            uint8_t req[12];
            if (!RecvAll(c, req, sizeof(req))) return;
            uint64_t size = 0;
            for (int i = 0; i < 8; i++) size = size << 8 | req[i];
            uint32_t seed = 0;
            for (int i = 0; i < 4; i++) seed = seed << 8 | req[8 + i];
            Pattern p(seed);
            while (size > 0) {
                const size_t n = size < buf.size() ? size_t(size) : buf.size();
                p.Fill(buf.data(), n);
                if (!SendAll(c, buf.data(), n)) return;
                size -= n;
            }
        } else if (port == kEchoEofPort) {
            std::vector<uint8_t> all;
            for (;;) {
                const ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
                if (r <= 0) {
                    if (r < 0) return;
                    break;
                }
                all.insert(all.end(), buf.begin(), buf.begin() + r);
            }
            SendAll(c, all.data(), all.size());
        } else if (port == kHoldPort) {
            if (!SendAll(c, "hello\n", 6)) return;
            while (::recv(c, buf.data(), buf.size(), 0) > 0) {
            }
        } else if (port == kEchoPort) {
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            for (;;) {
                const ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
                if (r <= 0 || !SendAll(c, buf.data(), size_t(r))) return;
            }
        }
    }

    std::vector<Listener> listeners_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread accept_thread_;
    std::mutex mutex_;
    std::set<int> live_;
    std::vector<std::thread> workers_;
};

// The SOCKS servers and the targets stand for hosts elsewhere, yet their sockets take this
// machine's TCP memory, which is counted for the whole machine: left to grow to megabytes each
// while the engine is the slower side, hundreds of them alone put the machine under memory
// pressure, and its drops stall every flow.  This holds their buffers to `bytes` each way, what a
// host far away would hold for one connection at the engine's pace.
inline bool HoldFarSideBuffers(const Namespaces& net, int bytes) {
    for (const std::string& ns : {net.socks, net.target}) {
        if (!Ip({"netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.tcp_rmem=4096 131072 " + std::to_string(bytes),
                 "net.ipv4.tcp_wmem=4096 16384 " + std::to_string(bytes)}))
            return false;
    }
    return true;
}

// The engine as a program inside the client namespace.
inline bool StartRunner(testsupport::PeerProcess& runner, const std::string& runnerPath, const Namespaces& net,
                        const std::string& socksAddr, const std::string& logPath,
                        const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {IpProgram(),      "netns",     "exec", net.client, runnerPath,
                                     net.DeviceSpec(), kEngineAddr, kMask,  socksAddr};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!runner.Start(argv, logPath)) return false;
    return runner.WaitForLogLine("engine running", 10000).has_value();
}

// Waits until a TCP server in namespace ns accepts connections on ip:port.
inline bool WaitListening(const std::string& ns, const char* ip, uint16_t port, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        const int s = ConnectIn(ns, ip, port, 500);
        if (s >= 0) {
            ::close(s);
            return true;
        }
        ::usleep(50 * 1000);
    }
    return false;
}

}  // namespace enginenet
