// Starts the tunnel engine, carries one UDP exchange through it and stops it, twice in this one
// process, which runs inside the client namespace.  Exit status 0 when both rounds worked, else a
// code that names the step: 1x start, 2x exchange, 3x stop, 4x objects left behind (x = round).
// A program of its own rather than a fork of the test: the test process has threads running.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/DebugObject.h"
#include "tun2socks/tun2socks.h"

namespace {

sockaddr_in Addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Sends data and waits for the same bytes back, retrying a few times (the engine may still be
// setting up its gateway link).
bool Echoed(int fd, const sockaddr_in& to, const std::vector<uint8_t>& data) {
    for (int attempt = 0; attempt < 5; attempt++) {
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) continue;
        std::vector<uint8_t> got(65536);
        ssize_t n = recv(fd, got.data(), got.size(), 0);
        if (n == static_cast<ssize_t>(data.size()) && std::equal(data.begin(), data.end(), got.begin())) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(
            stderr,
            "usage: engine_restart_probe DEVICE_SPEC ENGINE_ADDR MASK SOCKS_ADDR UDPGW_ADDR TARGET_ADDR PORT\n");
        return 2;
    }
    const sockaddr_in to = Addr(argv[6], static_cast<uint16_t>(std::atoi(argv[7])));
    for (int round = 0; round < 2; round++) {
        tun2socks_start(argv[1], argv[2], argv[3], argv[4], nullptr, nullptr, argv[5], 0);
        if (!tun2socks_is_running()) return 10 + round;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::vector<uint8_t> data(512, static_cast<uint8_t>(round));
        if (fd < 0 || !Echoed(fd, to, data)) return 20 + round;
        // A datagram still on its way when the engine stops.
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        close(fd);
        tun2socks_stop(1);
        if (tun2socks_is_running()) return 30 + round;
        if (DebugObjectGlobal_Count() != 0) return 40 + round;
    }
    return 0;
}
