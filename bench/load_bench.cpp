// Many concurrent downloads through the tunnel against the same downloads through a plain client
// of the same node, side by side, with game traffic beside them.  With a Shadowsocks node
// (ss-server, aes-256-gcm): through the TUN device, the engine (engine-runner) and the local service
// (proxy-runner), beside ss-local (shadowsocks-libev's own client) used as a SOCKS5 proxy (with
// --node-processes, several ss-server processes share the node's port); with a SOCKS5 node (microsocks): the
// tunnel beside proxy-runner used directly.  A third row takes proxy-runner directly with the
// Shadowsocks node too, so the engine's share shows.  Runs as root in network namespaces of its
// own (tests/tun2socks/engine_net.h): the engine, proxy-runner and ss-local sit in the client
// namespace and reach their services over loopback, as on a user's machine; the node is in the
// SOCKS namespace and the download server in the target namespace.  Usage:
//   load_bench [--node ss|socks] [--congestion LIST] [--node-rate RATE] [--node-processes N]
//              [--flows N] [--size MIB] [--runs N] [--game N] [--stall-file PATH] [--keep-logs DIR]
//              [--runner PATH] [--proxy-runner PATH]
// Flow i downloads (i mod 10) + 1 MiB, or --size MiB each; all flows start together.  For each flow: the wait from
// its connect to the first bytes (with the SOCKS handshake of the plain clients), and its longest stall, the longest
// wait for more bytes after them (or for the end).  The local service cuts a flow whose data it cannot hand on for its
// send time-out (10 s towards a Shadowsocks node, 5 s towards a SOCKS node).  Each round of rows runs once for each
// congestion control given for the node's namespace (the node's sending side), and the node's link to the client
// namespace may be limited to a rate (tc tbf).  The verdict: every flow of every row intact, the tunnel's longest stall
// below 2 s, and its time within 1.3 times ss-local's (Shadowsocks node) or 3 times proxy-runner's used directly
// (SOCKS node), within 1.2 times with the node's rate limited.
//
// With a Shadowsocks node, game traffic runs through every row: 8 flows of 64 datagrams a second
// (60-200 bytes, each echo checked byte for byte) from the client namespace to a UDP echo server
// in the target namespace, once through the tunnel (the engine and the service's UDP gateway) and
// once through UDP associations of their own with the service, both through a node process of their
// own (ss-server -U), so that the bulk's node does not weigh on them.  So the tunnel's game
// datagrams show against the same datagrams without the engine in the same bulk, and against the
// engine without bulk in the rows that leave it idle.  For each: the round trip's p50 and p99 and
// the datagrams lost (no echo within 5 s of the row's end).  With at most 50 downloads a row, the
// verdict also holds the tunnel row's game datagrams to no loss, p50 5 ms and p99 50 ms.
#include "tun2socks/game_udp.h"
#include "tun2socks/udp_net.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tool_args.h"

