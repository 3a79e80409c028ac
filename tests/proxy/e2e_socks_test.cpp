// End to end: curl and a hand-written SOCKS5 UDP client talk to proxy-runner, which forwards to a
// real SOCKS server (microsocks or danted) on loopback, which reaches our own HTTP and UDP echo
// servers.  Every byte that comes back is compared with what was served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "support/child.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;

const std::string kRunner = ZORVANE_BUILD_DIR "/proxy-runner";
constexpr char kNodeUser[] = "nodeuser";
constexpr char kNodePassword[] = "node-pass";
constexpr char kLocalUser[] = "alice";
constexpr char kLocalPassword[] = "local-pass";

// Served files: the sizes cover a single byte, one past a 64 KiB relay buffer, and several MB.
const struct {
    const char* name;
    size_t size;
} kFiles[] = {
    {"one.bin", 1},
    {"edge.bin", 64 * 1024 + 1},
    {"big.bin", 5 * 1024 * 1024},
};

enum class Upstream { Microsocks, MicrosocksAuth, Danted };
enum class Via { Direct, Runner };
enum class NodeCreds { None, Right, Wrong };

std::string Tail(const std::string& text, size_t n = 3000) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// Names go through the proxy as names only with the -hostname / 4a flags; plain flags get an
// address literal so curl never has to choose between IPv4 and IPv6.
bool FlagSendsName(const std::string& flag) {
    return flag == "--socks4a" || flag == "--socks5-hostname";
}

RunnerNode NodeAt(int type, uint16_t port) {
    RunnerNode node;
    node.type = type;
    node.port = port;
    return node;
}

class E2eSocksTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        for (const char* program : {"microsocks", "danted", "curl"})
            if (FindProgram(program).empty()) missing += std::string(missing.empty() ? "" : ", ") + program;
        if (!missing.empty()) GTEST_SKIP() << "peer program not installed: " << missing;
        curl_ = FindProgram("curl");

        std::filesystem::create_directories(dir_ / "www");
        std::mt19937_64 random(20240611);
        for (const auto& file : kFiles) {
            std::string bytes(file.size, '\0');
            for (auto& b : bytes) b = static_cast<char>(random());
            ASSERT_TRUE(WriteWholeFile(dir_ / ("www/" + std::string(file.name)), bytes));
            contents_.push_back(std::move(bytes));
        }
        ASSERT_TRUE(http_.Start(dir_ / "www"));
    }

    // curl fetching every served file in one run through the SOCKS proxy at proxyPort; the exit
    // status (-1 when it hung past its time).  Downloads land in out-<tag>-<name>.
    int Curl(const std::string& flag, uint16_t proxyPort, const char* user, const std::string& tag) {
        std::string host = FlagSendsName(flag) ? "localhost" : "127.0.0.1";
        std::vector<std::string> argv{curl_,        "-q", "-sS", "--fail",
                                      "--max-time", "60", flag,  "127.0.0.1:" + std::to_string(proxyPort)};
        if (user) argv.insert(argv.end(), {"-U", user});
        for (const auto& file : kFiles) {
            std::string out = OutPath(tag, file.name);
            std::filesystem::remove(out);
            argv.insert(argv.end(),
                        {"-o", out, "http://" + host + ":" + std::to_string(http_.port()) + "/" + file.name});
        }
        // A NO_PROXY from the environment would let curl bypass the proxy for loopback.
        return RunProgram(argv, {{"NO_PROXY", ""}, {"no_proxy", ""}}, "", 90000);
    }

    ::testing::AssertionResult StartRunner(ProxyRunnerProcess& runner, const RunnerNode& node) {
        if (!std::filesystem::exists(kRunner)) return ::testing::AssertionFailure() << kRunner << " is not built";
        if (runner.Start(kRunner, node, dir_.path())) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "proxy-runner did not report listening\n"
                                             << Tail(runner.process().Log());
    }

    std::string OutPath(const std::string& tag, const std::string& name) { return dir_ / ("out-" + tag + "-" + name); }

    void ExpectDownloadsIntact(const std::string& tag) {
        for (size_t i = 0; i < std::size(kFiles); ++i) {
            std::string got = ReadWholeFile(OutPath(tag, kFiles[i].name));
            EXPECT_EQ(got.size(), contents_[i].size()) << kFiles[i].name;
            EXPECT_TRUE(got == contents_[i]) << kFiles[i].name << " differs from what was served";
        }
    }

    TempDir dir_;
    std::string curl_;
    std::vector<std::string> contents_;
    HttpFileServer http_;
};

