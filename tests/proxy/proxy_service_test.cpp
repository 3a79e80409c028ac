// The service functions: choosing the node, host routes through the route manager hook, the
// local-address tests and localhost.ini, start-up, and the listener's ports and accept errors
// (those in network namespaces of their own, so real ports cannot interfere).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ini.h"
#include "foundation/text.h"
#include "platform/net_init.h"
#include "proxy/engine_state.h"
#include "proxy/listener.h"
#include "proxy/node_info.h"
#include "proxy/proxy_service.h"
#include "proxy/route_hook.h"
#include "proxy/socks_peers.h"
#include "support/child.h"
#include "support/netns.h"
#include "support/tempdir.h"

namespace socks_test {
namespace {

CNodeInfo MakeNode(int type, const std::string& host, uint16_t port, const std::string& password = "",
                   const std::string& method = "") {
    CNodeInfo node;
    node.SetType(type);
    node.SetHost(host);
    node.SetPort(port);
    node.SetPassword(password);
    node.SetMethod(method);
    return node;
}

TEST(SetCurrentNodeTest, AcceptsOnlyNodesASessionCanUse) {
    struct NodeCase {
        const char* name;
        CNodeInfo node;
        int accepted;
    };
    NodeCase cases[] = {
        {"Shadowsocks node", MakeNode(6, "ss.example", 8388, "pw", "aes-256-cfb"), 1},
        {"Shadowsocks node without method", MakeNode(6, "ss.example", 8388, "pw", ""), 0},
        {"Shadowsocks node without password", MakeNode(6, "ss.example", 8388, "", "aes-256-cfb"), 0},
        {"Shadowsocks node without host", MakeNode(6, "", 8388, "pw", "aes-256-cfb"), 0},
        {"Shadowsocks node with port 0", MakeNode(6, "ss.example", 0, "pw", "aes-256-cfb"), 0},
        {"SOCKS5 node", MakeNode(5, "127.0.0.1", 1080), 1},
        {"SOCKS5 node with port 0", MakeNode(5, "127.0.0.1", 0), 0},
        {"SOCKS4 node without host", MakeNode(4, "", 1080), 0},
        {"SOCKS4 node", MakeNode(4, "h", 1), 1},
        {"HTTP node", MakeNode(3, "proxy.example", 3128), 1},
        {"type 7", MakeNode(7, "h", 1), 0},
        {"type 2", MakeNode(2, "h", 1), 0},
    };
    CNodeInfo keeper = MakeNode(5, "127.0.0.1", 1);
    for (NodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SetCurrentNode(&keeper), 1);
        EXPECT_EQ(SetCurrentNode(&c.node), c.accepted);
        // A refused node leaves the current one in place.
        EXPECT_EQ(g_pCurrentNode.load(), c.accepted ? &c.node : &keeper);
    }
    EXPECT_EQ(SetCurrentNode(nullptr), 0);
    g_pCurrentNode = nullptr;
}

class FakeRouter : public CProxyRouteHook {
public:
    bool HasRoute(const std::string& dest, const std::string& mask) override {
        return known.count(dest + "/" + mask) != 0;
    }
    bool AddRouteGlobal(const std::string& dest, const std::string& mask, int metric) override {
        added.push_back(dest + "/" + mask + " metric " + std::to_string(metric));
        if (refuse) return false;
        known.insert(dest + "/" + mask);
        return true;
    }
    std::set<std::string> known;
    std::vector<std::string> added;
    bool refuse = false;
};

class HostRouteTest : public ::testing::Test {
protected:
    void TearDown() override {
        SetRouteManager(nullptr);
        ClearRoutedHosts();
    }
};

TEST_F(HostRouteTest, WithoutARouteManagerEveryHostCountsAsRouted) {
    SetRouteManager(nullptr);
    EXPECT_TRUE(IsHostRouted("203.0.113.5"));
    AddHostRouteOnce("203.0.113.5", 0);
    // Nothing was recorded meanwhile.
    FakeRouter router;
    SetRouteManager(&router);
    EXPECT_FALSE(IsHostRouted("203.0.113.5"));
}

TEST_F(HostRouteTest, AHostRouteIsAddedOnceAndRecorded) {
    FakeRouter router;
    SetRouteManager(&router);
    AddHostRouteOnce("203.0.113.5", 0);
    AddHostRouteOnce("203.0.113.5", 0);
    EXPECT_EQ(router.added, std::vector<std::string>{"203.0.113.5/255.255.255.255 metric 1"});
    EXPECT_TRUE(IsHostRouted("203.0.113.5"));
    EXPECT_FALSE(IsHostRouted("203.0.113.6"));

    ClearRoutedHosts();
    EXPECT_FALSE(IsHostRouted("203.0.113.5"));
    AddHostRouteOnce("203.0.113.5", 0);
    EXPECT_EQ(router.added.size(), 2u);
}

TEST_F(HostRouteTest, AKnownRouteIsOnlyRecordedForDnsDestinations) {
    FakeRouter router;
    router.known = {"198.51.100.1/255.255.255.255", "198.51.100.2/255.255.255.255"};
    SetRouteManager(&router);
    AddHostRouteOnce("198.51.100.1", 1);
    EXPECT_TRUE(router.added.empty());
    EXPECT_TRUE(IsHostRouted("198.51.100.1"));
    // Without the DNS flag the route is added all the same.
    AddHostRouteOnce("198.51.100.2", 0);
    EXPECT_EQ(router.added, std::vector<std::string>{"198.51.100.2/255.255.255.255 metric 1"});
}

TEST_F(HostRouteTest, ARefusedRouteIsNotRecordedAndIsTriedAgain) {
    FakeRouter router;
    router.refuse = true;
    SetRouteManager(&router);
    AddHostRouteOnce("192.0.2.9", 0);
    EXPECT_FALSE(IsHostRouted("192.0.2.9"));
    router.refuse = false;
    AddHostRouteOnce("192.0.2.9", 0);
    EXPECT_TRUE(IsHostRouted("192.0.2.9"));
    EXPECT_EQ(router.added.size(), 2u);
}

in_addr Ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

std::string IniValue(const std::string& dir, const wchar_t* key) {
    CIni ini(Utf8ToWide(dir + "/config/localhost.ini").c_str());
    return ini.IsKeyExist(L"basic", key) ? WideToUtf8(ini.GetString(L"basic", key)) : "<missing>";
}

TEST(LocalHostTest, LocalhostIniListsTheMachinesNameAndAddresses) {
    struct IniCase {
        const char* name;
        const char* hostName;
        std::vector<const char*> addresses;
        bool resolved;
        int result;
        std::string dummyIp, hostname, iplist;
    } cases[] = {
        {"two addresses", "box", {"192.168.1.10", "172.16.0.4"}, true, 1, "10", "box", "192.168.1.10,172.16.0.4"},
        {"an address in 10/8", "box", {"192.168.1.10", "10.2.3.4"}, true, 1, "240", "box", "192.168.1.10,10.2.3.4"},
        {"name without addresses", "box", {}, false, 0, "10", "box", "<missing>"},
        {"no host name", nullptr, {}, false, 0, "10", "<missing>", "<missing>"},
    };
    for (const IniCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        std::vector<in_addr> addresses;
        for (const char* a : c.addresses) addresses.push_back(Ip(a));
        EXPECT_EQ(WriteLocalhostIniWith(Utf8ToWide(dir.path()).c_str(), c.hostName, c.resolved ? &addresses : nullptr),
                  c.result);
        EXPECT_EQ(IniValue(dir.path(), L"dummyip"), c.dummyIp);
        EXPECT_EQ(IniValue(dir.path(), L"hostname"), c.hostname);
        EXPECT_EQ(IniValue(dir.path(), L"iplist"), c.iplist);
        EXPECT_EQ(std::to_string(GetDummyIpFirstOctet()), c.dummyIp);
    }
}

TEST(LocalHostTest, LoopbackTheMachinesNameAndItsSubnetsAreLocal) {
    testsupport::TempDir dir;
    std::vector<in_addr> addresses = {Ip("192.168.1.10"), Ip("10.2.3.4")};
    ASSERT_EQ(WriteLocalhostIniWith(Utf8ToWide(dir.path()).c_str(), "MyBox", &addresses), 1);
    struct HostCase {
        const char* text;
        bool local;
    } cases[] = {
        {"localhost", true},  {"LOCALHOST", true},    {"mybox", true},
        {"MYBOX", true},      {"otherbox", false},    {"127.5.5.5", true},
        {"127.0.0.1", true},  {"192.168.1.77", true}, {"192.168.2.10", false},
        {"10.2.3.200", true}, {"10.2.4.1", false},    {"", false},
        {"192.168.1", false}, {"128.0.0.1", false},   {"localhost.example", false},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsLocalHost(c.text), c.local);
        EXPECT_EQ(IsLocalHostW(Utf8ToWide(c.text).c_str()), c.local);
    }
    EXPECT_TRUE(IsLocalHost(nullptr));
    EXPECT_TRUE(IsLocalHostW(nullptr));
}

