// Starts the tunnel engine, relays TCP downloads through it and stops it, three times in this one
// process, which enters the client namespace itself.  A connection held open across each stop must
// be reset by the teardown.  Exit status 0 when every round worked, else a code that names the
// step: 1x start, 2x held connection, 3x download, 4x stop, 5x held connection not reset, 6x
// objects left behind (x = round).
// A program of its own rather than a fork of the test: the test process has threads running.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/DebugObject.h"
#include "support/deadline.h"
#include "tun2socks/engine_net.h"
#include "tun2socks/tun2socks.h"

using namespace enginenet;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: engine_tcp_restart_probe CLIENT_NS DEVICE_SPEC SOCKS_ADDR\n");
        return 2;
    }
    const std::string ns = argv[1];
    const int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return 3;
    close(nsfd);
    for (int round = 0; round < 3; round++) {
        tun2socks_start(argv[2], kEngineAddr, kMask, argv[3], nullptr, nullptr, nullptr, 0);
        if (!tun2socks_is_running()) return 10 + round;
        // A connection that stays open across the stop.
        const int held = ConnectIn(ns, kTargetAddr, kHoldPort);
        char hello[6];
        if (held < 0 || !RecvAll(held, hello, 6)) return 20 + round;
        for (int i = 0; i < 3; i++) {
            const int fd = ConnectIn(ns, kTargetAddr, kDownloadPort);
            uint64_t received = 0;
            const uint64_t sum = fd >= 0 ? Download(fd, 150000, uint32_t(round * 10 + i), &received) : 0;
            if (fd >= 0) close(fd);
            if (received != 150000 || sum != ExpectedChecksum(150000, uint32_t(round * 10 + i))) return 30 + round;
        }
        tun2socks_stop(1);
        if (tun2socks_is_running()) return 40 + round;
        // The engine aborted the held connection at its teardown.
        int err = 0;
        if (WaitForEnd(held, testsupport::ScaledMs(5000), &err) != -1 || err != ECONNRESET) return 50 + round;
        close(held);
        if (DebugObjectGlobal_Count() != 0) return 60 + round;
    }
    return 0;
}
