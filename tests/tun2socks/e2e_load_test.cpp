// The engine under many concurrent downloads, as root in the test network of engine_net.h: every
// flow must keep moving.  The local service gives up on a connection whose data it cannot hand on
// for its send time-out (10 s towards Shadowsocks nodes, 5 s towards SOCKS ones); a SOCKS server
// of the test's own plays that service here with a much shorter time-out, and so sees whether the
// engine leaves any flow without progress while others move.
#include <gtest/gtest.h>

#include "support/deadline.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/tempdir.h"
#include "tun2socks/engine_net.h"

#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>

namespace {

using namespace enginenet;
using Clock = std::chrono::steady_clock;

const std::string kRunner = std::string(ZORVANE_BUILD_DIR) + "/engine-runner";
const std::string kProxyRunner = std::string(ZORVANE_BUILD_DIR) + "/proxy-runner";

// A SOCKS5 server that answers every CONNECT itself and then serves the download the application
// asks for (8-byte size, 4-byte seed, as the download server of engine_net.h) from one epoll
// thread.  A flow whose data it cannot hand to the engine for `giveUpMs` is given up on as the
// local service does it: the server closes it.  Its send buffer is small, so the time without
// progress shows what the engine takes, not how much the kernel holds.
class GivingUpSocks {
public:
    static constexpr uint16_t kPort = 1084;

    struct Flow {
        uint64_t size = 0;
        uint64_t sent = 0;
        int64_t longestWaitMs = 0;  // longest time the engine took no byte of it
        bool givenUp = false;
        bool done = false;
    };

    explicit GivingUpSocks(int giveUpMs) : giveUpMs_(giveUpMs) {}
    ~GivingUpSocks() { Stop(); }

    bool Start(const std::string& ns) {
        listen_ = SocketIn(ns, SOCK_STREAM);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a = Addr(kSocksAddr, kPort);
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            listen(listen_, 1024) != 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        fcntl(listen_, F_SETFL, fcntl(listen_, F_GETFL) | O_NONBLOCK);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) return false;
        Watch(listen_, EPOLLIN);
        Watch(wake_[0], EPOLLIN);
        thread_ = std::thread([this] { Loop(); });
        return true;
    }

    void Stop() {
        if (!thread_.joinable()) return;
        const char x = 0;
        (void)!write(wake_[1], &x, 1);
        thread_.join();
        for (auto& [fd, c] : conns_) close(fd);
        conns_.clear();
        for (int fd : {listen_, epoll_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
    }

    // The flows by seed, once `count` of them have ended (sent whole or given up on).
    bool WaitFlows(size_t count, int timeoutMs, std::map<uint32_t, Flow>* out) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool ok = cv_.wait_for(lock, testsupport::Scaled(std::chrono::milliseconds(timeoutMs)), [&] {
            size_t ended = 0;
            for (const auto& [seed, f] : flows_) ended += f.done;
            return ended >= count;
        });
        *out = flows_;
        return ok;
    }

private:
    struct Conn {
        int stage = 0;  // 0 greeting, 1 request, 2 download request, 3 streaming
        std::vector<uint8_t> in;
        uint32_t seed = 0;
        uint64_t size = 0;
        uint64_t sent = 0;
        std::unique_ptr<Pattern> pattern;
        std::vector<uint8_t> chunk;
        size_t chunkOff = 0;
        Clock::time_point progress;
        int64_t longestWaitMs = 0;
    };

    void Watch(int fd, uint32_t events, int op = EPOLL_CTL_ADD) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        epoll_ctl(epoll_, op, fd, &ev);
    }

    void Loop() {
        epoll_event events[64];
        for (;;) {
            const int n = epoll_wait(epoll_, events, 64, 20);
            for (int i = 0; i < n; i++) {
                const int fd = events[i].data.fd;
                if (fd == wake_[0]) return;
                if (fd == listen_) {
                    Accept();
                    continue;
                }
                auto it = conns_.find(fd);
                if (it != conns_.end()) Serve(fd, it->second);
            }
            GiveUpOnStalled();
        }
    }

