#include "support/udp_crowd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testsupport {

namespace {

constexpr int kReadyWaitMs = 60000;

// In the forked holder: binds `count` sockets on 127.<64 + index>.x.y port 1, reports on `ready`
// (1 or 0), then waits for `hold` to close.  System calls only: the parent may have threads.
[[noreturn]] void Hold(int index, int count, const std::string& netnsPath, int ready, int hold) {
    bool ok = true;
    if (!netnsPath.empty()) {
        const int ns = ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
        ok = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    }
    for (int i = 0; ok && i < count; i++) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(1);
        at.sin_addr.s_addr = htonl((127u << 24) | ((64u + index) << 16) | ((i / 200u) << 8) | (1u + i % 200u));
        ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    }
    const char bound = ok ? 1 : 0;
    if (::write(ready, &bound, 1) != 1) ::_exit(1);
    for (char byte; ok;) {
        const ssize_t n = ::read(hold, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::_exit(ok ? 0 : 1);
}

}  // namespace

bool UdpSocketCrowd::Bind(int count, const std::string& netnsPath) {
    Release();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // A holder inherits this process's descriptors: room is left for them.
    const int perHolder = static_cast<int>(std::min<rlim_t>(limit.rlim_cur / 2, 10000));
    for (int index = 0; count > 0 && index < 64; index++) {
        const int share = std::min(count, perHolder);
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) break;
        if (::pipe2(hold, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            break;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            Hold(index, share, netnsPath, ready[1], hold[0]);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        if (pid < 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            break;
        }
        holders_.push_back({pid, hold[1]});
        pollfd wait{ready[0], POLLIN, 0};
        char bound = 0;
        const bool ok = ::poll(&wait, 1, kReadyWaitMs) == 1 && ::read(ready[0], &bound, 1) == 1 && bound == 1;
        ::close(ready[0]);
        if (!ok) break;
        count -= share;
    }
    if (count == 0) return true;
    Release();
    return false;
}

void UdpSocketCrowd::Release() {
    for (const Holder& holder : holders_) ::close(holder.hold);
    for (const Holder& holder : holders_) {
        while (::waitpid(holder.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    holders_.clear();
}

}  // namespace testsupport
