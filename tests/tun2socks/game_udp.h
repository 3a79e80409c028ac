// Game-like UDP traffic for the engine's tests and benchmark: a few flows, each a UDP socket of its
// own in a namespace of engine_net.h, sending small datagrams (60 to 200 bytes) at a steady rate to
// a UDP echo server, and timing every echo from its send, checked byte for byte.  A flow goes
// either as it is (through the tunnel, when the route leads into the TUN device) or through a
// SOCKS5 UDP ASSOCIATE of its own with the local service, which wraps each datagram in the
// relay's header.  The sockets are made as a game makes them, as the desktop user and not as root
// (when root runs this), so that the local service counts its associations apart from the engine's
// connections, which are root's.  Header-only, so the benchmark can use it as well.
#pragma once

#include "support/deadline.h"
#include "tun2socks/engine_net.h"

#include <sys/epoll.h>
#include <sys/fsuid.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>

namespace enginenet {

// What the flows of one path saw.
struct GameResult {
    int sent = 0;
    int answered = 0;           // echoed whole, once each
    int corrupt = 0;            // echoes that were not what was sent
    std::vector<double> rttMs;  // one per answered datagram

    int lost() const { return sent - answered; }
    // The pct-th percentile of the round trips, in ms; 0 without any.
    double Percentile(int pct) const {
        if (rttMs.empty()) return 0;
        std::vector<double> v = rttMs;
        const size_t at = std::min(v.size() - 1, v.size() * size_t(pct) / 100);
        std::nth_element(v.begin(), v.begin() + long(at), v.end());
        return v[at];
    }
};

class GameTraffic {
public:
    using Clock = std::chrono::steady_clock;

    ~GameTraffic() { Stop(0); }

    // `flows` sockets in namespace ns sending `rate` datagrams a second each to ip:port.  With
    // associatePort, each flow first makes a UDP association with the SOCKS5 service on
    // 127.0.0.1:associatePort of the same namespace and sends through its relay.  Sending starts
    // at once; false when a socket or an association could not be made.
    bool Start(const std::string& ns, int flows, int rate, const char* ip, uint16_t port, uint16_t associatePort = 0) {
        target_ = Addr(ip, port);
        rate_ = rate;
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) return false;
        for (int i = 0; i < flows; i++) {
            flows_.emplace_back();
            flows_.back().fd = GameSocket(ns, SOCK_DGRAM);
            const sockaddr_in any = Addr("0.0.0.0", 0);
            if (flows_.back().fd < 0 ||
                ::bind(flows_.back().fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0)
                return false;
            if (associatePort != 0 && !Associate(ns, associatePort, &flows_.back())) return false;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = uint32_t(i);
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, flows_.back().fd, &ev) != 0) return false;
        }
        sender_ = std::thread([this] { Send(); });
        receiver_ = std::thread([this] { Receive(); });
        return true;
    }

    // Ends the sending; the answers on their way are still taken.
    void StopSending() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sending_ = false;
        }
        cv_.notify_all();
        if (sender_.joinable()) sender_.join();
    }

    // Ends the sending, waits up to graceMs (stretched under a sanitizer) for the answers still on
    // their way, and ends the traffic.  What came later counts as lost.
    void Stop(int graceMs) {
        if (!sender_.joinable() && !receiver_.joinable()) {
            CloseAll();
            return;
        }
        StopSending();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait_for(lock, testsupport::Scaled(std::chrono::milliseconds(graceMs)),
                         [&] { return result_.answered + result_.corrupt >= result_.sent; });
            receiving_ = false;
        }
        if (receiver_.joinable()) receiver_.join();
        CloseAll();
    }

    // What was seen so far: the round trips of the answers that came, the datagrams sent.
    GameResult Result() {
        std::lock_guard<std::mutex> lock(mutex_);
        return result_;
    }

