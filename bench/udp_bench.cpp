// The tunnel engine's UDP path: round-trip time of small datagrams and the datagram rate one flow
// sustains without loss, through the TUN device, the engine and a UDP gateway, against the same
// datagrams sent directly from the gateway's namespace to the target.  Runs as root in network
// namespaces of its own (tests/tun2socks/engine_net.h); nothing leaves them.  Usage:
//   udp_bench [--gateway test|danted|ss] [--layout loopback|forwarder] [--rounds N] [--trial-ms N]
//             [--associations N] [--crowd N] [--runner PATH] [--proxy-runner PATH]
// The gateway: "test" is the tests' own minimal one (tests/tun2socks/udp_net.h); "danted" and
// "ss" are proxy-runner's with a Dante node or an ss-server node (aes-256-gcm).  With those two a
// third row takes the same datagrams through a plain SOCKS5 UDP ASSOCIATE with proxy-runner (in
// its namespace) and the same node, and the gateway's figures are also given over that row.  The
// rows take turns, a tenth of the round trips at a time.  Defaults: test, 5000 rounds of 64
// bytes, 500 ms per rate trial.
//
// With proxy-runner a fourth row takes the ASSOCIATE row's datagrams again while 20,000 more UDP
// sockets (--crowd) are bound in the service's namespace, during its own turns only: asking the
// kernel who can send from a client's port walks every UDP socket of the machine, and that must
// not slow the datagrams.  --associations spreads both rows' round trips over that many
// associations (each with a client socket of its own), as many games or programs would.
//
// "cpu us/rtt": the CPU time the engine and proxy-runner (for the ASSOCIATE rows proxy-runner
// alone) used per round trip during the row's turns, at clock-tick resolution; unlike the times it
// hardly depends on how busy the machine is.
//
// --layout: where the engine runs.  "loopback" (the default): in the SOCKS namespace beside the
// service and the gateway, as on a user's machine, reaching them over loopback; its TUN device is
// moved to the client namespace once the engine holds it.  "forwarder" (the earlier layout): the
// engine in the client namespace reaches proxy-runner through a TCP forwarder of this process on
// the veth address, two more thread hand-offs per round trip that neither a user's machine nor the
// ASSOCIATE row has.
#include "tun2socks/udp_net.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tool_args.h"
#include "support/udp_crowd.h"

namespace {

using namespace enginenet;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kSinkPort = 7008;
constexpr uint16_t kGatewayPort = 1083;
constexpr uint16_t kForwardPort = 1090;
constexpr uint16_t kNodePort = 1081;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Counts datagrams that start with the current trial's 4-byte tag.
class CountingSink : public UdpServer {
public:
    void SetTag(uint32_t tag) {
        tag_ = tag;
        count_ = 0;
    }
    int count() const { return count_.load(); }

protected:
    std::vector<uint8_t> Answer(const uint8_t* data, size_t len) override {
        uint32_t tag = 0;
        if (len >= 4) std::memcpy(&tag, data, 4);
        if (len >= 4 && tag == tag_.load()) count_++;
        return {};
    }

private:
    std::atomic<uint32_t> tag_{0};
    std::atomic<int> count_{0};
};

struct Latency {
    double mean_us = 0;
    double p50_us = 0;
    double p99_us = 0;
    int lost = 0;
};

// One 64-byte datagram to the echo server and its answer; false when none came within a second.
using RoundTrip = std::function<bool()>;

RoundTrip DirectRoundTrip(int fd) {
    return [fd] {
        const std::vector<uint8_t> msg(64, 0x42);
        std::vector<uint8_t> answer;
        sockaddr_in from{};
        return UdpExchange(fd, kTargetAddr, kUdpEchoPort, msg, &answer, &from, 1000, 1);
    };
}

// A SOCKS5 UDP association with the local service: its control connection and the relay it named.
struct Association {
    int control = -1;
    sockaddr_in relay{};
};

std::optional<Association> Associate(const std::string& ns, uint16_t port) {
    Association a;
    a.control = ConnectIn(ns, "127.0.0.1", port);
    if (a.control < 0) return std::nullopt;
    const uint8_t hello[3] = {5, 1, 0};
    const uint8_t request[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    uint8_t choice[2], reply[10];
    if (!SendAll(a.control, hello, 3) || !RecvAll(a.control, choice, 2) || choice[1] != 0 ||
        !SendAll(a.control, request, 10) || !RecvAll(a.control, reply, 10) || reply[1] != 0 || reply[3] != 1) {
        ::close(a.control);
        return std::nullopt;
    }
    a.relay.sin_family = AF_INET;
    std::memcpy(&a.relay.sin_addr, reply + 4, 4);
    std::memcpy(&a.relay.sin_port, reply + 8, 2);
    if (a.relay.sin_addr.s_addr == INADDR_ANY) a.relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The same datagram as a SOCKS5 UDP request through the association; the answer's header is
// checked and dropped.
bool AssociateExchange(int fd, const sockaddr_in& relay) {
    std::vector<uint8_t> msg = {0, 0, 0, 1};
    const sockaddr_in target = Addr(kTargetAddr, kUdpEchoPort);
    msg.insert(msg.end(), reinterpret_cast<const uint8_t*>(&target.sin_addr),
               reinterpret_cast<const uint8_t*>(&target.sin_addr) + 4);
    msg.insert(msg.end(), reinterpret_cast<const uint8_t*>(&target.sin_port),
               reinterpret_cast<const uint8_t*>(&target.sin_port) + 2);
    msg.insert(msg.end(), 64, 0x42);
    if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof(relay)) !=
        ssize_t(msg.size())) {
        return false;
    }
    uint8_t answer[2048];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return false;
    const ssize_t n = ::recv(fd, answer, sizeof(answer), 0);
    return n == ssize_t(msg.size()) && std::memcmp(answer + 10, msg.data() + 10, 64) == 0;
}

// Associations with the local service, each with a client socket of its own, used in turn.
struct Associations {
    std::vector<Association> made;
    std::vector<int> fds;
    size_t next = 0;

