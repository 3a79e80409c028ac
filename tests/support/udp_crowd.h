// A machine where some program holds many UDP sockets.  They are all bound to port 1 (tcpmux,
// which nothing uses; binding it needs root), each on a loopback address of its own (127.64.0.0
// and up), so they take no port another program or test binds, on any address.  They are held by
// child processes, as many as a process may hold descriptors (a limit root cannot raise
// everywhere).  Nothing here depends on GoogleTest, so the benchmarks link it too.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class UdpSocketCrowd {
public:
    UdpSocketCrowd() = default;
    ~UdpSocketCrowd() { Release(); }
    UdpSocketCrowd(const UdpSocketCrowd&) = delete;
    UdpSocketCrowd& operator=(const UdpSocketCrowd&) = delete;

    // Binds `count` sockets in this network namespace or, with a path (/run/netns/NAME), in that
    // one; true once all are bound.  On failure none stay.
    bool Bind(int count, const std::string& netnsPath = "");
    // Closes them all: the holders end and are waited for.
    void Release();

private:
    struct Holder {
        pid_t pid;
        int hold;  // the holder ends when this closes
    };
    std::vector<Holder> holders_;
};

}  // namespace testsupport