    void Accept() {
        for (;;) {
            const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) return;
            const int small = 16384;
            setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
            conns_[c] = Conn{};
            Watch(c, EPOLLIN);
        }
    }

    void Finish(int fd, Conn& c, bool givenUp) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Flow& f = flows_[c.seed];
            f.size = c.size;
            f.sent = c.sent;
            f.longestWaitMs = c.longestWaitMs;
            f.givenUp = givenUp;
            f.done = true;
        }
        cv_.notify_all();
        close(fd);
        conns_.erase(fd);
    }

    // Reads what the stage needs; false when the connection went.
    bool ReadUpTo(int fd, Conn& c, size_t need) {
        while (c.in.size() < need) {
            uint8_t buf[64];
            const ssize_t r = recv(fd, buf, std::min(sizeof(buf), need - c.in.size()), 0);
            if (r > 0) {
                c.in.insert(c.in.end(), buf, buf + r);
                continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) return true;
            close(fd);
            conns_.erase(fd);
            return false;
        }
        return true;
    }

    void Serve(int fd, Conn& c) {
        static const size_t kNeed[3] = {3, 10, 12};
        while (c.stage < 3) {
            if (!ReadUpTo(fd, c, kNeed[c.stage])) return;
            if (c.in.size() < kNeed[c.stage]) return;
            if (c.stage == 0) SendAll(fd, "\x05\x00", 2);
            if (c.stage == 1) SendAll(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
            if (c.stage == 2) {
                for (int i = 0; i < 8; i++) c.size = c.size << 8 | c.in[size_t(i)];
                for (int i = 8; i < 12; i++) c.seed = c.seed << 8 | c.in[size_t(i)];
                c.pattern = std::make_unique<Pattern>(c.seed);
                c.progress = Clock::now();
                Watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
            }
            c.in.clear();
            c.stage++;
        }
        // Streaming: as much as the socket takes now.
        for (;;) {
            if (c.chunkOff == c.chunk.size()) {
                if (c.sent == c.size) {
                    Finish(fd, c, false);
                    return;
                }
                c.chunk.resize(size_t(std::min<uint64_t>(64 * 1024, c.size - c.sent)));
                c.pattern->Fill(c.chunk.data(), c.chunk.size());
                c.chunkOff = 0;
            }
            const ssize_t w = send(fd, c.chunk.data() + c.chunkOff, c.chunk.size() - c.chunkOff, MSG_NOSIGNAL);
            if (w > 0) {
                const auto now = Clock::now();
                c.longestWaitMs = std::max<int64_t>(
                    c.longestWaitMs, std::chrono::duration_cast<std::chrono::milliseconds>(now - c.progress).count());
                c.progress = now;
                c.chunkOff += size_t(w);
                c.sent += uint64_t(w);
                continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EINTR)) return;
            Finish(fd, c, true);
            return;
        }
    }

    void GiveUpOnStalled() {
        const auto now = Clock::now();
        std::vector<int> stalled;
        for (auto& [fd, c] : conns_) {
            if (c.stage < 3) continue;
            const int64_t waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - c.progress).count();
            c.longestWaitMs = std::max(c.longestWaitMs, waited);
            if (waited > giveUpMs_) stalled.push_back(fd);
        }
        for (int fd : stalled) Finish(fd, conns_[fd], true);
    }

    const int giveUpMs_;
    int listen_ = -1;
    int epoll_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::map<int, Conn> conns_;  // the loop thread's alone
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<uint32_t, Flow> flows_;
};

// A download as its application saw it: what arrived, and its longest wait for more once the
// first bytes came (the wait for the end of the stream included).
struct ReadFlow {
    uint64_t size = 0, received = 0, sum = kChecksumStart;
    double longestStallMs = 0;
    int error = 0;
    bool connected = false;
};