    ~Associations() {
        for (const Association& a : made) ::close(a.control);
        for (int fd : fds) ::close(fd);
    }
    bool Make(const std::string& ns, uint16_t port, int count) {
        for (int i = 0; i < count; i++) {
            const std::optional<Association> a = Associate(ns, port);
            const int fd = SocketIn(ns, SOCK_DGRAM);
            if (fd >= 0) fds.push_back(fd);
            if (!a || fd < 0) return false;
            made.push_back(*a);
        }
        return true;
    }
    RoundTrip Next() {
        return [this] {
            const size_t i = next++ % made.size();
            return AssociateExchange(fds[i], made[i].relay);
        };
    }
};

// Round trips one at a time, each time appended in microseconds; one without an answer within a
// second counts as lost.  False when more than a tenth were lost.
bool SampleRtt(const RoundTrip& roundTrip, int rounds, std::vector<double>& us, int& lost) {
    for (int i = 0; i < rounds; i++) {
        const auto start = Clock::now();
        if (!roundTrip()) {
            if (++lost > rounds / 10 + 1) return false;
            continue;
        }
        us.push_back(Seconds(Clock::now() - start) * 1e6);
    }
    return true;
}

std::optional<Latency> Summarize(std::vector<double> us, int lost) {
    if (us.empty()) return std::nullopt;
    Latency l;
    l.lost = lost;
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    l.mean_us = sum / double(us.size());
    l.p50_us = us[us.size() / 2];
    l.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return l;
}

// Sends `rate` datagrams a second for trialMs, paced in 1 ms slices; true when all arrived.
bool Trial(int fd, CountingSink& sink, int rate, int trialMs, size_t size, uint32_t tag) {
    sink.SetTag(tag);
    sockaddr_in to = Addr(kTargetAddr, kSinkPort);
    std::vector<uint8_t> msg(size, 0x17);
    std::memcpy(msg.data(), &tag, 4);
    const long total = long(rate) * trialMs / 1000;
    long sent = 0;
    const auto start = Clock::now();
    while (sent < total) {
        const double elapsed = Seconds(Clock::now() - start);
        const long due = std::min(total, long(elapsed * rate) + 1);
        while (sent < due) {
            if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
                if (errno == ENOBUFS || errno == EAGAIN) break;  // the device queue is full: counts as loss
                return false;
            }
            sent++;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    for (int waited = 0; waited < 1000 && sink.count() < total; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return sink.count() == total;
}

constexpr int kRateCap = 1024000;

// The highest rate (datagrams a second) with no loss: doubling from 1000 up to kRateCap, then
// halving the gap.
int MaxLosslessRate(int fd, CountingSink& sink, int trialMs, size_t size, uint32_t* tag) {
    int good = 0, bad = 0;
    for (int rate = 1000; rate <= kRateCap; rate *= 2) {
        if (Trial(fd, sink, rate, trialMs, size, ++*tag)) {
            good = rate;
        } else {
            bad = rate;
            break;
        }
    }
    if (bad == 0) return good;
    while (bad - good > std::max(500, good / 20)) {
        const int mid = (good + bad) / 2;
        if (Trial(fd, sink, mid, trialMs, size, ++*tag)) good = mid;
        else bad = mid;
    }
    return good;
}

// CPU time a process has used so far, its ended threads included, in microseconds (clock-tick
// resolution); 0 when it cannot be read.
double CpuUs(pid_t pid) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Past the command in parentheses: state is field 3, utime and stime fields 14 and 15.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i >= 14) ticks += std::atof(field.c_str());
    }
    return ticks * 1e6 / double(::sysconf(_SC_CLK_TCK));
}

