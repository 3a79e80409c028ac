// A game beside downloads, as root in the test network of engine_net.h: the whole road of a user's
// machine (the engine in front of the local service, proxy-runner, with a Shadowsocks node), the
// engine kept busy by downloads from a node faster than it, and game datagrams through the engine
// and the service's UDP gateway.  Beside them, in the same run and the same bulk, the same game
// datagrams take the service's own UDP associations, a road without the engine: the machine's load
// weighs on both, and what the tunnel's datagrams see beyond that is the engine's doing.
#include <gtest/gtest.h>

#include "support/deadline.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/tempdir.h"
#include "tun2socks/game_udp.h"
#include "tun2socks/udp_net.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

using namespace enginenet;

const std::string kRunner = std::string(ZORVANE_BUILD_DIR) + "/engine-runner";
const std::string kProxyRunner = std::string(ZORVANE_BUILD_DIR) + "/proxy-runner";
constexpr uint16_t kNodePort = 8388;
constexpr char kMethod[] = "aes-256-gcm";
constexpr char kPassword[] = "game-beside-downloads";

class EngineGameLoadTest : public ::testing::Test {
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
        service_.Stop();
        for (auto& node : nodes_) node->Stop();
        net_.Destroy();
    }

    // The node: ss-server processes sharing its TCP port, so that it sends faster than the engine
    // carries, and one of its own for UDP, so that the downloads do not hold up the datagrams there.
    void StartNode(const std::string& ssServer) {
        const std::vector<std::string> common = {
            IpProgram(), "netns",   "exec", net_.socks, ssServer, "-s", kSocksAddr, "-p", std::to_string(kNodePort),
            "-k",        kPassword, "-m",   kMethod};
        for (int i = 0; i <= kTcpNodeProcesses; i++) {
            std::vector<std::string> argv = common;
            if (i < kTcpNodeProcesses) argv.insert(argv.end(), {"-n", "65536", "--reuse-port"});
            else argv.push_back("-U");
            nodes_.push_back(std::make_unique<testsupport::PeerProcess>());
            ASSERT_TRUE(nodes_.back()->Start(argv, dir_ / ("ss-server-" + std::to_string(i) + ".log")));
        }
        ASSERT_TRUE(WaitListening(net_.client, kSocksAddr, kNodePort, 10000)) << nodes_.front()->Log();
    }

    static constexpr int kTcpNodeProcesses = 4;
    testsupport::TempDir dir_;
    Namespaces net_;
    std::vector<std::unique_ptr<testsupport::PeerProcess>> nodes_;
    testsupport::PeerProcess service_, runner_;
};

// Downloads that keep the engine busy, each over and over until told to stop; the bytes each took.
class Downloads {
public:
    ~Downloads() { Stop(); }

    void Start(const std::string& ns, int flows) {
        received_ = std::make_unique<std::atomic<uint64_t>[]>(size_t(flows));
        for (int i = 0; i < flows; i++) {
            received_[size_t(i)] = 0;
            threads_.emplace_back([this, ns, i] {
                for (uint32_t round = 0; !stop_; round++) {
                    const int fd = ConnectIn(ns, kTargetAddr, kDownloadPort, testsupport::ScaledMs(20000),
                                             testsupport::ScaledMs(60000));
                    if (fd < 0) return;
                    uint8_t req[12] = {};
                    const uint64_t size = uint64_t(64) << 20;
                    for (int b = 0; b < 8; b++) req[b] = uint8_t(size >> (56 - 8 * b));
                    req[11] = uint8_t(round);
                    if (SendAll(fd, req, sizeof(req))) {
                        std::vector<uint8_t> buf(64 * 1024);
                        ssize_t r;
                        while (!stop_ && (r = ::recv(fd, buf.data(), buf.size(), 0)) > 0)
                            received_[size_t(i)] += uint64_t(r);
                    }
                    ::close(fd);
                }
            });
        }
    }

    void Stop() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    uint64_t Least() const {
        uint64_t least = UINT64_MAX;
        for (size_t i = 0; i < threads_.size(); i++) least = std::min(least, received_[i].load());
        return threads_.empty() ? 0 : least;
    }

private:
    std::atomic<bool> stop_{false};
    std::unique_ptr<std::atomic<uint64_t>[]> received_;
    std::vector<std::thread> threads_;
};

