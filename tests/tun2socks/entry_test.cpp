// The engine's entry points: argument checks and their texts, and starts on a TUN device of the
// test's own that one bad argument makes fail, leaving nothing behind.
#include <gtest/gtest.h>

#include "base/DebugObject.h"
#include "support/netns.h"
#include "support/tempdir.h"
#include "tun2socks/engine_net.h"
#include "tun2socks/tun2socks.h"
#include "tun2socks/tun2socks_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

const char kUsage[] =
    "Usage:\n"
    "    tun2socks\n"
    "        [--help]\n"
    "        [--version]\n"
    "        [--logger <stdout>]\n"
    "        [--loglevel <0-5/none/error/warning/notice/info/debug>]\n"
    "        [--channel-loglevel <channel-name> <0-5/none/error/warning/notice/info/debug>] ...\n"
    "        [--tundev <name>]\n"
    "        --netif-ipaddr <ipaddr>\n"
    "        --netif-netmask <ipnetmask>\n"
    "        --socks-server-addr <addr>\n"
    "        [--netif-ip6addr <addr>]\n"
    "        [--username <username>]\n"
    "        [--password <password>]\n"
    "        [--password-file <file>]\n"
    "        [--append-source-to-username]\n"
    "        [--udpgw-remote-server-addr <addr>]\n"
    "        [--udpgw-max-connections <number>]\n"
    "        [--udpgw-connection-buffer-size <number>]\n"
    "        [--udpgw-transparent-dns]\n"
    "Address format is a.b.c.d:port (IPv4) or [addr]:port (IPv6).\n";

const char kMissingDevice[] = "tap0901:ztmissing0:10.198.75.60:10.198.75.0:255.255.255.0";

struct Args {
    const char* tundev = kMissingDevice;
    const char* ipaddr = "10.198.75.61";
    const char* netmask = "255.255.255.0";
    const char* socks = "127.0.0.1:1080";
    const char* username = nullptr;
    const char* password = nullptr;
    const char* udpgw = nullptr;
};

struct Outcome {
    int result;
    std::string out;
    std::string err;
};

// Runs tun2socks_start with standard output and error going to files.
Outcome Start(const Args& a) {
    testsupport::TempDir dir;
    const std::string outPath = dir.path() + "/out";
    const std::string errPath = dir.path() + "/err";
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = dup(1);
    const int savedErr = dup(2);
    const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(outFd, 1);
    dup2(errFd, 2);
    Outcome o;
    o.result = tun2socks_start(a.tundev, a.ipaddr, a.netmask, a.socks, a.username, a.password, a.udpgw, 0);
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    close(outFd);
    close(errFd);
    o.out = testsupport::ReadTextFile(outPath);
    o.err = testsupport::ReadTextFile(errPath);
    return o;
}

class EngineEntryTest : public ::testing::Test {
protected:
    // A TUN device zt0 of the test's own, in a network namespace of its own that this thread
    // enters for the rest of the test (the engine thread, made by this one, starts there too).
    // The engine's log is captured from here on.
    void EnterDeviceNamespace() {
        enginenet::Namespaces::RemoveStale();
        ns_ = "zt" + std::to_string(getpid()) + "e";
        ASSERT_TRUE(enginenet::Ip({"netns", "add", ns_}));
        created_ = true;
        ASSERT_TRUE(enginenet::Ip({"-n", ns_, "tuntap", "add", "dev", "zt0", "mode", "tun"}));
        ASSERT_TRUE(enginenet::Ip({"-n", ns_, "link", "set", "zt0", "up"}));
        self_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(self_, 0);
        ASSERT_GE(target, 0);
        ASSERT_EQ(setns(target, CLONE_NEWNET), 0);
        close(target);
        entered_ = true;
        ClearLog();
        tun2socks_set_log_output(CaptureLog);
    }
    void TearDown() override {
        tun2socks_set_log_output(nullptr);
        if (tun2socks_is_running()) tun2socks_stop(1);
        if (entered_ && setns(self_, CLONE_NEWNET) != 0) std::abort();  // the rest would run in the wrong namespace
        if (self_ >= 0) close(self_);
        if (created_) enginenet::Ip({"netns", "del", ns_});
    }

    static void CaptureLog(int channel, int level, const char* line) {
        std::lock_guard<std::mutex> lock(log_mutex_);
        log_.push_back({level, std::string(BLog_ChannelName(channel)) + ": " + line});
    }
    static void ClearLog() {
        std::lock_guard<std::mutex> lock(log_mutex_);
        log_.clear();
    }
    // The error lines logged since the last ClearLog, in order.
    static std::vector<std::string> Errors() {
        std::lock_guard<std::mutex> lock(log_mutex_);
        std::vector<std::string> out;
        for (const auto& l : log_) {
            if (l.first == BLOG_ERROR) out.push_back(l.second);
        }
        return out;
    }
    static bool Logged(const std::string& line) {
        std::lock_guard<std::mutex> lock(log_mutex_);
        for (const auto& l : log_) {
            if (l.second == line) return true;
        }
        return false;
    }

