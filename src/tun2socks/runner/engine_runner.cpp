// Runs the tunnel engine on an existing TUN device until SIGINT or SIGTERM, for tests and
// benchmarks:
//   engine-runner TUNDEV NETIF_IPADDR NETIF_NETMASK SOCKS_SERVER_ADDR
//                 [--username U --password P] [--udpgw-remote-server-addr HOST:PORT]
//                 [--udpgw-reconnect-ms MS]
// (the last one for tests: the UDP-gateway link's reconnect interval instead of 5 seconds).
// Prints "engine running" once the engine runs (or "engine not running" and exits 1).  On SIGINT
// or SIGTERM it prints "termination requested", stops the engine and exits 0; it also exits 0
// when the engine ends by itself.
// ZORVANE_ENGINE_LOG=1 in the environment shows the engine's log on standard error.
#include "system/BReactor.h"
#include "system/BSignal.h"
#include "tun2socks/testing.h"
#include "tun2socks/tun2socks.h"
#include "tun2socks/tun2socks_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// How often the runner looks whether the engine ended by itself (a device error).
constexpr btime_t kEngineCheckMs = 100;

BReactor g_loop;
BReactorTimer g_check_timer;

void LogToStderr(int channel, int level, const char* line) {
    std::fprintf(stderr, "%s(%d): %s\n", BLog_ChannelName(channel), level, line);
}

void OnSignal(void*) {
    std::printf("termination requested\n");
    std::fflush(stdout);
    BReactor_Quit(&g_loop, 0);
}

void CheckEngine(void*) {
    if (!tun2socks_is_running()) {
        BReactor_Quit(&g_loop, 0);
        return;
    }
    BReactor_SetTimer(&g_loop, &g_check_timer);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: engine-runner TUNDEV NETIF_IPADDR NETIF_NETMASK SOCKS_SERVER_ADDR\n"
                 "                     [--username U --password P] [--udpgw-remote-server-addr HOST:PORT]\n"
                 "                     [--udpgw-reconnect-ms MS]\n");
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
        else if (std::strcmp(argv[i], "--udpgw-reconnect-ms") == 0) {
            char* end = nullptr;
            const long ms = std::strtol(value, &end, 10);
            if (*value == '\0' || *end != '\0' || ms <= 0) return Usage();
            SocksUdpGwClient_SetTimesForTest(0, ms);
        } else return Usage();
        i++;
    }

    // The signals are ours, not the engine's: taken on a loop of the runner's own from before the
    // start, so that one arriving while the engine comes up still stops it in order.
    if (!BReactor_Init(&g_loop)) return 1;
    if (!BSignal_Init(&g_loop, OnSignal, nullptr)) {
        BReactor_Free(&g_loop);
        return 1;
    }

    // ZORVANE_ENGINE_LOG=1 shows the engine's log on standard error (for debugging).
    const char* log = std::getenv("ZORVANE_ENGINE_LOG");
    if (log && *log && std::strcmp(log, "0") != 0) tun2socks_set_log_output(LogToStderr);

    tun2socks_start(argv[1], argv[2], argv[3], argv[4], username, password, udpgw, 0);
    int status = 0;
    if (tun2socks_is_running()) {
        std::printf("engine running\n");
        std::fflush(stdout);
        BReactorTimer_Init(&g_check_timer, kEngineCheckMs, CheckEngine, nullptr);
        BReactor_SetTimer(&g_loop, &g_check_timer);
        BReactor_Run(&g_loop);
        BReactor_StopTimer(&g_loop, &g_check_timer);
        tun2socks_stop(1);
    } else {
        std::printf("engine not running\n");
        std::fflush(stdout);
        status = 1;
    }
    BSignal_Free();
    BReactor_Free(&g_loop);
    return status;
}
