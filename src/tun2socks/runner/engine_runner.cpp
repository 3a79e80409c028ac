// Runs the tunnel engine on an existing TUN device until SIGINT or SIGTERM, for tests and
// benchmarks:
//   engine-runner TUNDEV NETIF_IPADDR NETIF_NETMASK SOCKS_SERVER_ADDR
//                 [--username U --password P] [--udpgw-remote-server-addr HOST:PORT]
// Prints "engine running" once the engine runs (or "engine not running" and exits 1).
// ZORVANE_ENGINE_LOG=1 in the environment shows the engine's log on standard error.
#include "tun2socks/tun2socks.h"
#include "tun2socks/tun2socks_internal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> g_stop{0};

void LogToStderr(int channel, int level, const char* line) {
    std::fprintf(stderr, "%s(%d): %s\n", BLog_ChannelName(channel), level, line);
}

void OnSignal(int) {
    g_stop = 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: engine-runner TUNDEV NETIF_IPADDR NETIF_NETMASK SOCKS_SERVER_ADDR\n"
                 "                     [--username U --password P] [--udpgw-remote-server-addr HOST:PORT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return Usage();
    const char* username = nullptr;
    const char* password = nullptr;
    const char* udpgw = nullptr;
    for (int i = 5; i < argc; i++) {
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value) return Usage();
        if (std::strcmp(argv[i], "--username") == 0) username = value;
        else if (std::strcmp(argv[i], "--password") == 0) password = value;
        else if (std::strcmp(argv[i], "--udpgw-remote-server-addr") == 0) udpgw = value;
        else return Usage();
        i++;
    }

    // The engine catches SIGINT and SIGTERM itself while it runs (and ends on them); these
    // handlers cover the moments before and after.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // ZORVANE_ENGINE_LOG=1 shows the engine's log on standard error (for debugging).
    const char* log = std::getenv("ZORVANE_ENGINE_LOG");
    if (log && *log && std::strcmp(log, "0") != 0) tun2socks_set_log_output(LogToStderr);

    tun2socks_start(argv[1], argv[2], argv[3], argv[4], username, password, udpgw, 0);
    if (!tun2socks_is_running()) {
        std::printf("engine not running\n");
        std::fflush(stdout);
        return 1;
    }
    std::printf("engine running\n");
    std::fflush(stdout);

    while (!g_stop && tun2socks_is_running()) usleep(20 * 1000);
    tun2socks_stop(1);
    return 0;
}