// Start-up for real, in a namespace of its own: the machine's name ("localhost", in a UTS
// namespace of its own), the addresses of its interfaces (a veth pair carries the LAN
// addresses), libsodium, the PAC path.
TEST(ProxyStartupTest, InitProxyCoreWritesLocalhostIniAndReadiesLibsodium) {
    REQUIRE_NETNS();
    struct StartupCase {
        const char* name;
        std::vector<const char*> vethAddresses;  // with prefix length
        std::string iplist, dummyIp;
        std::vector<const char*> local, notLocal;
    } cases[] = {
        {"loopback only", {}, "127.0.0.1", "10", {"127.0.0.1"}, {"192.168.77.10"}},
        {"a LAN address",
         {"192.168.77.10/24"},
         "192.168.77.10",
         "10",
         {"192.168.77.10", "192.168.77.200"},
         {"192.168.78.10", "172.16.0.1"}},
        {"an address in 10/8 beside it",
         {"192.168.77.10/24", "10.9.8.7/16"},
         "192.168.77.10,10.9.8.7",
         "240",
         {"192.168.77.10", "10.9.8.1"},
         {"10.9.9.1", "192.168.78.10"}},
    };
    for (const StartupCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string path = dir.path();
        const int rc = testsupport::RunInNewNetns([&] {
            if (unshare(CLONE_NEWUTS) != 0 || sethostname("localhost", 9) != 0) return 77;
            if (!c.vethAddresses.empty()) {
                const std::vector<std::vector<std::string>> steps = {
                    {"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
                    {"link", "set", "lan0", "up"},
                    {"link", "set", "lan1", "up"},
                };
                for (const auto& step : steps) {
                    std::vector<std::string> argv = {"/usr/sbin/ip"};
                    argv.insert(argv.end(), step.begin(), step.end());
                    if (testsupport::RunProgram(argv) != 0) return 20;
                }
                for (const char* address : c.vethAddresses) {
                    if (testsupport::RunProgram({"/usr/sbin/ip", "addr", "add", address, "dev", "lan0"}) != 0)
                        return 21;
                }
            }
            InitProxyCore(Utf8ToWide(path).c_str());
            if (g_bCryptoInitFailed.load()) return 10;
            if (GetProxyProgramDir() != Utf8ToWide(path)) return 11;
            if (g_localProxyConfig.GetPacPath() != path + "/config/pac.txt") return 12;
            if (IniValue(path, L"hostname") != "localhost") return 13;
            if (IniValue(path, L"iplist") != c.iplist) return 14;
            if (IniValue(path, L"dummyip") != c.dummyIp) return 15;
            for (const char* address : c.local)
                if (!IsLocalHost(address)) return 16;
            for (const char* address : c.notLocal)
                if (IsLocalHost(address)) return 17;
            return 0;
        });
        if (rc == 77) GTEST_SKIP() << "no UTS namespace here";
        EXPECT_EQ(rc, 0);
    }
}

class ListenerNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NETNS();
        ASSERT_FALSE(IsProxyCoreRunning());
        ASSERT_TRUE(WaitForSessionThreads(5000));
        SetProxyProgramDir(Utf8ToWide(dir_.path()));
    }
    testsupport::TempDir dir_;
};

