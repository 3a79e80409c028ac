// End to end on loopback: the test is the tunnel engine's gateway client.  It opens the gateway
// stream with a SOCKS5 CONNECT to 127.0.0.1:7300 through proxy-runner and sends frames; the node is
// a real ss-server with its UDP relay, or danted with UDP ASSOCIATE; the datagrams go to our own UDP
// echo server and the echoes must come back as frames with its address and port.
#include <gtest/gtest.h>

#include <string>

#include "support/peers.h"
#include "support/tempdir.h"
#include "udpgw_harness.h"

using namespace udpgw_test;
using namespace testsupport;

namespace {

const std::string kRunner = ZORVANE_BUILD_DIR "/proxy-runner";
constexpr char kPassword[] = "udpgw-e2e-password";

std::string Tail(const std::string& text, size_t n = 2000) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// Greeting and CONNECT 127.0.0.1:7300; the stream, or -1.
int OpenGatewayStream(uint16_t socksPort, std::string& why) {
    const int fd = ConnectLoopback(socksPort, 5000);
    if (fd < 0) {
        why = "cannot connect";
        return -1;
    }
    const uint8_t greeting[] = {5, 1, 0};
    uint8_t method[2];
    const uint8_t request[] = {5, 1, 0, 1, 127, 0, 0, 1, 7300 >> 8, 7300 & 0xFF};
    uint8_t reply[10];
    if (!SendAllTimed(fd, greeting, 3, 5000) || !RecvExactTimed(fd, method, 2, 5000) || method[1] != 0 ||
        !SendAllTimed(fd, request, sizeof(request), 5000) || !RecvExactTimed(fd, reply, 10, 10000)) {
        why = "the SOCKS5 dialogue failed";
        ::close(fd);
        return -1;
    }
    if (reply[0] != 5 || reply[1] != 0) {
        why = "CONNECT refused with " + std::to_string(reply[1]);
        ::close(fd);
        return -1;
    }
    return fd;
}

class UdpGwE2eTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(echo_.Start()); }

    // Datagrams of 1, 512 and 1472 bytes, each on its own connection id, come back echoed with the
    // echo server as their source.  Loopback UDP rarely drops, but a frame is sent again when its
    // reply does not come.
    void ExpectEchoes(uint16_t socksPort, PeerProcess& runner, PeerProcess& peer) {
        std::string why;
        const int stream = OpenGatewayStream(socksPort, why);
        ASSERT_GE(stream, 0) << why << "\nrunner:\n" << Tail(runner.Log());
        const BAddr echo = V4("127.0.0.1", echo_.port());
        const size_t sizes[] = {1, 512, 1472};
        for (uint16_t i = 0; i < 3; ++i) {
            SCOPED_TRACE("datagram of " + std::to_string(sizes[i]) + " bytes");
            const uint16_t conid = static_cast<uint16_t>(100 + i);
            const std::string payload = Pattern(sizes[i], i);
            bool echoed = false;
            for (int attempt = 0; attempt < 3 && !echoed; ++attempt) {
                const std::string frame = Frame(attempt == 0 ? UDPGW_FLAG_REBIND : 0, conid, echo, payload);
                ASSERT_TRUE(SendAllTimed(stream, frame.data(), frame.size(), 5000));
                ReplyFrame reply;
                while (ReadFrame(stream, reply, 4000)) {
                    if (reply.conid != conid) continue;  // a late echo of an earlier attempt
                    EXPECT_EQ(reply.flags, 0);
                    EXPECT_TRUE(BAddr_Equal(reply.addr, echo)) << "the reply's source is not the echo server";
                    EXPECT_EQ(reply.payload, payload);
                    echoed = true;
                    break;
                }
            }
            EXPECT_TRUE(echoed) << "no echo\nrunner:\n" << Tail(runner.Log()) << "\nnode:\n" << Tail(peer.Log());
        }
        ::close(stream);
    }

    TempDir dir_;
    UdpEchoServer echo_;
};

class UdpGwSsE2eTest : public UdpGwE2eTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UdpGwSsE2eTest, DatagramsComeBackThroughSsServer) {
    SsServerPeer server;
    ASSERT_TRUE(server.Start(dir_.path(), GetParam(), kPassword, true)) << "ss-server did not start";
    RunnerNode node;
    node.type = 6;
    node.port = server.port();
    node.password = kPassword;
    node.method = GetParam();
    ProxyRunnerProcess runner;
    ASSERT_TRUE(runner.Start(kRunner, node, dir_.path())) << Tail(runner.process().Log());
    ExpectEchoes(runner.port(), runner.process(), server.process());
    EXPECT_GT(echo_.datagramsEchoed(), 2);
    EXPECT_EQ(runner.Stop(), 0);
}

// An AEAD and a stream cipher of each kind.
INSTANTIATE_TEST_SUITE_P(Methods, UdpGwSsE2eTest,
                         ::testing::Values("aes-256-gcm", "chacha20-ietf-poly1305", "aes-256-cfb", "chacha20-ietf"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

TEST_F(UdpGwE2eTest, DatagramsComeBackThroughDanted) {
    DantedPeer danted;
    if (FindProgram("danted").empty()) GTEST_SKIP() << "danted is not installed";
    ASSERT_TRUE(danted.Start(dir_.path())) << "danted did not start";
    RunnerNode node;
    node.type = 5;
    node.port = danted.port();
    ProxyRunnerProcess runner;
    ASSERT_TRUE(runner.Start(kRunner, node, dir_.path())) << Tail(runner.process().Log());
    ExpectEchoes(runner.port(), runner.process(), danted.process());
    EXPECT_EQ(runner.Stop(), 0);
}

}  // namespace
