// Throughput and memory of the local SOCKS service (proxy-runner) in front of microsocks, against
// microsocks alone, all on loopback; with --node ss, in front of ss-server (the throughput against
// ss-local is ss_bench's).  Usage:
//   proxy_bench [--bytes N[K|M|G]] [--sessions N] [--node socks5|ss] [--method M] [--runner PATH]
//               [--microsocks PATH]
// Bytes default to 1 GiB per direction and path; sessions (held open idle for the memory figure,
// first straight after their request, then after each carried 256 KiB) default to 500; the
// Shadowsocks method to aes-256-gcm.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_transfer.h"
#include "platform/tool_args.h"
#include "support/peers.h"

namespace {

using namespace bench;

struct ProcMemory {
    long rssKb = -1;
    long hwmKb = -1;
    long threads = -1;
};

ProcMemory ReadProcMemory(pid_t pid) {
    ProcMemory m;
    std::string status = testsupport::ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
    auto field = [&](const char* name) -> long {
        size_t at = status.find(std::string("\n") + name + ":");
        return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(name) + 2);
    };
    m.rssKb = field("VmRSS");
    m.hwmKb = field("VmHWM");
    m.threads = field("Threads");
    return m;
}

const char kUsage[] =
    "usage: proxy_bench [--bytes N[K|M|G]] [--sessions N] [--node socks5|ss] [--method M] [--runner PATH]\n"
    "                   [--microsocks PATH]\n"
    "Throughput of proxy-runner against microsocks alone, and its memory with idle sessions.\n"
    "  --bytes N        bytes per direction and path (default 1G)\n"
    "  --sessions N     idle sessions whose memory is given (default 500; 0: none)\n"
    "  --node socks5|ss the node behind the runner: microsocks (default) or ss-server\n"
    "  --method M       the ss-server node's cipher (default aes-256-gcm)\n"
    "  --runner PATH --microsocks PATH  the programs (default: beside this one; from PATH)\n";

}  // namespace

