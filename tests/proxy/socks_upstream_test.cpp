// Sessions through SOCKS4 and SOCKS5 nodes: the request repeated upstream byte for byte, the
// node's answers (whole, split, refused, malformed), the reply to the local client, the relay,
// the node's counters, a dead node, the UDP-gateway address and the relay flag.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "proxy/socks_client.h"
#include "proxy/socks_service_fixture.h"
#include "proxy/testing.h"
#include "support/deadline.h"

namespace socks_test {
namespace {

using Up = ScriptedUpstream;

class SocksUpstreamTest : public SocksServiceTest {};

const std::string kGreeting = Bytes({5, 1, 0});
// CONNECT 127.0.0.1:8080 and example.com:443, as the local client and the SOCKS5 node see them.
const std::string kIpRequest = Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});
const std::string kNameRequest = Bytes({5, 1, 0, 3, 11}) + "example.com" + Bytes({0x01, 0xBB});
const std::string kBoundReply = Bytes({5, 0, 0, 1, 10, 1, 2, 3, 0x1F, 0x90});

struct UpstreamCase {
    const char* name;
    int nodeType;
    std::string nodeUser, nodePassword;
    std::string clientBytes;  // greeting (SOCKS5) and request, as the local client sends them
    bool clientSplit;         // one byte per segment
    std::vector<Up::Step> upstream;
    bool ok;
    int replyVersion;  // form of the reply to the local client
};

