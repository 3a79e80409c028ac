// The SOCKS dialogue towards the local client: greetings, methods, RFC 1929, requests and the
// exact bytes of every refusal, sent whole or one byte per TCP segment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/socks_service_fixture.h"

namespace socks_test {
namespace {

class SocksDialogueTest : public SocksServiceTest {};

struct DialogueCase {
    const char* name;
    bool credentials;   // the service requires user "al", password "pw"
    std::string send;   // everything the client sends
    bool halfClose;     // then it shuts its sending side
    std::string reply;  // exactly what comes back
    bool closes;        // and then the service closes the connection
};

const std::string kGreeting = Bytes({5, 1, 0});

std::vector<DialogueCase> DialogueCases() {
    const std::string zeros6 = Zeros(6);
    const std::string refuse4 = Bytes({0, 0x5B}) + zeros6;
    return {
        {"no-auth greeting accepted", false, kGreeting, false, Bytes({5, 0}), false},
        {"no-auth among other methods", false, Bytes({5, 3, 1, 2, 0}), false, Bytes({5, 0}), false},
        {"only user/password offered without local user", false, Bytes({5, 1, 2}), false, Bytes({5, 0xFF}), true},
        {"no methods", false, Bytes({5, 0}), false, Bytes({5, 0xFF}), true},
        {"only unknown methods", false, Bytes({5, 2, 1, 3}), false, Bytes({5, 0xFF}), true},
        {"methods cut short", false, Bytes({5, 2, 0}), true, "", true},
        {"TLS hello", false, Bytes({0x16}), false, "", true},
        {"nothing but a close", false, "", true, "", true},
        {"IPv6 target", false, kGreeting + Bytes({5, 1, 0, 4}), false, Bytes({5, 0, 5, 8, 0, 1}) + zeros6, true},
        {"address type 7", false, kGreeting + Bytes({5, 1, 0, 7}), false, Bytes({5, 0, 5, 8, 0, 1}) + zeros6, true},
        {"command 9", false, kGreeting + Bytes({5, 9, 0, 1}), false, Bytes({5, 0}), true},
        {"command 0", false, kGreeting + Bytes({5, 0, 0, 1}), false, Bytes({5, 0}), true},
        {"request version 6", false, kGreeting + Bytes({6}), false, Bytes({5, 0}), true},
        {"command missing", false, kGreeting + Bytes({5}), true, Bytes({5, 0, 5, 7, 0, 1}) + zeros6, true},
        {"reserved byte missing", false, kGreeting + Bytes({5, 1}), true, Bytes({5, 0, 5, 1, 0, 1}) + zeros6, true},
        {"address type missing", false, kGreeting + Bytes({5, 1, 0}), true, Bytes({5, 0, 5, 8, 0, 1}) + zeros6, true},
        {"CONNECT to 0.0.0.0", false, kGreeting + Bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 80}), false, Bytes({5, 0}), true},
        {"CONNECT to port 0", false, kGreeting + Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 0}), false, Bytes({5, 0}), true},
        {"IPv4 address cut short", false, kGreeting + Bytes({5, 1, 0, 1, 127, 0, 0}), true, Bytes({5, 0}), true},
        {"empty domain name", false, kGreeting + Bytes({5, 1, 0, 3, 0}), false, Bytes({5, 0}), true},
        {"domain port cut short", false, kGreeting + Bytes({5, 1, 0, 3, 1, 'a', 0}), true, Bytes({5, 0}), true},
        {"SOCKS4 command 3", false, Bytes({4, 3}), false, "", true},
        {"SOCKS4 command missing", false, Bytes({4}), true, refuse4, true},
        {"SOCKS4 DSTIP 0.0.0.0", false, Bytes({4, 1, 0, 80, 0, 0, 0, 0}), false, "", true},
        {"SOCKS4 port 0", false, Bytes({4, 1, 0, 0, 127, 0, 0, 1}), false, "", true},
        {"SOCKS4 address cut short", false, Bytes({4, 1, 0, 80, 127}), true, "", true},
        {"SOCKS4 user id of 255 bytes", false, Bytes({4, 1, 0, 80, 127, 0, 0, 1}) + std::string(255, 'u'), false,
         refuse4, true},
        {"SOCKS4 user id cut short", false, Bytes({4, 1, 0, 80, 127, 0, 0, 1, 'a', 'b'}), true, refuse4, true},
        {"SOCKS4a host name of 255 bytes", false, Bytes({4, 1, 0, 80, 0, 0, 0, 1, 'u', 0}) + std::string(255, 'h'),
         false, refuse4, true},
        {"credentials: right user and password", true, Bytes({5, 2, 0, 2, 1, 2, 'a', 'l', 2, 'p', 'w'}), false,
         Bytes({5, 2, 1, 0}), false},
        {"credentials: wrong password", true, Bytes({5, 2, 0, 2, 1, 2, 'a', 'l', 2, 'p', 'x'}), false,
         Bytes({5, 2, 1, 1}), true},
        {"credentials: user in other case", true, Bytes({5, 1, 2, 1, 2, 'A', 'L', 2, 'p', 'w'}), false,
         Bytes({5, 2, 1, 1}), true},
        {"credentials: greeting without method 02", true, kGreeting, false, Bytes({5, 0xFF}), true},
        {"credentials: auth version 2", true, Bytes({5, 1, 2, 2}), false, Bytes({5, 2}), true},
        {"credentials: empty user name", true, Bytes({5, 1, 2, 1, 0}), false, Bytes({5, 2}), true},
        {"credentials: empty password", true, Bytes({5, 1, 2, 1, 2, 'a', 'l', 0}), false, Bytes({5, 2}), true},
        {"credentials: user name cut short", true, Bytes({5, 1, 2, 1, 5, 'a', 'l'}), true, Bytes({5, 2}), true},
        // SOCKS4 has no password, so it cannot pass required credentials, whatever the user id.
        {"credentials: SOCKS4 refused", true, Bytes({4, 1, 0, 80, 127, 0, 0, 1, 'a', 'l', 0}), false, refuse4, true},
        {"credentials: SOCKS4a refused", true, Bytes({4, 1, 0, 80, 0, 0, 0, 1, 'a', 'l', 0, 'h', 0}), false, refuse4,
         true},
    };
}

