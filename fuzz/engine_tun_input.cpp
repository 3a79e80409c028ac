// The tunnel engine's TUN read path on any packets: the engine runs as it does in the program,
// with a packet socket pair in place of the TUN device, a SOCKS server and a UDP gateway that
// refuse connections on loopback, and transparent DNS.  Each input is a run of packets (a 2-byte
// length before each); after them an ICMP echo request to the engine's address must be answered,
// so every input leaves the engine alive and able to read the next.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tun2socks/testing.h"
#include "tun2socks/tun2socks.h"

namespace {

using fuzz::Check;
using Bytes = std::vector<uint8_t>;

constexpr int kMtu = 1500;
int g_device = -1;  // our end of the pair
uint16_t g_sequence = 0;

uint16_t Checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// An echo request from the PC's side (10.0.0.2) to the engine's address (10.0.0.1).
Bytes EchoRequest(uint16_t sequence) {
    Bytes p(28, 0);
    p[0] = 0x45;
    p[3] = 28;
    p[8] = 64;
    p[9] = 1;
    const uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {10, 0, 0, 1};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    const uint16_t ipSum = Checksum(p.data(), 20);
    p[10] = uint8_t(ipSum >> 8);
    p[11] = uint8_t(ipSum);
    p[20] = 8;
    p[24] = 0x5A;
    p[25] = 0x5A;
    p[26] = uint8_t(sequence >> 8);
    p[27] = uint8_t(sequence);
    const uint16_t icmpSum = Checksum(&p[20], 8);
    p[22] = uint8_t(icmpSum >> 8);
    p[23] = uint8_t(icmpSum);
    return p;
}

bool IsEchoReply(const uint8_t* p, ssize_t n, uint16_t sequence) {
    return n >= 28 && (p[0] >> 4) == 4 && p[9] == 1 && p[(p[0] & 15) * 4] == 0 && p[(p[0] & 15) * 4 + 4] == 0x5A &&
           p[(p[0] & 15) * 4 + 5] == 0x5A && p[(p[0] & 15) * 4 + 6] == uint8_t(sequence >> 8) &&
           p[(p[0] & 15) * 4 + 7] == uint8_t(sequence);
}

void Send(const uint8_t* p, size_t n) {
    for (;;) {
        const ssize_t r = send(g_device, p, n, MSG_NOSIGNAL);
        if (r >= 0) return;
        Check(errno == EAGAIN || errno == EINTR);
        pollfd pfd{g_device, POLLOUT, 0};
        // The engine drains its side; what it writes back is read below.
        Bytes sink(kMtu + 100);
        while (recv(g_device, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
        poll(&pfd, 1, 100);
    }
}

// Pings the engine and reads (dropping everything else it wrote) until the answer, for at most
// `seconds`.
bool Answered(int seconds) {
    const uint16_t sequence = ++g_sequence;
    const Bytes ping = EchoRequest(sequence);
    Send(ping.data(), ping.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint8_t buffer[kMtu + 100];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{g_device, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        const ssize_t n = recv(g_device, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0 && IsEchoReply(buffer, n, sequence)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    int fds[2];
    Check(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0);
    g_device = fds[0];
    int size = 4 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    tun2socks_set_device_fd_for_test(fds[1], kMtu);
    const std::string refusing = "127.0.0.1:" + std::to_string(fuzz::RefusingLoopbackPort());
    Check(tun2socks_start("tap0901:fuzz:10.0.0.2:10.0.0.0:255.255.255.0", "10.0.0.1", "255.255.255.0", refusing.c_str(),
                          nullptr, nullptr, refusing.c_str(), 1) == 1);
    Check(tun2socks_is_running());
    // Up once it answers; stopped before the program's static objects go.
    Check(Answered(30));
    std::atexit([] { tun2socks_stop(1); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    for (int packets = 0; at < size && packets < 64; ++packets) {
        size_t n = size - at;
        if (n >= 2) {
            n = std::min<size_t>(size_t(data[at] << 8 | data[at + 1]), size - at - 2);
            at += 2;
        } else {
            n = size - at;
        }
        n = std::min<size_t>(n, kMtu);
        if (n > 0) Send(data + at, n);
        at += n;
    }
    Check(tun2socks_is_running());
    Check(Answered(20));
    return 0;
}
