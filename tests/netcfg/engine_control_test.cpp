// Engine control end to end, as the connect worker does it: the device made and addressed, the
// engine started by the connection name, curl through it to a server in another namespace, the
// engine stopped and the device deleted.
//
//   this test's namespace: velko1 10.198.75.60/24 (default route into it), zv0 10.9.0.1/24,
//                          proxy-runner on 127.0.0.1 with the node 10.9.0.2:1080
//   far namespace:         zv1 10.9.0.2/24 with microsocks (the node), the target 10.77.0.1:8080
#include "netcfg/engine_control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "netcfg/adapters.h"
#include "netcfg/system_commands.h"
#include "netcfg_fixture.h"
#include "platform/unique_fd.h"

namespace {

using netcfgtest::Ip;

constexpr const char* kBody = "hello through the tunnel";

// A socket made in the named namespace (it stays there whichever thread uses it).
int SocketIn(const std::string& ns) {
    UniqueFd target(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd self(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    int s = -1;
    if (target && self && ::setns(target.get(), CLONE_NEWNET) == 0) {
        s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::setns(self.get(), CLONE_NEWNET) != 0) std::abort();
    }
    return s;
}

// Answers every request with kBody until stopped.
class TargetServer {
public:
    bool Start(const std::string& ns) {
        fd_.reset(SocketIn(ns));
        const int one = 1;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8080);
        ::inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 8) != 0) {
            return false;
        }
        thread_ = std::thread([this] { Serve(); });
        return true;
    }
    ~TargetServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) continue;
            std::string request;
            char buf[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, size_t(n));
            }
            const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(std::strlen(kBody)) +
                                      "\r\nConnection: close\r\n\r\n" + kBody;
            (void)!::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }

    UniqueFd fd_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

TEST(EngineControl, CurlThroughTheEngineStartedByConnectionName) {
    REQUIRE_NETNS();
    const std::string curl = testsupport::FindProgram("curl");
    const std::string microsocks = testsupport::FindProgram("microsocks");
    if (curl.empty() || microsocks.empty()) GTEST_SKIP() << "needs curl and microsocks";
    testsupport::TempDir dir;
    netcfgtest::InNamespace([&] {
        netcfg::DnsConfig::Options o;
        testsupport::WriteTextFile(dir / "resolv.conf", "nameserver 192.0.2.53\n");
        o.resolvConfPath = dir / "resolv.conf";
        o.backupPath = dir / "backup";
        netcfg::DnsConfig dns(o);
        netcfg::DnsConfig::SetInstanceForTest(&dns);

        const std::string far = "zfar" + std::to_string(::getpid());
        Ip({"netns", "add", far});
        Ip({"link", "add", "zv0", "type", "veth", "peer", "name", "zv1", "netns", far});
        Ip({"addr", "add", "10.9.0.1/24", "dev", "zv0"});
        Ip({"link", "set", "zv0", "up"});
        Ip({"-n", far, "addr", "add", "10.9.0.2/24", "dev", "zv1"});
        Ip({"-n", far, "link", "set", "zv1", "up"});
        Ip({"-n", far, "link", "set", "lo", "up"});
        Ip({"-n", far, "addr", "add", "10.77.0.1/32", "dev", "lo"});

        testsupport::PeerProcess node;
        ASSERT_TRUE(node.Start(
            {testsupport::FindProgram("ip"), "netns", "exec", far, microsocks, "-i", "10.9.0.2", "-p", "1080"},
            dir / "microsocks.log"));
        TargetServer target;
        ASSERT_TRUE(target.Start(far));
        testsupport::RunnerNode runnerNode;
        runnerNode.type = 5;
        runnerNode.host = "10.9.0.2";
        runnerNode.port = 1080;
        testsupport::ProxyRunnerProcess local;
        ASSERT_TRUE(local.Start(ZORVANE_BUILD_DIR "/proxy-runner", runnerNode, dir.path()));

        ASSERT_EQ(netcfg::InstallTapDriver(L"/nowhere"), 1);
        ASSERT_EQ(netcfg::SetTapStaticAddress(L"VELKO 1", true, 5000), 1);
        const uint32_t tap = uint32_t(platform::SystemNetSys().FindLink("velko1")->index);
        EXPECT_EQ(netcfg::TapDeviceSpec(L"VELKO 1"), "tap0901:velko1:10.198.75.60:10.198.75.0:255.255.255.0");

        netcfg::Tun2SocksStartRequest request;
        request.socksPort = local.port();
        request.tapConnectionName = L"VELKO 9";
        EXPECT_EQ(netcfg::StartTun2Socks(request), 0);
        EXPECT_EQ(netcfg::IsTun2SocksRunning(), 0);
        request.tapConnectionName = L"zv0";  // a connection, but not a device of ours
        EXPECT_EQ(netcfg::StartTun2Socks(request), 0);
        request.tapConnectionName = L"VELKO 1";
        ASSERT_EQ(netcfg::StartTun2Socks(request), 1);
        // Running: a second start leaves it as it is, whatever it is given.
        request.tapConnectionName = L"VELKO 9";
        EXPECT_EQ(netcfg::StartTun2Socks(request), 1);

        // The engine reads the device: it has its carrier.
        for (int i = 0; i < 500 && netcfg::IsInterfaceDisconnected(tap); i++) ::usleep(10000);
        EXPECT_EQ(netcfg::IsInterfaceDisconnected(tap), 0);
        std::string out;
        EXPECT_EQ(
            testsupport::RunProgram({curl, "-sS", "--max-time", "20", "http://10.77.0.1:8080/"}, {}, "", 30000, &out),
            0);
        EXPECT_EQ(out, kBody);

        netcfg::StopTun2Socks();
        EXPECT_EQ(netcfg::IsTun2SocksRunning(), 0);
        netcfg::StopTun2Socks();
        EXPECT_EQ(netcfg::IsInterfaceDisconnected(tap), 1);
        ASSERT_EQ(netcfg::RemoveTapDriver(L"/nowhere", false), 1);
        EXPECT_EQ(Ip({"-o", "link", "show", "type", "tun"}), "");
        local.Stop();
        node.Stop();
        Ip({"netns", "del", far});
        netcfg::DnsConfig::SetInstanceForTest(nullptr);
    });
}

}  // namespace
