// Small pieces the fuzz targets share.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

// A property the target checks: a violation is a finding, like a sanitizer report.  The line is
// printed because the fuzz build's stack traces do not always name it.
inline void Check(bool condition, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "fuzz check failed at %s:%d\n", file, line);
    std::abort();
}

// A connected pair of stream sockets; the test's end gets `input` and then the end of its stream,
// so the code under test reads the input and then end of stream, never waiting on a time-out.
struct StreamPair {
    int ours = -1;
    int theirs = -1;

    StreamPair() {
        int fds[2];
        Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
        ours = fds[0];
        theirs = fds[1];
        // Room for the largest input and everything the code answers.
        int size = 1 << 20;
        setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(theirs, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        setsockopt(theirs, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(ours, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    ~StreamPair() {
        if (ours >= 0) close(ours);
        if (theirs >= 0) close(theirs);
    }
    StreamPair(const StreamPair&) = delete;
    StreamPair& operator=(const StreamPair&) = delete;

    // Writes all of data and ends our sending side.
    void Feed(const uint8_t* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = send(ours, data + done, size - done, MSG_NOSIGNAL);
            Check(n > 0);
            done += static_cast<size_t>(n);
        }
        shutdown(ours, SHUT_WR);
    }
    // Hands their end over to an owner that closes it.
    int Release() {
        const int fd = theirs;
        theirs = -1;
        return fd;
    }
};

// A loopback TCP port that refuses connections: bound, never listening.  Nodes in the targets
// point here, so a step that does reach out fails at once and stays on this machine.
inline uint16_t RefusingLoopbackPort() {
    static uint16_t port = [] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Check(fd >= 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Check(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0);
        socklen_t len = sizeof(a);
        Check(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0);
        return ntohs(a.sin_port);  // fd stays open for the life of the process
    }();
    return port;
}

}  // namespace fuzz