// One row per way of reaching the HTTP server: a test each, so a slow machine spends its time
// limit on one row and the rows run in parallel.
enum class CurlUser { None, Node, Local, WrongLocal };

struct NodeCase {
    const char* name;
    Upstream upstream;
    Via via;
    int type;                        // node type given to proxy-runner
    NodeCreds creds;                 // node user name and password given to proxy-runner
    bool localAuth;                  // proxy-runner requires kLocalUser / kLocalPassword
    std::vector<std::string> flags;  // one curl run through the same service for each
    CurlUser curlUser;
    bool ok;
};

const std::vector<std::string> kAllFlags = {"--socks4", "--socks4a", "--socks5", "--socks5-hostname"};

const NodeCase kNodeCases[] = {
    // The peers on their own, so a failure below is known to be the service's.
    {"direct microsocks",
     Upstream::Microsocks,
     Via::Direct,
     0,
     NodeCreds::None,
     false,
     {"--socks5-hostname"},
     CurlUser::None,
     true},
    {"direct microsocks auth",
     Upstream::MicrosocksAuth,
     Via::Direct,
     0,
     NodeCreds::None,
     false,
     {"--socks5"},
     CurlUser::Node,
     true},
    {"direct danted",
     Upstream::Danted,
     Via::Direct,
     0,
     NodeCreds::None,
     false,
     {"--socks4", "--socks5-hostname"},
     CurlUser::None,
     true},

    {"socks5 node", Upstream::Microsocks, Via::Runner, 5, NodeCreds::None, false, kAllFlags, CurlUser::None, true},
    // The node wants an RFC 1929 user name and password.
    {"socks5 node with auth", Upstream::MicrosocksAuth, Via::Runner, 5, NodeCreds::Right, false, kAllFlags,
     CurlUser::None, true},
    {"socks5 node, wrong password",
     Upstream::MicrosocksAuth,
     Via::Runner,
     5,
     NodeCreds::Wrong,
     false,
     {"--socks5", "--socks4"},
     CurlUser::None,
     false},
    {"socks5 node, no credentials",
     Upstream::MicrosocksAuth,
     Via::Runner,
     5,
     NodeCreds::None,
     false,
     {"--socks5-hostname"},
     CurlUser::None,
     false},
    {"danted as socks5 node", Upstream::Danted, Via::Runner, 5, NodeCreds::None, false, kAllFlags, CurlUser::None,
     true},
    // A SOCKS4 node: names are resolved by the service before they go upstream.
    {"danted as socks4 node", Upstream::Danted, Via::Runner, 4, NodeCreds::None, false, kAllFlags, CurlUser::None,
     true},

    // The service itself asks local SOCKS5 clients for a user name and password.
    {"local auth, right",
     Upstream::Microsocks,
     Via::Runner,
     5,
     NodeCreds::None,
     true,
     {"--socks5", "--socks5-hostname"},
     CurlUser::Local,
     true},
    {"local and node auth",
     Upstream::MicrosocksAuth,
     Via::Runner,
     5,
     NodeCreds::Right,
     true,
     {"--socks5-hostname"},
     CurlUser::Local,
     true},
    {"local auth, wrong password",
     Upstream::Microsocks,
     Via::Runner,
     5,
     NodeCreds::None,
     true,
     {"--socks5"},
     CurlUser::WrongLocal,
     false},
    {"local auth, none offered",
     Upstream::Microsocks,
     Via::Runner,
     5,
     NodeCreds::None,
     true,
     {"--socks5"},
     CurlUser::None,
     false},
};

