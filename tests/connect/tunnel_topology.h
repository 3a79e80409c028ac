// The network of the tunnel tests: a client namespace (the test's, /etc an overlay) whose uplink
// veth leads to a node namespace.  There a node (ss-server, danted as a SOCKS4 node or microsocks
// as a SOCKS5 node without UDP) listens on
// 10.9.0.2; on its loopback are the target 10.77.0.1 (HTTP), a host outside the target's /24,
// 10.78.0.1, and the test's DNS servers 10.53.0.1 and 10.53.0.2, served by this process from
// sockets made in that namespace.  The node namespace forwards nothing, but its loopback addresses
// answer the client directly as well: the HTTP service on port 8081 answers with the address it
// sees, the client's own for a direct connection, one of the node's for a connection through it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netcfg/netcfg_fixture.h"
#include "netcfg/system_commands.h"
#include "support/dns_test_server.h"

namespace tunneltest {

using netcfgtest::Ip;
using netcfgtest::WaitFor;

inline constexpr char kBody[] = "through the tunnel\n";
inline constexpr char kClient[] = "10.9.0.1";
inline constexpr char kNode[] = "10.9.0.2";
inline constexpr char kTarget[] = "10.77.0.1";
inline constexpr char kOutside[] = "10.78.0.1";
inline constexpr char kDns1[] = "10.53.0.1";
inline constexpr char kDns2[] = "10.53.0.2";

inline bool CanConnect(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

inline std::string Curl(const std::string& url) {
    std::string out;
    testsupport::RunProgram({testsupport::FindProgram("curl"), "-4", "-sS", "--max-time", "20", url}, {}, "", 30000,
                            &out);
    return out;
}

// The address the service on 8081 of that host saw the request come from.
inline std::string SeenFrom(const std::string& host) {
    return Curl("http://" + host + ":8081/");
}

// The first IPv4 address the system's resolver gives for the name, "" when it gives none.
inline std::string Lookup(const std::string& name) {
    std::string out;
    testsupport::RunProgram({testsupport::FindProgram("getent"), "ahostsv4", name}, {}, "", 30000, &out);
    return out.substr(0, out.find(' '));
}

inline std::string RouteDevice(const std::string& address) {
    const std::string route = Ip({"route", "get", address});
    const size_t at = route.find(" dev ");
    if (at == std::string::npos) return route;
    return route.substr(at + 5, route.find(' ', at + 5) - at - 5);
}

// Sockets bound to addresses of another namespace: a thread of ours enters it to make them; the
// serving happens here.
inline std::vector<int> SocketsIn(const std::string& ns, int type,
                                  const std::vector<std::pair<std::string, uint16_t>>& at) {
    std::vector<int> fds;
    std::thread([&] {
        const int nsFd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) == 0;
        if (nsFd >= 0) ::close(nsFd);
        if (!entered) return;
        for (const auto& [address, port] : at) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
            const int one = 1;
            if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
                if (fd >= 0) ::close(fd);
                return;
            }
            fds.push_back(fd);
        }
    }).join();
    if (fds.size() != at.size()) {
        for (int fd : fds) ::close(fd);
        fds.clear();
    }
    return fds;
}

// One thread answering on a set of sockets until stopped.
class NamespaceServer {
public:
    virtual ~NamespaceServer() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

protected:
    bool Run(std::vector<int> fds) {
        fds_ = std::move(fds);
        if (fds_.empty()) return false;
        thread_ = std::thread([this] {
            std::vector<pollfd> polls;
            for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
            while (!stop_) {
                if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
                for (size_t i = 0; i < polls.size(); ++i)
                    if (polls[i].revents & POLLIN) Serve(i, polls[i].fd);
            }
        });
        return true;
    }
    virtual void Serve(size_t index, int fd) = 0;

private:
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Answers A queries from a table on UDP port 53 of the addresses.
class NamespaceDns : public NamespaceServer {
public:
    ~NamespaceDns() override { Stop(); }
    bool Start(const std::string& ns, const std::vector<std::string>& addresses) {
        std::vector<std::pair<std::string, uint16_t>> at;
        for (const std::string& address : addresses) at.emplace_back(address, 53);
        return Run(SocketsIn(ns, SOCK_DGRAM, at));
    }
    testsupport::DnsTestServer& table() { return table_; }
    int queries() const { return queries_.load(); }

private:
    void Serve(size_t, int fd) override {
        char buffer[4096];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) return;
        ++queries_;
        const std::string reply = table_.Answer(std::string(buffer, size_t(n)));
        if (!reply.empty()) ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }

