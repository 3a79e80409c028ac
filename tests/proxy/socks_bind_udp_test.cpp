// BIND served by the local service itself, and UDP ASSOCIATE carried through the SOCKS5 node's
// relay: who may send datagrams in, which replies are taken, fragments, and the end of an
// association.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket_owner.h"
#include "proxy/socks_service_fixture.h"
#include "proxy/testing.h"
#include "support/child.h"
#include "support/deadline.h"
#include "support/udp_crowd.h"

namespace socks_test {
namespace {

using Up = ScriptedUpstream;

const std::string kGreeting = Bytes({5, 1, 0});
const std::string kUpstreamAssociate = Bytes({5, 3, 0, 1}) + Zeros(6);

class SocksBindTest : public SocksServiceTest {};

TEST_F(SocksBindTest, BindIsAnsweredTwiceAndListensOnLoopbackOnly) {
    struct BindCase {
        const char* name;
        std::string request;
        bool socks4;
    } cases[] = {
        {"SOCKS5", kGreeting + Bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), false},
        {"SOCKS4", Bytes({4, 2, 0, 80, 10, 0, 0, 1, 0}), true},
    };
    for (const BindCase& c : cases) {
        SCOPED_TRACE(c.name);
        CNodeInfo* node = UseNode(kNodeTypeSocks5, DeadPort());
        UniqueFd client = Open();
        SendBytes(client.get(), c.request);
        if (!c.socks4) {
            ASSERT_EQ(Hex(RecvN(client.get(), 2)), "05 00");
        }

        const std::string first = RecvN(client.get(), c.socks4 ? 8 : 10);
        ASSERT_EQ(first.size(), c.socks4 ? 8u : 10u);
        std::string address, port;
        if (c.socks4) {
            EXPECT_EQ(Hex(first.substr(0, 2)), "00 5A");
            port = first.substr(2, 2);
            address = first.substr(4, 4);
        } else {
            EXPECT_EQ(Hex(first.substr(0, 4)), "05 00 00 01");
            address = first.substr(4, 4);
            port = first.substr(8, 2);
        }
        EXPECT_EQ(Hex(address), "7F 00 00 01");
        const uint16_t bindPort =
            static_cast<uint16_t>((static_cast<uint8_t>(port[0]) << 8) | static_cast<uint8_t>(port[1]));
        ASSERT_NE(bindPort, 0);

        // Reachable on 127.0.0.1 only.
        EXPECT_FALSE(ConnectTcp(bindPort, "127.0.0.2").valid());
        UniqueFd peer = ConnectTcp(bindPort);
        ASSERT_TRUE(peer.valid());
        const std::string second = RecvN(client.get(), c.socks4 ? 8 : 10);
        const std::string peerPort = Port(LocalPort(peer.get()));
        EXPECT_EQ(Hex(second), Hex(c.socks4 ? Bytes({0, 0x5A}) + peerPort + Bytes({127, 0, 0, 1})
                                            : Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + peerPort));

        SendBytes(client.get(), "to the peer");
        EXPECT_EQ(RecvN(peer.get(), 11), "to the peer");
        SendBytes(peer.get(), "to the client");
        EXPECT_EQ(RecvN(client.get(), 13), "to the client");
        peer.reset();
        EXPECT_TRUE(ReadUntilClose(client.get(), 3000).closed);
        EXPECT_EQ(node->connectAttempts.load(), 0u) << "BIND must not touch the node";
    }
}

TEST_F(SocksBindTest, BindEndsWhenTheClientLeavesBeforeThePeerComes) {
    UseNode(kNodeTypeSocks5, DeadPort());
    UniqueFd client = Open();
    SendBytes(client.get(), kGreeting + Bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(RecvN(client.get(), 12).size(), 12u);
    client.reset();
    EXPECT_TRUE(WaitForSessionThreads(3000));
}

class SocksUdpTest : public SocksServiceTest {
protected:
    // A test that changed how long a look at the client's port is trusted leaves the normal time.
    void TearDown() override {
        SetUdpPortRecheckMsForTest(0);
        SocksServiceTest::TearDown();
    }

    // Greeting and UDP ASSOCIATE with this DST.ADDR/DST.PORT; returns the proxy's UDP address
    // from the reply (port 0 when it failed).
    static sockaddr_in Associate(int client, const std::string& dst = Zeros(6)) {
        SendBytes(client, kGreeting + Bytes({5, 3, 0, 1}) + dst);
        const std::string reply = RecvN(client, 12);
        sockaddr_in proxy{};
        EXPECT_EQ(reply.size(), 12u);
        if (reply.size() != 12) return proxy;
        EXPECT_EQ(Hex(reply.substr(0, 6)), "05 00 05 00 00 01");
        proxy.sin_family = AF_INET;
        std::memcpy(&proxy.sin_addr, reply.data() + 6, 4);
        std::memcpy(&proxy.sin_port, reply.data() + 10, 2);
        return proxy;
    }

    static std::vector<Up::Step> AssociateScript(const std::string& relayAddress, uint16_t relayPort) {
        return {Up::Expect(kGreeting), Up::Send(Bytes({5, 0})), Up::Expect(kUpstreamAssociate),
                Up::SendSplit(Bytes({5, 0, 0, 1}) + relayAddress + Port(relayPort)), Up::Hold()};
    }

    // A current node whose UDP side is the socket `relay`: a SOCKS5 node (its control connection in
    // upstream) whose association relays there, or a Shadowsocks node without a cipher there.
    static void UseNodeRelayingTo(int nodeType, int relay, std::optional<Up>& upstream) {
        if (nodeType == kNodeTypeSocks5) {
            upstream.emplace(AssociateScript(Bytes({127, 0, 0, 1}), LocalPort(relay)));
            UseNode(kNodeTypeSocks5, upstream->port());
        } else {
            CNodeInfo* node = UseNode(kNodeTypeShadowsocks, LocalPort(relay));
            node->SetMethod("none");
            node->SetProtocol("origin");
            node->SetObfs("plain");
        }
    }
};

// SOCKS5 UDP datagrams to 127.0.0.1:53.
std::string Datagram(const std::string& data, int frag = 0) {
    return Bytes({0, 0, frag, 1, 127, 0, 0, 1, 0, 53}) + data;
}

TEST_F(SocksUdpTest, DatagramsPassUnchangedThroughTheNodesRelay) {
    struct RelayCase {
        const char* name;
        std::string relayAddress;  // as the node reports it
    } cases[] = {{"relay at 127.0.0.1", Bytes({127, 0, 0, 1})}, {"relay at 0.0.0.0 (the node itself)", Zeros(4)}};
    for (const RelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd relay = BindUdp();
        Up upstream(AssociateScript(c.relayAddress, LocalPort(relay.get())));
        CNodeInfo* node = UseNode(kNodeTypeSocks5, upstream.port());
        UniqueFd client = Open();
        UniqueFd clientUdp = BindUdp();
        const sockaddr_in proxy = Associate(client.get());
        // Offered on the loopback address the client reached, not on every address.
        EXPECT_EQ(proxy.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        ASSERT_NE(proxy.sin_port, 0);

        const std::string out = Datagram("question");
        ASSERT_TRUE(SendDatagram(clientUdp.get(), out, proxy));
        sockaddr_in proxyNodeSide{};
        EXPECT_EQ(Hex(RecvDatagram(relay.get(), 3000, &proxyNodeSide)), Hex(out));

        const std::string back = Datagram("answer!!");
        ASSERT_TRUE(SendDatagram(relay.get(), back, proxyNodeSide));
        sockaddr_in from{};
        EXPECT_EQ(Hex(RecvDatagram(clientUdp.get(), 3000, &from)), Hex(back));
        EXPECT_EQ(from.sin_port, proxy.sin_port);

        client.reset();
        EXPECT_EQ(upstream.Finish(), "") << "the control connection must end with the local one";
        ASSERT_TRUE(WaitForSessionThreads(3000));
        EXPECT_EQ(node->uploadTotal.load(), static_cast<double>(out.size()));
        EXPECT_EQ(node->downloadTotal.load(), static_cast<double>(back.size()));
    }
}

TEST_F(SocksUdpTest, OnlyTheClientsAndTheRelaysDatagramsAreTaken) {
    UniqueFd relay = BindUdp();
    Up upstream(AssociateScript(Bytes({127, 0, 0, 1}), LocalPort(relay.get())));
    UseNode(kNodeTypeSocks5, upstream.port());
    UniqueFd client = Open();
    UniqueFd clientUdp = BindUdp();
    const sockaddr_in proxy = Associate(client.get());

    // Towards the node: another local address, a fragment and a runt are dropped.
    UniqueFd stranger = BindUdp("127.0.0.2");
    ASSERT_TRUE(stranger.valid());
    SendDatagram(stranger.get(), Datagram("from a stranger"), proxy);
    SendDatagram(clientUdp.get(), Datagram("fragment", 1), proxy);
    SendDatagram(clientUdp.get(), Bytes({0, 0, 0}), proxy);
    SendDatagram(clientUdp.get(), Datagram("wanted"), proxy);
    sockaddr_in proxyNodeSide{};
    EXPECT_EQ(Hex(RecvDatagram(relay.get(), 3000, &proxyNodeSide)), Hex(Datagram("wanted")));
    EXPECT_EQ(RecvDatagram(relay.get(), 300), "");

    // Towards the client: only the relay's own address, and no fragments.
    UniqueFd otherSender = BindUdp();
    SendDatagram(otherSender.get(), Datagram("not the relay"), proxyNodeSide);
    SendDatagram(relay.get(), Datagram("fragment", 2), proxyNodeSide);
    SendDatagram(relay.get(), Datagram("reply"), proxyNodeSide);
    EXPECT_EQ(Hex(RecvDatagram(clientUdp.get(), 3000)), Hex(Datagram("reply")));
    EXPECT_EQ(RecvDatagram(clientUdp.get(), 300), "");

    // A stranger's datagram never redirects the replies.
    SendDatagram(stranger.get(), Datagram("from a stranger"), proxy);
    SendDatagram(relay.get(), Datagram("second reply"), proxyNodeSide);
    EXPECT_EQ(Hex(RecvDatagram(clientUdp.get(), 3000)), Hex(Datagram("second reply")));
}

TEST_F(SocksUdpTest, ARequestedClientPortIsTheOnlyOneTaken) {
    UniqueFd relay = BindUdp();
    Up upstream(AssociateScript(Bytes({127, 0, 0, 1}), LocalPort(relay.get())));
    UseNode(kNodeTypeSocks5, upstream.port());
    UniqueFd client = Open();
    UniqueFd clientUdp = BindUdp();
    const sockaddr_in proxy = Associate(client.get(), Bytes({127, 0, 0, 1}) + Port(LocalPort(clientUdp.get())));
    UniqueFd samePlaceOtherPort = BindUdp();
    SendDatagram(samePlaceOtherPort.get(), Datagram("other port"), proxy);
    SendDatagram(clientUdp.get(), Datagram("named port"), proxy);
    EXPECT_EQ(Hex(RecvDatagram(relay.get(), 3000)), Hex(Datagram("named port")));
    EXPECT_EQ(RecvDatagram(relay.get(), 300), "");
}

// Every local user shares 127.0.0.1.  With local credentials, one who was refused gets nothing
// into another's association from a port of its own: an association that named no port keeps to
// the port of its first datagram, one that named a port to that port.
TEST_F(SocksUdpTest, AnotherLocalUserCannotSendIntoAnAuthenticatedAssociation) {
    const std::string user = "alice", password = "a-secret";
    g_localProxyConfig.SetLocalCredentials(&user, &password);
    const std::string authenticate = Bytes({5, 1, 2, 1, 5}) + user + Bytes({8}) + password;
    struct Case {
        const char* name;
        bool namesPort;
    } cases[] = {{"no port named", false}, {"its port named", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd relay = BindUdp();
        Up upstream(AssociateScript(Bytes({127, 0, 0, 1}), LocalPort(relay.get())));
        UseNode(kNodeTypeSocks5, upstream.port());
        UniqueFd clientUdp = BindUdp();
        UniqueFd client = Open();
        const std::string dst = c.namesPort ? Bytes({127, 0, 0, 1}) + Port(LocalPort(clientUdp.get())) : Zeros(6);
        SendBytes(client.get(), authenticate + Bytes({5, 3, 0, 1}) + dst);
        const std::string reply = RecvN(client.get(), 14);
        ASSERT_EQ(reply.size(), 14u);
        ASSERT_EQ(Hex(reply.substr(0, 8)), "05 02 01 00 05 00 00 01");
        const sockaddr_in proxy = Address("127.0.0.1", static_cast<uint16_t>((static_cast<uint8_t>(reply[12]) << 8) |
                                                                             static_cast<uint8_t>(reply[13])));

        UniqueFd other = Open();
        SendBytes(other.get(), Bytes({5, 1, 2, 1, 3, 'b', 'o', 'b', 5, 'g', 'u', 'e', 's', 's'}));
        const Outcome refused = ReadUntilClose(other.get(), 3000);
        EXPECT_EQ(Hex(refused.bytes), "05 02 01 01");
        EXPECT_TRUE(refused.closed);
        UniqueFd otherUdp = BindUdp();

        ASSERT_TRUE(SendDatagram(clientUdp.get(), Datagram("first"), proxy));
        sockaddr_in proxyNodeSide{};
        ASSERT_EQ(Hex(RecvDatagram(relay.get(), 3000, &proxyNodeSide)), Hex(Datagram("first")));
        ASSERT_TRUE(SendDatagram(otherUdp.get(), Datagram("intruder"), proxy));
        ASSERT_TRUE(SendDatagram(clientUdp.get(), Datagram("second"), proxy));
        // Taken in the order sent: the intruder's datagram would come first.
        EXPECT_EQ(Hex(RecvDatagram(relay.get(), 3000)), Hex(Datagram("second")));

        ASSERT_TRUE(SendDatagram(relay.get(), Datagram("answer"), proxyNodeSide));
        EXPECT_EQ(Hex(RecvDatagram(clientUdp.get(), 3000)), Hex(Datagram("answer")));
        EXPECT_EQ(RecvDatagram(otherUdp.get(), 0), "");

        client.reset();
        EXPECT_EQ(upstream.Finish(), "");
    }
}

// The relay port of an association shows in /proc/net/udp to every local user.  When the request
// named no port, another user who sends to it first, from a socket of its own, must not take the
// association: the first datagram is taken only from a socket of the user whose TCP connection
// asked for it.  The same for the SOCKS5 node's relay and the Shadowsocks node's.
TEST_F(SocksUdpTest, AnotherUserSendingFirstDoesNotTakeAnAssociationThatNamedNoPort) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string sender = ZORVANE_TEST_HELPER_DIR "/udp_send_as";
    const auto hex = [](const std::string& bytes) {
        std::string out;
        char pair[3];
        for (unsigned char c : bytes) {
            std::snprintf(pair, sizeof pair, "%02x", c);
            out += pair;
        }
        return out;
    };
    struct Case {
        const char* name;
        int nodeType;
    } cases[] = {{"SOCKS5 node", kNodeTypeSocks5}, {"Shadowsocks node", kNodeTypeShadowsocks}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The node's UDP side: the SOCKS5 node's relay, or the Shadowsocks node itself.
        UniqueFd relay = BindUdp();
        std::optional<Up> upstream;
        UseNodeRelayingTo(c.nodeType, relay.get(), upstream);
        UniqueFd client = Open();
        const sockaddr_in proxy = Associate(client.get());
        ASSERT_NE(proxy.sin_port, 0);

        // The intruder's datagram waits at the relay port before the owner's.
        testsupport::ChildProcess intruder;
        ASSERT_TRUE(intruder.Start({sender, std::to_string(nobody->pw_uid), std::to_string(nobody->pw_gid), "127.0.0.1",
                                    std::to_string(ntohs(proxy.sin_port)), hex(Datagram("intruder"))}));
        const std::optional<std::string> sent = intruder.ReadLine(testsupport::ScaledMs(5000));
        ASSERT_TRUE(sent && sent->rfind("sent ", 0) == 0) << sent.value_or("no line");
        UniqueFd clientUdp = BindUdp();
        ASSERT_TRUE(SendDatagram(clientUdp.get(), Datagram("owner"), proxy));

        sockaddr_in proxyNodeSide{};
        const std::string first = RecvDatagram(relay.get(), 3000, &proxyNodeSide);
        EXPECT_NE(first.find("owner"), std::string::npos) << "the node got [" << Hex(first) << "]";
        // The node's answer: a SOCKS5 UDP datagram, or a Shadowsocks one (the address, then the data).
        const std::string answer =
            c.nodeType == kNodeTypeSocks5 ? Datagram("answer") : Bytes({1, 127, 0, 0, 1, 0, 53}) + "answer";
        ASSERT_TRUE(SendDatagram(relay.get(), answer, proxyNodeSide));
        EXPECT_EQ(Hex(RecvDatagram(clientUdp.get(), 3000)), Hex(Datagram("answer")));
        intruder.Signal(SIGTERM);
        intruder.Wait(5000);
        EXPECT_EQ(intruder.output(), *sent + "\n") << "the intruder got answers";

        client.reset();
        if (upstream) EXPECT_EQ(upstream->Finish(), "");
        EXPECT_TRUE(WaitForSessionThreads(3000));
    }
}

// A UDP port bound with SO_REUSEADDR can be bound again by any local user, and nothing in a
// datagram tells which socket on the port sent it: while a socket of another user is bound to
// the client's address and port, no datagram from there is taken and no reply goes there.  Found
// before the association took a datagram, the datagrams from there are refused; found
// later, the association ends, since what it took may have been the other user's.  (A socket
// bound, used and closed between two looks is not seen: only the sender's socket could tell, and
// the kernel does not say which that was.)  The same for the SOCKS5 node's relay and the
// Shadowsocks node's.
TEST_F(SocksUdpTest, NothingIsTakenFromOrSentToAPortAnotherUserSharesWithTheClient) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make sockets as another user";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    enum class When { kBeforeTheFirst, kAfterwardsItSends, kAfterwardsAReplyComes, kAfterwardsAtTheNormalInterval };
    struct Case {
        const char* name;
        When when;
    } cases[] = {
        {"another user's socket sends first", When::kBeforeTheFirst},
        {"another user's socket joins later and sends", When::kAfterwardsItSends},
        {"another user's socket joins later and a reply comes", When::kAfterwardsAReplyComes},
        {"another user's socket joins later, looked at as often as normally", When::kAfterwardsAtTheNormalInterval},
    };
    const auto sharedSocket = [](uid_t uid, uint16_t port) {
        UniqueFd fd = testsupport::SocketAs(uid, AF_INET, SOCK_DGRAM);
        const int one = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in at = Address("127.0.0.1", port);
        if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return UniqueFd();
        return fd;
    };
    for (const int nodeType : {kNodeTypeSocks5, kNodeTypeShadowsocks}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(nodeType == kNodeTypeSocks5 ? "SOCKS5 node, " : "Shadowsocks node, ") + c.name);
            SetUdpPortRecheckMsForTest(c.when == When::kAfterwardsAtTheNormalInterval ? 0 : -1);
            UniqueFd relay = BindUdp();
            std::optional<Up> upstream;
            UseNodeRelayingTo(nodeType, relay.get(), upstream);
            UniqueFd client = Open();
            const sockaddr_in proxy = Associate(client.get());
            ASSERT_NE(proxy.sin_port, 0);
            // The client's own socket shares its port and is connected to the service's.
            UniqueFd clientUdp = sharedSocket(0, 0);
            ASSERT_TRUE(clientUdp);
            ASSERT_EQ(connect(clientUdp.get(), reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy), 0);
            const uint16_t clientPort = LocalPort(clientUdp.get());
            const auto sendOwn = [&](const std::string& text) {
                return send(clientUdp.get(), Datagram(text).data(), Datagram(text).size(), 0) ==
                       static_cast<ssize_t>(Datagram(text).size());
            };
            const std::string answer =
                nodeType == kNodeTypeSocks5 ? Datagram("answer") : Bytes({1, 127, 0, 0, 1, 0, 53}) + "answer";

            if (c.when == When::kBeforeTheFirst) {
                UniqueFd intruder = sharedSocket(nobody->pw_uid, clientPort);
                ASSERT_TRUE(intruder);
                ASSERT_TRUE(SendDatagram(intruder.get(), Datagram("intruder-1"), proxy));
                ASSERT_TRUE(sendOwn("owner-1"));
                ASSERT_TRUE(SendDatagram(intruder.get(), Datagram("intruder-2"), proxy));
                // Taken in the order sent: anything taken from the shared port would come before
                // this datagram from a port of the client's alone, which the association then keeps.
                UniqueFd ownOnly = BindUdp();
                ASSERT_TRUE(SendDatagram(ownOnly.get(), Datagram("owner-alone"), proxy));
                sockaddr_in proxyNodeSide{};
                const std::string first = RecvDatagram(relay.get(), testsupport::ScaledMs(3000), &proxyNodeSide);
                EXPECT_NE(first.find("owner-alone"), std::string::npos) << "the node got [" << first << "]";
                ASSERT_TRUE(SendDatagram(relay.get(), answer, proxyNodeSide));
                EXPECT_EQ(Hex(RecvDatagram(ownOnly.get(), testsupport::ScaledMs(3000))), Hex(Datagram("answer")));
                EXPECT_EQ(RecvDatagram(intruder.get(), 0), "");
            } else {
                ASSERT_TRUE(sendOwn("owner-1"));
                sockaddr_in proxyNodeSide{};
                const std::string first = RecvDatagram(relay.get(), testsupport::ScaledMs(3000), &proxyNodeSide);
                ASSERT_NE(first.find("owner-1"), std::string::npos) << "the node got [" << first << "]";
                UniqueFd intruder = sharedSocket(nobody->pw_uid, clientPort);
                ASSERT_TRUE(intruder);
                bool ended = false;
                if (c.when == When::kAfterwardsAReplyComes) {
                    ASSERT_TRUE(SendDatagram(relay.get(), answer, proxyNodeSide));
                    ended = ReadUntilClose(client.get(), testsupport::ScaledMs(5000)).closed;
                } else {
                    // At the normal interval the datagrams of its first moments may pass; its
                    // later ones end the association.
                    const int64_t deadline = NowMs() + testsupport::ScaledMs(5000);
                    while (!ended && NowMs() < deadline) {
                        ASSERT_TRUE(SendDatagram(intruder.get(), Datagram("intruder"), proxy));
                        ended = ReadUntilClose(client.get(), 20).closed;
                    }
                }
                EXPECT_TRUE(ended) << "the association goes on";
                // The session has ended: whatever it passed on is there already.
                EXPECT_TRUE(WaitForSessionThreads(testsupport::ScaledMs(3000)));
                if (c.when == When::kAfterwardsItSends) EXPECT_EQ(RecvDatagram(relay.get(), 0), "");
                EXPECT_EQ(RecvDatagram(intruder.get(), 0), "");
                EXPECT_EQ(RecvDatagram(clientUdp.get(), 0), "");
            }
            client.reset();
            if (upstream) EXPECT_EQ(upstream->Finish(), "");
            EXPECT_TRUE(WaitForSessionThreads(testsupport::ScaledMs(3000)));
        }
    }
}

