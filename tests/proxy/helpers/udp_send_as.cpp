// Another local user on the loopback address: drops to the given uid (and its gid, without
// supplementary groups), sends one datagram from a socket of its own and reports what comes back.
//
//   udp_send_as UID GID HOST PORT HEX
//
// Prints "sent <port>" once the datagram is out (its own port), then "reply <n>" for each
// datagram that reaches its socket, until it is ended by a signal.  Status 2 for wrong
// arguments, 1 when a step fails.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool FromHex(const std::string& hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long value = std::strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) return false;
        out.push_back(static_cast<char>(value));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: udp_send_as UID GID HOST PORT HEX\n");
        return 2;
    }
    const uid_t uid = static_cast<uid_t>(std::atol(argv[1]));
    const gid_t gid = static_cast<gid_t>(std::atol(argv[2]));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[4])));
    std::string payload;
    if (inet_pton(AF_INET, argv[3], &to.sin_addr) != 1 || !FromHex(argv[5], payload)) return 2;

    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || getuid() != uid) {
        std::perror("udp_send_as: dropping to the user");
        return 1;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof self;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(payload.size())) {
        std::perror("udp_send_as");
        return 1;
    }
    std::printf("sent %u\n", static_cast<unsigned>(ntohs(self.sin_port)));
    std::fflush(stdout);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) <= 0) continue;
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) continue;
        std::printf("reply %zd\n", n);
        std::fflush(stdout);
    }
}