// Game datagrams through the engine must not queue behind the downloads it carries: the engine
// serves its sources by the bytes they move, so a flow of 100-byte datagrams is not held to one
// datagram for each 64 KiB read of every download.  Held to that, 8 game flows of 64 datagrams a
// second waited seconds in the engine and most were lost, while the same datagrams through the
// service's own associations took a millisecond.
TEST_F(EngineGameLoadTest, GameDatagramsThroughTheEngineBesideDownloadsKeepUpWithTheServicesOwnAssociations) {
    const std::string ssServer = testsupport::FindProgram("ss-server");
    if (ssServer.empty()) GTEST_SKIP() << "needs ss-server";
    ASSERT_EQ(access(kProxyRunner.c_str(), X_OK), 0) << "needs " << kProxyRunner;
    ASSERT_TRUE(HoldFarSideBuffers(net_, 512 << 10));
    TargetServers targets;
    ASSERT_TRUE(targets.Start(net_.target));
    UdpEcho echo;
    ASSERT_TRUE(echo.Start(net_.target, kTargetAddr, kUdpEchoPort));
    StartNode(ssServer);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(
        service_.Start({IpProgram(), "netns", "exec", net_.client, kProxyRunner, "--type", "6", "--host", kSocksAddr,
                        "--port", std::to_string(kNodePort), "--method", kMethod, "--listen-port", "0"},
                       dir_ / "proxy-runner.log", {{"ZORVANE_PASSWORD", kPassword}}));
    const auto listening = service_.WaitForLogLine("listening 127.0.0.1:", 15000);
    ASSERT_TRUE(listening.has_value()) << service_.Log();
    const uint16_t servicePort = uint16_t(std::atoi(listening->c_str()));
    ASSERT_TRUE(StartRunner(runner_, kRunner, net_, "127.0.0.1:" + std::to_string(servicePort), dir_ / "runner.log",
                            {"--udpgw-remote-server-addr", "127.0.0.1:7300"}))
        << runner_.Log();

    // Every download under way and past its start before the game begins.
    constexpr int kDownloads = 50;
    Downloads downloads;
    downloads.Start(net_.client, kDownloads);
    ASSERT_TRUE(testsupport::WaitFor([&] { return downloads.Least() >= (4u << 20); }, 60000))
        << "a download did not get going; the least took " << downloads.Least() << " bytes";

    // A game's traffic: 8 flows of 64 datagrams a second, 60-200 bytes each.
    constexpr int kFlows = 8, kRate = 64, kDatagrams = kFlows * kRate * 5;
    GameTraffic tunnel, associations;
    ASSERT_TRUE(tunnel.Start(net_.client, kFlows, kRate, kTargetAddr, kUdpEchoPort));
    ASSERT_TRUE(associations.Start(net_.client, kFlows, kRate, kTargetAddr, kUdpEchoPort, servicePort))
        << service_.Log();
    const uint64_t before = downloads.Least();
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return tunnel.Result().sent >= kDatagrams && associations.Result().sent >= kDatagrams; }, 60000));
    tunnel.StopSending();
    associations.StopSending();
    // The downloads moved all along.
    EXPECT_GT(downloads.Least(), before);
    tunnel.Stop(2000);
    associations.Stop(2000);
    downloads.Stop();

    const GameResult t = tunnel.Result(), a = associations.Result();
    const auto figures = [](const GameResult& r) {
        return "p50 " + std::to_string(r.Percentile(50)) + " ms, p99 " + std::to_string(r.Percentile(99)) +
               " ms, lost " + std::to_string(r.lost()) + " of " + std::to_string(r.sent);
    };
    SCOPED_TRACE("through the engine: " + figures(t) + "; through the service's associations: " + figures(a));
    EXPECT_EQ(t.corrupt, 0);
    EXPECT_EQ(a.corrupt, 0);
    // What the machine's load costs the associations it may cost the engine's datagrams too, up to
    // twice over: they pass more threads on their way, each of which may wait for a processor.
    // Queued behind the downloads they waited seconds, and most were lost.  Losses count as shares:
    // the tunnel's flows start sending while the associations are still being made, so they send
    // more.
    const auto lostShare = [](const GameResult& r) { return double(r.lost()) / r.sent; };
    EXPECT_LE(lostShare(t), 2 * lostShare(a) + 0.1);
    EXPECT_LE(t.Percentile(50), 2 * a.Percentile(50) + testsupport::ScaledMs(20));
    EXPECT_LE(t.Percentile(99), 2 * a.Percentile(99) + testsupport::ScaledMs(200));
    RecordProperty("tunnel", figures(t));
    RecordProperty("associations", figures(a));
    targets.Stop();
}

}  // namespace