std::vector<UpstreamCase> UpstreamCases() {
    const std::string socks4Request = Bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1});
    return {
        {"SOCKS5 node, name target, replies split",
         kNodeTypeSocks5,
         "",
         "",
         kGreeting + kNameRequest,
         false,
         {Up::Expect(kGreeting), Up::SendSplit(Bytes({5, 0})), Up::Expect(kNameRequest), Up::SendSplit(kBoundReply)},
         true,
         5},
        {"SOCKS5 node, client request split",
         kNodeTypeSocks5,
         "",
         "",
         kGreeting + kIpRequest,
         true,
         {Up::Expect(kGreeting), Up::Send(Bytes({5, 0})), Up::Expect(kIpRequest), Up::Send(kBoundReply)},
         true,
         5},
        {"user u, empty password",
         kNodeTypeSocks5,
         "u",
         "",
         kGreeting + kIpRequest,
         false,
         {Up::Expect(Bytes({5, 1, 2})), Up::Send(Bytes({5, 2})), Up::Expect(Bytes({1, 1, 'u', 0})),
          Up::Send(Bytes({1, 0})), Up::Expect(kIpRequest), Up::Send(kBoundReply)},
         true,
         5},
        {"user and password",
         kNodeTypeSocks5,
         "name",
         "secret",
         kGreeting + kIpRequest,
         false,
         {Up::Expect(Bytes({5, 1, 2})), Up::SendSplit(Bytes({5, 2})),
          Up::Expect(Bytes({1, 4}) + "name" + Bytes({6}) + "secret"), Up::SendSplit(Bytes({1, 0})),
          Up::Expect(kIpRequest), Up::Send(kBoundReply)},
         true,
         5},
        {"user given, node chooses no auth",
         kNodeTypeSocks5,
         "u",
         "p",
         kGreeting + kIpRequest,
         false,
         {Up::Expect(Bytes({5, 1, 2})), Up::Send(Bytes({5, 0})), Up::Expect(kIpRequest), Up::Send(kBoundReply)},
         true,
         5},
        {"bound address as a name",
         kNodeTypeSocks5,
         "",
         "",
         kGreeting + kIpRequest,
         false,
         {Up::Expect(kGreeting), Up::Send(Bytes({5, 0})), Up::Expect(kIpRequest),
          Up::SendSplit(Bytes({5, 0, 0, 3, 4}) + "host" + Bytes({0, 80}))},
         true,
         5},
        {"auth refused 01 01",
         kNodeTypeSocks5,
         "u",
         "p",
         kGreeting + kIpRequest,
         false,
         {Up::Expect(Bytes({5, 1, 2})), Up::Send(Bytes({5, 2})), Up::Expect(Bytes({1, 1, 'u', 1, 'p'})),
          Up::Send(Bytes({1, 1})), Up::ExpectEof()},
         false,
         5},
        {"no acceptable method FF: request still sent, then fails",
         kNodeTypeSocks5,
         "",
         "",
         kGreeting + kIpRequest,
         false,
         {Up::Expect(kGreeting), Up::Send(Bytes({5, 0xFF})), Up::Expect(kIpRequest), Up::Close()},
         false,
         5},
        {"method reply of another version",
         kNodeTypeSocks5,
         "",
         "",
         kGreeting + kIpRequest,
         false,
         {Up::Expect(kGreeting), Up::Send(Bytes({4, 0})), Up::ExpectEof()},
         false,
         5},
        {"REP 01",
         kNodeTypeSocks5,
         "",
         "",
         kGreeting + kIpRequest,
         false,
         {Up::Expect(kGreeting), Up::Send(Bytes({5, 0})), Up::Expect(kIpRequest),
          Up::Send(Bytes({5, 1, 0, 1}) + Zeros(6)), Up::ExpectEof()},
         false,
         5},
        {"bound address IPv6",
         kNodeTypeSocks5,
         "",
         "",
         kGreeting + kIpRequest,
         false,
         {Up::Expect(kGreeting), Up::Send(Bytes({5, 0})), Up::Expect(kIpRequest),
          Up::Send(Bytes({5, 0, 0, 4}) + Zeros(18)), Up::ExpectEof()},
         false,
         5},
        {"unknown bound address type",
         kNodeTypeSocks5,
         "",
         "",
         kGreeting + kIpRequest,
         false,
         {Up::Expect(kGreeting), Up::Send(Bytes({5, 0})), Up::Expect(kIpRequest),
          Up::Send(Bytes({5, 0, 0, 5}) + Zeros(6)), Up::ExpectEof()},
         false,
         5},
        {"reply cut after 3 bytes",
         kNodeTypeSocks5,
         "",
         "",
         kGreeting + kIpRequest,
         false,
         {Up::Expect(kGreeting), Up::Send(Bytes({5, 0})), Up::Expect(kIpRequest), Up::Send(Bytes({5, 0, 0})),
          Up::Close()},
         false,
         5},
        {"bound address cut short",
         kNodeTypeSocks5,
         "",
         "",
         kGreeting + kIpRequest,
         false,
         {Up::Expect(kGreeting), Up::Send(Bytes({5, 0})), Up::Expect(kIpRequest), Up::Send(Bytes({5, 0, 0, 1, 1, 2})),
          Up::Close()},
         false,
         5},
        {"user name of 256 bytes is never sent",
         kNodeTypeSocks5,
         std::string(256, 'u'),
         "p",
         kGreeting + kIpRequest,
         false,
         {Up::ExpectEof()},
         false,
         5},
        {"password of 256 bytes is never sent",
         kNodeTypeSocks5,
         "u",
         std::string(256, 'p'),
         kGreeting + kIpRequest,
         false,
         {Up::ExpectEof()},
         false,
         5},
        {"SOCKS4 node, SOCKS4 client",
         kNodeTypeSocks4,
         "uid",
         "",
         socks4Request + "me" + Bytes({0}),
         false,
         {Up::Expect(socks4Request + "uid" + Bytes({0})), Up::SendSplit(Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}))},
         true,
         4},
        {"SOCKS4 node, SOCKS5 client",
         kNodeTypeSocks4,
         "",
         "",
         kGreeting + kIpRequest,
         false,
         {Up::Expect(socks4Request + Bytes({0})), Up::Send(Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}))},
         true,
         5},
        {"SOCKS4 node refuses, SOCKS4 client",
         kNodeTypeSocks4,
         "",
         "",
         socks4Request + Bytes({0}),
         false,
         {Up::Expect(socks4Request + Bytes({0})), Up::Send(Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0})), Up::ExpectEof()},
         false,
         4},
        {"SOCKS4 node refuses, SOCKS5 client",
         kNodeTypeSocks4,
         "",
         "",
         kGreeting + kIpRequest,
         false,
         {Up::Expect(socks4Request + Bytes({0})), Up::Send(Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0})), Up::ExpectEof()},
         false,
         5},
        {"SOCKS4 node sends 4 of 8 bytes",
         kNodeTypeSocks4,
         "",
         "",
         socks4Request + Bytes({0}),
         false,
         {Up::Expect(socks4Request + Bytes({0})), Up::Send(Bytes({0, 0x5A, 0, 0})), Up::Close()},
         false,
         4},
        {"SOCKS4a name resolved for a SOCKS4 node",
         kNodeTypeSocks4,
         "",
         "",
         Bytes({4, 1, 0x1F, 0x90, 0, 0, 0, 1, 0}) + "localhost" + Bytes({0}),
         false,
         {Up::Expect(socks4Request + Bytes({0})), Up::Send(Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}))},
         true,
         4},
        {"SOCKS4a name passed to a SOCKS5 node",
         kNodeTypeSocks5,
         "",
         "",
         Bytes({4, 1, 0x1F, 0x90, 0, 0, 0, 1, 'x', 0}) + "localhost" + Bytes({0}),
         false,
         {Up::Expect(kGreeting), Up::Send(Bytes({5, 0})),
          Up::Expect(Bytes({5, 1, 0, 3, 9}) + "localhost" + Bytes({0x1F, 0x90})), Up::Send(kBoundReply)},
         true,
         4},
        {"request version 4 after a SOCKS5 greeting",
         kNodeTypeSocks5,
         "",
         "",
         kGreeting + Bytes({4, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}),
         false,
         {Up::Expect(kGreeting), Up::Send(Bytes({5, 0})), Up::Expect(kIpRequest), Up::Send(kBoundReply)},
         true,
         4},
        {"port 7301 on 127.0.0.1 goes to the node",
         kNodeTypeSocks5,
         "",
         "",
         kGreeting + Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1C, 0x85}),
         false,
         {Up::Expect(kGreeting), Up::Send(Bytes({5, 0})), Up::Expect(Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1C, 0x85})),
          Up::Send(kBoundReply)},
         true,
         5},
    };
}

