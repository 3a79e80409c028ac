// A scripted ICMP echo responder for tests that run inside their own network namespace.  It turns
// off the kernel's own echo replies (net.ipv4.icmp_echo_ignore_all of the namespace) and answers
// echo requests to loopback addresses itself, well or in one of several broken ways.
// Header only: used from more than one test program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace testsupport {

// Stops the kernel of the current network namespace from answering pings (or lets it again).
inline bool SetKernelEchoReplies(bool on) {
    FILE* f = std::fopen("/proc/sys/net/ipv4/icmp_echo_ignore_all", "w");
    if (!f) return false;
    const bool ok = std::fputs(on ? "0" : "1", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

class IcmpPeer {
public:
    enum class Mode {
        Echo,             // a correct reply
        FlipPayloadByte,  // the last payload byte changed (checksum still right)
        ShortPayload,     // one payload byte less (checksum still right)
        BadChecksum,      // a correct reply with a damaged checksum
        // First a decoy (another identifier, or sent from 127.0.0.2, with a changed payload),
        // then a correct reply.
        WrongIdThenEcho,
        WrongSourceThenEcho,
        Silent,  // counts the requests and answers none
    };

    explicit IcmpPeer(Mode mode) : mode_(mode) {
        fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        otherFd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        struct sockaddr_in other {};
        other.sin_family = AF_INET;
        other.sin_addr.s_addr = htonl(0x7F000002);
        if (fd_ < 0 || otherFd_ < 0 ||
            ::bind(otherFd_, reinterpret_cast<struct sockaddr*>(&other), sizeof other) != 0 ||
            !SetKernelEchoReplies(false))
            return;
        thread_ = std::thread([this] { Run(); });
        ok_ = true;
    }
    ~IcmpPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        if (otherFd_ >= 0) ::close(otherFd_);
        SetKernelEchoReplies(true);
    }
    IcmpPeer(const IcmpPeer&) = delete;
    IcmpPeer& operator=(const IcmpPeer&) = delete;

    bool ok() const { return ok_; }
    int requestsSeen() const { return requests_.load(); }

    static uint16_t Checksum(const unsigned char* p, size_t n) {
        uint32_t sum = 0;
        for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
        if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        return static_cast<uint16_t>(~sum);
    }

private:
    void Send(std::vector<unsigned char> icmp, uint32_t to, bool damageChecksum, int fd = -1) {
        icmp[2] = icmp[3] = 0;
        uint16_t sum = Checksum(icmp.data(), icmp.size());
        if (damageChecksum) sum ^= 0x0101;
        icmp[2] = static_cast<unsigned char>(sum >> 8);
        icmp[3] = static_cast<unsigned char>(sum & 0xFF);
        struct sockaddr_in sin {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = to;
        ::sendto(fd >= 0 ? fd : fd_, icmp.data(), icmp.size(), 0, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin);
    }

    void Run() {
        std::vector<unsigned char> buf(65536);
        while (!stop_) {
            struct pollfd pfd {
                fd_, POLLIN, 0
            };
            if (::poll(&pfd, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n < 28) continue;
            const size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
            if (static_cast<size_t>(n) < ihl + 8 || buf[ihl] != 8 /* echo request */) continue;
            ++requests_;
            uint32_t from;
            std::memcpy(&from, &buf[12], 4);
            std::vector<unsigned char> reply(buf.begin() + static_cast<long>(ihl), buf.begin() + n);
            reply[0] = 0;  // echo reply
            switch (mode_) {
            case Mode::Silent: break;
            case Mode::Echo: Send(reply, from, false); break;
            case Mode::FlipPayloadByte:
                if (reply.size() > 8) reply.back() ^= 0x01;
                Send(reply, from, false);
                break;
            case Mode::ShortPayload:
                if (reply.size() > 8) reply.pop_back();
                Send(reply, from, false);
                break;
            case Mode::BadChecksum: Send(reply, from, true); break;
            case Mode::WrongIdThenEcho:
            case Mode::WrongSourceThenEcho: {
                auto decoy = reply;
                if (decoy.size() > 8) decoy.back() ^= 0x01;
                if (mode_ == Mode::WrongIdThenEcho) {
                    decoy[4] ^= 0x80;
                    Send(decoy, from, false);
                } else {
                    Send(decoy, from, false, otherFd_);
                }
                Send(reply, from, false);
                break;
            }
            }
        }
    }

    Mode mode_;
    int fd_ = -1;
    int otherFd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace testsupport
