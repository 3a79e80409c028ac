// The engine end to end, as root: a real TUN device in a client namespace, the engine attached to
// it, SOCKS servers in a second namespace and target servers in a third that only the SOCKS
// servers reach (see engine_net.h).  Applications are plain sockets of the client namespace.
#include <gtest/gtest.h>

#include "support/deadline.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/tempdir.h"
#include "support/tool_cli.h"
#include "support/tun_device.h"
#include "tun2socks/engine_net.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>

namespace {

using namespace enginenet;
using testsupport::FindProgram;
using testsupport::PeerProcess;

const std::string kRunner = std::string(ZORVANE_BUILD_DIR) + "/engine-runner";
const std::string kProxyRunner = std::string(ZORVANE_BUILD_DIR) + "/proxy-runner";
constexpr uint16_t kMicrosocksPort = 1080;
constexpr uint16_t kDantePort = 1081;
const std::string kMicrosocksAddr = std::string(kSocksAddr) + ":1080";

// Which SOCKS server the engine is given: the upstream server itself, or the local SOCKS service
// (proxy-runner) in front of it, so that the path is engine -> proxy-runner -> upstream -> target.
struct SocksPath {
    const char* name;
    bool via_proxy_runner;
};
const SocksPath kSocksPaths[] = {{"direct", false}, {"via_proxy_runner", true}};
void PrintTo(const SocksPath& p, std::ostream* os) {
    *os << p.name;
}

// A SOCKS5 server of the test's own in the SOCKS namespace: it records what the engine asks for
// and then plays a script chosen by the destination port.
class ScriptedSocks {
public:
    static constexpr uint16_t kPort = 1082;
    static constexpr uint16_t kSendThenClose = 4242;  // sends 30000 bytes and closes at once
    static constexpr uint16_t kReadToEnd = 4343;      // reads to the end of the stream
    static constexpr uint16_t kStallThenRead = 4444;  // reads nothing until EndStall, then to the end

    ~ScriptedSocks() { Stop(); }

    bool Start(const std::string& ns) {
        fd_ = SocketIn(ns, SOCK_STREAM);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a = Addr(kSocksAddr, kPort);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_, 16) != 0) return false;
        thread_ = std::thread([this] {
            for (;;) {
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                SetIoTimeout(c, 20000);
                workers_.emplace_back([this, c] {
                    Serve(c);
                    close(c);
                });
            }
        });
        return true;
    }

    void Stop() {
        if (fd_ < 0) return;
        EndStall();
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        for (auto& w : workers_) w.join();
        close(fd_);
        fd_ = -1;
    }

    struct Session {
        std::string hello;
        std::string request;
        uint64_t received = 0;
        uint64_t checksum = kChecksumStart;
        int endError = 0;  // how the stream from the engine ended: 0 in order, else the errno
        bool ended = false;
    };

    // Lets the stalled session read.
    void EndStall() {
        std::lock_guard<std::mutex> lock(mutex_);
        stall_ended_ = true;
        cv_.notify_all();
    }

    // Waits for the session to a destination port to end.
    bool WaitSession(uint16_t port, Session* out, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool ok = cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            auto it = sessions_.find(port);
            return it != sessions_.end() && it->second.ended;
        });
        if (ok) *out = sessions_[port];
        return ok;
    }

private:
    void Serve(int c) {
        Session s;
        char hello[3];
        char request[10];
        if (!RecvAll(c, hello, 3) || !SendAll(c, "\x05\x00", 2) || !RecvAll(c, request, 10)) return;
        s.hello.assign(hello, 3);
        s.request.assign(request, 10);
        const uint16_t port = uint16_t(uint8_t(request[8]) << 8 | uint8_t(request[9]));
        if (!SendAll(c, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)) return;
        std::vector<uint8_t> buf(30000);
        if (port == kSendThenClose) {
            Pattern(7).Fill(buf.data(), buf.size());
            SendAll(c, buf.data(), buf.size());
        } else if (port == kReadToEnd || port == kStallThenRead) {
            if (port == kStallThenRead) {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return stall_ended_; });
            }
            for (;;) {
                const ssize_t r = recv(c, buf.data(), buf.size(), 0);
                if (r < 0) s.endError = errno;
                if (r <= 0) break;
                s.checksum = Checksum(s.checksum, buf.data(), size_t(r));
                s.received += uint64_t(r);
            }
        }
        s.ended = true;
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_[port] = s;
        cv_.notify_all();
    }

    int fd_ = -1;
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<uint16_t, Session> sessions_;
    bool stall_ended_ = false;
};

