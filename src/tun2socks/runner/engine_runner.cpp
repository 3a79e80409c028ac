// Runs the tunnel engine on an existing TUN device until SIGINT or SIGTERM, for tests and
// benchmarks:
//   engine-runner TUNDEV NETIF_IPADDR NETIF_NETMASK SOCKS_SERVER_ADDR
//                 [--username U --password-file F] [--udpgw-remote-server-addr HOST:PORT]
//                 [--udpgw-reconnect-ms MS]
// (the last one for tests: the UDP-gateway link's reconnect interval instead of 5 seconds).
// Prints "engine running" once the engine runs; otherwise "engine not running" and the engine's
// reason on standard error, and exits 1.  On SIGINT or SIGTERM it prints "termination requested",
// stops the engine and exits 0; it also exits 0 when the engine ends by itself.
// ZORVANE_ENGINE_LOG=1 in the environment shows the engine's whole log on standard error.
#include "system/BReactor.h"
#include "system/BSignal.h"
#include "tun2socks/testing.h"
#include "tun2socks/tun2socks.h"
#include "tun2socks/tun2socks_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tool_args.h"

namespace {

// How often the runner looks whether the engine ended by itself (a device error).
constexpr btime_t kEngineCheckMs = 100;

BReactor g_loop;
BReactorTimer g_check_timer;

bool g_logAll = false;
std::mutex g_reasonsMutex;
// The engine's errors and warnings until it runs: why it did not start.
std::vector<std::string> g_reasons;
bool g_keepReasons = true;

void LogOutput(int channel, int level, const char* line) {
    if (g_logAll) std::fprintf(stderr, "%s(%d): %s\n", BLog_ChannelName(channel), level, line);
    std::lock_guard<std::mutex> lock(g_reasonsMutex);
    if (g_keepReasons && level <= BLOG_WARNING) g_reasons.push_back(line);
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

const char kUsage[] =
    "usage: engine-runner TUNDEV NETIF_IPADDR NETIF_NETMASK SOCKS_SERVER_ADDR\n"
    "                     [--username U --password-file F] [--udpgw-remote-server-addr HOST:PORT]\n"
    "                     [--udpgw-reconnect-ms MS]\n"
    "Runs the tunnel engine on an existing TUN device until SIGINT or SIGTERM.\n"
    "  TUNDEV           tap0901:<interface>:<ip>:<network>:<mask>, such as\n"
    "                   tap0901:tun0:10.0.0.1:10.0.0.0:255.255.255.0 (the device tun0 must exist)\n"
    "  NETIF_IPADDR     the engine's own IPv4 address on the device, such as 10.0.0.2\n"
    "  NETIF_NETMASK    its netmask, such as 255.255.255.0\n"
    "  SOCKS_SERVER_ADDR  the local SOCKS5 service, HOST:PORT (such as 127.0.0.1:1080)\n"
    "  --username U --password W  the SOCKS5 service's credentials (the name needs the password);\n"
    "                   better --password-file F\n"
    "                   (its first line; mode 0600) or ZORVANE_PASSWORD in the environment\n"
    "  --udpgw-remote-server-addr HOST:PORT  carry UDP through this UDP gateway: 127.0.0.1:7300 is the\n"
    "                   local SOCKS service's (without it UDP goes nowhere)\n"
    "  --udpgw-reconnect-ms MS  (tests) the gateway link's reconnect interval, instead of 5 s\n"
    "ZORVANE_ENGINE_LOG=1 in the environment shows the engine's log on standard error.\n";

}  // namespace

int main(int argc, char** argv) {
    using platform::ToolOption;
    platform::ToolArgs args(
        "engine-runner", kUsage,
        {{"--username"}, {"--password", ToolOption::kSecret}, {"--udpgw-remote-server-addr"}, {"--udpgw-reconnect-ms"}},
        4, 4);
    if (const auto status = args.Parse(argc, argv)) return *status;
    // The engine would greet the service with the user name and an empty password.
    if (args.Has("--username") && args.Get("--password").empty())
        return args.UsageError("--username needs a password: --password-file F, ZORVANE_PASSWORD or --password");
    long reconnectMs = 0;
    if (!args.Number("--udpgw-reconnect-ms", 1, 3600 * 1000, reconnectMs)) return 2;
    if (reconnectMs > 0) SocksUdpGwClient_SetTimesForTest(0, reconnectMs);
    const std::string username = args.Get("--username"), password = args.Get("--password"),
                      udpgw = args.Get("--udpgw-remote-server-addr");

    // The signals are ours, not the engine's: taken on a loop of the runner's own from before the
    // start, so that one arriving while the engine comes up still stops it in order.
    if (!BReactor_Init(&g_loop)) return 1;
    if (!BSignal_Init(&g_loop, OnSignal, nullptr)) {
        BReactor_Free(&g_loop);
        return 1;
    }

    // ZORVANE_ENGINE_LOG=1 shows the engine's whole log on standard error (for debugging).
    const char* log = std::getenv("ZORVANE_ENGINE_LOG");
    g_logAll = log && *log && std::strcmp(log, "0") != 0;
    tun2socks_set_log_output(LogOutput);

    const std::vector<std::string>& p = args.positional();
    tun2socks_start(p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str(),
                    args.Has("--username") ? username.c_str() : nullptr,
                    args.Has("--username") ? password.c_str() : nullptr, udpgw.empty() ? nullptr : udpgw.c_str(), 0);
    {
        std::lock_guard<std::mutex> lock(g_reasonsMutex);
        g_keepReasons = false;
    }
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
        std::fprintf(stderr, "engine not running\n");
        std::lock_guard<std::mutex> lock(g_reasonsMutex);
        if (g_reasons.empty()) g_reasons.push_back("the engine did not start");
        for (const std::string& reason : g_reasons) std::fprintf(stderr, "engine-runner: %s\n", reason.c_str());
        status = 1;
    }
    BSignal_Free();
    BReactor_Free(&g_loop);
    return status;
}