// Runs one case with the bytes sent whole or one per segment.
void RunDialogue(const DialogueCase& c, bool split, uint16_t port) {
    SCOPED_TRACE(std::string(c.name) + (split ? " (one byte per segment)" : ""));
    const std::string user = c.credentials ? "al" : "", password = c.credentials ? "pw" : "";
    g_localProxyConfig.SetLocalCredentials(&user, &password);
    UniqueFd client = ConnectTcp(port);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(split ? SendSplit(client.get(), c.send, 1) : SendBytes(client.get(), c.send));
    if (c.halfClose) shutdown(client.get(), SHUT_WR);
    if (c.closes) {
        const Outcome out = ReadUntilClose(client.get(), 4000);
        EXPECT_EQ(Hex(out.bytes), Hex(c.reply));
        EXPECT_TRUE(out.closed) << "the service kept the connection open";
    } else {
        EXPECT_EQ(Hex(RecvN(client.get(), c.reply.size())), Hex(c.reply));
        const Outcome rest = ReadUntilClose(client.get(), 300);
        EXPECT_FALSE(rest.closed) << "closed after the reply";
        EXPECT_EQ(Hex(rest.bytes), "");
    }
}

TEST_F(SocksDialogueTest, EveryGreetingMethodAndRequestGetsItsExactAnswer) {
    UseNode(kNodeTypeSocks5, DeadPort());
    for (const DialogueCase& c : DialogueCases()) RunDialogue(c, false, port_);
}

TEST_F(SocksDialogueTest, AnswersDoNotDependOnHowTcpSplitsTheBytes) {
    UseNode(kNodeTypeSocks5, DeadPort());
    for (const DialogueCase& c : DialogueCases()) {
        if (c.send.size() > 1 && c.send.size() < 64) RunDialogue(c, true, port_);
    }
}

TEST_F(SocksDialogueTest, NoMethodIsChosenWhileTheClientStaysSilent) {
    UseNode(kNodeTypeSocks5, DeadPort());
    UniqueFd client = Open();
    // Still waiting after a second...
    Outcome early = ReadUntilClose(client.get(), 1000);
    EXPECT_FALSE(early.closed);
    // ...and closed without a reply once the 5 s handshake limit has passed.
    Outcome late = ReadUntilClose(client.get(), 8000);
    EXPECT_TRUE(late.closed);
    EXPECT_EQ(Hex(late.bytes), "");
}

TEST_F(SocksDialogueTest, ConnectionsWithoutAServableNodeAreClosedAtOnce) {
    struct NodeCase {
        const char* name;
        int type;  // 0: no current node at all
    } cases[] = {{"no current node", 0},
                 {"HTTP node", kNodeTypeHttp},
                 {"Shadowsocks node with an unknown method", kNodeTypeShadowsocks}};
    for (const NodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.type == 0) g_pCurrentNode = nullptr;
        // No cipher can be made for it, so the session ends before any reply.
        else if (c.type == kNodeTypeShadowsocks) UseNode(c.type, DeadPort())->SetMethod("aes-256-ofb");
        else UseNode(c.type, DeadPort());
        UniqueFd client = Open();
        SendBytes(client.get(), kGreeting);
        const Outcome out = ReadUntilClose(client.get(), 3000);
        EXPECT_TRUE(out.closed);
        EXPECT_EQ(Hex(out.bytes), "");
        EXPECT_TRUE(WaitForSessionThreads(3000)) << "the registry did not shrink back";
        EXPECT_EQ(GetActiveSessionCount(), 0);
    }
}

}  // namespace
}  // namespace socks_test