TEST_F(SocksUpstreamTest, RequestsAreRepeatedUpstreamAndAnsweredLocally) {
    for (const UpstreamCase& c : UpstreamCases()) {
        SCOPED_TRACE(c.name);
        std::vector<Up::Step> script = c.upstream;
        if (c.ok) script.push_back(Up::Echo());
        Up upstream(script);
        CNodeInfo* node = UseNode(c.nodeType, upstream.port(), c.nodeUser, c.nodePassword);

        UniqueFd client = Open();
        ASSERT_TRUE(c.clientSplit ? SendSplit(client.get(), c.clientBytes, 1) : SendBytes(client.get(), c.clientBytes));
        const bool socks5Greeting = c.clientBytes[0] == 5;
        if (socks5Greeting) {
            ASSERT_EQ(Hex(RecvN(client.get(), 2)), "05 00");
        }
        const std::string expected =
            c.ok ? (c.replyVersion == 5 ? Success5() : Success4()) : (c.replyVersion == 5 ? Failure5() : Failure4());
        EXPECT_EQ(Hex(RecvN(client.get(), expected.size())), Hex(expected));
        if (c.ok) {
            const std::string payload = std::string("through ") + c.name;
            ASSERT_TRUE(SendBytes(client.get(), payload));
            EXPECT_EQ(RecvN(client.get(), payload.size()), payload);
            client.reset();
        } else {
            const Outcome rest = ReadUntilClose(client.get(), 7000);
            EXPECT_TRUE(rest.closed);
            EXPECT_EQ(Hex(rest.bytes), "");
        }
        EXPECT_EQ(upstream.Finish(), "");
        EXPECT_EQ(upstream.accepted(), 1);
        EXPECT_EQ(node->connectAttempts.load(), 1u);
        EXPECT_EQ(node->connectFailures.load(), 0u);
        EXPECT_TRUE(WaitForSessionThreads(8000));
    }
}

TEST_F(SocksUpstreamTest, RelayedBytesAreCountedOnTheNode) {
    Up upstream(
        {Up::Expect(kGreeting), Up::Send(Bytes({5, 0})), Up::Expect(kIpRequest), Up::Send(kBoundReply), Up::Echo()});
    CNodeInfo* node = UseNode(kNodeTypeSocks5, upstream.port());
    UniqueFd client = Open();
    SendBytes(client.get(), kGreeting + kIpRequest);
    ASSERT_EQ(Hex(RecvN(client.get(), 12)), Hex(Bytes({5, 0}) + Success5()));
    const std::string payload(100000, 'z');
    ASSERT_TRUE(SendBytes(client.get(), payload));
    EXPECT_EQ(RecvN(client.get(), payload.size(), 5000).size(), payload.size());
    client.reset();
    EXPECT_EQ(upstream.Finish(), "");
    ASSERT_TRUE(WaitForSessionThreads(5000));
    // Only relayed bytes count, not the handshake.
    EXPECT_EQ(node->uploadTotal.load(), 100000.0);
    EXPECT_EQ(node->downloadTotal.load(), 100000.0);
    EXPECT_GE(node->latency.load(), 1u);
}