// Another user's IPv6 socket bound to [::] on the client's port counts only when it can send
// IPv4.  One that takes IPv6 alone (IPV6_V6ONLY) binds beside the client's socket without
// SO_REUSEADDR on either, and neither keeps the client's datagrams out nor ends the association;
// one that takes IPv4 too (SO_REUSEADDR on both, as the kernel then allows) still does both.  Every
// datagram is judged by a look that began after it came, so a socket bound before it is seen.
TEST_F(SocksUdpTest, AnotherUsersIpv6SocketOnTheClientsPortCountsOnlyWhenItCanSendIpv4) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make sockets as another user";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    SetUdpPortRecheckMsForTest(-1);
    struct Case {
        const char* name;
        bool v6only;
        bool beforeTheFirst;  // bound before the client's first datagram, else after it
    } cases[] = {
        {"IPv6 alone, bound before the first datagram", true, true},
        {"IPv6 alone, bound afterwards", true, false},
        {"IPv4 too, bound before the first datagram", false, true},
        {"IPv4 too, bound afterwards", false, false},
    };
    const auto reuse = [](int fd) {
        const int one = 1;
        return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
    };
    for (const int nodeType : {kNodeTypeSocks5, kNodeTypeShadowsocks}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(nodeType == kNodeTypeSocks5 ? "SOCKS5 node, " : "Shadowsocks node, ") + c.name);
            UniqueFd relay = BindUdp();
            std::optional<Up> upstream;
            UseNodeRelayingTo(nodeType, relay.get(), upstream);
            UniqueFd client = Open();
            const sockaddr_in proxy = Associate(client.get());
            ASSERT_NE(proxy.sin_port, 0);
            UniqueFd clientUdp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            ASSERT_TRUE(c.v6only || reuse(clientUdp.get()));
            const sockaddr_in loopback = Address("127.0.0.1", 0);
            ASSERT_EQ(bind(clientUdp.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback), 0);
            ASSERT_EQ(connect(clientUdp.get(), reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy), 0);
            const auto sendOwn = [&](const std::string& text) {
                const std::string datagram = Datagram(text);
                return send(clientUdp.get(), datagram.data(), datagram.size(), 0) ==
                       static_cast<ssize_t>(datagram.size());
            };
            const auto bindOther = [&] {
                UniqueFd fd = testsupport::SocketAs(nobody->pw_uid, AF_INET6, SOCK_DGRAM);
                const int v6only = c.v6only ? 1 : 0;
                sockaddr_in6 anywhere{};
                anywhere.sin6_family = AF_INET6;
                anywhere.sin6_port = htons(LocalPort(clientUdp.get()));
                if (!fd || setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0 ||
                    !(c.v6only || reuse(fd.get())) ||
                    bind(fd.get(), reinterpret_cast<const sockaddr*>(&anywhere), sizeof anywhere) != 0) {
                    return UniqueFd();
                }
                return fd;
            };
            const std::string answer =
                nodeType == kNodeTypeSocks5 ? Datagram("answer") : Bytes({1, 127, 0, 0, 1, 0, 53}) + "answer";
            // Through to the node and answered.
            const auto passes = [&](int from, const std::string& text) {
                sockaddr_in proxyNodeSide{};
                const std::string got = RecvDatagram(relay.get(), testsupport::ScaledMs(3000), &proxyNodeSide);
                EXPECT_NE(got.find(text), std::string::npos) << "the node got [" << got << "]";
                ASSERT_TRUE(SendDatagram(relay.get(), answer, proxyNodeSide));
                EXPECT_EQ(Hex(RecvDatagram(from, testsupport::ScaledMs(3000))), Hex(Datagram("answer")));
            };

            UniqueFd other;
            if (c.beforeTheFirst) {
                other = bindOther();
                ASSERT_TRUE(other) << std::strerror(errno);
            }
            ASSERT_TRUE(sendOwn("owner-1"));
            if (c.beforeTheFirst && !c.v6only) {
                // Taken in the order sent: had the datagram from the shared port been taken, it
                // would come before this one from a port of the client's alone.
                UniqueFd ownOnly = BindUdp();
                ASSERT_TRUE(SendDatagram(ownOnly.get(), Datagram("owner-alone"), proxy));
                passes(ownOnly.get(), "owner-alone");
            } else {
                passes(clientUdp.get(), "owner-1");
                if (!c.beforeTheFirst) {
                    other = bindOther();
                    ASSERT_TRUE(other) << std::strerror(errno);
                }
                ASSERT_TRUE(sendOwn("owner-2"));
                if (c.v6only) {
                    passes(clientUdp.get(), "owner-2");
                } else {
                    EXPECT_TRUE(ReadUntilClose(client.get(), testsupport::ScaledMs(5000)).closed)
                        << "the association goes on";
                    EXPECT_TRUE(WaitForSessionThreads(testsupport::ScaledMs(3000)));
                    EXPECT_EQ(RecvDatagram(relay.get(), 0), "");
                }
            }
            client.reset();
            if (upstream) EXPECT_EQ(upstream->Finish(), "");
            EXPECT_TRUE(WaitForSessionThreads(testsupport::ScaledMs(3000)));
        }
    }
}

