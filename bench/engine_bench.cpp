// The tunnel engine's cost: TCP throughput and the round-trip time of small requests through the
// TUN device and the engine (engine-runner) against the same SOCKS server (microsocks) used
// directly, in one run.  Runs as root in network namespaces of its own (tests/tun2socks/
// engine_net.h); nothing leaves them.  Usage:
//   engine_bench [--bytes N[K|M|G]] [--rounds N] [--requests N] [--runner PATH] [--microsocks PATH]
// Defaults: 512 MiB per download, 5000 ping-pong rounds of 64 bytes, 500 small requests (each a
// new connection, 64 bytes there and back).
//   engine_bench --short [--connections N] [--runs N] [--same-port N] ...
// counts the short connections through the engine that never connect: runs of sequential
// downloads of 100 bytes from ports the kernel picks, then a row of them from one source port.
// The server ends each one, so the engine holds every connection in TIME-WAIT afterwards.
#include "tun2socks/engine_net.h"

#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/tool_args.h"

namespace {

using namespace enginenet;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A connection to the target on `port`: through the engine (a plain connect, routed into the TUN
// device) or directly through the SOCKS server.
int Open(const Namespaces& net, bool viaEngine, uint16_t port) {
    if (viaEngine) return ConnectIn(net.client, kTargetAddr, port, 5000, 60000);
    const int fd = ConnectIn(net.client, kSocksAddr, 1080, 5000, 60000);
    if (fd >= 0 && !SocksConnect(fd, kTargetAddr, port)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<double> MeasureDownload(const Namespaces& net, bool viaEngine, uint64_t bytes) {
    const int fd = Open(net, viaEngine, kDownloadPort);
    if (fd < 0) return std::nullopt;
    uint8_t req[12] = {};
    for (int i = 0; i < 8; i++) req[i] = uint8_t(bytes >> (56 - 8 * i));
    const auto start = Clock::now();
    uint64_t got = 0;
    if (SendAll(fd, req, sizeof(req))) {
        std::vector<uint8_t> buf(256 * 1024);
        for (;;) {
            const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
            if (r <= 0) break;
            got += uint64_t(r);
        }
    }
    const double s = Seconds(Clock::now() - start);
    ::close(fd);
    if (got != bytes) {
        std::fprintf(stderr, "download: %llu of %llu bytes\n", (unsigned long long)got, (unsigned long long)bytes);
        return std::nullopt;
    }
    return double(bytes) / s / 1e6;
}

struct Latency {
    double mean_us = 0;
    double p50_us = 0;
    double p99_us = 0;
};

Latency Summarise(std::vector<double> us) {
    Latency l;
    if (us.empty()) return l;
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    l.mean_us = sum / double(us.size());
    l.p50_us = us[us.size() / 2];
    l.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return l;
}

// 64-byte messages back and forth on one connection.
std::optional<Latency> MeasurePingPong(const Namespaces& net, bool viaEngine, int rounds) {
    const int fd = Open(net, viaEngine, kEchoPort);
    if (fd < 0) return std::nullopt;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char msg[64] = {};
    std::vector<double> us;
    for (int i = 0; i < rounds + 50; i++) {
        const auto start = Clock::now();
        if (!SendAll(fd, msg, sizeof(msg)) || !RecvAll(fd, msg, sizeof(msg))) {
            ::close(fd);
            return std::nullopt;
        }
        if (i >= 50) us.push_back(Seconds(Clock::now() - start) * 1e6);  // the first ones warm up
    }
    ::close(fd);
    return Summarise(us);
}

// A new connection per request: connect (and the SOCKS handshake on the direct path), 64 bytes
// there and back, close.
std::optional<Latency> MeasureRequests(const Namespaces& net, bool viaEngine, int requests) {
    std::vector<double> us;
    char msg[64] = {};
    for (int i = 0; i < requests; i++) {
        const auto start = Clock::now();
        const int fd = Open(net, viaEngine, kEchoPort);
        if (fd < 0) return std::nullopt;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const bool ok = SendAll(fd, msg, sizeof(msg)) && RecvAll(fd, msg, sizeof(msg));
        ::close(fd);
        if (!ok) return std::nullopt;
        us.push_back(Seconds(Clock::now() - start) * 1e6);
    }
    return Summarise(us);
}

// A 100-byte download through the engine: 1 it came whole, 0 it connected but came short, -1 it
// never connected within the deadline.  With a source port, the call waits until the kernel has
// let the connection go, so the next one may take the same port.
int ShortConnection(const Namespaces& net, uint16_t sourcePort, uint32_t seed) {
    const int fd = ConnectIn(net.client, kTargetAddr, kDownloadPort, 3000, 10000, sourcePort);
    if (fd < 0) return -1;
    uint64_t received = 0;
    const bool whole = Download(fd, 100, seed, &received) == ExpectedChecksum(100, seed) && received == 100;
    if (sourcePort != 0) {
        ::shutdown(fd, SHUT_WR);
        tcp_info info{};
        socklen_t len = sizeof(info);
        for (int waited = 0; waited < 5000; waited++) {
            if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE) break;
            ::usleep(1000);
        }
    }
    ::close(fd);
    return whole ? 1 : 0;
}

struct ShortCount {
    int never = 0;
    int incomplete = 0;
    double seconds = 0;
};

ShortCount RunShortConnections(const Namespaces& net, int count, uint16_t sourcePort) {
    ShortCount c;
    const auto start = Clock::now();
    for (int i = 0; i < count; i++) {
        const int r = ShortConnection(net, sourcePort, uint32_t(i));
        if (r < 0) c.never++;
        if (r == 0) c.incomplete++;
    }
    c.seconds = Seconds(Clock::now() - start);
    return c;
}

// --short: prints one line per run and returns whether every connection connected and came whole.
bool MeasureShortConnections(const Namespaces& net, int connections, int runs, int samePort) {
    std::printf(
        "short connections through the engine (100 bytes each, the server ends it; never = no\n"
        "connection within 3 s)\n\n%-34s %8s %8s %12s %10s\n",
        "run", "count", "never", "incomplete", "seconds");
    bool all = true;
    auto row = [&](const std::string& name, int count, const ShortCount& c) {
        std::printf("%-34s %8d %8d %12d %10.1f\n", name.c_str(), count, c.never, c.incomplete, c.seconds);
        std::fflush(stdout);
        if (c.never != 0 || c.incomplete != 0) all = false;
    };
    for (int run = 1; run <= runs; run++) {
        row("fresh ports, run " + std::to_string(run), connections, RunShortConnections(net, connections, 0));
    }
    if (samePort > 0) row("one source port (40200)", samePort, RunShortConnections(net, samePort, 40200));
    return all;
}

std::optional<uint64_t> ParseSize(const std::string& s) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (end == s.c_str()) return std::nullopt;
    const std::string unit = end;
    if (unit.empty()) return v;
    if (unit == "K") return v << 10;
    if (unit == "M") return v << 20;
    if (unit == "G") return v << 30;
    return std::nullopt;
}

const char kUsage[] =
    "usage: engine_bench [--bytes N[K|M|G]] [--rounds N] [--requests N] [--runner PATH] [--microsocks PATH]\n"
    "       engine_bench --short [--connections N] [--runs N] [--same-port N] [--runner PATH] [--microsocks PATH]\n"
    "The tunnel engine's throughput and round trips against microsocks used directly, as root in\n"
    "network namespaces of its own.\n"
    "  --bytes N      bytes per download (default 512M)\n"
    "  --rounds N     ping-pong rounds of 64 bytes (default 5000)\n"
    "  --requests N   small requests, each a new connection (default 500)\n"
    "  --short        instead: count the short connections through the engine that never connect\n"
    "  --connections N  sequential connections per run, from ports the kernel picks (default 1000)\n"
    "  --runs N       runs of them (default 3)\n"
    "  --same-port N  then N in a row from one source port (default 200; 0 leaves it out)\n"
    "  --runner PATH --microsocks PATH  the programs (default: beside this one; from PATH)\n"
    "Exit status 1 when a path fails (with --short: when any connection never connects or comes short).\n";

std::string Ratio(double a, double b) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.2f", b > 0 ? a / b : 0.0);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t bytes = 512ull << 20;
    int rounds = 5000;
    int requests = 500;
    std::string runnerPath = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/engine-runner";
    std::string microsocksPath = testsupport::FindProgram("microsocks");
    platform::ToolArgs args("engine_bench", kUsage,
                            {{"--bytes"},
                             {"--rounds"},
                             {"--requests"},
                             {"--short", platform::ToolOption::kFlag},
                             {"--connections"},
                             {"--runs"},
                             {"--same-port"},
                             {"--runner"},
                             {"--microsocks"}});
    if (const auto status = args.Parse(argc, argv)) return *status;
    const bool shortMode = args.Has("--short");
    long connections = 1000, runs = 3, samePort = 200;
    if (!args.Number("--connections", 1, 1000000, connections) || !args.Number("--runs", 1, 1000, runs) ||
        !args.Number("--same-port", 0, 1000000, samePort))
        return 2;
    if (args.Has("--bytes")) {
        const auto parsed = ParseSize(args.Get("--bytes"));
        if (!parsed || *parsed == 0) return args.UsageError("--bytes must be N, NK, NM or NG above 0");
        bytes = *parsed;
    }
    long roundCount = rounds, requestCount = requests;
    if (!args.Number("--rounds", 1, 10000000, roundCount) || !args.Number("--requests", 1, 1000000, requestCount))
        return 2;
    rounds = static_cast<int>(roundCount);
    requests = static_cast<int>(requestCount);
    runnerPath = args.Get("--runner", runnerPath);
    microsocksPath = args.Get("--microsocks", microsocksPath);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "engine_bench makes network namespaces and a TUN device: run it as root\n");
        return 1;
    }
    if (microsocksPath.empty() || ::access(microsocksPath.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "microsocks not found (apt-get install microsocks)\n");
        return 1;
    }
    if (::access(runnerPath.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "engine-runner not found at %s (build it, or give --runner)\n", runnerPath.c_str());
        return 1;
    }

    char tmpl[] = "/tmp/engine-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string workDir = tmpl;
    int rc = 0;
    {
        Namespaces net;
        TargetServers targets;
        testsupport::PeerProcess socks;
        testsupport::PeerProcess runner;
        std::string error;
        if (!net.Create(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            rc = 1;
        } else if (!targets.Start(net.target) ||
                   !socks.Start(
                       {IpProgram(), "netns", "exec", net.socks, microsocksPath, "-i", kSocksAddr, "-p", "1080"},
                       workDir + "/microsocks.log") ||
                   !WaitListening(net.client, kSocksAddr, 1080, 5000)) {
            std::fprintf(stderr, "could not start the target servers or microsocks\n");
            rc = 1;
        } else if (!StartRunner(runner, runnerPath, net, std::string(kSocksAddr) + ":1080", workDir + "/runner.log")) {
            std::fprintf(stderr, "engine-runner did not start:\n%s\n", runner.Log().c_str());
            rc = 1;
        }
        if (rc == 0 && shortMode) {
            if (!MeasureShortConnections(net, int(connections), int(runs), int(samePort))) rc = 1;
            const int status = runner.Stop(10000);
            if (status != 0) {
                std::printf("engine-runner ended with status %d\n%s\n", status, runner.Log().c_str());
                rc = 1;
            }
        } else if (rc == 0) {
            std::printf(
                "download of %llu bytes per path (MB = 10^6 bytes); %d ping-pong rounds and %d new-connection "
                "requests of 64 bytes\n\n",
                (unsigned long long)bytes, rounds, requests);
            std::fflush(stdout);
            struct Row {
                const char* name;
                bool viaEngine;
                std::optional<double> mbps;
                std::optional<Latency> ping;
                std::optional<Latency> req;
            } rows[] = {{"microsocks directly", false, {}, {}, {}}, {"TUN + engine + microsocks", true, {}, {}, {}}};
            for (auto& row : rows) {
                // Warm-up: the first connection through a fresh device pays for the kernel's set-up.
                const int warm = Open(net, row.viaEngine, kEchoPort);
                if (warm >= 0) ::close(warm);
                row.mbps = MeasureDownload(net, row.viaEngine, bytes);
                row.ping = MeasurePingPong(net, row.viaEngine, rounds);
                row.req = MeasureRequests(net, row.viaEngine, requests);
                if (!row.mbps || !row.ping || !row.req) rc = 1;
            }
            auto fig = [](const std::optional<double>& v) {
                char b[32];
                if (!v) return std::string("failed");
                std::snprintf(b, sizeof(b), "%.1f", *v);
                return std::string(b);
            };
            std::printf("%-28s %12s %14s %14s %14s %14s\n", "path", "MB/s", "rtt mean us", "rtt p99 us", "req mean us",
                        "req p99 us");
            for (const auto& row : rows) {
                std::printf("%-28s %12s %14s %14s %14s %14s\n", row.name, fig(row.mbps).c_str(),
                            fig(row.ping ? std::optional<double>(row.ping->mean_us) : std::nullopt).c_str(),
                            fig(row.ping ? std::optional<double>(row.ping->p99_us) : std::nullopt).c_str(),
                            fig(row.req ? std::optional<double>(row.req->mean_us) : std::nullopt).c_str(),
                            fig(row.req ? std::optional<double>(row.req->p99_us) : std::nullopt).c_str());
            }
            if (rc == 0) {
                std::printf("%-28s %12s %14s %14s %14s %14s\n", "ratio engine / direct",
                            Ratio(*rows[1].mbps, *rows[0].mbps).c_str(),
                            Ratio(rows[1].ping->mean_us, rows[0].ping->mean_us).c_str(),
                            Ratio(rows[1].ping->p99_us, rows[0].ping->p99_us).c_str(),
                            Ratio(rows[1].req->mean_us, rows[0].req->mean_us).c_str(),
                            Ratio(rows[1].req->p99_us, rows[0].req->p99_us).c_str());
                std::printf("%-28s %12s %14.1f %14s %14.1f %14s\n", "added by the engine", "",
                            rows[1].ping->mean_us - rows[0].ping->mean_us, "",
                            rows[1].req->mean_us - rows[0].req->mean_us, "");
            }
            const int status = runner.Stop(10000);
            if (status != 0) {
                std::printf("engine-runner ended with status %d\n%s\n", status, runner.Log().c_str());
                rc = 1;
            }
        }
        socks.Stop();
        targets.Stop();
        net.Destroy();
    }
    std::error_code ec;
    std::filesystem::remove_all(workDir, ec);
    return rc;
}