TEST_F(ListenerNetnsTest, ATakenDefaultPortMovesTheServiceToTheNextOne) {
    const int rc = testsupport::RunInNewNetns([] {
        UniqueFd taken = ListenTcp("127.0.0.1", 16666);
        if (!taken.valid()) return 10;
        if (StartProxyCore(nullptr, nullptr, 0) != 1) return 11;
        if (GetProxyCorePort() != 16667) return 12;
        if (!ConnectTcp(16667).valid()) return 13;
        StopProxyCore();
        // Asked for the taken port itself, the listener moves on by itself.
        if (StartProxyCore(nullptr, nullptr, 16666) != 1) return 14;
        if (GetProxyCorePort() != 16667) return 15;
        StopProxyCore();
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(ListenerNetnsTest, AHundredTakenPortsFailWithBindError) {
    const int rc = testsupport::RunInNewNetns([] {
        std::vector<UniqueFd> taken;
        for (uint16_t p = 30000; p < 30100; ++p) {
            taken.push_back(ListenTcp("127.0.0.1", p));
            if (!taken.back().valid()) return 10;
        }
        if (StartProxyCore(nullptr, nullptr, 30000) != 0) return 11;
        if (g_listener.lastError.load() != kListenerBindFailed) return 12;
        if (IsProxyCoreRunning()) return 13;
        // The hundredth port is still tried.
        taken.back().reset();
        if (StartProxyCore(nullptr, nullptr, 30000) != 1) return 14;
        if (GetProxyCorePort() != 30099) return 15;
        StopProxyCore();
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// The system calls the process's other threads are blocked in, read through files opened while
// descriptors were still free (each read from the start gives the call anew).
class OtherThreadsCalls {
public:
    OtherThreadsCalls() {
        const std::string self = std::to_string(gettid());
        if (DIR* dir = opendir("/proc/self/task")) {
            while (dirent* entry = readdir(dir)) {
                const std::string tid = entry->d_name;
                if (tid == "." || tid == ".." || tid == self) continue;
                const int fd = open(("/proc/self/task/" + tid + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) fds_.push_back(fd);
            }
            closedir(dir);
        }
    }
    ~OtherThreadsCalls() {
        for (int fd : fds_) close(fd);
    }
    // Waits until a thread is blocked in the call with these leading fields (number, arguments;
    // "*" matches any).
    bool WaitFor(const std::vector<std::string>& leading, int timeoutMs) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            for (int fd : fds_) {
                char text[256] = {};
                if (pread(fd, text, sizeof(text) - 1, 0) <= 0) continue;
                std::istringstream fields(text);
                bool match = true;
                for (const std::string& want : leading) {
                    std::string field;
                    match = match && (fields >> field) && (want == "*" || field == want);
                }
                if (match) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

private:
    std::vector<int> fds_;
};

// With the descriptor table full, the listener's spare descriptor lets one pending client in; once
// the spare is spent accept fails with EMFILE, and the listener waits and goes on instead of closing.
TEST_F(ListenerNetnsTest, RunningOutOfDescriptorsDoesNotEndTheListener) {
    const int rc = testsupport::RunInNewNetns([] {
        auto* node = new CNodeInfo();  // the child ends with _exit
        node->SetType(kNodeTypeSocks5);
        node->SetHost("127.0.0.1");
        node->SetPort(9);
        if (SetCurrentNode(node) != 1) return 10;
        if (StartProxyCore(nullptr, nullptr, 0) != 1) return 11;
        const uint16_t port = GetProxyCorePort();
        sockaddr_in address = Address("127.0.0.1", port);
        {
            // One session while descriptors are free: the undefined-behaviour sanitizer checks a
            // class's vptr the first time it meets it and needs a descriptor for that, which a
            // full table would deny it (it then reports a bad vptr that is not there).
            UniqueFd warm(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (connect(warm.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 21;
            SendBytes(warm.get(), Bytes({5, 1, 0}));
            if (RecvN(warm.get(), 2, 3000) != Bytes({5, 0})) return 22;
        }
        if (!WaitForSessionThreads(10000)) return 23;
        const OtherThreadsCalls threads;  // only the accept thread runs beside this one
        // Waiting for new clients (poll of two descriptors), it has taken its spare.
        if (!threads.WaitFor({std::to_string(SYS_poll), "*", "0x2"}, 10000)) return 20;
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 128;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 12;
        UniqueFd first(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        UniqueFd second(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        std::vector<int> fillers;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
        if (errno != EMFILE) return 13;
        // The spare's slot takes the first client while the table is still full.
        if (connect(first.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 14;
        SendBytes(first.get(), Bytes({5, 1, 0}));
        if (RecvN(first.get(), 2, 3000) != Bytes({5, 0})) return 18;
        if (connect(second.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 19;
        // Its back-off after the failed accept: poll of the wake descriptor alone, for 100 ms.
        static_assert(kAcceptBackoffMs == 100);
        if (!threads.WaitFor({std::to_string(SYS_poll), "*", "0x1", "0x64"}, 10000)) return 17;
        for (int fd : fillers) close(fd);
        if (!IsProxyCoreRunning()) return 15;
        SendBytes(second.get(), Bytes({5, 1, 0}));
        if (RecvN(second.get(), 2, 3000) != Bytes({5, 0})) return 16;
        first.reset();  // the sessions end, so the stop need not wait for them
        second.reset();
        StopProxyCore();
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace socks_test