private:
    static constexpr uid_t kGameUser = 65534;   // nobody, standing for the desktop user
    static constexpr size_t kHeader = 8;        // flow index and sequence number, 4 bytes each
    static constexpr size_t kRelayHeader = 10;  // RSV RSV FRAG ATYP, an IPv4 address and a port

    struct Flow {
        int fd = -1;
        int control = -1;  // the association's TCP connection, -1 without one
        sockaddr_in relay{};
        std::vector<Clock::time_point> sentAt;  // by sequence number
        std::vector<bool> answered;
    };

    // The datagram a flow sends with sequence number seq: its size and its bytes follow from both.
    static std::vector<uint8_t> Datagram(uint32_t flow, uint32_t seq) {
        const uint32_t mixed = (flow * 2654435761u) ^ (seq * 40503u + 0x9E37u);
        std::vector<uint8_t> d(60 + mixed % 141);
        std::memcpy(d.data(), &flow, 4);
        std::memcpy(d.data() + 4, &seq, 4);
        Pattern(mixed).Fill(d.data() + kHeader, d.size() - kHeader);
        return d;
    }

    // A socket of namespace ns made as the game's user when root makes it (the file-system user
    // is this thread's own: the other threads go on as they are).
    static int GameSocket(const std::string& ns, int type) {
        if (::geteuid() != 0) return SocketIn(ns, type);
        const int own = ::setfsuid(kGameUser);
        const int s = SocketIn(ns, type);
        ::setfsuid(own);
        return s;
    }

    static bool Associate(const std::string& ns, uint16_t port, Flow* f) {
        f->control = GameSocket(ns, SOCK_STREAM);
        const sockaddr_in service = Addr("127.0.0.1", port);
        if (f->control < 0 || ::connect(f->control, reinterpret_cast<const sockaddr*>(&service), sizeof(service)) != 0)
            return false;
        SetIoTimeout(f->control, 5000);
        const uint8_t hello[3] = {5, 1, 0};
        const uint8_t request[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
        uint8_t choice[2], reply[10];
        if (!SendAll(f->control, hello, 3) || !RecvAll(f->control, choice, 2) || choice[1] != 0 ||
            !SendAll(f->control, request, 10) || !RecvAll(f->control, reply, 10) || reply[1] != 0 || reply[3] != 1)
            return false;
        f->relay.sin_family = AF_INET;
        std::memcpy(&f->relay.sin_addr, reply + 4, 4);
        std::memcpy(&f->relay.sin_port, reply + 8, 2);
        if (f->relay.sin_addr.s_addr == INADDR_ANY) f->relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }

    // Each flow at its own steady pace, the flows spread over the interval.
    void Send() {
        const auto interval = std::chrono::nanoseconds(1000000000 / rate_);
        const auto start = Clock::now();
        std::vector<Clock::time_point> due(flows_.size());
        for (size_t i = 0; i < due.size(); i++) due[i] = start + interval * long(i) / long(due.size());
        std::unique_lock<std::mutex> lock(mutex_);
        while (sending_) {
            const size_t i = size_t(std::min_element(due.begin(), due.end()) - due.begin());
            if (cv_.wait_until(lock, due[i], [&] { return !sending_; })) break;
            Flow& f = flows_[i];
            const uint32_t seq = uint32_t(f.sentAt.size());
            std::vector<uint8_t> d = Datagram(uint32_t(i), seq);
            sockaddr_in to = target_;
            if (f.control >= 0) {
                std::vector<uint8_t> wrapped = {0, 0, 0, 1};
                wrapped.insert(wrapped.end(), reinterpret_cast<const uint8_t*>(&target_.sin_addr),
                               reinterpret_cast<const uint8_t*>(&target_.sin_addr) + 4);
                wrapped.insert(wrapped.end(), reinterpret_cast<const uint8_t*>(&target_.sin_port),
                               reinterpret_cast<const uint8_t*>(&target_.sin_port) + 2);
                wrapped.insert(wrapped.end(), d.begin(), d.end());
                d.swap(wrapped);
                to = f.relay;
            }
            f.sentAt.push_back(Clock::now());
            f.answered.push_back(false);
            result_.sent++;
            // A full socket buffer is the path's loss like any other.
            ::sendto(f.fd, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            due[i] += interval;
        }
    }

    void Receive() {
        std::vector<uint8_t> buf(65536);
        epoll_event events[16];
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!receiving_) return;
            }
            const int n = ::epoll_wait(epoll_, events, 16, 20);
            for (int e = 0; e < n; e++) {
                const uint32_t i = events[e].data.u32;
                for (;;) {
                    const ssize_t r = ::recv(flows_[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (r < 0) break;
                    Take(i, buf.data(), size_t(r), Clock::now());
                }
            }
        }
    }

    void Take(uint32_t i, const uint8_t* data, size_t len, Clock::time_point now) {
        std::lock_guard<std::mutex> lock(mutex_);
        Flow& f = flows_[i];
        if (f.control >= 0) {
            // The relay's header names the echo server as the sender.
            if (len < kRelayHeader || data[3] != 1 || std::memcmp(data + 4, &target_.sin_addr, 4) != 0 ||
                std::memcmp(data + 8, &target_.sin_port, 2) != 0) {
                result_.corrupt++;
                cv_.notify_all();
                return;
            }
            data += kRelayHeader;
            len -= kRelayHeader;
        }
        uint32_t flow = 0, seq = 0;
        if (len >= kHeader) {
            std::memcpy(&flow, data, 4);
            std::memcpy(&seq, data + 4, 4);
        }
        if (len < kHeader || flow != i || seq >= f.sentAt.size() ||
            Datagram(flow, seq) != std::vector<uint8_t>(data, data + len)) {
            result_.corrupt++;
        } else if (!f.answered[seq]) {
            f.answered[seq] = true;
            result_.answered++;
            result_.rttMs.push_back(std::chrono::duration<double, std::milli>(now - f.sentAt[seq]).count());
        }
        cv_.notify_all();
    }

    void CloseAll() {
        for (Flow& f : flows_) {
            if (f.fd >= 0) ::close(f.fd);
            if (f.control >= 0) ::close(f.control);
            f.fd = f.control = -1;
        }
        if (epoll_ >= 0) ::close(epoll_);
        epoll_ = -1;
    }

    sockaddr_in target_{};
    int rate_ = 1;
    int epoll_ = -1;
    std::vector<Flow> flows_;
    std::thread sender_, receiver_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool sending_ = true;
    bool receiving_ = true;
    GameResult result_;
};

}  // namespace enginenet