// A local client that stops reading makes a send towards it time out.  The session then ends:
// what the client gets is an unbroken prefix of the node's stream, never a stream with a piece
// missing.
TEST_F(SocksUpstreamTest, ASendThatTimesOutEndsTheSessionInsteadOfDroppingBytes) {
    struct RestoreSendTimeout {
        ~RestoreSendTimeout() { SetRelaySendMsForTest(0); }
    } restore;
    SetRelaySendMsForTest(1000);
    // Far more than the kernel buffers on the way hold, so a send must block.
    constexpr size_t kStream = 64 << 20;
    Up upstream({Up::Expect(kGreeting), Up::Send(Bytes({5, 0})), Up::Expect(kIpRequest), Up::Send(kBoundReply),
                 Up::SendPattern(kStream), Up::Hold()});
    UseNode(kNodeTypeSocks5, upstream.port());
    UniqueFd client = Open();
    SendBytes(client.get(), kGreeting + kIpRequest);
    ASSERT_EQ(Hex(RecvN(client.get(), 12)), Hex(Bytes({5, 0}) + Success5()));
    // Nothing is read until the session is gone.
    ASSERT_TRUE(WaitForSessionThreads(testsupport::ScaledMs(30000))) << "the session went on after a send timed out";
    const Outcome out = ReadUntilClose(client.get(), testsupport::ScaledMs(30000));
    EXPECT_TRUE(out.closed);
    ASSERT_LT(out.bytes.size(), kStream);
    EXPECT_TRUE(out.bytes == Pattern(0, out.bytes.size())) << "bytes were lost or repeated";
    EXPECT_EQ(upstream.Finish(), "");
}

// Each side may end its stream first: the end reaches the other side, and whatever the other
// side still sends gets through until it ends too.
TEST_F(SocksUpstreamTest, AnEndOfStreamIsPassedOnAndTheOtherDirectionGoesOn) {
    const std::vector<Up::Step> handshake = {Up::Expect(kGreeting), Up::Send(Bytes({5, 0})), Up::Expect(kIpRequest),
                                             Up::Send(kBoundReply)};
    struct HalfCloseCase {
        const char* name;
        bool clientEndsFirst;
        std::vector<Up::Step> node;  // after the handshake
    } cases[] = {
        {"the client ends first",
         true,
         {Up::Expect("question"), Up::ExpectEnd(), Up::Send(Pattern(0, 300000)), Up::Close()}},
        {"the node ends first",
         false,
         {Up::Send(Pattern(0, 300000)), Up::ShutSend(), Up::Expect("late upload"), Up::ExpectEof()}},
    };
    for (const HalfCloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Up::Step> script = handshake;
        script.insert(script.end(), c.node.begin(), c.node.end());
        Up upstream(script);
        CNodeInfo* node = UseNode(kNodeTypeSocks5, upstream.port());
        UniqueFd client = Open();
        SendBytes(client.get(), kGreeting + kIpRequest);
        ASSERT_EQ(Hex(RecvN(client.get(), 12)), Hex(Bytes({5, 0}) + Success5()));
        if (c.clientEndsFirst) {
            SendBytes(client.get(), "question");
            ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);
            const Outcome out = ReadUntilClose(client.get(), 10000);
            EXPECT_TRUE(out.closed);
            EXPECT_TRUE(out.bytes == Pattern(0, 300000)) << out.bytes.size() << " bytes came back";
        } else {
            const Outcome answer = ReadUntilClose(client.get(), 10000);
            EXPECT_TRUE(answer.closed) << "the node's end did not reach the client";
            EXPECT_TRUE(answer.bytes == Pattern(0, 300000)) << answer.bytes.size() << " bytes came back";
            ASSERT_TRUE(SendBytes(client.get(), "late upload"));
            ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);
        }
        EXPECT_EQ(upstream.Finish(), "");
        EXPECT_TRUE(WaitForSessionThreads(8000)) << "the session outlived both ends";
        EXPECT_EQ(node->uploadTotal.load(), c.clientEndsFirst ? 8.0 : 11.0);
        EXPECT_EQ(node->downloadTotal.load(), 300000.0);
    }
}

