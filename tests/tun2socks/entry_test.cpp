// The engine's entry points without a device: argument checks, their texts, and failed starts
// that leave nothing behind.
#include <gtest/gtest.h>

#include "base/DebugObject.h"
#include "support/tempdir.h"
#include "tun2socks/tun2socks.h"
#include "tun2socks/tun2socks_internal.h"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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

TEST(EngineEntryTest, ArgumentChecksPrintTheirTextAndTheUsage) {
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

TEST(EngineEntryTest, FailedStartsReturnOneAndLeaveNothingRunning) {
    const long objects = DebugObjectGlobal_Count();
    struct Case {
        const char* what;
        Args args;
    };
    Case cases[] = {
        {"missing device", {}},
        {"no device spec", {}},
        {"unparsable device spec", {}},
        {"IPv6 engine address", {}},
        {"bad mask", {}},
        {"SOCKS port out of range", {}},
        {"SOCKS address without port", {}},
        {"bad UDP-gateway address", {}},
        {"password without user name (accepted, then the device is missing)", {}},
        {"user name and password (accepted, then the device is missing)", {}},
    };
    cases[1].args.tundev = nullptr;
    cases[2].args.tundev = "tap0901:ztmissing0:10.198.75.60:10.198.75.0";
    cases[3].args.ipaddr = "[::1]";
    cases[4].args.netmask = "255.255.255";
    cases[5].args.socks = "127.0.0.1:65536";
    cases[6].args.socks = "127.0.0.1";
    cases[7].args.udpgw = "127.0.0.1:";
    cases[8].args.password = "secret";
    cases[9].args.username = "user";
    cases[9].args.password = "secret";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = Start(c.args);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_FALSE(tun2socks_is_running());
        EXPECT_EQ(DebugObjectGlobal_Count(), objects);
    }
    // A failed open never creates the device it looked for.
    EXPECT_EQ(if_nametoindex("ztmissing0"), 0u);
}

// The stack reports a connection it could not allocate by calling the accept function without
// one: nothing may be touched then.
TEST(EngineEntryTest, AcceptWithoutAConnectionReturnsAtOnce) {
    const int clients = g_engine.num_clients;
    EXPECT_NE(listener_accept_func(nullptr, nullptr, ERR_MEM), ERR_OK);
    EXPECT_EQ(g_engine.num_clients, clients);
    EXPECT_EQ(g_engine.clients_first, nullptr);
}

TEST(EngineEntryTest, StopWithoutEngineReturnsAtOnce) {
    tun2socks_stop(1);
    tun2socks_stop(0);
    EXPECT_FALSE(tun2socks_is_running());
}

}  // namespace