    testsupport::DnsTestServer table_;  // its table and answers only; it is never started
    std::atomic<int> queries_{0};
};

// HTTP on the target: port 8080 of its address answers every request with kBody, port 8081 of
// every address of the namespace with the address the request came from.
class NamespaceHttp : public NamespaceServer {
public:
    ~NamespaceHttp() override { Stop(); }
    bool Start(const std::string& ns) { return Run(SocketsIn(ns, SOCK_STREAM, {{kTarget, 8080}, {"0.0.0.0", 8081}})); }

private:
    void Serve(size_t index, int listener) override {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
        if (fd < 0) return;
        // The request's head, for a short while at most: a silent client does not hold the others up.
        std::string request;
        char buffer[2048];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, size_t(n));
        }
        char peer[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
        const std::string body = index == 0 ? kBody : peer;
        const std::string reply =
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
};

// A SOCKS5 node without UDP ASSOCIATE: microsocks.
enum class NodeKind { kShadowsocks, kShadowsocksNoUdp, kSocks4, kSocks5NoUdp };

// The namespaces, peers and program folder of one run; made inside the overlay child.
class Topology {
public:
    Topology(testsupport::TempDir& dir, const std::string& tag, NodeKind kind) : dir_(dir), kind_(kind) {
        testsupport::WriteTextFile("/etc/resolv.conf", "nameserver 192.0.2.53\n");
        ns_ = "zcr" + std::to_string(::getpid()) + tag;
        Ip({"netns", "add", ns_});
        Ip({"link", "add", "zc0", "type", "veth", "peer", "name", "zc1", "netns", ns_});
        Ip({"addr", "add", std::string(kClient) + "/24", "dev", "zc0"});
        Ip({"link", "set", "zc0", "up"});
        Ip({"route", "add", "default", "via", kNode});
        Ip({"-n", ns_, "addr", "add", std::string(kNode) + "/24", "dev", "zc1"});
        Ip({"-n", ns_, "link", "set", "zc1", "up"});
        Ip({"-n", ns_, "link", "set", "lo", "up"});
        for (const char* address : {kTarget, kOutside, kDns1, kDns2})
            Ip({"-n", ns_, "addr", "add", std::string(address) + "/32", "dev", "lo"});
        const std::string ip = testsupport::FindProgram("ip");
        switch (kind) {
        case NodeKind::kShadowsocks:
        case NodeKind::kShadowsocksNoUdp: {
            std::vector<std::string> argv = {
                ip,   "netns",  "exec", ns_,          testsupport::FindProgram("ss-server"), "-s", kNode, "-p", "8388",
                "-k", "secret", "-m",   "aes-256-gcm"};
            if (kind == NodeKind::kShadowsocks) argv.push_back("-u");
            EXPECT_TRUE(node_.Start(argv, dir / "ss.log"));
            nodePort_ = 8388;
            break;
        }
        case NodeKind::kSocks4: {
            testsupport::WriteTextFile(dir / "danted.conf", "logoutput: " + (dir / "danted.log") + "\n" +
                                                                "internal: 10.9.0.2 port = 1080\n"
                                                                "external: 10.9.0.2\n"
                                                                "clientmethod: none\nsocksmethod: none\n"
                                                                "user.privileged: root\nuser.unprivileged: nobody\n"
                                                                "client pass { from: 10.9.0.0/24 to: 0.0.0.0/0 }\n"
                                                                "socks pass { from: 10.9.0.0/24 to: 10.0.0.0/8 "
                                                                "command: connect }\n");
            EXPECT_TRUE(node_.Start(
                {ip, "netns", "exec", ns_, testsupport::FindProgram("danted"), "-f", dir / "danted.conf", "-N", "1"},
                dir / "danted.out", {{"TMPDIR", "/tmp"}}));
            nodePort_ = 1080;
            break;
        }
        case NodeKind::kSocks5NoUdp:
            EXPECT_TRUE(node_.Start(
                // Its connections leave from the node's address, as danted's do.
                {ip, "netns", "exec", ns_, testsupport::FindProgram("microsocks"), "-i", kNode, "-p", "1080", "-b",
                 kNode},
                dir / "microsocks.log"));
            nodePort_ = 1080;
            break;
        }
        EXPECT_TRUE(http_.Start(ns_));
        dns_.table().AddA("target.test", kTarget);
        dns_.table().AddA("example.test", kTarget);
        EXPECT_TRUE(dns_.Start(ns_, {kDns1, kDns2}));
        // A busy machine may take a while to start a program.
        ready_ = WaitFor(
            [&] { return CanConnect(kNode, nodePort_) && CanConnect(kTarget, 8080) && CanConnect(kTarget, 8081); },
            90000);
        EXPECT_TRUE(ready_) << "the peers did not start: node " << CanConnect(kNode, nodePort_) << " "
                            << node_.Running() << ", HTTP " << CanConnect(kTarget, 8080) << CanConnect(kTarget, 8081)
                            << "\n"
                            << node_.Log();
        testsupport::WriteTextFile(
            dir / "pd/config/config.ini",
            "[basic]\npublic_dns1=10.53.0.1\npublic_dns2=10.53.0.2\n"
            "[endpoints]\ntcp_test_url_1=http://10.77.0.1:8080/page.txt\n"
            "udp_test_host_1=example.test\nudp_test_dns_1=10.53.0.1:53\n"
            "address_check_url_1=http://10.77.0.1:8081/\naddress_check_url_2=http://10.77.0.1:8081/\n"
            "address_check_url_3=http://10.77.0.1:8081/\n");
        // The adapter as an earlier run leaves it: made, with its static address.
        EXPECT_EQ(netcfg::InstallTapDriver(L"/nowhere"), 1);
        EXPECT_EQ(netcfg::SetTapStaticAddress(L"VELKO 1", false, 0), 1);
    }
    ~Topology() {
        dns_.Stop();
        if (frozen_) node_.Signal(SIGCONT);
        node_.Stop();
        http_.Stop();
        Ip({"netns", "del", ns_});
    }