class EngineE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NETNS();
        microsocks_ = FindProgram("microsocks");
        if (microsocks_.empty()) GTEST_SKIP() << "needs microsocks";
        std::string error;
        ASSERT_TRUE(net_.Create(&error)) << error;
        ASSERT_TRUE(targets_.Start(net_.target));
        StartMicrosocks();
    }

    void TearDown() override {
        StopEngine();
        if (proxy_runner_.pid() > 0) {
            EXPECT_EQ(proxy_runner_.Stop(10000), 0) << proxy_runner_.Log();
            const std::string log = proxy_runner_.Log();
            EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
            EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
        }
        socks_.Stop();
        targets_.Stop();
        net_.Destroy();
    }

    void StopEngine() {
        if (runner_.pid() <= 0) return;
        // SIGTERM ends the engine with a full teardown, whatever connections the test left.
        EXPECT_EQ(runner_.Stop(10000), 0) << runner_.Log();
        const std::string log = runner_.Log();
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
        EXPECT_EQ(log.find("assertion failure"), std::string::npos) << log;
    }

    void StartMicrosocks() {
        ASSERT_TRUE(
            socks_.Start({IpProgram(), "netns", "exec", net_.socks, microsocks_, "-i", kSocksAddr, "-p", "1080"},
                         dir_ / "microsocks.log"));
        ASSERT_TRUE(WaitListening(net_.client, kSocksAddr, 1080, 5000)) << socks_.Log();
    }

    void StartEngine(const std::string& socksAddr = kMicrosocksAddr) {
        ASSERT_TRUE(StartRunner(runner_, kRunner, net_, socksAddr, dir_ / "runner.log")) << runner_.Log();
    }

    // Starts the engine towards the SOCKS server at host:port, directly or through proxy-runner.
    // proxy-runner listens on 127.0.0.1 only, so it runs in the client namespace beside the
    // engine and reaches the server over the veth.
    // runnerOptions: more options for proxy-runner.
    void StartEngineVia(const SocksPath& path, const char* host, uint16_t port,
                        const std::vector<std::string>& runnerOptions = {}) {
        if (!path.via_proxy_runner) {
            StartEngine(std::string(host) + ":" + std::to_string(port));
            return;
        }
        ASSERT_EQ(access(kProxyRunner.c_str(), X_OK), 0) << "needs " << kProxyRunner;
        std::vector<std::string> argv = {
            IpProgram(), "netns", "exec",   net_.client,          kProxyRunner,    "--type", "5",
            "--host",    host,    "--port", std::to_string(port), "--listen-port", "0"};
        argv.insert(argv.end(), runnerOptions.begin(), runnerOptions.end());
        ASSERT_TRUE(proxy_runner_.Start(argv, dir_ / "proxy-runner.log"));
        const auto rest = proxy_runner_.WaitForLogLine("listening 127.0.0.1:", 15000);
        ASSERT_TRUE(rest.has_value()) << proxy_runner_.Log();
        const int listen_port = std::atoi(rest->c_str());
        ASSERT_TRUE(listen_port > 0 && listen_port <= 65535) << *rest;
        StartEngine("127.0.0.1:" + std::to_string(listen_port));
    }

    // A download through the engine, checked against the expected bytes.
    void ExpectDownload(uint64_t size, uint32_t seed) {
        const int fd = ConnectIn(net_.client, kTargetAddr, kDownloadPort);
        ASSERT_GE(fd, 0);
        uint64_t received = 0;
        const uint64_t sum = Download(fd, size, seed, &received);
        close(fd);
        EXPECT_EQ(received, size);
        EXPECT_EQ(sum, ExpectedChecksum(size, seed));
    }

    testsupport::TempDir dir_;
    std::string microsocks_;
    Namespaces net_;
    TargetServers targets_;
    PeerProcess socks_;
    PeerProcess runner_;
    PeerProcess proxy_runner_;
};