namespace {

using namespace enginenet;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kNodePort = 8388;
constexpr char kMethod[] = "aes-256-gcm";
constexpr char kNodePassword[] = "load-bench";
// The tunnel's time against the plain client's: a Shadowsocks node costs the tunnel the engine's
// own work beside ss-local's; a SOCKS node costs proxy-runner nearly nothing used directly, while
// the tunnel is the engine's one thread; with the node's link limited, the link is the bound.
constexpr double kAllowedRatioSs = 1.3;
constexpr double kAllowedRatioSocks = 3.0;
constexpr double kAllowedRatioLimited = 1.2;
constexpr double kAllowedStallSeconds = 2.0;
// Game traffic: the rate of each flow, and the tunnel's bounds during the tunnel row's bulk of at
// most kGameBoundFlows downloads.
constexpr int kGameRate = 64;
constexpr long kGameBoundFlows = 50;
constexpr double kAllowedGameP50Ms = 5;
constexpr double kAllowedGameP99Ms = 50;
constexpr int kGameGraceMs = 5000;
// The largest TCP buffer each way of the node's and the download server's sockets
// (HoldFarSideBuffers).
constexpr int kFarSideBuffer = 512 << 10;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Flow {
    uint64_t size = 0;
    uint64_t received = 0;
    bool connected = false;
    bool intact = false;
    double firstByte = 0;     // seconds from the request to the first bytes
    double longestStall = 0;  // the longest wait for more bytes after them (and for the end), seconds
    int endError = 0;         // errno of a stream that ended in an error (a reset), 0 for an end of stream
    double seconds = 0;       // from the connect to the end
};

// One download: through the tunnel (socksPort 0: a plain connect routed into the TUN device) or
// through the SOCKS5 proxy on 127.0.0.1:socksPort of the client namespace.
void RunFlow(const Namespaces& net, uint16_t socksPort, uint32_t seed, Flow* f) {
    const auto started = Clock::now();
    const int fd = socksPort == 0 ? ConnectIn(net.client, kTargetAddr, kDownloadPort, 20000, 120000)
                                  : ConnectIn(net.client, "127.0.0.1", socksPort, 20000, 120000);
    if (fd < 0) return;
    if (socksPort != 0 && !SocksConnect(fd, kTargetAddr, kDownloadPort)) {
        ::close(fd);
        return;
    }
    f->connected = true;
    uint8_t req[12];
    for (int i = 0; i < 8; i++) req[i] = uint8_t(f->size >> (56 - 8 * i));
    for (int i = 0; i < 4; i++) req[8 + i] = uint8_t(seed >> (24 - 8 * i));
    uint64_t h = kChecksumStart;
    if (SendAll(fd, req, sizeof(req))) {
        std::vector<uint8_t> buf(64 * 1024);
        auto last = Clock::now();
        for (;;) {
            const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
            if (r < 0 && errno == EINTR) continue;
            const auto now = Clock::now();
            if (f->received == 0 && r > 0) f->firstByte = Seconds(now - started);
            else f->longestStall = std::max(f->longestStall, Seconds(now - last));
            last = now;
            if (r < 0) f->endError = errno;
            if (r <= 0) break;
            h = Checksum(h, buf.data(), size_t(r));
            f->received += uint64_t(r);
        }
    }
    ::close(fd);
    f->seconds = Seconds(Clock::now() - started);
    f->intact = f->received == f->size && h == ExpectedChecksum(f->size, seed);
}

struct RowResult {
    double seconds = 0;
    std::vector<Flow> flows;
};

RowResult RunRow(const Namespaces& net, uint16_t socksPort, int flows, long sizeMib, uint32_t seedBase) {
    RowResult r;
    r.flows.resize(size_t(flows));
    for (int i = 0; i < flows; i++) r.flows[size_t(i)].size = uint64_t(sizeMib > 0 ? sizeMib : i % 10 + 1) << 20;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < flows; i++) {
        threads.emplace_back(RunFlow, std::cref(net), socksPort, seedBase + uint32_t(i), &r.flows[size_t(i)]);
    }
    for (auto& t : threads) t.join();
    r.seconds = Seconds(Clock::now() - start);
    return r;
}

double Percentile(std::vector<double> v, int pct) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * size_t(pct) / 100)];
}

// CPU seconds a process has used so far (user and system), 0 when it cannot be read.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Packets the kernel dropped on their way into the TUN device's queue towards the engine.
long long DeviceDrops(const Namespaces& net) {
    std::string out;
    if (!Ip({"netns", "exec", net.client, "cat", "/sys/class/net/" + net.tun + "/statistics/tx_dropped"}, &out))
        return -1;
    return std::atoll(out.c_str());
}

// The names in a comma-separated list.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

