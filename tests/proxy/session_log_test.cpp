// Every connection the local service closes on its own leaves one log line naming the client and
// the reason: a client dropped in silence cannot be told apart from one the service never saw.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/socks_client.h"
#include "proxy/socks_service_fixture.h"
#include "proxy/testing.h"

namespace socks_test {
namespace {

class SessionLogTest : public SocksServiceTest {
protected:
    void SetUp() override {
        SocksServiceTest::SetUp();
        SetProxyLogSinkForTest([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    void TearDown() override {
        SetProxyLogSinkForTest(nullptr);
        SetHandshakeDeadlineMsForTest(0);
        SetClientWaitMsForTest(0);
        SocksServiceTest::TearDown();
    }

    // The lines about the connection from this client port, once there is one (or the time ran out).
    std::vector<std::string> LinesFor(uint16_t clientPort, int timeoutMs) {
        const std::string about = "proxy: connection from 127.0.0.1:" + std::to_string(clientPort) + " closed: ";
        const int64_t deadline = NowMs() + timeoutMs;
        for (;;) {
            std::vector<std::string> found;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const std::string& line : lines_)
                    if (line.compare(0, about.size(), about) == 0) found.push_back(line.substr(about.size()));
            }
            if (!found.empty() || NowMs() > deadline) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // A Shadowsocks node with one of its names replaced.
    static std::string UseShadowsocksWith(const char* field, const std::string& value, const std::string& reason) {
        CNodeInfo* node = UseNode(kNodeTypeShadowsocks, DeadPort());
        node->SetProtocol("origin");
        node->SetObfs("plain");
        const std::string f = field;
        if (f == "method") node->SetMethod(value);
        if (f == "protocol") node->SetProtocol(value);
        if (f == "obfs") node->SetObfs(value);
        return reason;
    }

    static std::string UseUnreachable(int type) {
        const uint16_t port = DeadPort();
        CNodeInfo* node = UseNode(type, port);
        node->SetProtocol("origin");
        node->SetObfs("plain");
        return "cannot reach the node 127.0.0.1:" + std::to_string(port) +
               " over TCP: connect: Connection refused (4 tries)";
    }

    static std::string UseSocks5Node(const std::string& reason) {
        UseNode(kNodeTypeSocks5, DeadPort());
        return reason;
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
};

const std::string kGreeting = Bytes({5, 1, 0});
const std::string kConnect = Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});

struct LogCase {
    const char* name;
    // Makes the node of the case current and returns the reason the line must give.
    std::function<std::string()> setUp;
    std::string send;
    bool halfClose;
};

TEST_F(SessionLogTest, EveryConnectionClosedBeforeRelayingLeavesOneLineWithItsReason) {
    const LogCase cases[] = {
        {"no current node",
         [] {
             g_pCurrentNode = nullptr;
             return std::string("no current node");
         },
         kGreeting, false},
        {"HTTP node",
         [] {
             UseNode(kNodeTypeHttp, DeadPort());
             return std::string("node type 3 is not served");
         },
         kGreeting, false},
        {"unknown method",
         [] { return UseShadowsocksWith("method", "aes-256-ofb", "no cipher \"aes-256-ofb\" for the node"); },
         kGreeting, false},
        {"unknown protocol",
         [] { return UseShadowsocksWith("protocol", "auth_none", "no protocol \"auth_none\" for the node"); },
         kGreeting, false},
        {"unknown obfs", [] { return UseShadowsocksWith("obfs", "tls9", "no obfs \"tls9\" for the node"); }, kGreeting,
         false},
        {"Shadowsocks node down", [] { return UseUnreachable(kNodeTypeShadowsocks); }, kGreeting + kConnect, false},
        {"SOCKS5 node down", [] { return UseUnreachable(kNodeTypeSocks5); }, kGreeting + kConnect, false},
        {"HTTP request", [] { return UseSocks5Node("not SOCKS (first byte 0x47)"); }, "GET / HTTP/1.0\r\n\r\n", false},
        {"no acceptable method", [] { return UseSocks5Node("the client does not offer \"no authentication\""); },
         Bytes({5, 1, 2}), false},
        {"greeting cut short", [] { return UseSocks5Node("the client closed the connection in the handshake"); },
         Bytes({5, 2, 0}), true},
        {"command 9", [] { return UseSocks5Node("SOCKS5 command 9 is not served"); }, kGreeting + Bytes({5, 9, 0, 1}),
         false},
        {"IPv6 target", [] { return UseSocks5Node("address type 4 is not served"); }, kGreeting + Bytes({5, 1, 0, 4}),
         false},
        {"SOCKS4 command 3", [] { return UseSocks5Node("SOCKS4 command 3 is not served"); }, Bytes({4, 3}), false},
        {"wrong password",
         [] {
             const std::string user = "al", password = "pw";
             g_localProxyConfig.SetLocalCredentials(&user, &password);
             return UseSocks5Node("wrong user name or password");
         },
         Bytes({5, 1, 2, 1, 2, 'a', 'l', 2, 'p', 'x'}), false},
        {"silent past the handshake deadline",
         [] {
             SetHandshakeDeadlineMsForTest(300);
             return UseSocks5Node("the handshake took longer than 300 ms");
         },
         "", false},
        {"silent past one wait",
         [] {
             SetClientWaitMsForTest(300);
             return UseSocks5Node("the client sent nothing for 300 ms");
         },
         kGreeting, false},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string none;
        g_localProxyConfig.SetLocalCredentials(&none, &none);
        SetHandshakeDeadlineMsForTest(0);
        SetClientWaitMsForTest(0);
        const std::string reason = c.setUp();
        UniqueFd client = Open();
        const uint16_t clientPort = LocalPort(client.get());
        ASSERT_TRUE(SendBytes(client.get(), c.send));
        if (c.halfClose) shutdown(client.get(), SHUT_WR);
        EXPECT_TRUE(ReadUntilClose(client.get(), 10000).closed);
        const std::vector<std::string> lines = LinesFor(clientPort, 5000);
        ASSERT_EQ(lines.size(), 1u) << "no line, or more than one, for the client";
        EXPECT_EQ(lines[0], reason);
    }
}

// A session that relays and ends normally leaves no line.
TEST_F(SessionLogTest, ASessionThatRelayedLeavesNoLine) {
    ScriptedUpstream upstream({ScriptedUpstream::Expect(kGreeting), ScriptedUpstream::Send(Bytes({5, 0})),
                               ScriptedUpstream::Expect(kConnect),
                               ScriptedUpstream::Send(Bytes({5, 0, 0, 1}) + Zeros(6)), ScriptedUpstream::Echo()});
    UseNode(kNodeTypeSocks5, upstream.port());
    UniqueFd client = Open();
    const uint16_t clientPort = LocalPort(client.get());
    ASSERT_TRUE(SendBytes(client.get(), kGreeting + kConnect + "ping"));
    EXPECT_EQ(Hex(RecvN(client.get(), 2 + 10 + 4, 10000)), Hex(Bytes({5, 0}) + Success5() + "ping"));
    client.reset();
    EXPECT_TRUE(WaitForSessionThreads(10000));
    EXPECT_TRUE(LinesFor(clientPort, 0).empty());
}

}  // namespace
}  // namespace socks_test