// A datagram is judged by the latest look at the kernel's UDP table and waits for none.  A look
// walks every UDP socket of the machine, so with many bound a datagram that waited for one would
// come late by the look's own time.  Datagrams at a game's pace through a few associations, each
// association's further apart than a look is trusted, in turns with and without 20,000 more UDP
// sockets bound: the time from the client to the node grows by much less than a look takes.  A
// busy machine only adds time, and to both kinds of turn alike, so the fastest datagram of each
// kind is compared: one that waited for a look took at least the look's time more.
TEST_F(SocksUdpTest, ManyUdpSocketsOnTheMachineDelayNoDatagram) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to bind the sockets";
    constexpr int kAssociations = 8;
    constexpr int kPaceMs = 15;  // one datagram every 15 ms, 120 ms apart in each association
    constexpr int kTurns = 6;    // every other one with the sockets bound
    constexpr int kPerTurn = 4 * kAssociations;
    const auto threads = [] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) count += entry.exists();
        return count;
    };
    const int threadsBefore = threads();
    UniqueFd relay = BindUdp();
    std::optional<Up> upstream;
    UseNodeRelayingTo(kNodeTypeShadowsocks, relay.get(), upstream);
    struct Association {
        UniqueFd control;
        UniqueFd udp;
        sockaddr_in proxy;
    };
    std::vector<Association> associations(kAssociations);
    for (Association& a : associations) {
        a.control = Open();
        a.proxy = Associate(a.control.get());
        ASSERT_NE(a.proxy.sin_port, 0);
        a.udp = BindUdp();
        // The first datagram from an address waits for a look: not measured.
        ASSERT_TRUE(SendDatagram(a.udp.get(), Datagram("first"), a.proxy));
        ASSERT_NE(RecvDatagram(relay.get(), testsupport::ScaledMs(3000)).find("first"), std::string::npos);
    }
    std::vector<int64_t> without, with, lookUs;
    testsupport::UdpSocketCrowd crowd;
    int sent = 0;
    for (int turn = 0; turn < kTurns; turn++) {
        const bool crowded = turn % 2 == 1;
        if (crowded) {
            ASSERT_TRUE(crowd.Bind(20000)) << "could not bind 20,000 UDP sockets";
            // What one look at a port costs now, as the kernel walks the table for each family.
            for (int i = 0; i < 3; i++) {
                const auto before = std::chrono::steady_clock::now();
                ASSERT_TRUE(platform::VisitUdpSocketsOnPorts({LocalAddress(associations[0].udp.get()).sin_port},
                                                             [](const platform::SockDiagSocket&) {}));
                lookUs.push_back(
                    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before)
                        .count());
            }
        }
        int64_t dueMs = NowMs();
        for (int i = 0; i < kPerTurn; i++, sent++) {
            const Association& a = associations[sent % kAssociations];
            // The game's pace: nothing is expected meanwhile.
            dueMs += kPaceMs;
            EXPECT_EQ(RecvDatagram(relay.get(), static_cast<int>(std::max<int64_t>(dueMs - NowMs(), 0))), "");
            const std::string text = "datagram " + std::to_string(sent);
            const auto before = std::chrono::steady_clock::now();
            ASSERT_TRUE(SendDatagram(a.udp.get(), Datagram(text), a.proxy));
            ASSERT_NE(RecvDatagram(relay.get(), testsupport::ScaledMs(3000)).find(text), std::string::npos);
            const int64_t us =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before)
                    .count();
            (crowded ? with : without).push_back(us);
        }
        crowd.Release();
    }
    // The least a look took: every datagram that waited for one waited at least that long.
    const int64_t look = *std::min_element(lookUs.begin(), lookUs.end());
    const int64_t fastestWithout = *std::min_element(without.begin(), without.end());
    const int64_t fastestWith = *std::min_element(with.begin(), with.end());
    EXPECT_LT(fastestWith - fastestWithout, look / 2)
        << "a look takes at least " << look << " us; the fastest datagram took " << fastestWithout << " us, "
        << fastestWith << " us with the sockets bound";
    // The thread that looked for them ends with the last association.
    for (Association& a : associations) a.control.reset();
    ASSERT_TRUE(WaitForSessionThreads(testsupport::ScaledMs(3000)));
    EXPECT_TRUE(testsupport::WaitFor([&] { return threads() <= threadsBefore; }, testsupport::ScaledMs(3000), 10))
        << threads() << " threads, " << threadsBefore << " before";
}