const char kUsage[] =
    "usage: udp_bench [--gateway test|danted|ss] [--layout loopback|forwarder] [--rounds N] [--trial-ms N]\n"
    "                 [--associations N] [--crowd N] [--runner PATH] [--proxy-runner PATH]\n"
    "The tunnel engine's UDP path against the same datagrams sent directly, as root in network\n"
    "namespaces of its own.\n"
    "  --gateway KIND   test: the tests' own gateway (default); danted or ss: proxy-runner's with a\n"
    "                   Dante or ss-server node, plus a row through a plain SOCKS5 UDP ASSOCIATE\n"
    "  --layout L       loopback: the engine beside the service (default); forwarder: behind a TCP\n"
    "                   forwarder in the client namespace\n"
    "  --rounds N       round trips of 64 bytes (default 5000)\n"
    "  --trial-ms N     milliseconds per rate trial, at least 100 (default 500)\n"
    "  --associations N the ASSOCIATE rows' round trips go through N associations in turn (default 1)\n"
    "  --crowd N        UDP sockets bound beside the service during the last row's turns (default 20000)\n"
    "  --runner PATH --proxy-runner PATH  engine-runner and proxy-runner (default: beside this one)\n";

// Starts the gateway of the chosen kind in the SOCKS namespace; the SOCKS address for the engine.
// *servicePort: proxy-runner's own port (0 for the test gateway).
std::optional<std::string> StartGateway(const std::string& kind, bool forward, const Namespaces& net,
                                        const std::string& workDir, const std::string& proxyRunner,
                                        TestUdpGateway& gateway, TcpForwarder& forwarder,
                                        testsupport::PeerProcess& node, testsupport::PeerProcess& proxy,
                                        uint16_t* servicePort) {
    *servicePort = 0;
    if (kind == "test") {
        if (!gateway.Start(net.socks, kSocksAddr, kGatewayPort)) return std::nullopt;
        return std::string(kSocksAddr) + ":" + std::to_string(kGatewayPort);
    }
    std::vector<std::string> nodeArgs;
    if (kind == "danted") {
        const std::string danted = testsupport::FindProgram("danted");
        if (danted.empty()) return std::nullopt;
        const std::string conf = workDir + "/danted.conf";
        testsupport::WriteWholeFile(conf, std::string("logoutput: stderr\ninternal: 127.0.0.1 port = ") +
                                              std::to_string(kNodePort) + "\nexternal: " + kSocksTargetVeth +
                                              "\nclientmethod: none\nsocksmethod: none\n"
                                              "user.privileged: root\nuser.unprivileged: nobody\n"
                                              "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                                              "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n");
        if (!node.Start({IpProgram(), "netns", "exec", net.socks, danted, "-f", conf}, workDir + "/danted.log",
                        {{"TMPDIR", "/tmp"}}))
            return std::nullopt;
        nodeArgs = {"--type", "5", "--host", "127.0.0.1", "--port", std::to_string(kNodePort)};
    } else if (kind == "ss") {
        const std::string ss = testsupport::FindProgram("ss-server");
        if (ss.empty()) return std::nullopt;
        if (!node.Start({IpProgram(), "netns", "exec", net.socks, ss, "-s", "127.0.0.1", "-p",
                         std::to_string(kNodePort), "-k", "bench", "-m", "aes-256-gcm", "-u"},
                        workDir + "/ss-server.log"))
            return std::nullopt;
        nodeArgs = {"--type",     "6",     "--host",   "127.0.0.1",  "--port", std::to_string(kNodePort),
                    "--password", "bench", "--method", "aes-256-gcm"};
    } else {
        return std::nullopt;
    }
    if (!WaitListening(net.socks, "127.0.0.1", kNodePort, 10000)) return std::nullopt;
    std::vector<std::string> argv = {IpProgram(), "netns", "exec", net.socks, proxyRunner};
    argv.insert(argv.end(), nodeArgs.begin(), nodeArgs.end());
    if (!proxy.Start(argv, workDir + "/proxy-runner.log")) return std::nullopt;
    const auto line = proxy.WaitForLogLine("listening 127.0.0.1:", 15000);
    if (!line) return std::nullopt;
    *servicePort = uint16_t(std::stoi(*line));
    if (!forward) return "127.0.0.1:" + std::to_string(*servicePort);
    if (!forwarder.Start(net.socks, kSocksAddr, kForwardPort, *servicePort)) return std::nullopt;
    return std::string(kSocksAddr) + ":" + std::to_string(kForwardPort);
}

// The engine in the SOCKS namespace on the TUN device of the client namespace: the device is
// lent to the SOCKS namespace while the engine attaches to it, then moved back and set up again
// (a move drops its addresses and routes).  A TUN descriptor stays with its device across moves.
bool StartRunnerBesideService(testsupport::PeerProcess& runner, const std::string& runnerPath, const Namespaces& net,
                              const std::string& socksAddr, const std::string& logPath) {
    if (!Ip({"-n", net.client, "link", "set", net.tun, "netns", net.socks}) ||
        !Ip({"-n", net.socks, "link", "set", net.tun, "up"})) {
        return false;
    }
    const std::vector<std::string> argv = {
        IpProgram(),      "netns",     "exec", net.socks, runnerPath,
        net.DeviceSpec(), kEngineAddr, kMask,  socksAddr, "--udpgw-remote-server-addr",
        "127.0.0.1:7300"};
    if (!runner.Start(argv, logPath) || !runner.WaitForLogLine("engine running", 10000)) return false;
    return Ip({"-n", net.socks, "link", "set", net.tun, "netns", net.client}) &&
           Ip({"-n", net.client, "addr", "add", std::string(kTunAddr) + "/24", "dev", net.tun}) &&
           Ip({"-n", net.client, "link", "set", net.tun, "up"}) &&
           Ip({"-n", net.client, "route", "add", "10.202.0.0/24", "dev", net.tun});
}

}  // namespace