// `count` downloads at once, flow i of (i % 4 + 1) MiB with seed i, each on a connection that
// open() makes ready for the download request (-1 when it could not).
template <typename Open>
std::vector<ReadFlow> DownloadAtOnce(int count, Open open) {
    std::vector<ReadFlow> flows(static_cast<size_t>(count));
    std::vector<std::thread> threads;
    for (int i = 0; i < count; i++) {
        flows[size_t(i)].size = uint64_t(i % 4 + 1) << 20;
        threads.emplace_back([&flows, &open, i] {
            ReadFlow& a = flows[size_t(i)];
            const int fd = open();
            if (fd < 0) return;
            a.connected = true;
            uint8_t req[12];
            for (int b = 0; b < 8; b++) req[b] = uint8_t(a.size >> (56 - 8 * b));
            for (int b = 0; b < 4; b++) req[8 + b] = uint8_t(uint32_t(i) >> (24 - 8 * b));
            if (SendAll(fd, req, sizeof(req))) {
                std::vector<uint8_t> buf(64 * 1024);
                auto last = Clock::now();
                for (;;) {
                    const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
                    if (r < 0 && errno == EINTR) continue;
                    const auto now = Clock::now();
                    if (a.received > 0)
                        a.longestStallMs =
                            std::max(a.longestStallMs, std::chrono::duration<double, std::milli>(now - last).count());
                    last = now;
                    if (r < 0) a.error = errno;
                    if (r <= 0) break;
                    a.sum = Checksum(a.sum, buf.data(), size_t(r));
                    a.received += uint64_t(r);
                }
            }
            close(fd);
        });
    }
    for (auto& t : threads) t.join();
    return flows;
}

// The flows' longest stalls, shortest first.
std::vector<double> StallsInOrder(const std::vector<ReadFlow>& flows) {
    std::vector<double> stalls;
    for (const ReadFlow& f : flows) stalls.push_back(f.longestStallMs);
    std::sort(stalls.begin(), stalls.end());
    return stalls;
}

// Every flow arrived whole: connected, ended without an error, every byte there and right.
// The expected checksums are worked out on every CPU: on one thread they took tens of seconds
// beside a busy build.
void ExpectWhole(const std::vector<ReadFlow>& flows) {
    std::vector<uint64_t> expected(flows.size());
    std::vector<std::thread> workers;
    const size_t step = std::max(1u, std::thread::hardware_concurrency());
    for (size_t w = 0; w < step; w++)
        workers.emplace_back([&, w] {
            for (size_t i = w; i < flows.size(); i += step) expected[i] = ExpectedChecksum(flows[i].size, uint32_t(i));
        });
    for (auto& t : workers) t.join();
    for (size_t i = 0; i < flows.size(); i++) {
        SCOPED_TRACE("flow " + std::to_string(i));
        const ReadFlow& a = flows[i];
        ASSERT_TRUE(a.connected);
        EXPECT_EQ(a.error, 0) << std::strerror(a.error) << " after " << a.received << " of " << a.size << " bytes";
        EXPECT_EQ(a.received, a.size);
        EXPECT_EQ(a.sum, expected[i]);
    }
}

class EngineLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NETNS();
        std::string error;
        ASSERT_TRUE(net_.Create(&error)) << error;
    }

    void TearDown() override {
        if (runner_.pid() > 0) {
            EXPECT_EQ(runner_.Stop(10000), 0) << runner_.Log();
            const std::string log = runner_.Log();
            EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
            EXPECT_EQ(log.find("assertion failure"), std::string::npos) << log;
        }
        net_.Destroy();
    }

    testsupport::TempDir dir_;
    Namespaces net_;
    testsupport::PeerProcess runner_;
};

