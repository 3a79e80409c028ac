// Throughput of the local SOCKS service (proxy-runner) with a Shadowsocks node, against
// shadowsocks-libev's own client (ss-local), both in front of the same ss-server, on loopback.
// Usage:
//   ss_bench [--bytes N[K|M|G]] [--methods M1,M2,...] [--runner PATH]
// Bytes default to 1 GiB per direction and path; methods to aes-256-gcm and chacha20-ietf-poly1305.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_transfer.h"
#include "platform/tool_args.h"
#include "support/peers.h"

namespace {

using namespace bench;

constexpr char kPassword[] = "ss-bench-password";

const char kUsage[] =
    "usage: ss_bench [--bytes N[K|M|G]] [--methods M1,M2,...] [--runner PATH]\n"
    "Throughput of proxy-runner with a Shadowsocks node against ss-local, both before the same ss-server.\n"
    "  --bytes N         bytes per direction and path (default 1G)\n"
    "  --methods M1,...  the ciphers (default aes-256-gcm,chacha20-ietf-poly1305)\n"
    "  --runner PATH     proxy-runner (default: beside this program)\n";

}  // namespace

int main(int argc, char** argv) {
    uint64_t bytes = 1ull << 30;
    std::vector<std::string> methods = {"aes-256-gcm", "chacha20-ietf-poly1305"};
    std::string runnerPath = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/proxy-runner";
    platform::ToolArgs args("ss_bench", kUsage, {{"--bytes"}, {"--methods"}, {"--runner"}});
    if (const auto status = args.Parse(argc, argv)) return *status;
    if (args.Has("--bytes")) {
        const auto parsed = ParseSize(args.Get("--bytes"));
        if (!parsed || *parsed == 0) return args.UsageError("--bytes must be N, NK, NM or NG above 0");
        bytes = *parsed;
    }
    if (args.Has("--methods")) {
        methods.clear();
        std::stringstream list(args.Get("--methods"));
        for (std::string m; std::getline(list, m, ',');)
            if (!m.empty()) methods.push_back(m);
        if (methods.empty()) return args.UsageError("--methods names no cipher");
    }
    runnerPath = args.Get("--runner", runnerPath);
    for (const char* program : {"ss-server", "ss-local"}) {
        if (testsupport::FindProgram(program).empty()) {
            std::fprintf(stderr, "%s not found (apt-get install shadowsocks-libev)\n", program);
            return 1;
        }
    }
    if (::access(runnerPath.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "proxy-runner not found at %s (build it, or give --runner)\n", runnerPath.c_str());
        return 1;
    }

    char tmpl[] = "/tmp/ss-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string workDir = tmpl;
    int rc = 0;
    {
        SinkSourceServer server;
        if (!server.Start()) {
            std::fprintf(stderr, "could not start the sink/source server\n");
            rc = 1;
        }
        if (rc == 0) {
            std::printf("moving %llu bytes each way per path (MB = 10^6 bytes)\n\n",
                        static_cast<unsigned long long>(bytes));
            std::printf("%-26s %-34s %14s %14s\n", "method", "path", "download MB/s", "upload MB/s");
            std::fflush(stdout);
        }
        for (const std::string& method : methods) {
            if (rc != 0) break;
            testsupport::SsServerPeer ssServer;
            testsupport::SsLocalPeer ssLocal;
            testsupport::ProxyRunnerProcess runner;
            if (!ssServer.Start(workDir, method, kPassword, false)) {
                std::fprintf(stderr, "ss-server did not start with %s:\n%s\n", method.c_str(),
                             ssServer.process().Log().c_str());
                rc = 1;
                break;
            }
            testsupport::RunnerNode node;
            node.type = 6;
            node.port = ssServer.port();
            node.password = kPassword;
            node.method = method;
            node.protocol = "origin";
            node.obfs = "plain";
            if (!runner.Start(runnerPath, node, workDir) ||
                !ssLocal.Start(workDir, ssServer.port(), method, kPassword)) {
                std::fprintf(stderr, "proxy-runner or ss-local did not start:\n%s\n%s\n",
                             runner.process().Log().c_str(), ssLocal.process().Log().c_str());
                rc = 1;
                break;
            }
            struct Row {
                const char* name;
                uint16_t proxyPort;
                std::optional<double> down, up;
            } rows[] = {
                {"ss-local + ss-server", ssLocal.port(), {}, {}},
                {"proxy-runner + ss-server", runner.port(), {}, {}},
            };
            for (auto& row : rows) {
                row.down = MeasureDownload(row.proxyPort, server.port(), bytes);
                row.up = MeasureUpload(row.proxyPort, server.port(), bytes);
                if (!row.down || !row.up) rc = 1;
                std::printf("%-26s %-34s %14s %14s\n", method.c_str(), row.name, Figure(row.down).c_str(),
                            Figure(row.up).c_str());
                std::fflush(stdout);
            }
            std::printf("%-26s %-34s %14s %14s\n", method.c_str(), "ratio proxy-runner / ss-local",
                        Ratio(rows[1].down, rows[0].down).c_str(), Ratio(rows[1].up, rows[0].up).c_str());
            std::fflush(stdout);
            if (int status = runner.Stop(); status != 0) {
                std::printf("proxy-runner ended with status %d\n", status);
                rc = 1;
            }
            ssLocal.Stop();
            ssServer.Stop();
        }
        server.Stop();
    }
    std::error_code ec;
    std::filesystem::remove_all(workDir, ec);
    return rc;
}