    bool ready() const { return ready_; }
    // The node keeps taking connections (the kernel's backlog) but answers nothing.
    void FreezeNode() {
        node_.Signal(SIGSTOP);
        frozen_ = true;
    }
    const std::string& ns() const { return ns_; }
    NamespaceDns& dns() { return dns_; }

    // Everything a run may change, once the device has settled.
    std::string Snapshot() {
        EXPECT_TRUE(netcfgtest::WaitForTunReleased("velko1"));
        char link[256] = {};
        const ssize_t n = ::readlink("/etc/resolv.conf", link, sizeof link - 1);
        return netcfgtest::NetworkSnapshot("/etc/resolv.conf") + "resolv.conf link: " + (n > 0 ? link : "none");
    }

    std::string RunnerPath() const { return ZORVANE_BUILD_DIR "/connect-runner"; }
    std::vector<std::string> RunnerArgs(const std::vector<std::string>& extra, const std::string& password = "secret") {
        std::vector<std::string> argv = {RunnerPath(), "--program-dir", dir_ / "pd"};
        if (kind_ == NodeKind::kSocks4) {
            argv.insert(argv.end(), {"--type", "4", "--host", kNode, "--port", "1080"});
        } else if (kind_ == NodeKind::kSocks5NoUdp) {
            argv.insert(argv.end(), {"--type", "5", "--host", kNode, "--port", "1080"});
        } else {
            argv.insert(argv.end(), {"--type", "6", "--host", kNode, "--port", "8388", "--password", password,
                                     "--method", "aes-256-gcm", "--protocol", "origin", "--obfs", "plain"});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    // A packed rule file with the target's /24.
    std::string RulesFile(bool global, bool rulesDirect) {
        const std::string plain = dir_ / "target.txt", packed = dir_ / "target.rules";
        testsupport::WriteTextFile(plain, std::string("#Target net,Target net,") + (global ? "1" : "0") + "," +
                                              (rulesDirect ? "1" : "0") + ",1,0\n10.77.0.0/24\n");
        std::string out;
        EXPECT_EQ(
            testsupport::RunProgram({ZORVANE_BUILD_DIR "/datafile-pack", "--version", "1", "--base64", plain, packed},
                                    {}, "", 30000, &out),
            0)
            << out;
        return packed;
    }

private:
    testsupport::TempDir& dir_;
    NodeKind kind_;
    std::string ns_;
    uint16_t nodePort_ = 0;
    bool ready_ = false;
    testsupport::PeerProcess node_;
    bool frozen_ = false;
    NamespaceHttp http_;
    NamespaceDns dns_;
};

// Runs body in a child with a network namespace of its own and /etc an overlay.
inline void InOverlay(const std::function<void()>& body) {
    const int rc = testsupport::RunWithEtcOverlay(true, [&](const std::string&) {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay file system here";
    EXPECT_EQ(rc, 0) << "see the failures printed above";
}

}  // namespace tunneltest