void PrintTo(const NodeCase& c, std::ostream* os) {
    *os << c.name;
}

class E2eSocksNodeTest : public E2eSocksTest, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(E2eSocksNodeTest, CurlFetchesFilesThroughTheNode) {
    const NodeCase& c = GetParam();
    MicrosocksPeer microsocks;
    DantedPeer danted;
    uint16_t upstreamPort = 0;
    switch (c.upstream) {
    case Upstream::Microsocks: ASSERT_TRUE(microsocks.Start(dir_.path())); break;
    case Upstream::MicrosocksAuth: ASSERT_TRUE(microsocks.Start(dir_.path(), kNodeUser, kNodePassword)); break;
    case Upstream::Danted: ASSERT_TRUE(danted.Start(dir_.path())) << Tail(danted.process().Log()); break;
    }
    upstreamPort = c.upstream == Upstream::Danted ? danted.port() : microsocks.port();

    const std::string nodeCreds = std::string(kNodeUser) + ":" + kNodePassword;
    const std::string localCreds = std::string(kLocalUser) + ":" + kLocalPassword;
    const std::string wrongLocal = std::string(kLocalUser) + ":nope";
    const char* curlUser = c.curlUser == CurlUser::Node         ? nodeCreds.c_str()
                           : c.curlUser == CurlUser::Local      ? localCreds.c_str()
                           : c.curlUser == CurlUser::WrongLocal ? wrongLocal.c_str()
                                                                : nullptr;

    ProxyRunnerProcess runner;
    if (c.via == Via::Runner) {
        RunnerNode node = NodeAt(c.type, upstreamPort);
        if (c.creds != NodeCreds::None) {
            node.user = kNodeUser;
            node.password = c.creds == NodeCreds::Right ? kNodePassword : "wrong-pass";
        }
        if (c.localAuth) {
            node.localUser = kLocalUser;
            node.localPassword = kLocalPassword;
        }
        ASSERT_TRUE(StartRunner(runner, node));
    }
    const uint16_t proxyPort = c.via == Via::Runner ? runner.port() : upstreamPort;
    int run = 0;
    for (const auto& flag : c.flags) {
        SCOPED_TRACE(flag);
        const std::string tag = std::to_string(run++);
        int rc = Curl(flag, proxyPort, curlUser, tag);
        if (c.ok) {
            EXPECT_EQ(rc, 0) << Tail(runner.process().Log());
            ExpectDownloadsIntact(tag);
        } else {
            EXPECT_NE(rc, 0) << "the transfer should have been refused";
            EXPECT_NE(rc, -1) << "curl hung instead of failing";
        }
    }
    if (c.via == Via::Runner) {
        EXPECT_EQ(runner.Stop(), 0) << "proxy-runner should end with status 0 on SIGTERM\n"
                                    << Tail(runner.process().Log());
    }
}

std::string NodeCaseName(const ::testing::TestParamInfo<NodeCase>& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        else if (!name.empty() && name.back() != '_') name += '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfNode, E2eSocksNodeTest, ::testing::ValuesIn(kNodeCases), NodeCaseName);

TEST_F(E2eSocksTest, ParallelDownloadsThroughOneServiceStayIntact) {
    MicrosocksPeer microsocks;
    ASSERT_TRUE(microsocks.Start(dir_.path()));
    ProxyRunnerProcess runner;
    ASSERT_TRUE(StartRunner(runner, NodeAt(5, microsocks.port())));

    const char* flags[] = {"--socks5", "--socks5-hostname", "--socks4", "--socks4a"};
    constexpr int kClients = 8;
    std::vector<std::thread> clients;
    std::vector<int> status(kClients, -2);
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back(
            [&, i] { status[i] = Curl(flags[i % 4], runner.port(), nullptr, "p" + std::to_string(i)); });
    for (auto& t : clients) t.join();
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(status[i], 0);
        ExpectDownloadsIntact("p" + std::to_string(i));
    }
    EXPECT_EQ(runner.Stop(), 0);
}