    static std::mutex log_mutex_;
    static std::vector<std::pair<int, std::string>> log_;
    std::string ns_;
    bool created_ = false;
    bool entered_ = false;
    int self_ = -1;
};
std::mutex EngineEntryTest::log_mutex_;
std::vector<std::pair<int, std::string>> EngineEntryTest::log_;

TEST_F(EngineEntryTest, ArgumentChecksPrintTheirTextAndTheUsage) {
    const long objects = DebugObjectGlobal_Count();
    struct Case {
        const char* what;
        Args args;
        const char* err;
    };
    Case cases[] = {
        {"no address", {}, "--netif-ipaddr is required\n"},
        {"no mask", {}, "--netif-netmask is required\n"},
        {"no SOCKS server", {}, "--socks-server-addr is required\n"},
        {"user name without password", {}, "username given but password not given\n"},
        {"no address comes first", {}, "--netif-ipaddr is required\n"},
    };
    cases[0].args.ipaddr = nullptr;
    cases[1].args.netmask = nullptr;
    cases[2].args.socks = nullptr;
    cases[3].args.username = "user";
    cases[4].args.ipaddr = nullptr;
    cases[4].args.netmask = nullptr;
    cases[4].args.socks = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = Start(c.args);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, kUsage);
        EXPECT_FALSE(tun2socks_is_running());
        EXPECT_EQ(DebugObjectGlobal_Count(), objects);
    }
}

const char kDevice[] = "tap0901:zt0:10.198.75.60:10.198.75.0:255.255.255.0";

// Each start has a device that opens and one bad argument: the step that refuses it says so, the
// start returns 1 and nothing is left running.  The arguments without a fault do start.
TEST_F(EngineEntryTest, FailedStartsReturnOneAndLeaveNothingRunning) {
    REQUIRE_NETNS();
    ASSERT_NO_FATAL_FAILURE(EnterDeviceNamespace());
    const long objects = DebugObjectGlobal_Count();
    struct Case {
        const char* what;
        Args args;
        std::vector<std::string> errors;  // empty: the engine runs
        size_t auth_entries;              // while it runs
    };
    const std::string badArguments = "tun2socks: [tun2socks_start] Failed to process arguments";
    const std::string badDevice = "tun2socks: [tun2socks_start] BTap_Init failed";
    Case cases[] = {
        {"nothing wrong", {}, {}, 1},
        {"missing device", {}, {"BTap: Could not find device ztmissing0: No such device", badDevice}, 0},
        {"no device spec", {}, {"BTap: no device specification provided", badDevice}, 0},
        {"unparsable device spec", {}, {"BTap: failed to parse TUN device specification", badDevice}, 0},
        {"IPv6 engine address",
         {},
         {"tun2socks: [process_arguments] netif ipaddr: must be an IPv4 address", badArguments},
         0},
        {"unresolvable engine address",
         {},
         {"tun2socks: [process_arguments] netif ipaddr: BIPAddr_Resolve failed", badArguments},
         0},
        {"bad mask", {}, {"tun2socks: [process_arguments] netif netmask: BIPAddr_Resolve failed", badArguments}, 0},
        {"IPv6 mask", {}, {"tun2socks: [process_arguments] netif netmask: must be an IPv4 address", badArguments}, 0},
        {"SOCKS port out of range",
         {},
         {"tun2socks: [process_arguments] socks server addr: BAddr_Parse2 failed", badArguments},
         0},
        {"SOCKS address without port",
         {},
         {"tun2socks: [process_arguments] socks server addr: BAddr_Parse2 failed", badArguments},
         0},
        {"bad UDP-gateway address",
         {},
         {"tun2socks: [process_arguments] remote udpgw server addr: BAddr_Parse2 failed", badArguments},
         0},
        {"password without user name (accepted and ignored)", {}, {}, 1},
        {"user name and password", {}, {}, 2},
    };
    for (Case& c : cases) c.args.tundev = kDevice;
    cases[1].args.tundev = kMissingDevice;
    cases[2].args.tundev = nullptr;
    cases[3].args.tundev = "tap0901:zt0:10.198.75.60:10.198.75.0";
    cases[4].args.ipaddr = "[::1]";
    cases[5].args.ipaddr = "10.198.75.256";
    cases[6].args.netmask = "255.255.255.256";
    cases[7].args.netmask = "[::]";
    cases[8].args.socks = "127.0.0.1:65536";
    cases[9].args.socks = "127.0.0.1";
    cases[10].args.udpgw = "127.0.0.1:";
    cases[11].args.password = "secret";
    cases[12].args.username = "user";
    cases[12].args.password = "secret";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        const Outcome o = Start(c.args);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(Errors(), c.errors);
        if (c.errors.empty()) {
            EXPECT_TRUE(tun2socks_is_running());
            EXPECT_TRUE(Logged("tun2socks: [tun2socks_start] module started YES"));
            EXPECT_EQ(g_engine.socks_num_auth_info, c.auth_entries);
            tun2socks_stop(1);
        } else {
            EXPECT_FALSE(Logged("tun2socks: entering event loop")) << "refused only after the set-up";
        }
        EXPECT_FALSE(tun2socks_is_running());
        EXPECT_EQ(DebugObjectGlobal_Count(), objects);
    }
    // A failed open never creates the device it looked for.
    EXPECT_EQ(if_nametoindex("ztmissing0"), 0u);
}

