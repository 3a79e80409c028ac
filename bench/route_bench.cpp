// The route manager's cost: AddModeRoutes of a proxy mode's ranges and DeleteAllRoutes (one
// pipelined rtnetlink request each way) against `ip -batch` adding the same routes and
// `ip route flush proto N` removing them, median of several rounds, in one run.  Runs as root
// in a network namespace of its own with a veth as the uplink; nothing leaves it.  Usage:
//   route_bench [--routes N] [--rounds N]
// Defaults: 5000 routes (/24 ranges), 5 rounds.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netcfg/route_manager.h"
#include "platform/netsys.h"
#include "platform/process.h"
#include "platform/tool_args.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Ip(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunOptions options;
    options.timeoutMs = 120000;
    options.captureOutput = output != nullptr;
    platform::RunResult result;
    const int rc = platform::RunProgram(argv, options, &result);
    if (output) *output = result.output;
    return rc == 0;
}

size_t OwnRouteCount() {
    std::vector<platform::RouteInfo> routes;
    platform::SystemNetSys().ListRoutes(routes);
    return size_t(std::count_if(routes.begin(), routes.end(),
                                [](const auto& r) { return r.protocol == platform::kOwnRouteProtocol; }));
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    platform::ToolArgs args("route_bench",
                            "usage: route_bench [--routes N] [--rounds N]\n"
                            "Times adding and deleting a proxy mode's routes against ip -batch and ip route flush,\n"
                            "as root in a network namespace of its own.\n"
                            "  --routes N  the number of /24 ranges, 1 to 65536 (default 5000)\n"
                            "  --rounds N  the rounds whose median is given, 1 to 1000 (default 5)\n",
                            {{"--routes"}, {"--rounds"}});
    if (const auto status = args.Parse(argc, argv)) return *status;
    long count = 5000, rounds = 5;
    if (!args.Number("--routes", 1, 65536, count) || !args.Number("--rounds", 1, 1000, rounds)) return 2;
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("route_bench: a network namespace of its own (run as root)");
        return 1;
    }
    for (const std::vector<std::string>& step :
         std::vector<std::vector<std::string>>{{"link", "set", "lo", "up"},
                                               {"link", "add", "zv0", "type", "veth", "peer", "name", "zv1"},
                                               {"addr", "add", "10.9.0.1/24", "dev", "zv0"},
                                               {"link", "set", "zv0", "up"},
                                               {"link", "set", "zv1", "up"},
                                               {"route", "add", "default", "via", "10.9.0.2", "dev", "zv0"}}) {
        if (!Ip(step)) {
            std::fprintf(stderr, "route_bench: ip failed setting up the namespace\n");
            return 1;
        }
    }

    // The ranges of a mode: /24 networks from 20.0.0.0 up.
    std::vector<std::pair<std::string, std::string>> ranges;
    std::string batch;
    for (int i = 0; i < count; i++) {
        const std::string net = "20." + std::to_string(i >> 8) + "." + std::to_string(i & 255) + ".0";
        ranges.emplace_back(net, "255.255.255.0");
        batch += "route add " + net + "/24 via 10.9.0.2 dev zv0 metric 1 proto " +
                 std::to_string(platform::kOwnRouteProtocol) + "\n";
    }
    const std::string batchFile = "/tmp/route_bench." + std::to_string(::getpid()) + ".batch";
    FILE* f = std::fopen(batchFile.c_str(), "w");
    if (!f || std::fwrite(batch.data(), 1, batch.size(), f) != batch.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "route_bench: cannot write %s\n", batchFile.c_str());
        return 1;
    }

    netcfg::CRouterMgr mgr;
    netcfg::RouterGateways g;
    g.localGateway = "10.9.0.2";
    g.tapGateway = "10.9.0.2";
    if (!mgr.Init(g)) {
        std::fprintf(stderr, "route_bench: the route manager did not initialise\n");
        return 1;
    }
    std::vector<double> ourAdd, ourDelete, ipAdd, ipFlush;
    bool ok = true;
    for (int r = 0; r < rounds && ok; r++) {
        auto t0 = Clock::now();
        const int added = mgr.AddModeRoutes(ranges, 0);
        auto t1 = Clock::now();
        ok = added == count && OwnRouteCount() == size_t(count);
        auto t2 = Clock::now();
        mgr.DeleteAllRoutes();
        auto t3 = Clock::now();
        ok = ok && OwnRouteCount() == 0;
        ourAdd.push_back(Ms(t1 - t0));
        ourDelete.push_back(Ms(t3 - t2));

        t0 = Clock::now();
        ok = ok && Ip({"-batch", batchFile});
        t1 = Clock::now();
        ok = ok && OwnRouteCount() == size_t(count);
        t2 = Clock::now();
        ok = ok && Ip({"route", "flush", "proto", std::to_string(platform::kOwnRouteProtocol)});
        t3 = Clock::now();
        ok = ok && OwnRouteCount() == 0;
        ipAdd.push_back(Ms(t1 - t0));
        ipFlush.push_back(Ms(t3 - t2));
        mgr.Init(g);
    }
    ::unlink(batchFile.c_str());
    if (!ok) {
        std::fprintf(stderr, "route_bench: a round did not add or remove every route\n");
        return 1;
    }
    std::printf("%ld routes, median of %ld rounds (ms)\n", count, rounds);
    std::printf("  %-34s %10.1f\n", "AddModeRoutes", Median(ourAdd));
    std::printf("  %-34s %10.1f\n", "ip -batch (route add)", Median(ipAdd));
    std::printf("  %-34s %10.1f\n", "DeleteAllRoutes", Median(ourDelete));
    std::printf("  %-34s %10.1f\n", "ip route flush proto", Median(ipFlush));
    return 0;
}