int main(int argc, char** argv) {
    std::string kind = "test";
    std::string layout = "loopback";
    int rounds = 5000;
    int trialMs = 500;
    const std::string dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    std::string runnerPath = dir + "/engine-runner";
    std::string proxyRunnerPath = dir + "/proxy-runner";
    platform::ToolArgs args("udp_bench", kUsage,
                            {{"--gateway"},
                             {"--layout"},
                             {"--rounds"},
                             {"--trial-ms"},
                             {"--associations"},
                             {"--crowd"},
                             {"--runner"},
                             {"--proxy-runner"}});
    if (const auto status = args.Parse(argc, argv)) return *status;
    kind = args.Get("--gateway", kind);
    if (kind != "test" && kind != "danted" && kind != "ss")
        return args.UsageError("--gateway must be test, danted or ss");
    layout = args.Get("--layout", layout);
    if (layout != "loopback" && layout != "forwarder") return args.UsageError("--layout must be loopback or forwarder");
    long roundCount = rounds, trial = trialMs, associationCount = 1, crowdSize = 20000;
    if (!args.Number("--rounds", 1, 10000000, roundCount) || !args.Number("--trial-ms", 100, 600000, trial) ||
        !args.Number("--associations", 1, 1000, associationCount) || !args.Number("--crowd", 0, 1000000, crowdSize))
        return 2;
    rounds = static_cast<int>(roundCount);
    trialMs = static_cast<int>(trial);
    runnerPath = args.Get("--runner", runnerPath);
    proxyRunnerPath = args.Get("--proxy-runner", proxyRunnerPath);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "udp_bench makes network namespaces and a TUN device: run it as root\n");
        return 1;
    }
    if (::access(runnerPath.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "engine-runner not found at %s (build it, or give --runner)\n", runnerPath.c_str());
        return 1;
    }

    char tmpl[] = "/tmp/udp-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string workDir = tmpl;
    int rc = 0;
    {
        Namespaces net;
        UdpEcho echo;
        CountingSink sink;
        TestUdpGateway gateway;
        TcpForwarder forwarder;
        testsupport::PeerProcess node, proxy, runner;
        std::string error;
        std::optional<std::string> socksAddr;
        const bool forward = layout == "forwarder";
        uint16_t servicePort = 0;
        if (!net.Create(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            rc = 1;
        } else if (!echo.Start(net.target, kTargetAddr, kUdpEchoPort) ||
                   !sink.Start(net.target, kTargetAddr, kSinkPort)) {
            std::fprintf(stderr, "could not start the target servers\n");
            rc = 1;
        } else if (!(socksAddr = StartGateway(kind, forward, net, workDir, proxyRunnerPath, gateway, forwarder, node,
                                              proxy, &servicePort))) {
            std::fprintf(stderr, "could not start the %s gateway\n%s\n%s\n", kind.c_str(), node.Log().c_str(),
                         proxy.Log().c_str());
            rc = 1;
        } else if (forward ? !StartRunner(runner, runnerPath, net, *socksAddr, workDir + "/runner.log",
                                          {"--udpgw-remote-server-addr", "127.0.0.1:7300"})
                           : !StartRunnerBesideService(runner, runnerPath, net, *socksAddr, workDir + "/runner.log")) {
            std::fprintf(stderr, "engine-runner did not start:\n%s\n", runner.Log().c_str());
            rc = 1;
        }
        if (rc == 0) {
            std::printf(
                "gateway: %s; engine layout: %s; %d round trips of 64 bytes; lossless rate searched with %d ms "
                "trials\n"
                "direct: the same datagrams sent from the gateway's namespace straight to the target\n\n",
                kind.c_str(), layout.c_str(), rounds, trialMs);
            std::fflush(stdout);
            struct Row {
                const char* name;
                std::string ns;
                bool rates = true;  // the lossless rates are searched for plain datagrams only
                int fd = -1;
                RoundTrip roundTrip{};
                std::vector<double> us{};
                int lost = 0;
                bool failed = false;
                std::optional<Latency> rtt{};
                int rate64 = 0;
                int rate1472 = 0;
                // The processes of ours that carry the row's datagrams, and the CPU time they used
                // during its turns (the node's is the same for every row and left out).
                std::vector<pid_t> processes = {};
                double cpuUs = 0;
                // UDP sockets bound beside the service during the row's turns.
                int crowd = 0;
            };
            std::vector<Row> rows;
            rows.push_back({"direct", net.socks});
            rows.push_back({"TUN + engine + gateway", net.client});
            Associations associations;
            const std::string crowdName = "same, " + std::to_string(crowdSize) + " more UDP sockets";
            if (servicePort != 0) {
                if (!associations.Make(net.socks, servicePort, static_cast<int>(associationCount))) {
                    std::fprintf(stderr, "the UDP ASSOCIATE with proxy-runner failed\n");
                    rc = 1;
                }
                rows.push_back({"UDP ASSOCIATE, same node", net.socks, false});
                rows.back().processes = {proxy.pid()};
                rows.push_back({crowdName.c_str(), net.socks, false});
                rows.back().processes = {proxy.pid()};
                rows.back().crowd = static_cast<int>(crowdSize);
            }
            // The test gateway runs inside this process: only the engine is counted with it.
            rows[1].processes = {runner.pid()};
            if (servicePort != 0) rows[1].processes.push_back(proxy.pid());
            for (auto& row : rows) {
                if (!row.rates) {
                    // The associations' own sockets carry the datagrams.
                    if (rc == 0) row.roundTrip = associations.Next();
                    else row.failed = true;
                    continue;
                }
                row.fd = SocketIn(row.ns, SOCK_DGRAM);
                int big = 4 << 20;
                ::setsockopt(row.fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
                row.roundTrip = DirectRoundTrip(row.fd);
            }
            testsupport::UdpSocketCrowd crowd;
            // The rows take turns so that a machine busy at one moment weighs on all of them; the
            // first round trips of each warm up.
            constexpr int kTurns = 10;
            for (int turn = -1; turn < kTurns; turn++) {
                for (auto& row : rows) {
                    if (row.failed) continue;
                    std::vector<double> warm;
                    int warmLost = 0;
                    if (turn < 0) {
                        row.failed = !SampleRtt(row.roundTrip, std::max(50, int(associationCount)), warm, warmLost);
                    } else {
                        if (row.crowd > 0 && !crowd.Bind(row.crowd, "/var/run/netns/" + net.socks)) {
                            std::fprintf(stderr, "could not bind %d UDP sockets\n", row.crowd);
                            row.failed = true;
                            continue;
                        }
                        double cpu = 0;
                        for (pid_t pid : row.processes) cpu -= CpuUs(pid);
                        row.failed = !SampleRtt(row.roundTrip, std::max(1, rounds / kTurns), row.us, row.lost);
                        for (pid_t pid : row.processes) cpu += CpuUs(pid);
                        row.cpuUs += cpu;
                        crowd.Release();
                    }
                }
            }
            uint32_t tag = 0;
            for (auto& row : rows) {
                if (!row.failed) row.rtt = Summarize(row.us, row.lost);
                if (!row.rtt) rc = 1;
                if (row.rates && row.rtt) {
                    row.rate64 = MaxLosslessRate(row.fd, sink, trialMs, 64, &tag);
                    row.rate1472 = MaxLosslessRate(row.fd, sink, trialMs, 1472, &tag);
                }
                if (row.fd >= 0) ::close(row.fd);
            }
            std::printf("%-26s %12s %12s %12s %6s %16s %18s %12s\n", "path", "rtt mean us", "rtt p50 us", "rtt p99 us",
                        "lost", "64 B dgram/s", "1472 B dgram/s", "cpu us/rtt");
            for (const auto& row : rows) {
                if (!row.rtt) {
                    std::printf("%-26s %12s\n", row.name, "failed");
                    continue;
                }
                auto rate = [](int r) { return (r >= kRateCap ? ">=" : "") + std::to_string(r); };
                const std::string cpu =
                    row.processes.empty() ? "-" : std::to_string(int(row.cpuUs / double(row.us.size()) + 0.5));
                std::printf("%-26s %12.1f %12.1f %12.1f %6d %16s %18s %12s\n", row.name, row.rtt->mean_us,
                            row.rtt->p50_us, row.rtt->p99_us, row.rtt->lost, row.rates ? rate(row.rate64).c_str() : "-",
                            row.rates ? rate(row.rate1472).c_str() : "-", cpu.c_str());
            }
            auto added = [&](const char* label, const Row& over) {
                if (!rows[1].rtt || !over.rtt) return;
                std::printf("%-26s %12.1f %12.1f %12.1f\n", label, rows[1].rtt->mean_us - over.rtt->mean_us,
                            rows[1].rtt->p50_us - over.rtt->p50_us, rows[1].rtt->p99_us - over.rtt->p99_us);
            };
            added("added by engine + gateway", rows[0]);
            if (rows.size() > 2) added("gateway over ASSOCIATE", rows[2]);
            if (rows.size() > 3 && rows[2].rtt && rows[3].rtt) {
                const auto ratio = [](double over, double under) { return under > 0 ? over / under : 0.0; };
                std::printf(
                    "%-26s %12s %11.2fx %11.2fx %6s %16s %18s %11.2fx\n", "more sockets over fewer", "",
                    ratio(rows[3].rtt->p50_us, rows[2].rtt->p50_us), ratio(rows[3].rtt->p99_us, rows[2].rtt->p99_us),
                    "", "", "",
                    ratio(rows[3].cpuUs / double(rows[3].us.size()), rows[2].cpuUs / double(rows[2].us.size())));
            }
            const int status = runner.Stop(10000);
            if (status != 0) {
                std::printf("engine-runner ended with status %d\n%s\n", status, runner.Log().c_str());
                rc = 1;
            }
        }
        runner.Stop();
        proxy.Stop();
        node.Stop();
        forwarder.Stop();
        gateway.Stop();
        echo.Stop();
        sink.Stop();
        net.Destroy();
    }
    std::error_code ec;
    std::filesystem::remove_all(workDir, ec);
    return rc;
}