// The engine leaves the signal dispositions of the program that runs it alone: a SIGTERM to that
// program is the program's, and the engine goes on.
TEST_F(EngineEntryTest, TheProgramKeepsItsOwnSignalHandlers) {
    REQUIRE_NETNS();
    ASSERT_NO_FATAL_FAILURE(EnterDeviceNamespace());
    static std::atomic<int> terms{0};
    struct sigaction own {
    }, saved_term{}, saved_int{};
    own.sa_handler = [](int) { terms++; };
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &own, &saved_term), 0);
    ASSERT_EQ(sigaction(SIGINT, &own, &saved_int), 0);

    Args a;
    a.tundev = kDevice;
    ASSERT_EQ(Start(a).result, 1);
    ASSERT_TRUE(tun2socks_is_running());
    for (int sig : {SIGTERM, SIGINT}) {
        struct sigaction now {};
        ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, own.sa_handler) << "signal " << sig << " was taken over";
    }
    raise(SIGTERM);
    EXPECT_EQ(terms.load(), 1);
    EXPECT_TRUE(tun2socks_is_running()) << "a signal to the program stopped the engine";
    tun2socks_stop(1);
    EXPECT_FALSE(tun2socks_is_running());
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, own.sa_handler);

    sigaction(SIGTERM, &saved_term, nullptr);
    sigaction(SIGINT, &saved_int, nullptr);
}

// The one thread that carries every flow outranks the program's own threads on a busy machine,
// and the thread that started it keeps its priority.
TEST_F(EngineEntryTest, TheEngineThreadRunsAboveTheProgramsPriority) {
    REQUIRE_NETNS();
    ASSERT_NO_FATAL_FAILURE(EnterDeviceNamespace());
    const auto niceOf = [](long tid) {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        return errno == 0 ? nice : 100;
    };
    const long self = syscall(SYS_gettid);
    const int own = niceOf(self);
    const auto lowestOtherNice = [&] {
        int lowest = 100;
        DIR* dir = opendir("/proc/self/task");
        if (dir == nullptr) return lowest;
        while (dirent* entry = readdir(dir)) {
            const long tid = std::atol(entry->d_name);
            if (tid > 0 && tid != self) lowest = std::min(lowest, niceOf(tid));
        }
        closedir(dir);
        return lowest;
    };
    ASSERT_GE(lowestOtherNice(), own) << "a thread of an earlier test still runs above the program";

    Args a;
    a.tundev = kDevice;
    ASSERT_EQ(Start(a).result, 1);
    ASSERT_TRUE(tun2socks_is_running());
    EXPECT_EQ(lowestOtherNice(), -10);
    EXPECT_EQ(niceOf(self), own);
    tun2socks_stop(1);
}

// The stack reports a connection it could not allocate by calling the accept function without
// one: nothing may be touched then.
TEST_F(EngineEntryTest, AcceptWithoutAConnectionReturnsAtOnce) {
    const int clients = g_engine.num_clients;
    EXPECT_NE(listener_accept_func(nullptr, nullptr, ERR_MEM), ERR_OK);
    EXPECT_EQ(g_engine.num_clients, clients);
    EXPECT_EQ(g_engine.clients_first, nullptr);
}

TEST_F(EngineEntryTest, StopWithoutEngineReturnsAtOnce) {
    tun2socks_stop(1);
    tun2socks_stop(0);
    EXPECT_FALSE(tun2socks_is_running());
}

}  // namespace