const char kUsage[] =
    "usage: load_bench [--node ss|socks] [--congestion LIST] [--node-rate RATE] [--node-processes N]\n"
    "                  [--flows N] [--size MIB] [--runs N] [--game N] [--stall-file PATH]\n"
    "                  [--keep-logs DIR] [--runner PATH] [--proxy-runner PATH]\n"
    "Many concurrent downloads (flow i: (i mod 10) + 1 MiB) through the tunnel beside the same\n"
    "downloads through a plain client of the same node, as root in network namespaces of its own;\n"
    "with a Shadowsocks node, game datagrams through the tunnel and through UDP associations beside.\n"
    "  --node KIND        ss: an ss-server node, the tunnel beside ss-local and proxy-runner used\n"
    "                     directly (default); socks: a microsocks node, beside proxy-runner directly\n"
    "  --congestion LIST  comma-separated congestion controls of the node's namespace (for example\n"
    "                     bbr,cubic): each round of rows runs once with each (default: the system's)\n"
    "  --node-rate RATE   the node's link to the client limited to RATE (tc tbf, for example 1gbit)\n"
    "  --node-processes N ss-server processes sharing the node's port (default 1), for a node\n"
    "                     faster than the engine\n"
    "  --flows N          concurrent downloads per row (default 500)\n"
    "  --size MIB         every download MIB MiB (default: flow i (i mod 10) + 1 MiB)\n"
    "  --runs N           rounds of all rows (default 1)\n"
    "  --game N           game flows of 64 datagrams a second through the tunnel, and as many\n"
    "                     through UDP associations (Shadowsocks node; default 8, 0: none)\n"
    "  --stall-file PATH  one line per flow: run, congestion control, row, flow, size, bytes\n"
    "                     received, intact, first byte, longest stall and whole time in ms, errno\n"
    "                     of an end by error (0: end of stream)\n"
    "  --keep-logs DIR    the peers' logs go to a new folder in DIR and stay (ZORVANE_ENGINE_LOG=1 adds the engine's)\n"
    "  --runner PATH --proxy-runner PATH  engine-runner and proxy-runner (default: beside this one)\n"
    "Exit status 1 when a flow comes short, the tunnel stalls a flow for 2 s or more, or the tunnel\n"
    "takes more than 1.3 times ss-local (Shadowsocks node) or 3 times proxy-runner used directly\n"
    "(SOCKS node), with --node-rate more than 1.2 times, for any congestion control, or the tunnel's\n"
    "game datagrams during the tunnel row (of at most 50 downloads) are lost or take more than 5 ms at\n"
    "p50 or 50 ms at p99.\n";

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    std::string runnerPath = dir + "/engine-runner";
    std::string proxyRunnerPath = dir + "/proxy-runner";
    platform::ToolArgs args("load_bench", kUsage,
                            {{"--node"},
                             {"--congestion"},
                             {"--node-rate"},
                             {"--flows"},
                             {"--size"},
                             {"--runs"},
                             {"--game"},
                             {"--node-processes"},
                             {"--stall-file"},
                             {"--keep-logs"},
                             {"--runner"},
                             {"--proxy-runner"}});
    if (const auto status = args.Parse(argc, argv)) return *status;
    const std::string node = args.Get("--node", "ss");
    if (node != "ss" && node != "socks") return args.UsageError("--node must be ss or socks");
    long flows = 500, runs = 1, sizeMib = 0, gameFlows = 8, nodeProcesses = 1;
    if (!args.Number("--flows", 1, 5000, flows) || !args.Number("--runs", 1, 100, runs) ||
        !args.Number("--node-processes", 1, 64, nodeProcesses) || !args.Number("--size", 1, 65536, sizeMib) ||
        !args.Number("--game", 0, 100, gameFlows))
        return 2;
    // A SOCKS node (microsocks) relays no UDP.
    if (node != "ss") gameFlows = 0;
    runnerPath = args.Get("--runner", runnerPath);
    proxyRunnerPath = args.Get("--proxy-runner", proxyRunnerPath);
    const std::string stallFile = args.Get("--stall-file");
    std::vector<std::string> congestion = SplitList(args.Get("--congestion"));
    for (const std::string& name : congestion) {
        if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
            return args.UsageError("--congestion takes names such as bbr,cubic");
    }
    const std::string nodeRate = args.Get("--node-rate");
    if (args.Has("--node-rate") && (nodeRate.empty() || nodeRate.find_first_of(" \t/") != std::string::npos))
        return args.UsageError("--node-rate takes a rate such as 1gbit");
    const double allowedRatio =
        !nodeRate.empty() ? kAllowedRatioLimited : (node == "ss" ? kAllowedRatioSs : kAllowedRatioSocks);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "load_bench makes network namespaces and a TUN device: run it as root\n");
        return 1;
    }
    const std::string nodeProgram = testsupport::FindProgram(node == "ss" ? "ss-server" : "microsocks");
    const std::string ssLocal = testsupport::FindProgram("ss-local");
    if (nodeProgram.empty() || (node == "ss" && ssLocal.empty())) {
        std::fprintf(stderr, "%s not found (apt-get install %s)\n",
                     node == "ss" ? "ss-server or ss-local" : "microsocks",
                     node == "ss" ? "shadowsocks-libev" : "microsocks");
        return 1;
    }
    for (const std::string& p : {runnerPath, proxyRunnerPath}) {
        if (::access(p.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "%s not found (build it, or give its path)\n", p.c_str());
            return 1;
        }
    }
    // Each flow holds descriptors in this process (its socket and the target server's) and in the
    // peers, which inherit the limit.
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &nofile);
    }

    const std::string keptLogs = args.Get("--keep-logs");
    if (!keptLogs.empty() && !std::filesystem::is_directory(keptLogs))
        return args.UsageError("--keep-logs names no folder");
    std::string tmpl = (keptLogs.empty() ? std::string("/tmp") : keptLogs) + "/load-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::string workDir = tmpl;
    if (!keptLogs.empty()) std::printf("logs in %s\n", workDir.c_str());
    std::FILE* stalls = stallFile.empty() ? nullptr : std::fopen(stallFile.c_str(), "w");
    int rc = 0;
    {
        Namespaces net;
        TargetServers targets;
        UdpEcho gameEcho;
        testsupport::PeerProcess nodeProcess, gameNode, plainClient, proxy, runner;
        // More ss-server processes on the node's port beside the first, for a node faster than the
        // engine.
        std::vector<std::unique_ptr<testsupport::PeerProcess>> moreNodes;
        std::string error;
        const std::string nodeAddr = kSocksAddr;
        const std::map<std::string, std::string> secret = {{"ZORVANE_PASSWORD", kNodePassword}};
        std::vector<std::string> proxyArgs;
        // The congestion control of the hosts beyond the user's machine (the node and the download
        // server behind it), set on each route of their namespaces (a namespace's own default takes
        // only the system's allowed ones).
        const auto setCongestion = [&](const std::string& cc) {
            bool ok = true;
            for (const std::string& ns : {net.socks, net.target}) {
                std::string routes;
                if (!Ip({"-n", ns, "-o", "route", "show"}, &routes)) return false;
                std::istringstream lines(routes);
                std::string line;
                while (std::getline(lines, line)) {
                    std::vector<std::string> argv = {"-n", ns, "route", "replace"};
                    std::istringstream words(line);
                    for (std::string w; words >> w;) {
                        if (w == "congctl") {
                            words >> w;
                            continue;
                        }
                        if (w != "\\") argv.push_back(w);
                    }
                    if (argv.size() == 4) continue;
                    argv.insert(argv.end(), {"congctl", cc});
                    ok = Ip(argv) && ok;
                }
            }
            return ok;
        };
        if (!net.Create(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            rc = 1;
        } else if (!HoldFarSideBuffers(net, kFarSideBuffer)) {
            std::fprintf(stderr, "cannot set the node's and the download server's TCP buffers\n");
            rc = 1;
        } else if (congestion.empty() &&
                   (!Ip({"netns", "exec", net.socks, "cat", "/proc/sys/net/ipv4/tcp_congestion_control"}, &error) ||
                    (congestion = SplitList(error.substr(0, error.find_first_of(" \n")))).empty())) {
            std::fprintf(stderr, "cannot read the node's congestion control\n");
            rc = 1;
        } else if (std::any_of(congestion.begin(), congestion.end(),
                               [&](const std::string& name) { return !setCongestion(name); })) {
            std::fprintf(stderr, "the node's namespace does not take every one of --congestion %s\n",
                         args.Get("--congestion").c_str());
            rc = 1;
        } else if (!nodeRate.empty() &&
                   !Ip({"netns", "exec", net.socks, testsupport::FindProgram("tc"), "qdisc", "replace", "dev",
                        net.socksLink, "root", "tbf", "rate", nodeRate, "burst", "1mb", "latency", "20ms"})) {
            std::fprintf(stderr, "tc could not limit the node's link to %s\n", nodeRate.c_str());
            rc = 1;
        } else if (!targets.Start(net.target) ||
                   (gameFlows > 0 && !gameEcho.Start(net.target, kTargetAddr, kUdpEchoPort))) {
            std::fprintf(stderr, "could not start the download server or the UDP echo server\n");
            rc = 1;
        } else if (node == "ss") {
            std::vector<std::string> ssServer = {IpProgram(), "netns",       "exec",
                                                 net.socks,   nodeProgram,   "-s",
                                                 nodeAddr,    "-p",          std::to_string(kNodePort),
                                                 "-k",        kNodePassword, "-m",
                                                 kMethod,     "-n",          "65536"};
            if (nodeProcesses > 1) ssServer.push_back("--reuse-port");
            bool started = nodeProcess.Start(ssServer, workDir + "/ss-server.log");
            for (long i = 1; started && i < nodeProcesses; i++) {
                moreNodes.push_back(std::make_unique<testsupport::PeerProcess>());
                started = moreNodes.back()->Start(ssServer, workDir + "/ss-server-" + std::to_string(i) + ".log");
            }
            if (!started || !WaitListening(net.client, kSocksAddr, kNodePort, 10000) ||
                !plainClient.Start(
                    {IpProgram(), "netns", "exec", net.client, ssLocal, "-s", nodeAddr, "-p", std::to_string(kNodePort),
                     "-b", "127.0.0.1", "-l", "1081", "-k", kNodePassword, "-m", kMethod, "-n", "65536"},
                    workDir + "/ss-local.log") ||
                !WaitListening(net.client, "127.0.0.1", 1081, 10000)) {
                std::fprintf(stderr, "ss-server or ss-local did not start:\n%s\n%s\n", nodeProcess.Log().c_str(),
                             plainClient.Log().c_str());
                rc = 1;
            } else if (gameFlows > 0 &&
                       !gameNode.Start({IpProgram(), "netns", "exec", net.socks, nodeProgram, "-s", nodeAddr, "-p",
                                        std::to_string(kNodePort), "-k", kNodePassword, "-m", kMethod, "-U"},
                                       workDir + "/ss-server-udp.log")) {
                std::fprintf(stderr, "ss-server for UDP did not start:\n%s\n", gameNode.Log().c_str());
                rc = 1;
            }
            proxyArgs.insert(proxyArgs.end(), {"--type", "6", "--host", nodeAddr, "--port", std::to_string(kNodePort),
                                               "--method", kMethod, "--listen-port", "0"});
        } else {
            if (!nodeProcess.Start({IpProgram(), "netns", "exec", net.socks, nodeProgram, "-i", nodeAddr, "-p",
                                    std::to_string(kNodePort)},
                                   workDir + "/microsocks.log") ||
                !WaitListening(net.client, kSocksAddr, kNodePort, 10000)) {
                std::fprintf(stderr, "microsocks did not start:\n%s\n", nodeProcess.Log().c_str());
                rc = 1;
            }
            proxyArgs.insert(proxyArgs.end(), {"--type", "5", "--host", nodeAddr, "--port", std::to_string(kNodePort),
                                               "--listen-port", "0"});
        }
        uint16_t servicePort = 0;
        if (rc == 0) {
            proxyArgs.insert(proxyArgs.begin(), {IpProgram(), "netns", "exec", net.client, proxyRunnerPath});
            const auto line =
                proxy.Start(proxyArgs, workDir + "/proxy-runner.log", node == "ss" ? secret : decltype(secret){})
                    ? proxy.WaitForLogLine("listening 127.0.0.1:", 15000)
                    : std::nullopt;
            if (line) servicePort = uint16_t(std::atoi(line->c_str()));
            std::vector<std::string> udp;
            if (gameFlows > 0) udp = {"--udpgw-remote-server-addr", "127.0.0.1:7300"};
            if (servicePort == 0 || !StartRunner(runner, runnerPath, net, "127.0.0.1:" + std::to_string(servicePort),
                                                 workDir + "/engine-runner.log", udp)) {
                std::fprintf(stderr, "proxy-runner or engine-runner did not start:\n%s\n%s\n", proxy.Log().c_str(),
                             runner.Log().c_str());
                rc = 1;
            }
        }
        if (rc == 0) {
            struct Row {
                std::string name;
                uint16_t socksPort;  // 0: through the tunnel
                bool reference;      // the plain client the tunnel is held against
            };
            std::vector<Row> rows;
            if (node == "ss") rows.push_back({"ss-local", 1081, true});
            rows.push_back({"proxy-runner directly", servicePort, node != "ss"});
            rows.push_back({"tunnel (engine + proxy-runner)", 0, false});
            const uint64_t mib = [&] {
                uint64_t s = 0;
                for (long i = 0; i < flows; i++) s += uint64_t(sizeMib > 0 ? sizeMib : i % 10 + 1);
                return s;
            }();
            std::printf(
                "%ld concurrent downloads of %s MiB (%llu MiB in all) per row through a %s node; send "
                "time-out of the local service towards it: %d s; the node's link %s\n\n",
                flows, sizeMib > 0 ? std::to_string(sizeMib).c_str() : "1-10", (unsigned long long)mib,
                node == "ss" ? "Shadowsocks (aes-256-gcm)" : "SOCKS5", node == "ss" ? 10 : 5,
                nodeRate.empty() ? "not limited" : ("limited to " + nodeRate).c_str());
            std::printf(
                "cc: the congestion control of the node's namespace\n"
                "cpu s: the CPU time of the engine (tunnel rows) or of the client used directly\n"
                "first byte: seconds from a flow's connect to its first bytes, max and median\n"
                "longest stall: a flow's longest wait for more bytes after them, max, p99 and median\n"
                "over the flows, then the flows by their longest stall: <1 1-2 2-5 5-10 >=10 s\n");
            if (gameFlows > 0)
                std::printf(
                    "game: %ld flows of %d datagrams a second through the tunnel and as many through UDP "
                    "associations with proxy-runner during the row: round trip p50 and p99 in ms, datagrams lost\n",
                    gameFlows, kGameRate);
            std::printf("\n");
            std::printf("%-4s %-6s %-31s %7s %7s %6s | %-11s | %-20s | %s\n", "run", "cc", "row", "intact", "seconds",
                        "cpu s", "first byte", "longest stall", "flows by longest stall");
            std::fflush(stdout);
            uint32_t seed = 1;
            // Per congestion control: the rows' times over the runs, the tunnel's longest stall.
            std::map<std::string, std::map<std::string, double>> seconds;
            std::map<std::string, double> tunnelStall;
            bool gameWithinBounds = true;
            for (long run = 1; run <= runs; run++) {
                for (const std::string& cc : congestion) {
                    if (!setCongestion(cc)) rc = 1;
                    for (auto& row : rows) {
                        const size_t proxyLines = proxy.Log().size();
                        const pid_t busy = row.socksPort == 0                ? runner.pid()
                                           : (row.reference && node == "ss") ? plainClient.pid()
                                                                             : proxy.pid();
                        const double cpuBefore = CpuSeconds(busy);
                        const long long dropsBefore = DeviceDrops(net);
                        GameTraffic gameTunnel, gameAssociate;
                        if (gameFlows > 0 &&
                            (!gameTunnel.Start(net.client, int(gameFlows), kGameRate, kTargetAddr, kUdpEchoPort) ||
                             !gameAssociate.Start(net.client, int(gameFlows), kGameRate, kTargetAddr, kUdpEchoPort,
                                                  servicePort))) {
                            std::printf("     (the game traffic could not start)\n");
                            rc = 1;
                        }
                        const RowResult r = RunRow(net, row.socksPort, int(flows), sizeMib, seed);
                        gameTunnel.StopSending();
                        gameAssociate.StopSending();
                        gameTunnel.Stop(kGameGraceMs);
                        gameAssociate.Stop(kGameGraceMs);
                        seed += uint32_t(flows);
                        const double cpu = CpuSeconds(busy) - cpuBefore;
                        seconds[cc][row.name] += r.seconds;
                        int intact = 0, resets = 0, shortEnds = 0;
                        int buckets[5] = {};
                        std::vector<double> longest, first;
                        for (size_t i = 0; i < r.flows.size(); i++) {
                            const Flow& f = r.flows[i];
                            intact += f.intact;
                            if (!f.intact && f.connected) (f.endError != 0 ? resets : shortEnds)++;
                            longest.push_back(f.longestStall);
                            first.push_back(f.firstByte);
                            const double s = f.longestStall;
                            buckets[s < 1 ? 0 : s < 2 ? 1 : s < 5 ? 2 : s < 10 ? 3 : 4]++;
                            if (stalls) {
                                std::fprintf(stalls, "%ld\t%s\t%s\t%zu\t%llu\t%llu\t%d\t%.0f\t%.0f\t%.0f\t%d\n", run,
                                             cc.c_str(), row.name.c_str(), i, (unsigned long long)f.size,
                                             (unsigned long long)f.received, int(f.intact), f.firstByte * 1000,
                                             f.longestStall * 1000, f.seconds * 1000, f.endError);
                            }
                        }
                        if (intact != flows) rc = 1;
                        if (row.socksPort == 0) tunnelStall[cc] = std::max(tunnelStall[cc], Percentile(longest, 100));
                        std::printf(
                            "%-4ld %-6s %-31s %3d/%-3ld %7.1f %6.1f | %5.2f %5.2f | %6.2f %6.2f %6.2f | %4d %4d %4d "
                            "%4d %4d\n",
                            run, cc.c_str(), row.name.c_str(), intact, flows, r.seconds, cpu, Percentile(first, 100),
                            Percentile(first, 50), Percentile(longest, 100), Percentile(longest, 99),
                            Percentile(longest, 50), buckets[0], buckets[1], buckets[2], buckets[3], buckets[4]);
                        if (intact != flows)
                            std::printf(
                                "     (cut short: %d by an end of stream, %d by an error; %ld never connected)\n",
                                shortEnds, resets, flows - intact - shortEnds - resets);
                        if (row.socksPort == 0)
                            std::printf("     (packets dropped before the engine read them: %lld)\n",
                                        DeviceDrops(net) - dropsBefore);
                        if (gameFlows > 0) {
                            const GameResult t = gameTunnel.Result(), a = gameAssociate.Result();
                            std::printf(
                                "     game: tunnel %7.2f %7.2f ms, lost %d of %d; UDP ASSOCIATE %7.2f %7.2f ms, "
                                "lost %d of %d%s\n",
                                t.Percentile(50), t.Percentile(99), t.lost(), t.sent, a.Percentile(50),
                                a.Percentile(99), a.lost(), a.sent,
                                t.corrupt + a.corrupt > 0
                                    ? (", " + std::to_string(t.corrupt + a.corrupt) + " echoes not as sent").c_str()
                                    : "");
                            if (t.corrupt + a.corrupt > 0) rc = 1;
                            if (row.socksPort == 0 && (t.lost() > 0 || t.Percentile(50) > kAllowedGameP50Ms ||
                                                       t.Percentile(99) > kAllowedGameP99Ms))
                                gameWithinBounds = false;
                        }
                        // Lines proxy-runner printed meanwhile: the connections it closed on its own.
                        const std::string log = proxy.Log();
                        const std::string added = log.size() > proxyLines ? log.substr(proxyLines) : std::string();
                        if (const long closed = std::count(added.begin(), added.end(), '\n');
                            closed > 0 && row.socksPort != 1081)
                            std::printf("     (proxy-runner closed %ld connections on its own)\n", closed);
                        std::fflush(stdout);
                    }
                }
            }
            const Row* reference = nullptr;
            const Row* tunnel = &rows.back();
            for (const auto& row : rows)
                if (row.reference) reference = &row;
            std::printf("\n");
            for (const std::string& cc : congestion) {
                const double plain = seconds[cc][reference->name];
                const double ratio = plain > 0 ? seconds[cc][tunnel->name] / plain : 0;
                std::printf(
                    "%s: tunnel / %s: %.2f (at most %.1f allowed); the tunnel's longest stall %.2f s (below %.0f "
                    "s allowed)\n",
                    cc.c_str(), reference->name.c_str(), ratio, allowedRatio, tunnelStall[cc], kAllowedStallSeconds);
                if (ratio > allowedRatio || tunnelStall[cc] >= kAllowedStallSeconds) rc = 1;
            }
            if (gameFlows > 0 && flows <= kGameBoundFlows) {
                std::printf("the tunnel's game datagrams during its rows: %s %.0f ms at p50 and %.0f ms at p99\n",
                            gameWithinBounds ? "none lost, within" : "lost or slower than", kAllowedGameP50Ms,
                            kAllowedGameP99Ms);
                if (!gameWithinBounds) rc = 1;
            }
            std::printf("%s\n", rc == 0 ? "every flow intact, the tunnel within bounds" : "FAILED");
            const int status = runner.Stop(10000);
            if (status != 0) {
                std::printf("engine-runner ended with status %d\n%s\n", status, runner.Log().c_str());
                rc = 1;
            }
        }
        proxy.Stop();
        plainClient.Stop();
        nodeProcess.Stop();
        for (auto& p : moreNodes) p->Stop();
        gameNode.Stop();
        gameEcho.Stop();
        targets.Stop();
        net.Destroy();
    }
    if (stalls) std::fclose(stalls);
    std::error_code ec;
    if (keptLogs.empty()) std::filesystem::remove_all(workDir, ec);
    return rc;
}