TEST_F(E2eSocksTest, DeadNodeFailsCleanlyAndTheServiceKeepsServing) {
    // Nothing listens on the node's port until the node comes up at the end of the test.
    ClosedTcpPort dead;
    const uint16_t deadPort = dead.port();
    ASSERT_NE(deadPort, 0);
    // The node comes up after the last type's checks only: until then its port stays held.
    for (int type : {4, 5}) {
        SCOPED_TRACE("node type " + std::to_string(type));
        ProxyRunnerProcess runner;
        ASSERT_TRUE(StartRunner(runner, NodeAt(type, deadPort)));
        // Each connection the service gave up on says so in its log.
        const std::string unreachable = "closed: cannot reach the node 127.0.0.1:" + std::to_string(deadPort);
        auto countUnreachable = [&] {
            const std::string log = runner.process().Log();
            size_t count = 0;
            for (size_t at = log.find(unreachable); at != std::string::npos; at = log.find(unreachable, at + 1))
                ++count;
            return count;
        };
        for (const char* flag : {"--socks5", "--socks5-hostname", "--socks4", "--socks4a"}) {
            SCOPED_TRACE(flag);
            const size_t linesBefore = countUnreachable();
            auto start = std::chrono::steady_clock::now();
            int rc = Curl(flag, runner.port(), nullptr, "dead");
            EXPECT_NE(rc, 0);
            EXPECT_NE(rc, -1) << "curl hung instead of failing";
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
            EXPECT_TRUE(runner.process().Running()) << Tail(runner.process().Log());
            // The refusal may reach curl before the session has written its line.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (countUnreachable() <= linesBefore && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_GT(countUnreachable(), linesBefore) << Tail(runner.process().Log());
        }
        if (type == 5) {
            // The node comes up: the same service now carries traffic.
            MicrosocksPeer revived;
            dead.Release();
            ASSERT_TRUE(revived.Start(dir_.path(), "", "", deadPort));
            EXPECT_EQ(Curl("--socks5-hostname", runner.port(), nullptr, "revived"), 0) << Tail(runner.process().Log());
            ExpectDownloadsIntact("revived");
            revived.Stop();
        }
        EXPECT_EQ(runner.Stop(), 0);
    }
}

// ---- UDP ASSOCIATE through danted's relay ----

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

std::string PortBytes(uint16_t port) {
    return Bytes({port >> 8, port & 0xff});
}

// SOCKS5 greeting and UDP ASSOCIATE on a fresh control connection; the relay address from the reply
// (0.0.0.0 in the reply means the proxy's own address, loopback here).
void OpenUdpAssociation(uint16_t socksPort, UniqueFd& control, sockaddr_in& relay) {
    control.reset(ConnectLoopback(socksPort, 5000));
    ASSERT_TRUE(control);
    std::string greeting = Bytes({5, 1, 0});
    ASSERT_TRUE(SendAllTimed(control.get(), greeting.data(), greeting.size(), 5000));
    unsigned char method[2];
    ASSERT_TRUE(RecvExactTimed(control.get(), method, 2, 10000));
    ASSERT_EQ(method[0], 5);
    ASSERT_EQ(method[1], 0);
    std::string request = Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(SendAllTimed(control.get(), request.data(), request.size(), 5000));
    unsigned char reply[10];
    ASSERT_TRUE(RecvExactTimed(control.get(), reply, 4, 30000)) << "no reply to UDP ASSOCIATE";
    ASSERT_EQ(reply[0], 5);
    ASSERT_EQ(reply[1], 0) << "UDP ASSOCIATE refused";
    ASSERT_EQ(reply[3], 1) << "relay address should be IPv4";
    ASSERT_TRUE(RecvExactTimed(control.get(), reply + 4, 6, 5000));
    relay = {};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, reply + 4, 4);
    std::memcpy(&relay.sin_port, reply + 8, 2);
    if (relay.sin_addr.s_addr == htonl(INADDR_ANY)) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_NE(relay.sin_port, 0);
}