// Many downloads at once, one of them read by a slow application: the engine serves every flow in
// its turn, so none waits for it anywhere near the local service's time-out, and the slow reader
// neither waits that long itself nor holds the others back.
TEST_F(EngineLoadTest, ManyConcurrentDownloadsAndASlowReaderAllKeepMoving) {
    // Far below the service's real 5 and 10 s; a flow served in its turn waits some tens of ms.
    const int kGiveUpMs = testsupport::ScaledMs(2000);
    constexpr int kFlows = 150;
    constexpr uint64_t kSlowSize = 1 << 20;
    GivingUpSocks socks(kGiveUpMs);
    ASSERT_TRUE(socks.Start(net_.socks));
    ASSERT_TRUE(StartRunner(runner_, kRunner, net_,
                            std::string(kSocksAddr) + ":" + std::to_string(GivingUpSocks::kPort), dir_ / "runner.log"))
        << runner_.Log();

    std::vector<std::thread> apps;
    std::vector<uint64_t> received(kFlows + 1), sums(kFlows + 1), sizes(kFlows + 1);
    for (int i = 0; i < kFlows; i++) {
        sizes[size_t(i)] = uint64_t(256 + 256 * (i % 4)) << 10;  // 256 KiB to 1 MiB
        apps.emplace_back([&, i] {
            const int fd = ConnectIn(net_.client, kTargetAddr, kDownloadPort, testsupport::ScaledMs(10000),
                                     testsupport::ScaledMs(60000));
            if (fd < 0) return;
            sums[size_t(i)] = Download(fd, sizes[size_t(i)], uint32_t(i), &received[size_t(i)]);
            close(fd);
        });
    }
    // The slow application: 4 KiB every 10 ms, its own pace, about 400 KB/s.
    sizes[kFlows] = kSlowSize;
    apps.emplace_back([&] {
        const int fd = ConnectIn(net_.client, kTargetAddr, kDownloadPort, testsupport::ScaledMs(10000),
                                 testsupport::ScaledMs(60000));
        if (fd < 0) return;
        uint8_t req[12] = {};
        for (int b = 0; b < 8; b++) req[b] = uint8_t(kSlowSize >> (56 - 8 * b));
        req[11] = uint8_t(kFlows);
        uint64_t h = kChecksumStart;
        if (SendAll(fd, req, sizeof(req))) {
            uint8_t buf[4096];
            for (;;) {
                const ssize_t r = recv(fd, buf, sizeof(buf), 0);
                if (r <= 0) break;
                h = Checksum(h, buf, size_t(r));
                received[kFlows] += uint64_t(r);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        sums[kFlows] = h;
        close(fd);
    });
    for (auto& t : apps) t.join();

    std::map<uint32_t, GivingUpSocks::Flow> flows;
    EXPECT_TRUE(socks.WaitFlows(kFlows + 1, 10000, &flows));
    int64_t longest = 0;
    for (int i = 0; i <= kFlows; i++) {
        SCOPED_TRACE(i == kFlows ? std::string("the slow reader") : "flow " + std::to_string(i));
        const GivingUpSocks::Flow& f = flows[uint32_t(i)];
        EXPECT_FALSE(f.givenUp) << "waited " << f.longestWaitMs << " ms with " << f.sent << " of " << f.size
                                << " bytes taken";
        EXPECT_EQ(received[size_t(i)], sizes[size_t(i)]);
        EXPECT_EQ(sums[size_t(i)], ExpectedChecksum(sizes[size_t(i)], uint32_t(i)));
        longest = std::max(longest, f.longestWaitMs);
    }
    RecordProperty("longest_wait_ms", std::to_string(longest));
}

// The whole road of a user's machine: the engine in front of the local service (proxy-runner, with
// its own 5 s send time-out, stretched as every deadline under a sanitizer, which slows the engine
// and not the kernel), a SOCKS5 node (microsocks) and the download server behind it.  The
// node sends far faster than the engine carries, so data waits on the way; it must wait in windows
// the engine opens as it reads, flow by flow in turn: every flow keeps moving, none is given up by
// the service while its application reads, and every byte arrives.
//
// How long a flow waits also depends on how busy the machine is, so the same downloads first go
// through the service used directly, in the same run: what the machine does to them there is the
// measure for the tunnel.
TEST_F(EngineLoadTest, DownloadsFromANodeFasterThanTheEngineAllMoveAndNoneIsGivenUp) {
    const std::string microsocks = testsupport::FindProgram("microsocks");
    if (microsocks.empty()) GTEST_SKIP() << "needs microsocks";
    ASSERT_EQ(access(kProxyRunner.c_str(), X_OK), 0) << "needs " << kProxyRunner;
    ASSERT_TRUE(HoldFarSideBuffers(net_, 512 << 10));
    TargetServers targets;
    ASSERT_TRUE(targets.Start(net_.target));
    testsupport::PeerProcess node, service;
    ASSERT_TRUE(node.Start({IpProgram(), "netns", "exec", net_.socks, microsocks, "-i", kSocksAddr, "-p", "1080"},
                           dir_ / "microsocks.log"));
    ASSERT_TRUE(WaitListening(net_.client, kSocksAddr, 1080, 10000)) << node.Log();
    // A stream whose data the service cannot hand on for this long is given up.
    const int kSendTimeoutMs = testsupport::ScaledMs(5000);
    ASSERT_TRUE(service.Start(
        {IpProgram(), "netns", "exec", net_.client, kProxyRunner, "--type", "5", "--host", kSocksAddr, "--port", "1080",
         "--listen-port", "0", "--relay-send-timeout-ms", std::to_string(kSendTimeoutMs)},
        dir_ / "proxy-runner.log"));
    const auto listening = service.WaitForLogLine("listening 127.0.0.1:", 15000);
    ASSERT_TRUE(listening.has_value()) << service.Log();
    const uint16_t servicePort = uint16_t(std::atoi(listening->c_str()));
    ASSERT_TRUE(StartRunner(runner_, kRunner, net_, "127.0.0.1:" + std::to_string(servicePort), dir_ / "runner.log"))
        << runner_.Log();

    constexpr int kFlows = 500;
    const std::vector<ReadFlow> direct = DownloadAtOnce(kFlows, [&] {
        const int fd = ConnectIn(net_.client, "127.0.0.1", servicePort, testsupport::ScaledMs(20000),
                                 testsupport::ScaledMs(60000));
        if (fd >= 0 && !SocksConnect(fd, kTargetAddr, kDownloadPort)) {
            close(fd);
            return -1;
        }
        return fd;
    });
    const std::vector<ReadFlow> tunnel = DownloadAtOnce(kFlows, [&] {
        return ConnectIn(net_.client, kTargetAddr, kDownloadPort, testsupport::ScaledMs(20000),
                         testsupport::ScaledMs(60000));
    });
    {
        SCOPED_TRACE("the service used directly");
        ExpectWhole(direct);
    }
    {
        SCOPED_TRACE("through the tunnel");
        ExpectWhole(tunnel);
    }

    const std::vector<double> directStalls = StallsInOrder(direct), tunnelStalls = StallsInOrder(tunnel);
    const double directLongest = directStalls.back(), directMedian = directStalls[kFlows / 2];
    const double tunnelLongest = tunnelStalls.back(), tunnelMedian = tunnelStalls[kFlows / 2];
    RecordProperty("tunnel_longest_stall_ms", std::to_string(int(tunnelLongest)));
    RecordProperty("tunnel_median_stall_ms", std::to_string(int(tunnelMedian)));
    RecordProperty("direct_longest_stall_ms", std::to_string(int(directLongest)));
    RecordProperty("direct_median_stall_ms", std::to_string(int(directMedian)));
    // No flow waits for the engine as long as the service waits before it gives a stream up, on
    // top of the longest the machine made a flow of the service used directly wait.
    for (int i = 0; i < kFlows; i++) {
        const ReadFlow& a = tunnel[size_t(i)];
        EXPECT_LT(a.longestStallMs, kSendTimeoutMs + directLongest)
            << "flow " << i << " with " << a.received << " of " << a.size << " bytes; the longest stall used directly "
            << directLongest << " ms";
    }
    // Nor does the engine hold every flow back at once (its loop stuck, or the kernel's
    // acknowledgements lost on the device until the stack's retransmission time-out): each flow's
    // longest wait would then be at least that long, where a flow served in its turn waits about as
    // long as it does with the service used directly.
    EXPECT_LT(tunnelMedian, 3 * directMedian + testsupport::ScaledMs(250))
        << "the flows' longest stalls: median " << tunnelMedian << " ms through the tunnel, " << directMedian
        << " ms used directly";
    // The service gave up on no stream (it logs a line for each it closes on its own).
    EXPECT_EQ(service.Log().find("closed:"), std::string::npos) << service.Log().substr(0, 2000);
    service.Stop();
    node.Stop();
    targets.Stop();
}

}  // namespace