class EngineSocksPathTest : public EngineE2eTest, public ::testing::WithParamInterface<SocksPath> {};

INSTANTIATE_TEST_SUITE_P(SocksPaths, EngineSocksPathTest, ::testing::ValuesIn(kSocksPaths),
                         [](const ::testing::TestParamInfo<SocksPath>& info) { return std::string(info.param.name); });

TEST_P(EngineSocksPathTest, DownloadsOfSeveralSizesArriveWhole) {
    ASSERT_NO_FATAL_FAILURE(StartEngineVia(GetParam(), kSocksAddr, kMicrosocksPort));
    const uint64_t sizes[] = {0, 1, 1459, 1460, 1461, 5840, 16384, 65536, 1000003, 8u << 20};
    uint32_t seed = 1;
    for (uint64_t size : sizes) {
        SCOPED_TRACE(size);
        ExpectDownload(size, seed++);
    }
}

TEST_P(EngineSocksPathTest, ManyParallelConnections) {
    ASSERT_NO_FATAL_FAILURE(StartEngineVia(GetParam(), kSocksAddr, kMicrosocksPort));
    constexpr int kConnections = 50;
    constexpr uint64_t kSize = 300 * 1024;
    std::vector<std::thread> threads;
    std::vector<uint64_t> received(kConnections), sums(kConnections);
    std::vector<int> connected(kConnections);
    for (int i = 0; i < kConnections; i++) {
        threads.emplace_back([&, i] {
            const int fd = ConnectIn(net_.client, kTargetAddr, kDownloadPort, 10000, 60000);
            connected[i] = fd >= 0;
            if (fd < 0) return;
            sums[i] = Download(fd, kSize, uint32_t(100 + i), &received[i]);
            close(fd);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kConnections; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(connected[i]);
        EXPECT_EQ(received[i], kSize);
        EXPECT_EQ(sums[i], ExpectedChecksum(kSize, uint32_t(100 + i)));
    }
}

// An application that breaks its upload off with a reset (SO_LINGER 0): the SOCKS side ends in a
// reset too, never in the orderly end of a whole upload; through the local service the node hears
// the same.  What arrived is the start of what the application sent.
TEST_P(EngineSocksPathTest, AnUploadTheApplicationResetsEndsInAResetAtTheSocksServer) {
    ScriptedSocks scripted;
    ASSERT_TRUE(scripted.Start(net_.socks));
    ASSERT_NO_FATAL_FAILURE(StartEngineVia(GetParam(), kSocksAddr, ScriptedSocks::kPort));
    const int fd = ConnectIn(net_.client, kTargetAddr, ScriptedSocks::kReadToEnd);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> up(1 << 20);
    Pattern(31).Fill(up.data(), up.size());
    ASSERT_TRUE(SendAll(fd, up.data(), up.size()));
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    close(fd);
    ScriptedSocks::Session s;
    ASSERT_TRUE(scripted.WaitSession(ScriptedSocks::kReadToEnd, &s, testsupport::ScaledMs(10000)));
    EXPECT_EQ(s.endError, ECONNRESET) << "the upload ended " << (s.endError ? std::strerror(s.endError) : "in order")
                                      << " after " << s.received << " bytes";
    ASSERT_LE(s.received, up.size());
    EXPECT_EQ(s.checksum, Checksum(kChecksumStart, up.data(), size_t(s.received)));
}

// The application finishes sending and waits for the answer: its half-closed connection carries
// the whole echo back.  microsocks ends both directions at the first end of stream, so this runs
// through Dante, which passes the half-close on, and so does proxy-runner in front of it.
TEST_P(EngineSocksPathTest, HalfClosedUploadGetsTheWholeEchoWhereTheServerCarriesIt) {
    const std::string danted = FindProgram("danted");
    if (danted.empty()) GTEST_SKIP() << "needs danted";
    testsupport::WriteTextFile(dir_ / "danted.conf", std::string("logoutput: stderr\n"
                                                                 "internal: ") +
                                                         kSocksAddr + " port = 1081\n" +
                                                         "external: " + kSocksTargetVeth + "\n" +
                                                         "clientmethod: none\nsocksmethod: none\n"
                                                         "user.privileged: root\nuser.unprivileged: nobody\n"
                                                         "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                                                         "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n");
    PeerProcess dante;
    ASSERT_TRUE(dante.Start(
        {IpProgram(), "netns", "exec", net_.socks, danted, "-f", dir_ / "danted.conf", "-p", dir_ / "danted.pid"},
        dir_ / "danted.log"));
    ASSERT_TRUE(WaitListening(net_.client, kSocksAddr, kDantePort, 10000)) << dante.Log();
    ASSERT_NO_FATAL_FAILURE(StartEngineVia(GetParam(), kSocksAddr, kDantePort));

    for (size_t size : {size_t(1), size_t(5840), size_t(300000)}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> data(size);
        Pattern(uint32_t(size)).Fill(data.data(), size);
        const int fd = ConnectIn(net_.client, kTargetAddr, kEchoEofPort);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, data.data(), size));
        ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
        std::vector<uint8_t> back(size);
        EXPECT_TRUE(RecvAll(fd, back.data(), size));
        EXPECT_EQ(back, data);
        EXPECT_EQ(WaitForEnd(fd, 5000), 0) << "the echo is followed by the end of the stream";
        close(fd);
    }
    ExpectDownload(200000, 21);
    dante.Stop();
}

// Runs body in the network namespace ns, on this thread.
template <typename F>
auto InNamespace(const std::string& ns, F body) {
    const int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (target < 0 || self < 0 || setns(target, CLONE_NEWNET) != 0) std::abort();
    auto result = body();
    if (setns(self, CLONE_NEWNET) != 0) std::abort();  // this thread would stay in the wrong namespace
    close(target);
    close(self);
    return result;
}

// A device that a virtual machine manager made and used before: a 12-byte virtio-net header,
// checksum and segmentation offloads, or both, kept by the persistent device.
struct DeviceSetting {
    const char* name;
    int header_size;
    unsigned offloads;
};
const DeviceSetting kDeviceSettings[] = {
    {"header_12", 12, 0},
    {"offloads", 10, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6},
    {"header_12_and_offloads", 12, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6},
};
void PrintTo(const DeviceSetting& d, std::ostream* os) {
    *os << d.name;
}

class EngineDeviceMadeElsewhereTest : public EngineE2eTest, public ::testing::WithParamInterface<DeviceSetting> {};

INSTANTIATE_TEST_SUITE_P(DeviceSettings, EngineDeviceMadeElsewhereTest, ::testing::ValuesIn(kDeviceSettings),
                         [](const ::testing::TestParamInfo<DeviceSetting>& info) {
                             return std::string(info.param.name);
                         });

// Downloads and uploads through the engine arrive whole on such a device, and once the engine has
// let go of it, the device has its header size and offloads back.
TEST_P(EngineDeviceMadeElsewhereTest, CarriesDownloadsAndUploadsWholeAndGetsItsSettingsBack) {
    const DeviceSetting& d = GetParam();
    const std::vector<uint32_t> own = InNamespace(net_.client, [&] {
        EXPECT_EQ(testsupport::SetTunDeviceElsewhere(net_.tun, d.header_size, d.offloads), 0);
        return testsupport::TunActiveFeatures(net_.tun);
    });
    ASSERT_FALSE(own.empty());
    StartEngine();

    uint32_t seed = 60;
    for (uint64_t size : {uint64_t(1), uint64_t(1460), uint64_t(65536), uint64_t(1000003), uint64_t(4) << 20}) {
        SCOPED_TRACE("download of " + std::to_string(size));
        ASSERT_NO_FATAL_FAILURE(ExpectDownload(size, seed++));
    }
    // Uploads, echoed as they arrive: the echo comes back through the engine while the upload
    // goes on.
    for (size_t size : {size_t(1), size_t(1460), size_t(300000), size_t(4) << 20}) {
        SCOPED_TRACE("upload of " + std::to_string(size));
        std::vector<uint8_t> up(size);
        Pattern(uint32_t(size)).Fill(up.data(), size);
        const int fd = ConnectIn(net_.client, kTargetAddr, kEchoPort);
        ASSERT_GE(fd, 0);
        bool sent = false;
        std::thread sender([&] { sent = SendAll(fd, up.data(), up.size()); });
        std::vector<uint8_t> back(size);
        const bool received = RecvAll(fd, back.data(), size);
        sender.join();
        close(fd);
        EXPECT_TRUE(sent);
        EXPECT_TRUE(received);
        EXPECT_TRUE(back == up) << "the echo differs from the upload";
    }

    StopEngine();
    InNamespace(net_.client, [&] {
        EXPECT_EQ(testsupport::TunHeaderSize(net_.tun), d.header_size);
        EXPECT_EQ(testsupport::TunActiveFeatures(net_.tun), own);
        return 0;
    });
}

// The SOCKS password from a file, the environment or the arguments reaches a server that asks
// for it; given as an argument, it is gone from the command line other users read.
TEST_F(EngineE2eTest, TakesTheSocksPasswordFromAFileOrTheEnvironmentAndClearsItFromArguments) {
    constexpr uint16_t kAuthPort = 1083;
    const std::string password = "Engine-Secret-8";
    PeerProcess socks;
    ASSERT_TRUE(socks.Start({IpProgram(), "netns", "exec", net_.socks, microsocks_, "-i", kSocksAddr, "-p",
                             std::to_string(kAuthPort), "-u", "carol", "-P", password},
                            dir_ / "microsocks-auth.log"));
    ASSERT_TRUE(WaitListening(net_.client, kSocksAddr, kAuthPort, 5000)) << socks.Log();
    testsupport::WriteSecretFile(dir_ / "password", password + "\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    };
    const Case cases[] = {
        {"arguments", {"--password", password}, {}},
        {"file", {"--password-file", dir_ / "password"}, {}},
        {"environment", {}, {{"ZORVANE_PASSWORD", password}}},
    };
    uint32_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {
            IpProgram(),  "netns", "exec",
            net_.client,  kRunner, net_.DeviceSpec(),
            kEngineAddr,  kMask,   std::string(kSocksAddr) + ":" + std::to_string(kAuthPort),
            "--username", "carol"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        PeerProcess runner;
        ASSERT_TRUE(runner.Start(argv, dir_ / (std::string("runner-") + c.name + ".log"), c.env));
        ASSERT_TRUE(runner.WaitForLogLine("engine running", 10000)) << runner.Log();
        const std::string shown = testsupport::ProcessCommandLine(runner.pid());
        EXPECT_NE(shown.find("engine-runner"), std::string::npos) << shown;
        EXPECT_EQ(shown.find(password), std::string::npos) << shown;
        ExpectDownload(65536, seed++);
        EXPECT_EQ(runner.Stop(10000), 0) << runner.Log();
    }
    socks.Stop();
}

TEST_F(EngineE2eTest, ClosedTargetPortClosesTheApplicationsConnection) {
    StartEngine();
    // The stack completes the handshake itself; the refused CONNECT then ends the connection.
    const int fd = ConnectIn(net_.client, kTargetAddr, kClosedPort);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(WaitForEnd(fd, 5000), 0);
    close(fd);
    ExpectDownload(100000, 9);  // the engine goes on
}

// The server ends each download, so the engine closes first and holds the connection in TIME-WAIT;
// the client's kernel may hand the same source port to its next connection at once (it picks
// ports at random, so about one short connection in a hundred meets one of its recent ports).
// Every such connection must connect and carry its data.
TEST_F(EngineE2eTest, ConnectionsFromASourcePortTheEngineHoldsInTimeWaitConnect) {
    StartEngine();
    for (uint16_t port : {uint16_t(40101), uint16_t(40102), uint16_t(40103)}) {
        for (int round = 0; round < 3; round++) {
            SCOPED_TRACE("port " + std::to_string(port) + ", connection " + std::to_string(round));
            const int fd = ConnectIn(net_.client, kTargetAddr, kDownloadPort, 5000, 20000, port);
            ASSERT_GE(fd, 0) << "no connection";
            uint64_t received = 0;
            EXPECT_EQ(Download(fd, 100, uint32_t(round), &received), ExpectedChecksum(100, uint32_t(round)));
            EXPECT_EQ(received, 100u);
            // Our end goes last: once the engine acknowledged our FIN the port is free again.
            ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
            tcp_info info{};
            socklen_t len = sizeof(info);
            EXPECT_TRUE(testsupport::WaitFor(
                [&] { return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE; },
                5000, 1));
            close(fd);
        }
    }
}

TEST_F(EngineE2eTest, KilledSocksServerClosesTheApplicationsConnections) {
    StartEngine();
    std::vector<int> fds;
    for (int i = 0; i < 3; i++) {
        const int fd = ConnectIn(net_.client, kTargetAddr, kHoldPort);
        ASSERT_GE(fd, 0);
        char hello[6];
        ASSERT_TRUE(RecvAll(fd, hello, 6));
        fds.push_back(fd);
    }
    socks_.Signal(SIGKILL);
    socks_.Stop();
    for (int fd : fds) {
        const int end = WaitForEnd(fd, 5000);
        EXPECT_TRUE(end == 0 || end == -1) << "got " << end;
        close(fd);
    }
    // Without a SOCKS server a new connection is accepted and closed; once it is back, the
    // engine relays again.
    const int fd = ConnectIn(net_.client, kTargetAddr, kHoldPort);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(WaitForEnd(fd, 5000), 0);
    close(fd);
    EXPECT_TRUE(runner_.Running());
    StartMicrosocks();
    ExpectDownload(200000, 11);
}

// The destination the application asked for is what the SOCKS server is asked to CONNECT to; data
// already on its way is delivered whichever side closes first.
TEST_F(EngineE2eTest, SocksServerSeesTheDestinationAndEveryByte) {
    ScriptedSocks scripted;
    ASSERT_TRUE(scripted.Start(net_.socks));
    StartEngine(std::string(kSocksAddr) + ":" + std::to_string(ScriptedSocks::kPort));

    // The server sends 30000 bytes and closes at once: all of them still reach the application.
    int fd = ConnectIn(net_.client, kTargetAddr, ScriptedSocks::kSendThenClose);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> got(30000), want(30000);
    Pattern(7).Fill(want.data(), want.size());
    EXPECT_TRUE(RecvAll(fd, got.data(), got.size()));
    EXPECT_EQ(got, want);
    EXPECT_EQ(WaitForEnd(fd, 5000), 0);
    close(fd);
    ScriptedSocks::Session s;
    ASSERT_TRUE(scripted.WaitSession(ScriptedSocks::kSendThenClose, &s, 5000));
    EXPECT_EQ(s.hello, std::string("\x05\x01\x00", 3));
    // CONNECT, address type 1, 10.202.0.2, port 4242.
    EXPECT_EQ(s.request, std::string("\x05\x01\x00\x01\x0a\xca\x00\x02\x10\x92", 10));

    // The application sends 20000 bytes and closes right away: the SOCKS server still gets them all.
    fd = ConnectIn(net_.client, kTargetAddr, ScriptedSocks::kReadToEnd);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> up(20000);
    Pattern(8).Fill(up.data(), up.size());
    ASSERT_TRUE(SendAll(fd, up.data(), up.size()));
    close(fd);
    ASSERT_TRUE(scripted.WaitSession(ScriptedSocks::kReadToEnd, &s, 10000));
    EXPECT_EQ(s.received, up.size());
    EXPECT_EQ(s.checksum, Checksum(kChecksumStart, up.data(), up.size()));
    EXPECT_EQ(s.endError, 0) << std::strerror(s.endError);
    EXPECT_EQ(s.request.substr(4), std::string("\x0a\xca\x00\x02\x10\xf7", 6));
}

// A SOCKS server that reads nothing holds the application back: the engine takes no more than its
// window while the way to the server is full, so the application's connection stays shut with its
// data unsent until the server reads; then every byte arrives.
TEST_F(EngineE2eTest, StalledSocksServerHoldsTheApplicationBackAndGetsEveryByte) {
    ScriptedSocks scripted;
    ASSERT_TRUE(scripted.Start(net_.socks));
    // The engine's log shows when its SOCKS session is up.
    setenv("ZORVANE_ENGINE_LOG", "1", 1);
    StartEngine(std::string(kSocksAddr) + ":" + std::to_string(ScriptedSocks::kPort));
    unsetenv("ZORVANE_ENGINE_LOG");
    const int fd = ConnectIn(net_.client, kTargetAddr, ScriptedSocks::kStallThenRead);
    ASSERT_GE(fd, 0);
    // Until then the engine holds the data back for the handshake; from then on only the server can.
    ASSERT_TRUE(testsupport::WaitFor([&] { return runner_.Log().find(": SOCKS up\n") != std::string::npos; }, 10000))
        << runner_.Log();
    std::vector<uint8_t> up(4 << 20);
    Pattern(12).Fill(up.data(), up.size());
    // 4 MB do not fit into the buffers on the way: the application sends what its connection takes
    // until the engine's window stays shut.
    size_t sent = 0;
    const bool stopped = testsupport::WaitFor(
        [&] {
            for (;;) {
                const ssize_t w = send(fd, up.data() + sent, up.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (w <= 0) break;
                sent += size_t(w);
            }
            return sent == up.size() || HeldBackByPeer(fd);
        },
        10000, 1);
    EXPECT_LT(sent, up.size()) << "the application sent everything while the server read nothing";
    ASSERT_TRUE(stopped) << "neither held back nor through after " << sent << " bytes";
    scripted.EndStall();
    ASSERT_TRUE(SendAll(fd, up.data() + sent, up.size() - sent));
    close(fd);
    ScriptedSocks::Session s;
    ASSERT_TRUE(scripted.WaitSession(ScriptedSocks::kStallThenRead, &s, 20000));
    EXPECT_EQ(s.received, up.size());
    EXPECT_EQ(s.checksum, Checksum(kChecksumStart, up.data(), up.size()));
}

// The application stops reading a download for longer than the relay's time-out, so the local
// service gives the stream up and resets it: the engine passes the reset on, and the application,
// reading on, finds its download cut off, never an orderly end that would pass it for whole.
TEST_F(EngineE2eTest, ADownloadTheServiceGivesUpEndsInAResetAtTheApplication) {
    constexpr int kRelaySendMs = testsupport::ScaledMs(300);
    ASSERT_NO_FATAL_FAILURE(StartEngineVia(kSocksPaths[1], kSocksAddr, kMicrosocksPort,
                                           {"--relay-send-timeout-ms", std::to_string(kRelaySendMs)}));
    const int fd = ConnectIn(net_.client, kTargetAddr, kDownloadPort);
    ASSERT_GE(fd, 0);
    // Far more than every buffer on the way holds.
    constexpr uint64_t kSize = uint64_t(1) << 30;
    constexpr uint32_t kSeed = 45;
    uint8_t request[12];
    for (int i = 0; i < 8; i++) request[i] = uint8_t(kSize >> (56 - 8 * i));
    for (int i = 0; i < 4; i++) request[8 + i] = uint8_t(kSeed >> (24 - 8 * i));
    ASSERT_TRUE(SendAll(fd, request, sizeof(request)));
    Pattern expected(kSeed);
    std::vector<uint8_t> got(256 << 10), want(got.size());
    ASSERT_TRUE(RecvAll(fd, got.data(), got.size()));
    expected.Fill(want.data(), want.size());
    EXPECT_EQ(got, want);

    // The pause lasts until the service has given the stream up.
    const std::string line =
        proxy_runner_.WaitForLogLine("proxy: connection from 127.0.0.1:", 10000).value_or("(no line)");
    const std::string reason = " closed: reset: the client took no data for " + std::to_string(kRelaySendMs) + " ms";
    EXPECT_NE(line.find(reason), std::string::npos) << line;

    uint64_t received = got.size();
    bool whole = true;
    ssize_t last = 0;
    int error = 0;
    for (;;) {
        last = ::recv(fd, got.data(), got.size(), 0);
        if (last < 0 && errno == EINTR) continue;
        if (last <= 0) {
            error = errno;
            break;
        }
        expected.Fill(want.data(), size_t(last));
        if (!std::equal(want.begin(), want.begin() + last, got.begin())) whole = false;
        received += uint64_t(last);
    }
    close(fd);
    EXPECT_EQ(last, -1) << "the cut download ended in order after " << received << " bytes";
    EXPECT_EQ(error, ECONNRESET) << std::strerror(error);
    EXPECT_LT(received, kSize);
    EXPECT_TRUE(whole) << "a byte of the download was lost or changed";
    ExpectDownload(100000, 46);  // the engine goes on
}

TEST_F(EngineE2eTest, RunnerEndsOnSignalsAndReportsAMissingDevice) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        PeerProcess runner;
        const std::string log = dir_ / ("runner-" + std::to_string(sig) + ".log");
        // The engine's log shows the teardown.
        setenv("ZORVANE_ENGINE_LOG", "1", 1);
        const bool started = StartRunner(runner, kRunner, net_, kMicrosocksAddr, log);
        unsetenv("ZORVANE_ENGINE_LOG");
        ASSERT_TRUE(started) << runner.Log();
        runner.Signal(sig);
        EXPECT_EQ(runner.WaitExit(10000), std::optional<int>(0));
        const std::string out = runner.Log();
        EXPECT_NE(out.find("termination requested\n"), std::string::npos) << out;
        EXPECT_NE(out.find("tun2socks(3): exiting\n"), std::string::npos) << out;
    }
    PeerProcess missing;
    ASSERT_TRUE(
        missing.Start({IpProgram(), "netns", "exec", net_.client, kRunner,
                       "tap0901:ztnone0:10.198.75.60:10.198.75.0:255.255.255.0", kEngineAddr, kMask, kMicrosocksAddr},
                      dir_ / "runner-missing.log"));
    EXPECT_EQ(missing.WaitExit(10000), std::optional<int>(1));
    EXPECT_NE(missing.Log().find("engine not running\n"), std::string::npos) << missing.Log();
}

// Stop and start again in one process: the second engine binds to the new interface, relays new
// connections, and the first one left nothing behind.
TEST_F(EngineE2eTest, StopAndRestartInOneProcess) {
    // Its own program: a fork of this threaded process could inherit a lock that one of its
    // threads held.
    const std::string probe = ZORVANE_TEST_HELPER_DIR "/engine_tcp_restart_probe";
    std::string output;
    const int rc = testsupport::RunProgram({probe, net_.client, net_.DeviceSpec(), kMicrosocksAddr}, {}, "",
                                           testsupport::ScaledMs(60000), &output);
    EXPECT_EQ(rc, 0) << output;
}

}  // namespace