// Sends the datagram (resending a few times: UDP may drop) and waits for exactly `expected`.
bool EchoArrives(int udp, const sockaddr_in& relay, const std::string& datagram, const std::string& expected,
                 int perTryMs = 2000, int tries = 3) {
    std::vector<char> buf(70000);
    for (int t = 0; t < tries; ++t) {
        if (::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&relay),
                     sizeof relay) != static_cast<ssize_t>(datagram.size()))
            return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(perTryMs);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd pfd{udp, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::recv(udp, buf.data(), buf.size(), 0);
            if (n >= 0 && std::string(buf.data(), static_cast<size_t>(n)) == expected) return true;
            // Anything else is a late copy of an earlier datagram.
        }
    }
    return false;
}

// Once the association ended, its relay port is closed: a datagram sent there comes back as
// "port unreachable".  The probes are too short to be relayed anywhere.
bool WaitUntilRelayCloses(const sockaddr_in& relay, int timeoutMs) {
    UniqueFd probe;
    probe.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe || ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&relay), sizeof relay) != 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const char tooShort[3] = {0, 0, 1};
        if (::send(probe.get(), tooShort, sizeof tooShort, 0) < 0 && errno == ECONNREFUSED) return true;
        pollfd pfd{probe.get(), POLLIN, 0};
        ::poll(&pfd, 1, 50);
        char buf[64];
        if (::recv(probe.get(), buf, sizeof buf, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED) return true;
    }
    return false;
}

TEST_F(E2eSocksTest, UdpDatagramsEchoThroughDantedRelay) {
    DantedPeer danted;
    ASSERT_TRUE(danted.Start(dir_.path()));
    UdpEchoServer echo;
    ASSERT_TRUE(echo.Start());

    const std::string echoAddr = Bytes({127, 0, 0, 1}) + PortBytes(echo.port());
    for (Via via : {Via::Direct, Via::Runner}) {
        SCOPED_TRACE(via == Via::Direct ? "danted directly" : "through proxy-runner");
        ProxyRunnerProcess runner;
        uint16_t socksPort = danted.port();
        if (via == Via::Runner) {
            ASSERT_TRUE(StartRunner(runner, NodeAt(5, danted.port())));
            socksPort = runner.port();
        }
        UniqueFd control, udp;
        sockaddr_in relay{};
        ASSERT_NO_FATAL_FAILURE(OpenUdpAssociation(socksPort, control, relay));
        udp.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&self), sizeof self), 0);

        // Each reply carries the echo server's address in the RFC 1928 UDP header.
        const std::string replyHeader = Bytes({0, 0, 0, 1}) + echoAddr;
        std::mt19937 random(7);
        int n = 0;
        for (size_t size : {size_t{1}, size_t{100}, size_t{1400}, size_t{8192}}) {
            SCOPED_TRACE("payload " + std::to_string(size));
            std::string payload(size, '\0');
            for (auto& b : payload) b = static_cast<char>(random());
            payload[0] = static_cast<char>(n++);  // tells replies of different sends apart
            EXPECT_TRUE(EchoArrives(udp.get(), relay, Bytes({0, 0, 0, 1}) + echoAddr + payload, replyHeader + payload))
                << Tail(runner.process().Log());
        }
        {
            SCOPED_TRACE("target given by name");
            std::string payload = "by-name";
            std::string header = Bytes({0, 0, 0, 3, 9}) + "localhost" + PortBytes(echo.port());
            EXPECT_TRUE(EchoArrives(udp.get(), relay, header + payload, replyHeader + payload));
        }

        // Closing the control connection ends the association: nothing is relayed any more.
        control.reset();
        EXPECT_TRUE(WaitUntilRelayCloses(relay, 10000)) << "the relay outlived its association";
        int before = echo.datagramsEchoed();
        const std::string late = "late";
        EXPECT_FALSE(EchoArrives(udp.get(), relay, Bytes({0, 0, 0, 1}) + echoAddr + late, replyHeader + late, 1000, 1));
        EXPECT_EQ(echo.datagramsEchoed(), before);
        if (via == Via::Runner) {
            EXPECT_EQ(runner.Stop(), 0);
        }
    }
}