TEST_F(SocksUdpTest, TheAssociationEndsWhenTheNodeClosesTheControlConnection) {
    UniqueFd relay = BindUdp();
    Up upstream({Up::Expect(kGreeting), Up::Send(Bytes({5, 0})), Up::Expect(kUpstreamAssociate),
                 Up::Send(Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + Port(LocalPort(relay.get()))), Up::Close()});
    UseNode(kNodeTypeSocks5, upstream.port());
    UniqueFd client = Open();
    Associate(client.get());
    const Outcome out = ReadUntilClose(client.get(), 3000);
    EXPECT_TRUE(out.closed);
    EXPECT_EQ(Hex(out.bytes), "");
}

TEST_F(SocksUdpTest, RefusedOrUnusableUpstreamAssociationsFail) {
    struct FailCase {
        const char* name;
        std::string nodeReply;
    } cases[] = {
        {"REP 01", Bytes({5, 1, 0, 1}) + Zeros(6)},
        {"IPv6 relay", Bytes({5, 0, 0, 4}) + Zeros(18)},
        {"unknown address type", Bytes({5, 0, 0, 9}) + Zeros(6)},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        Up upstream({Up::Expect(kGreeting), Up::Send(Bytes({5, 0})), Up::Expect(kUpstreamAssociate),
                     Up::Send(c.nodeReply), Up::ExpectEof()});
        UseNode(kNodeTypeSocks5, upstream.port());
        UniqueFd client = Open();
        SendBytes(client.get(), kGreeting + Bytes({5, 3, 0, 1}) + Zeros(6));
        const Outcome out = ReadUntilClose(client.get(), 3000);
        EXPECT_EQ(Hex(out.bytes), Hex(Bytes({5, 0, 5, 1, 0, 1}) + Zeros(6)));
        EXPECT_TRUE(out.closed);
        EXPECT_EQ(upstream.Finish(), "");
    }
}

}  // namespace
}  // namespace socks_test
