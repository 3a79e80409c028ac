// The local SOCKS service with one node, for end-to-end tests and by-hand checks.
//
//   proxy-runner --type 4|5|6 --host H --port P [--user U] [--password W] [--method M]
//                [--protocol P] [--protocol-param S] [--obfs O] [--obfs-param S]
//                [--listen-port N] [--local-user U --local-password W]
//
// Prints "listening 127.0.0.1:<port>" once the service accepts, serves until SIGINT or
// SIGTERM, then stops the service and exits 0.  Bad options: exit 2.  Without --listen-port, or
// with 0, the service binds a port the system picks, so no other program can take the port
// between its choice and the bind.  Each connection the service closes on its own leaves a line
// on standard error.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "foundation/text.h"
#include "platform/net_init.h"
#include "proxy/engine_state.h"
#include "proxy/listener.h"
#include "proxy/node_info.h"
#include "proxy/proxy_service.h"

namespace {

const char kUsage[] =
    "usage: proxy-runner --type 4|5|6 --host H --port P [--user U] [--password W]\n"
    "                    [--method M] [--protocol P] [--protocol-param S] [--obfs O]\n"
    "                    [--obfs-param S] [--listen-port N]\n"
    "                    [--local-user U --local-password W]\n"
    "  --listen-port  the local service's port; 0 or none: one the system picks\n"
    "  --local-user/--local-password  credentials local SOCKS5 clients must give (RFC 1929)\n";

int Usage(const char* problem) {
    if (problem) std::fprintf(stderr, "proxy-runner: %s\n", problem);
    std::fputs(kUsage, stderr);
    return 2;
}

bool ParseNumber(const std::string& text, long low, long high, long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    out = value;
    return true;
}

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
    static const char* const kKnown[] = {"--type",        "--host",       "--port",           "--user", "--password",
                                         "--method",      "--protocol",   "--protocol-param", "--obfs", "--obfs-param",
                                         "--listen-port", "--local-user", "--local-password"};
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        bool known = false;
        for (const char* k : kKnown) known = known || name == k;
        if (!known) return Usage(("unknown option " + name).c_str());
        if (i + 1 >= argc) return Usage(("missing value for " + name).c_str());
        options[name] = argv[++i];
    }
    long type = 0, port = 0, listenPort = 0;
    if (!options.count("--type") || !ParseNumber(options["--type"], 4, 6, type)) {
        return Usage("--type must be 4, 5 or 6");
    }
    if (!options.count("--host") || options["--host"].empty()) return Usage("--host is required");
    if (!options.count("--port") || !ParseNumber(options["--port"], 1, 65535, port)) {
        return Usage("--port must be 1 to 65535");
    }
    if (options.count("--listen-port") && !ParseNumber(options["--listen-port"], 0, 65535, listenPort)) {
        return Usage("--listen-port must be 0 to 65535");
    }
    if (options.count("--local-user") != options.count("--local-password")) {
        return Usage("--local-user and --local-password go together");
    }

    // Leaked on purpose: sessions may still read it while the process ends.
    auto* node = new CNodeInfo();
    node->Edit([&](NodeFields& f) {
        f.type = static_cast<int32_t>(type);
        f.host = options["--host"];
        f.port = static_cast<uint16_t>(port);
        f.username = options["--user"];
        f.password = options["--password"];
        f.method = options["--method"];
        f.protocol = options.count("--protocol") ? options["--protocol"] : "origin";
        f.obfs = options.count("--obfs") ? options["--obfs"] : "plain";
        f.protocolParam = options["--protocol-param"];
        f.obfsParam = options["--obfs-param"];
        f.status = 1;
    });
    if (!SetCurrentNode(node)) {
        std::fprintf(stderr, "proxy-runner: the node was refused (type 6 needs --password and --method)\n");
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

    const bool withCredentials = options.count("--local-user") != 0;
    const char* localUser = withCredentials ? options["--local-user"].c_str() : nullptr;
    const char* localPassword = withCredentials ? options["--local-password"].c_str() : nullptr;
    const int started = listenPort == 0 ? StartOnSystemPort(localUser, localPassword)
                                        : StartProxyCore(localUser, localPassword, static_cast<uint16_t>(listenPort));
    if (!started) {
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