int main(int argc, char** argv) {
    uint64_t bytes = 1ull << 30;
    int sessions = 500;
    std::string runnerPath = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/proxy-runner";
    std::string microsocksPath = testsupport::FindProgram("microsocks");
    bool ssNode = false;
    std::string method = "aes-256-gcm";
    platform::ToolArgs args("proxy_bench", kUsage,
                            {{"--bytes"}, {"--sessions"}, {"--node"}, {"--method"}, {"--runner"}, {"--microsocks"}});
    if (const auto status = args.Parse(argc, argv)) return *status;
    if (args.Has("--bytes")) {
        const auto parsed = ParseSize(args.Get("--bytes"));
        if (!parsed || *parsed == 0) return args.UsageError("--bytes must be N, NK, NM or NG above 0");
        bytes = *parsed;
    }
    long sessionCount = sessions;
    if (!args.Number("--sessions", 0, 100000, sessionCount)) return 2;
    sessions = static_cast<int>(sessionCount);
    runnerPath = args.Get("--runner", runnerPath);
    microsocksPath = args.Get("--microsocks", microsocksPath);
    const std::string nodeKind = args.Get("--node", "socks5");
    if (nodeKind != "socks5" && nodeKind != "ss") return args.UsageError("--node must be socks5 or ss");
    ssNode = nodeKind == "ss";
    method = args.Get("--method", method);
    if (!ssNode && (microsocksPath.empty() || ::access(microsocksPath.c_str(), X_OK) != 0)) {
        std::fprintf(stderr, "microsocks not found (apt-get install microsocks)\n");
        return 1;
    }
    if (::access(runnerPath.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "proxy-runner not found at %s (build it, or give --runner)\n", runnerPath.c_str());
        return 1;
    }
    // Idle sessions hold several descriptors each here and in the children, which inherit this.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }

    char tmpl[] = "/tmp/proxy-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string workDir = tmpl;
    int rc = 0;
    {
        SinkSourceServer server;
        testsupport::MicrosocksPeer microsocks;
        testsupport::SsServerPeer ssServer;
        testsupport::ProxyRunnerProcess runner;
        testsupport::RunnerNode node;
        const char* peerName = ssNode ? "ss-server" : "microsocks";
        const bool peerStarted =
            ssNode ? ssServer.Start(workDir, method, "bench-password", false) : microsocks.Start(workDir);
        testsupport::PeerProcess& peer = ssNode ? ssServer.process() : microsocks.process();
        if (!server.Start() || !peerStarted) {
            std::fprintf(stderr, "could not start the sink/source server or %s:\n%s\n", peerName, peer.Log().c_str());
            rc = 1;
        } else if (ssNode) {
            node.type = 6;
            node.port = ssServer.port();
            node.password = "bench-password";
            node.method = method;
            node.protocol = "origin";
            node.obfs = "plain";
        } else {
            node.type = 5;
            node.port = microsocks.port();
        }
        if (rc == 0) {
            if (!runner.Start(runnerPath, node, workDir)) {
                std::fprintf(stderr, "proxy-runner did not start:\n%s\n", runner.process().Log().c_str());
                rc = 1;
            }
        }
        if (rc == 0) {
            ProcMemory idle = ReadProcMemory(runner.process().pid());
            std::printf("moving %llu bytes each way per path (MB = 10^6 bytes)\n\n",
                        static_cast<unsigned long long>(bytes));
            std::fflush(stdout);
            struct Row {
                std::string name;
                uint16_t proxyPort;
                std::optional<double> down, up;
            };
            // ss-server speaks no SOCKS: its path is only the runner's.
            std::vector<Row> rows = {{"loopback, no proxy", 0, {}, {}}};
            if (!ssNode) rows.push_back({"microsocks", microsocks.port(), {}, {}});
            rows.push_back({std::string("proxy-runner + ") + peerName, runner.port(), {}, {}});
            for (auto& row : rows) {
                row.down = MeasureDownload(row.proxyPort, server.port(), bytes);
                row.up = MeasureUpload(row.proxyPort, server.port(), bytes);
                if (!row.down || !row.up) rc = 1;
            }
            std::printf("%-30s %14s %14s\n", "path", "download MB/s", "upload MB/s");
            for (const auto& row : rows)
                std::printf("%-30s %14s %14s\n", row.name.c_str(), Figure(row.down).c_str(), Figure(row.up).c_str());
            if (!ssNode) {
                std::printf("%-30s %14s %14s\n", "ratio runner / microsocks", Ratio(rows[2].down, rows[1].down).c_str(),
                            Ratio(rows[2].up, rows[1].up).c_str());
            }

            // Idle sessions, each a SOCKS5 CONNECT through proxy-runner and the node to the server.
            // `carried` bytes come down each before it goes idle, as a keep-alive connection does.
            auto openIdle = [&](uint64_t carried) {
                std::vector<int> open;
                std::vector<char> sink(kChunk);
                for (int i = 0; i < sessions; ++i) {
                    int fd = Socks5Connect(runner.port(), server.port());
                    bool ok = fd >= 0 && SendRequest(fd, carried ? kSourceThenIdle : kIdle, carried);
                    for (uint64_t left = carried; ok && left > 0;) {
                        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sink.size()));
                        ok = RecvExactTimed(fd, sink.data(), n, kIoTimeoutMs);
                        left -= n;
                    }
                    if (!ok) {
                        if (fd >= 0) ::close(fd);
                        break;
                    }
                    open.push_back(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let every session settle
                return open;
            };
            auto closeAll = [&](std::vector<int>& open) {
                for (int fd : open) ::close(fd);
                open.clear();
                // Until the runner is back to its listener threads.
                auto deadline = Clock::now() + std::chrono::seconds(30);
                while (ReadProcMemory(runner.process().pid()).threads > idle.threads && Clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            };
            constexpr uint64_t kCarried = 256 * 1024;

            std::printf("\n%-42s %10s %10s %8s %12s\n", "memory", "VmRSS kB", "VmHWM kB", "threads", "kB/session");
            auto row = [&](const std::string& label, const ProcMemory& m, size_t count) {
                std::string perSession = "-";
                if (count > 0) {
                    char text[32];
                    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(m.rssKb - idle.rssKb) / count);
                    perSession = text;
                }
                std::printf("%-42s %10ld %10ld %8ld %12s\n", label.c_str(), m.rssKb, m.hwmKb, m.threads,
                            perSession.c_str());
            };
            row("proxy-runner idle (start)", idle, 0);
            std::vector<int> open = openIdle(0);
            ProcMemory loaded = ReadProcMemory(runner.process().pid());
            ProcMemory peerLoaded = ReadProcMemory(peer.pid());
            row("proxy-runner, " + std::to_string(open.size()) + " idle sessions", loaded, open.size());
            if (static_cast<int>(open.size()) != sessions) {
                std::printf("only %zu of %d sessions could be opened\n", open.size(), sessions);
                rc = 1;
            }
            closeAll(open);
            open = openIdle(kCarried);
            ProcMemory carried = ReadProcMemory(runner.process().pid());
            row("proxy-runner, " + std::to_string(open.size()) + " idle after " + std::to_string(kCarried / 1024) +
                    " KiB each",
                carried, open.size());
            if (static_cast<int>(open.size()) != sessions) {
                std::printf("only %zu of %d sessions could carry their bytes\n", open.size(), sessions);
                rc = 1;
            }
            std::printf("%-42s %10ld %10ld %8ld %12s\n", (std::string(peerName) + ", first sessions").c_str(),
                        peerLoaded.rssKb, peerLoaded.hwmKb, peerLoaded.threads, "-");
            closeAll(open);
            int status = runner.Stop();
            if (status != 0) {
                std::printf("proxy-runner ended with status %d\n", status);
                rc = 1;
            }
        }
        microsocks.Stop();
        ssServer.Stop();
        server.Stop();
    }
    std::error_code ec;
    std::filesystem::remove_all(workDir, ec);
    return rc;
}