TEST_F(SocksUpstreamTest, ADeadNodeIsTriedFourTimesAndRefusedToTheClient) {
    struct DeadCase {
        const char* name;
        int nodeType;
        std::string clientBytes;
        std::string reply;
    } cases[] = {
        {"SOCKS5 node, SOCKS5 client", kNodeTypeSocks5, kGreeting + kIpRequest, Bytes({5, 0}) + Failure5()},
        {"SOCKS4 node, SOCKS4 client", kNodeTypeSocks4, Bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1, 0}), Failure4()},
    };
    for (const DeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        CNodeInfo* node = UseNode(c.nodeType, DeadPort());
        UniqueFd client = Open();
        SendBytes(client.get(), c.clientBytes);
        const Outcome out = ReadUntilClose(client.get(), 10000);
        EXPECT_EQ(Hex(out.bytes), Hex(c.reply));
        EXPECT_TRUE(out.closed);
        EXPECT_EQ(node->connectAttempts.load(), 4u);
        EXPECT_EQ(node->connectFailures.load(), 4u);
    }
}

TEST_F(SocksUpstreamTest, TheGatewayAddressIsAnsweredWithoutTheNode) {
    struct GatewayCase {
        const char* name;
        std::string clientBytes;
        std::string reply;
    } cases[] = {
        {"SOCKS5", kGreeting + Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1C, 0x84}), Bytes({5, 0}) + Success5()},
        {"SOCKS5 with the address as a name", kGreeting + Bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + Bytes({0x1C, 0x84}),
         Bytes({5, 0}) + Success5()},
        {"SOCKS4", Bytes({4, 1, 0x1C, 0x84, 127, 0, 0, 1, 0}), Success4()},
    };
    for (const GatewayCase& c : cases) {
        SCOPED_TRACE(c.name);
        Up upstream({Up::Hold()});
        CNodeInfo* node = UseNode(kNodeTypeSocks5, upstream.port());
        UniqueFd client = Open();
        SendBytes(client.get(), c.clientBytes);
        const Outcome out = ReadUntilClose(client.get(), 1000);
        EXPECT_EQ(Hex(out.bytes), Hex(c.reply));
        // The gateway server holds the stream until the client closes it.
        EXPECT_FALSE(out.closed);
        EXPECT_EQ(upstream.accepted(), 0);
        EXPECT_EQ(node->connectAttempts.load(), 0u);
    }
}

TEST_F(SocksUpstreamTest, ClearingTheRelayFlagEndsEveryRelay) {
    constexpr int kClients = 3;
    Up upstream(
        {Up::Expect(kGreeting), Up::Send(Bytes({5, 0})), Up::Expect(kIpRequest), Up::Send(kBoundReply), Up::Echo()},
        kClients + 1);
    UseNode(kNodeTypeSocks5, upstream.port());
    std::vector<UniqueFd> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(Open());
        SendBytes(clients.back().get(), kGreeting + kIpRequest);
        ASSERT_EQ(Hex(RecvN(clients.back().get(), 12)), Hex(Bytes({5, 0}) + Success5()));
        SendBytes(clients.back().get(), "ping");
        ASSERT_EQ(RecvN(clients.back().get(), 4), "ping");
    }
    StopRelaying();
    for (UniqueFd& client : clients) {
        const Outcome out = ReadUntilClose(client.get(), 2000);
        EXPECT_TRUE(out.closed) << "a relay outlived the relay flag";
    }
    // The handshake is still answered, but no relay runs.
    UniqueFd late = Open();
    SendBytes(late.get(), kGreeting + kIpRequest);
    const Outcome out = ReadUntilClose(late.get(), 3000);
    EXPECT_EQ(Hex(out.bytes), Hex(Bytes({5, 0}) + Success5()));
    EXPECT_TRUE(out.closed);
    StartRelaying();
    EXPECT_EQ(upstream.Finish(), "");
}

}  // namespace
}  // namespace socks_test