// ---- Half-close ----

// A CONNECT to 127.0.0.1:targetPort through the SOCKS service at socksPort (SOCKS5, or SOCKS4
// with socks4); the connected socket, or -1.
int OpenSocksStream(uint16_t socksPort, uint16_t targetPort, bool socks4) {
    const int fd = ConnectLoopback(socksPort, 5000);
    if (fd < 0) return -1;
    bool ok = false;
    if (socks4) {
        const std::string request = Bytes({4, 1}) + PortBytes(targetPort) + Bytes({127, 0, 0, 1, 0});
        unsigned char reply[8];
        ok = SendAllTimed(fd, request.data(), request.size(), 5000) && RecvExactTimed(fd, reply, 8, 30000) &&
             reply[1] == 0x5A;
    } else {
        const std::string greeting = Bytes({5, 1, 0});
        const std::string request = Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(targetPort);
        unsigned char method[2], reply[10];
        ok = SendAllTimed(fd, greeting.data(), greeting.size(), 5000) && RecvExactTimed(fd, method, 2, 10000) &&
             method[1] == 0 && SendAllTimed(fd, request.data(), request.size(), 5000) &&
             RecvExactTimed(fd, reply, 10, 30000) && reply[1] == 0;
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The application shuts its sending side and then waits for the answer, which the target sends
// only after the end of the stream.  danted carries the half-close, so the service in front of
// it must too.
TEST_F(E2eSocksTest, AHalfClosedUploadGetsTheWholeAnswerThroughDanted) {
    DantedPeer danted;
    ASSERT_TRUE(danted.Start(dir_.path())) << Tail(danted.process().Log());
    EchoAtEndServer target;
    ASSERT_TRUE(target.Start());

    const struct Case {
        const char* name;
        Via via;
        int type;
        bool socks4Client;
    } cases[] = {
        // danted on its own, so a failure below is known to be the service's.
        {"danted directly", Via::Direct, 0, false},
        {"socks5 node", Via::Runner, 5, false},
        {"socks4 node", Via::Runner, 4, false},
        {"socks4 node, socks4 client", Via::Runner, 4, true},
    };
    std::mt19937 random(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyRunnerProcess runner;
        if (c.via == Via::Runner) {
            ASSERT_TRUE(StartRunner(runner, NodeAt(c.type, danted.port())));
        }
        const uint16_t socksPort = c.via == Via::Runner ? runner.port() : danted.port();
        for (size_t size : {size_t{1}, size_t{70000}, size_t{3 << 20}}) {
            SCOPED_TRACE("upload " + std::to_string(size));
            std::string upload(size, '\0');
            for (auto& b : upload) b = static_cast<char>(random());
            UniqueFd stream;
            stream.reset(OpenSocksStream(socksPort, target.port(), c.socks4Client));
            ASSERT_TRUE(stream) << Tail(runner.process().Log());
            ASSERT_TRUE(SendAllTimed(stream.get(), upload.data(), upload.size(), 30000));
            ASSERT_EQ(::shutdown(stream.get(), SHUT_WR), 0);
            std::string answer;
            EXPECT_TRUE(ReadToEnd(stream.get(), answer, 30000)) << "no end of stream after the answer";
            EXPECT_EQ(answer.size(), upload.size());
            EXPECT_TRUE(answer == upload) << "the answer differs from the upload";
        }
        if (c.via == Via::Runner) {
            EXPECT_EQ(runner.Stop(), 0) << Tail(runner.process().Log());
        }
    }
}

}  // namespace
