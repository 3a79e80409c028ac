// The local SOCKS service with one node, for end-to-end tests and by-hand checks.
//
//   proxy-runner --type 4|5|6 --host H --port P [node options] [--listen-port N]
//                [--local-user U (--local-password-file F | --local-password W)]
//
// Prints "listening 127.0.0.1:<port>" once the service accepts, serves until SIGINT or
// SIGTERM, then stops the service and exits 0.  Bad options: exit 2.  Without --listen-port, or
// with 0, the service binds a port the system picks, so no other program can take the port
// between its choice and the bind.  A port given is that port or none: when it cannot be bound
// (another program has it) the runner says so and exits 1, as a script that sends its traffic
// there must not reach whoever holds it.  Each connection the service closes on its own leaves a line
// on standard error.  For tests: --relay-send-timeout-ms MS shortens how long a relay waits for
// either side to take data before it resets the connection.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/text.h"
#include "platform/net_init.h"
#include "platform/tool_args.h"
#include "proxy/engine_state.h"
#include "proxy/listener.h"
#include "proxy/node_info.h"
#include "proxy/node_options.h"
#include "proxy/proxy_service.h"
#include "proxy/testing.h"

namespace {

const std::string kUsage = std::string(
                               "usage: proxy-runner --type 4|5|6 --host H --port P [--user U] [--password-file F]\n"
                               "                    [--method M] [--protocol P] [--protocol-param S] [--obfs O]\n"
                               "                    [--obfs-param S] [--listen-port N]\n"
                               "                    [--local-user U --local-password-file F]\n"
                               "Runs the local SOCKS service with one node until SIGINT or SIGTERM.\n") +
                           kNodeToolUsage +
                           "  --listen-port N   the local service's port, only that one (taken: exit 1);\n"
                           "                    0 or none: one the system picks\n"
                           "  --local-user U --local-password W  credentials local SOCKS5 clients must give\n"
                           "                    (RFC 1929); better --local-password-file FILE or\n"
                           "                    ZORVANE_LOCAL_PASSWORD in the environment\n"
                           "For tests: --relay-send-timeout-ms MS, how long a relay waits for either side to\n"
                           "                    take data before it resets the connection (normally 10 s,\n"
                           "                    5 s with a SOCKS node)\n";

// StartProxyCore, but on a port the system picks at the bind: StartProxyCore's own port 0 is a
// search from 16666 that parallel runners would race each other for.
int StartOnSystemPort(const char* localUser, const char* localPassword) {
    if (localUser != nullptr) {
        const std::string user = localUser;
        const std::string password = localPassword;
        g_localProxyConfig.SetLocalCredentials(&user, &password);
    }
    if (!PrivateHeapExists()) CreatePrivateHeap();
    g_localProxyConfig.listenPort = 0;
    if (!StartListener()) return 0;
    g_bRelayRunning = 1;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<platform::ToolOption> options = NodeToolOptions();
    options.push_back({"--listen-port"});
    options.push_back({"--local-user"});
    options.push_back({"--local-password", platform::ToolOption::kSecret});
    options.push_back({"--relay-send-timeout-ms"});
    platform::ToolArgs args("proxy-runner", kUsage, options);
    if (const auto status = args.Parse(argc, argv)) return *status;
    const std::optional<NodeParams> params = NodeFromToolArgs(args);
    if (!params) return 2;
    long listenPort = 0;
    if (!args.Number("--listen-port", 0, 65535, listenPort)) return 2;
    long relaySendMs = 0;
    if (!args.Number("--relay-send-timeout-ms", 1, INT_MAX, relaySendMs)) return 2;
    if (args.Has("--local-user") != args.Has("--local-password")) {
        return args.UsageError("--local-user and --local-password go together");
    }

    SetRelaySendMsForTest(static_cast<int>(relaySendMs));

    // Leaked on purpose: sessions may still read it while the process ends.
    auto* node = new CNodeInfo();
    node->Edit([&](NodeFields& f) {
        static_cast<NodeParams&>(f) = *params;
        f.status = 1;
    });
    if (!SetCurrentNode(node)) {
        std::fprintf(stderr, "proxy-runner: the node was refused\n");
        return 2;
    }

    // Signals are taken by sigwait below; block them before any thread starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    platform::InitSockets();

    // A private program folder, so nothing is written beside the program or into a source tree.
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) base = "/tmp";
    std::string folder = base + "/proxy-runner.XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        std::perror("proxy-runner: mkdtemp");
        return 1;
    }
    InitProxyCore(Utf8ToWide(folder).c_str());

    const bool withCredentials = args.Has("--local-user");
    const std::string localUserText = args.Get("--local-user"), localPasswordText = args.Get("--local-password");
    const char* localUser = withCredentials ? localUserText.c_str() : nullptr;
    const char* localPassword = withCredentials ? localPasswordText.c_str() : nullptr;
    // The program's own start moves on to the next port when one is taken; a port given here
    // is not replaced.
    if (listenPort != 0) g_listener.autoPort = 0;
    const int started = listenPort == 0 ? StartOnSystemPort(localUser, localPassword)
                                        : StartProxyCore(localUser, localPassword, static_cast<uint16_t>(listenPort));
    if (!started) {
        if (listenPort != 0 && g_listener.lastError.load() == kListenerBindFailed) {
            std::fprintf(stderr, "proxy-runner: cannot listen on 127.0.0.1:%ld: %s\n", listenPort,
                         std::strerror(g_listener.lastErrno.load()));
        }
        std::fprintf(stderr, "proxy-runner: Start local service failed.\n");
        std::filesystem::remove_all(folder, ec);
        return 1;
    }
    StartRelaying();
    std::printf("listening 127.0.0.1:%u\n", static_cast<unsigned>(GetProxyCorePort()));
    std::fflush(stdout);

    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    StopProxyCore();
    std::filesystem::remove_all(folder, ec);
    std::fflush(stdout);
    // Sessions still in their handshake end with the process; nothing of theirs is torn down
    // under them.
    _exit(0);
}
