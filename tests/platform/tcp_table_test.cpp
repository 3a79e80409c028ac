#include "platform/tcp_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "support/netns.h"
#include "support/tempdir.h"

namespace {

const char kHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

TEST(ParseProcNetTcp, TakesTheLocalPortOfEveryRow) {
    const std::string v4 = std::string(kHeader) +
                           "   0: 0100007F:411A 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
                           "1 1 0000000000000000 100 0 0 10 0\n"
                           "   1: 0100007F:D431 0100007F:411A 06 00000000:00000000 03:00000FA1 00000000     0        0 "
                           "0 3 0000000000000000\n";
    const std::string v6 = std::string(kHeader) +
                           "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
                           "00000000:00000000 00:00000000 00000000     0        0 2 1 0000000000000000 100 0 0 10 0\n";
    std::set<uint16_t> ports;
    ASSERT_TRUE(platform::ParseProcNetTcp(v4, ports));
    ASSERT_TRUE(platform::ParseProcNetTcp(v6, ports));
    EXPECT_EQ((std::set<uint16_t>{0x411A, 0xD431, 0x1F90}), ports);

    std::set<uint16_t> none;
    EXPECT_TRUE(platform::ParseProcNetTcp(kHeader, none));
    EXPECT_TRUE(none.empty());
}

TEST(ParseProcNetTcp, RefusesTextThatIsNotATable) {
    const char* bad[] = {
        "",
        "garbage\n",
        "  sl  local_address\n   0: 0100007F:41ZZ 00000000:0000 0A\n",
        "  sl  local_address\n   0: 0100007F 00000000:0000 0A\n",
        "  sl  local_address\n   0 0100007F:411A 00000000:0000 0A\n",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        std::set<uint16_t> ports{1};
        EXPECT_FALSE(platform::ParseProcNetTcp(text, ports));
        EXPECT_EQ(std::set<uint16_t>{1}, ports);  // nothing of a bad table is added
    }
}

TEST(TcpLocalPortsInUse, AnUnreadableTableIsNoAnswer) {
    testsupport::TempDir dir;
    platform::SetProcNetDirOverride(dir.path());
    EXPECT_FALSE(platform::TcpLocalPortsInUse().has_value());
    testsupport::WriteTextFile(dir / "tcp", "not a table\n");
    EXPECT_FALSE(platform::TcpLocalPortsInUse().has_value());
    // Without IPv6 there is no tcp6 table: that alone is fine.
    testsupport::WriteTextFile(dir / "tcp", kHeader);
    EXPECT_TRUE(platform::TcpLocalPortsInUse().has_value());
    platform::SetProcNetDirOverride("");
}

// A socket with this local port is in TIME_WAIT (state 06) in the IPv4 table.
bool InTimeWait(uint16_t port) {
    std::istringstream in(testsupport::ReadTextFile("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state;
        row >> slot >> local >> remote >> state;
        if (state == "06" && local.size() > 4 && std::stoul(local.substr(local.size() - 4), nullptr, 16) == port)
            return true;
    }
    return false;
}

int Listen(int family, uint16_t port) {
    int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int rc;
    if (family == AF_INET) {
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        struct sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The real tables of a fresh namespace: IPv4 and IPv6 listeners and both ends of a connection.
TEST(TcpLocalPortsInUse, SeesListenersAndConnectionsOfTheNamespace) {
    REQUIRE_NETNS();
    int rc = testsupport::RunInNewNetns([] {
        auto before = platform::TcpLocalPortsInUse();
        if (!before || !before->empty()) return 10;
        int l4 = Listen(AF_INET, 20001), l6 = Listen(AF_INET6, 20002);
        if (l4 < 0 || l6 < 0) return 11;
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(20001);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 12;
        socklen_t len = sizeof a;
        if (::getsockname(c, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 13;
        auto ports = platform::TcpLocalPortsInUse();
        if (!ports) return 14;
        const std::set<uint16_t> want{20001, 20002, ntohs(a.sin_port)};
        return *ports == want ? 0 : 15;
    });
    EXPECT_EQ(0, rc);
}

TEST(TcpPortBindable, FalseForAListenerOrATimeWaitSocket) {
    REQUIRE_NETNS();
    int rc = testsupport::RunInNewNetns([] {
        if (!platform::TcpPortBindable(20010)) return 20;
        int l = Listen(AF_INET, 20010);
        if (l < 0) return 21;
        if (platform::TcpPortBindable(20010)) return 22;
        // IPv6 only listeners count too.
        int l6 = Listen(AF_INET6, 20011);
        if (l6 < 0 || platform::TcpPortBindable(20011)) return 23;

        // Accepted side closes first, so port 20010 ends up in TIME_WAIT.
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(20010);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 24;
        int s = ::accept(l, nullptr, nullptr);
        if (s < 0) return 25;
        ::close(l);
        ::close(s);
        char byte;
        if (::read(c, &byte, 1) != 0) return 26;  // the FIN arrived
        ::close(c);
        for (int i = 0; i < 200 && !InTimeWait(20010); ++i) ::usleep(10000);
        if (!InTimeWait(20010)) return 29;
        auto ports = platform::TcpLocalPortsInUse();
        if (!ports || !ports->count(20010)) return 27;
        return platform::TcpPortBindable(20010) ? 28 : 0;
    });
    EXPECT_EQ(0, rc);
}

}  // namespace
