// The test peers' own promise: a server started on a port picked free counts as running only
// once it holds that port itself.  A port can be taken between the pick and the server's bind;
// a plain connect would then reach whoever took it, and the test would talk to a stranger.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/peers.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;

// A socket of the test bound to 127.0.0.1 at a port the system picks; a TCP one listens.
struct Held {
    int fd = -1;
    uint16_t port = 0;
    explicit Held(int type) {
        fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            (type != SOCK_STREAM || ::listen(fd, 4) == 0) &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ~Held() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(TestPeersTest, AServerCountsAsListeningOnlyOnAPortItHoldsItself) {
    const std::string microsocks = FindProgram("microsocks"), ssServer = FindProgram("ss-server");
    if (microsocks.empty() || ssServer.empty()) GTEST_SKIP() << "needs microsocks and ss-server";
    TempDir dir;
    const struct Case {
        const char* name;
        int takenType;  // what the test holds on the port
        bool udp;       // the server must hold the UDP port too
    } cases[] = {
        {"TCP port listened on by another", SOCK_STREAM, false},
        {"UDP port bound by another", SOCK_DGRAM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Held taken(c.takenType);
        ASSERT_NE(taken.port, 0);
        const std::string port = std::to_string(taken.port);
        std::vector<std::string> argv{microsocks, "-i", "127.0.0.1", "-p", port};
        if (c.udp) argv = {ssServer, "-s", "127.0.0.1", "-p", port, "-k", "pw", "-m", "aes-256-gcm", "-u"};
        PeerProcess server;
        ASSERT_TRUE(server.Start(argv, dir / (std::string(c.name) + ".log")));
        if (c.takenType == SOCK_STREAM) {
            EXPECT_TRUE(WaitForTcpPort(taken.port, 5000)) << "a connect reaches the holder";
        }
        EXPECT_FALSE(WaitUntilListening(server, taken.port, c.udp, 30000)) << server.Log();
        server.Stop();
    }
}

// The peers that start on a picked port stand on it themselves, TCP and, for ss-server, UDP.
TEST(TestPeersTest, PeersStartedOnPickedPortsHoldThem) {
    if (FindProgram("microsocks").empty() || FindProgram("ss-server").empty())
        GTEST_SKIP() << "needs microsocks and ss-server";
    TempDir dir;
    MicrosocksPeer socks;
    ASSERT_TRUE(socks.Start(dir.path()));
    EXPECT_TRUE(WaitUntilListening(socks.process(), socks.port(), false, 0));
    SsServerPeer ss;
    ASSERT_TRUE(ss.Start(dir.path(), "aes-256-gcm", "pw", true));
    EXPECT_TRUE(WaitUntilListening(ss.process(), ss.port(), true, 0));
    // Another program's port is not theirs.
    EXPECT_FALSE(WaitUntilListening(ss.process(), socks.port(), false, 0));
}

}  // namespace
