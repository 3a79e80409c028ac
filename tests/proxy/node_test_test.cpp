// Node tests end to end on loopback: the test sessions reach our own HTTP server and DNS server
// through real nodes (ss-server with a stream and an AEAD cipher, danted with SOCKS4, SOCKS5 and
// UDP ASSOCIATE, microsocks with SOCKS5 CONNECT only).  The progress lines are captured with
// their levels and compared to the lines the user is meant to see.
#include "proxy/node_test.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text.h"
#include "platform/unique_fd.h"
#include "proxy/dns_client.h"
#include "proxy/node_info.h"
#include "proxy/testing.h"
#include "support/child.h"
#include "support/deadline.h"
#include "support/dns_test_server.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;

constexpr char kPassword[] = "node-test-password";
constexpr char kKnownHost[] = "udp.test";
constexpr char kKnownAddress[] = "10.9.8.7";
const std::string kSeparator(46, '/');

// Shortens the limits a node test waits out (no reply through a node, a DNS reply that never
// comes) while it lives.
class ShortTimeouts {
public:
    ShortTimeouts() : oldDns_(SetDnsSocketTimeoutMsForTest(100)) {
        NodeTestTimeouts t;
        t.ssResponseMs = 100;
        t.ioMs = 100;
        old_ = SetNodeTestTimeoutsForTest(t);
    }
    ~ShortTimeouts() {
        SetNodeTestTimeoutsForTest(old_);
        SetDnsSocketTimeoutMsForTest(oldDns_);
    }

private:
    int oldDns_;
    NodeTestTimeouts old_;
};

// Lengthens the waits for a node that answers: on a busy machine a forking peer such as danted
// can take longer than the normal 5 s to relay a reply.  Tests that pass never wait them out.
class PatientTimeouts {
public:
    PatientTimeouts() {
        NodeTestTimeouts t = CurrentNodeTestTimeouts();
        t.socksConnectMs = 60000;
        t.ssConnectMs = 60000;
        t.ioMs = 60000;
        t.ssResponseMs = 60000;
        old_ = SetNodeTestTimeoutsForTest(t);
    }
    ~PatientTimeouts() { SetNodeTestTimeoutsForTest(old_); }

private:
    NodeTestTimeouts old_;
};

struct Line {
    int level;
    std::string text;
};

struct Capture {
    std::vector<Line> lines;
    static void Callback(void* user, const wchar_t* text, int level) {
        static_cast<Capture*>(user)->lines.push_back({level, WideToUtf8(text)});
    }
};

// "%d" in a pattern stands for a decimal number.
bool LineMatches(const std::string& pattern, const std::string& text) {
    size_t p = 0;
    size_t t = 0;
    while (p < pattern.size()) {
        if (pattern.compare(p, 2, "%d") == 0) {
            const size_t start = t;
            if (t < text.size() && text[t] == '-') ++t;
            while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
            if (t == start) return false;
            p += 2;
            continue;
        }
        if (t >= text.size() || pattern[p] != text[t]) return false;
        ++p;
        ++t;
    }
    return t == text.size();
}

std::string Dump(const std::vector<Line>& lines) {
    std::string out;
    for (const Line& l : lines) out += "  " + std::to_string(l.level) + " " + l.text + "\n";
    return out;
}

void ExpectLines(const std::vector<Line>& actual, const std::vector<Line>& expected) {
    bool same = actual.size() == expected.size();
    for (size_t i = 0; same && i < actual.size(); ++i) {
        same = actual[i].level == expected[i].level && LineMatches(expected[i].text, actual[i].text);
    }
    EXPECT_TRUE(same) << "expected:\n" << Dump(expected) << "actual:\n" << Dump(actual);
}

std::vector<Line> Concat(std::initializer_list<std::vector<Line>> parts) {
    std::vector<Line> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// An HTTP server that answers every request with the same bytes in one send (or closes without
// answering when they are empty).
class CannedHttpServer {
public:
    ~CannedHttpServer() { Stop(); }
    bool Start() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Loop(); });
        return true;
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    void SetReply(const std::string& reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_ = reply;
    }
    // Answer after the first piece of the request instead of its header end.
    void SetAnswerAfterFirstRead(bool on) { firstRead_ = on; }
    uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }

private:
    void Loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[2048];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 3000) <= 0) break;
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
                if (firstRead_) break;
            }
            ++requests_;
            std::string reply;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                reply = reply_;
            }
            if (!reply.empty()) send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            shutdown(c, SHUT_WR);
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 500) > 0) recv(c, buf, sizeof buf, 0);
            close(c);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> firstRead_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::string reply_;
};

// A loopback TCP port with nothing behind it for the whole test program (its UDP port number
// was free a moment ago).
uint16_t DeadPort() {
    return ReserveClosedTcpPort();
}

// The local servers every test reaches through a node.
class NodeTestFixture : public ::testing::Test {
protected:
    void SetUp() override {
        WriteTextFile(tmp_ / "www/index.html", "<html>node test</html>\n");
        ASSERT_TRUE(http_.Start(tmp_ / "www"));
        ASSERT_TRUE(dns_.Start());
        dns_.AddA(kKnownHost, kKnownAddress);
    }

    std::string GoodUrl() const { return "127.0.0.1:" + std::to_string(http_.port()) + "/index.html"; }

    NodeTestTargets Targets() const {
        NodeTestTargets t;
        t.tcpUrls = {GoodUrl()};
        t.udpTargets = {{kKnownHost, "127.0.0.1", dns_.port()}};
        return t;
    }

    static CNodeInfo SsNode(uint16_t port, const std::string& method, const std::string& password = kPassword) {
        NodeParams p;
        p.type = kNodeTypeShadowsocks;
        p.host = "127.0.0.1";
        p.port = port;
        p.password = password;
        p.method = method;
        p.protocol = "origin";
        p.obfs = "plain";
        return CNodeInfo(p);
    }

    static CNodeInfo SocksNode(int type, uint16_t port) {
        NodeParams p;
        p.type = type;
        p.host = "127.0.0.1";
        p.port = port;
        return CNodeInfo(p);
    }

    static std::vector<Line> SsHead(const std::string& method) {
        return {{1, "Testing started."},
                {1, "Server IP: ***"},
                {1, "Server Port: 0"},
                {1, "Password: ***"},
                {1, "Encryption: " + method + " / origin / plain"}};
    }

    static std::vector<Line> SocksHead(bool udp, const std::string& typeName) {
        return {{1, udp ? "UDP Testing started." : "TCP Testing started."},
                {1, "Server IP: ***"},
                {1, "Server Port: 0"},
                {1, "Type: " + typeName},
                {1, "Username: ***"},
                {1, "Password: ***"}};
    }

    static std::vector<Line> Done() { return {{1, "Testing is done!"}, {1, kSeparator}}; }

    TempDir tmp_;
    HttpFileServer http_;
    DnsTestServer dns_;
};

// ---- Shadowsocks nodes ----

class SsCipherTest : public NodeTestFixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        NodeTestFixture::SetUp();
        ASSERT_TRUE(ss_.Start(tmp_.path(), GetParam(), kPassword, true)) << "ss-server";
    }
    SsServerPeer ss_;
};

TEST_P(SsCipherTest, TcpAndUdpPass) {
    const std::string method = GetParam();
    CNodeInfo node = SsNode(ss_.port(), method);
    {
        Capture capture;
        CSSRClientTesting session(&Capture::Callback, &capture, 0);
        session.SetTargets(Targets());
        EXPECT_EQ(session.RunTest(&node, 0), 1);
        ExpectLines(capture.lines, Concat({SsHead(method),
                                           {{1, "Testing TCP transmission..."},
                                            {2, "Got correct response (length: %d bytes)."},
                                            {2, "TCP transmission...Passed!"},
                                            {2, "Latency : %d ms"}},
                                           Done()}));
        EXPECT_EQ(node.lastTestResult.load(), 1);
        EXPECT_EQ(node.connectAttempts.load(), 1u);
        EXPECT_EQ(node.connectFailures.load(), 0u);
        EXPECT_GE(node.latency.load(), 1u);
        EXPECT_EQ(node.latency.load(), session.connectLatency);

        // The same session then tests UDP (the node test window does both in turn).
        capture.lines.clear();
        node.lastTestResult = -1;
        EXPECT_EQ(session.RunTest(&node, 1), 1);
        ExpectLines(capture.lines,
                    Concat({SsHead(method), {{1, "Testing UDP relay..."}, {2, "UDP relay...Passed!"}}, Done()}));
        EXPECT_EQ(node.lastTestResult.load(), 1);
        EXPECT_EQ(dns_.queries(), 1);
        EXPECT_EQ(WideToUtf8(session.testHost), kKnownHost);
        EXPECT_EQ(WideToUtf8(session.testDnsServer), "127.0.0.1");
    }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SsCipherTest, ::testing::Values("aes-256-cfb", "chacha20-ietf-poly1305"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

class SsNodeTest : public NodeTestFixture {
protected:
    void SetUp() override {
        NodeTestFixture::SetUp();
        ASSERT_TRUE(ss_.Start(tmp_.path(), kMethod, kPassword, true)) << "ss-server";
    }
    static constexpr const char* kMethod = "aes-128-gcm";
    SsServerPeer ss_;
};

TEST_F(SsNodeTest, WrongPasswordFailsBothTests) {
    ShortTimeouts shortWaits;
    CNodeInfo node = SsNode(ss_.port(), kMethod, "not-the-password");
    Capture capture;
    CSSRClientTesting session(&Capture::Callback, &capture, 1);
    session.SetTargets(Targets());
    EXPECT_EQ(session.RunTest(&node, 0), 0);
    // The server cannot read the request: it drops the connection, or answers nothing at all.
    ASSERT_GE(capture.lines.size(), 4u) << Dump(capture.lines);
    const std::vector<Line> tail(capture.lines.end() - 3, capture.lines.end());
    ExpectLines(tail, Concat({{{3, "TCP transmission...UnPassed!"}}, Done()}));
    const std::vector<Line> middle(capture.lines.begin() + 2, capture.lines.end() - 3);
    for (const Line& line : middle) {
        EXPECT_EQ(line.level, 3) << line.text;
        EXPECT_TRUE(line.text == "The connection was aborted by server." ||
                    LineMatches("Got %d bytes unrecognized packet, maybe encryption is wrong.", line.text))
            << line.text;
    }
    EXPECT_EQ(node.lastTestResult.load(), 0);

    capture.lines.clear();
    EXPECT_EQ(session.RunTest(&node, 1), 0);
    ExpectLines(capture.lines,
                Concat({{{1, "Testing started."}, {1, "Testing UDP relay..."}, {3, "UDP relay...Unpassed!"}}, Done()}));
    EXPECT_EQ(dns_.queries(), 0);
}

TEST_F(SsNodeTest, PassesOnTheSecondUrlAndTheSecondResolver) {
    CNodeInfo node = SsNode(ss_.port(), kMethod);
    NodeTestTargets targets = Targets();
    // Nothing listens behind the first URL: the node drops the connection.
    targets.tcpUrls.insert(targets.tcpUrls.begin(), "127.0.0.1:" + std::to_string(DeadPort()) + "/index.html");
    // The first resolver does not know its name.
    targets.udpTargets.insert(targets.udpTargets.begin(), {"unknown.test", "127.0.0.1", dns_.port()});

    Capture capture;
    CSSRClientTesting session(&Capture::Callback, &capture, 1);
    session.SetTargets(targets);
    EXPECT_EQ(session.RunTest(&node, 0), 1);
    ExpectLines(capture.lines, Concat({{{1, "Testing started."},
                                        {1, "Testing TCP transmission..."},
                                        {3, "The connection was aborted by server."},
                                        {2, "Got correct response (length: %d bytes)."},
                                        {2, "TCP transmission...Passed!"},
                                        {2, "Latency : %d ms"}},
                                       Done()}));
    EXPECT_EQ(node.connectAttempts.load(), 2u);

    capture.lines.clear();
    EXPECT_EQ(session.RunTest(&node, 1), 1);
    ExpectLines(capture.lines,
                Concat({{{1, "Testing started."}, {1, "Testing UDP relay..."}, {2, "UDP relay...Passed!"}}, Done()}));
    EXPECT_EQ(dns_.queries(), 2);
}

TEST_F(SsNodeTest, HostWithSpacesIsTrimmedForTheTestOnly) {
    CNodeInfo node = SsNode(ss_.port(), kMethod);
    node.SetHost("  127.0.0.1 ");
    CSSRClientTesting session(nullptr, nullptr, 0);
    session.SetTargets(Targets());
    EXPECT_EQ(session.RunTest(&node, 0), 1);
    EXPECT_EQ(session.RunTest(&node, 1), 1);
    EXPECT_EQ(node.GetHost(), "  127.0.0.1 ");
}

TEST_F(SsNodeTest, WithoutCallbackNothingIsReportedButTheNodeIsUpdated) {
    CNodeInfo node = SsNode(ss_.port(), kMethod);
    CSSRClientTesting session(nullptr, nullptr, 0);
    session.SetTargets(Targets());
    EXPECT_EQ(session.RunTest(&node, 0), 1);
    EXPECT_EQ(node.lastTestResult.load(), 1);
    EXPECT_GE(node.latency.load(), 1u);

    CNodeInfo dead = SsNode(DeadPort(), kMethod);
    EXPECT_EQ(session.RunTest(&dead, 0), 0);
    EXPECT_EQ(dead.lastTestResult.load(), 0);
}

TEST_F(SsNodeTest, DeadNodeFailsEveryUrlAndCountsTheFailures) {
    CNodeInfo node = SsNode(DeadPort(), kMethod);
    NodeTestTargets targets = Targets();
    targets.tcpUrls.push_back(GoodUrl());
    Capture capture;
    CSSRClientTesting session(&Capture::Callback, &capture, 1);
    session.SetTargets(targets);
    EXPECT_EQ(session.RunTest(&node, 0), 0);
    ExpectLines(capture.lines, Concat({{{1, "Testing started."},
                                        {1, "Testing TCP transmission..."},
                                        {3, "Connecting to SS node error."},
                                        {3, "Connect to proxy server failed."},
                                        {3, "Connecting to SS node error."},
                                        {3, "Connect to proxy server failed."},
                                        {3, "TCP transmission...UnPassed!"}},
                                       Done()}));
    EXPECT_EQ(node.connectAttempts.load(), 2u);
    EXPECT_EQ(node.connectFailures.load(), 2u);
    EXPECT_EQ(node.lastTestResult.load(), 0);

    capture.lines.clear();
    EXPECT_EQ(session.RunTest(&node, 1), 0);
    ExpectLines(capture.lines,
                Concat({{{1, "Testing started."}, {1, "Testing UDP relay..."}, {3, "UDP relay...Unpassed!"}}, Done()}));

    // A host that does not resolve.
    capture.lines.clear();
    CNodeInfo nameless = SsNode(ss_.port(), kMethod);
    nameless.SetHost("no-such-host.invalid");
    EXPECT_EQ(session.RunTest(&nameless, 0), 0);
    ExpectLines(capture.lines, Concat({{{1, "Testing started."},
                                        {1, "Testing TCP transmission..."},
                                        {3, "Can not resolve SS server address."},
                                        {3, "Connect to proxy server failed."},
                                        {3, "Can not resolve SS server address."},
                                        {3, "Connect to proxy server failed."},
                                        {3, "TCP transmission...UnPassed!"}},
                                       Done()}));
    capture.lines.clear();
    EXPECT_EQ(session.RunTest(&nameless, 1), 0);
    ExpectLines(
        capture.lines,
        Concat({{{1, "Testing started."}, {1, "Testing UDP relay..."}, {3, "Can not resolve SS server address."}},
                Done()}));
}

TEST_F(SsNodeTest, NodeAnsweringWhatDoesNotDecrypt) {
    // A "node" that answers any request with the same bytes, whatever the cipher.
    CannedHttpServer fake;
    fake.SetAnswerAfterFirstRead(true);
    fake.SetReply(std::string(64, 'A'));
    ASSERT_TRUE(fake.Start());
    const struct {
        const char* method;
        std::string line;
    } cases[] = {
        // A stream cipher decrypts anything: 64 bytes less the 16-byte IV.
        {"aes-256-cfb", "Got 48 bytes unrecognized packet, maybe encryption is wrong."},
        // An AEAD cipher refuses the forged chunk.
        {"aes-128-gcm", "The connection was aborted by server."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        CNodeInfo node = SsNode(fake.port(), c.method);
        Capture capture;
        CSSRClientTesting session(&Capture::Callback, &capture, 1);
        session.SetTargets(Targets());
        EXPECT_EQ(session.RunTest(&node, 0), 0);
        ExpectLines(capture.lines, Concat({{{1, "Testing started."},
                                            {1, "Testing TCP transmission..."},
                                            {3, c.line},
                                            {3, "TCP transmission...UnPassed!"}},
                                           Done()}));
    }

    // A URL that cannot be parsed is reported after the connection was made.
    CNodeInfo node = SsNode(ss_.port(), kMethod);
    NodeTestTargets targets;
    targets.tcpUrls = {"http://bad host/"};
    Capture capture;
    CSSRClientTesting session(&Capture::Callback, &capture, 1);
    session.SetTargets(targets);
    EXPECT_EQ(session.TestTcp(&node), 0);
    ExpectLines(capture.lines,
                {{1, "Testing TCP transmission..."}, {3, "Parse url error."}, {3, "TCP transmission...UnPassed!"}});
    EXPECT_EQ(node.connectAttempts.load(), 1u);
}

TEST_F(SsNodeTest, InvalidNodesFailBeforeConnecting) {
    const struct {
        const char* name;
        void (*spoil)(CNodeInfo&);
    } cases[] = {
        {"empty password", [](CNodeInfo& n) { n.SetPassword(""); }},
        {"empty method", [](CNodeInfo& n) { n.SetMethod(""); }},
        {"empty host", [](CNodeInfo& n) { n.SetHost(""); }},
        {"port 0", [](CNodeInfo& n) { n.SetPort(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CNodeInfo node = SsNode(ss_.port(), kMethod);
        c.spoil(node);
        Capture capture;
        CSSRClientTesting session(&Capture::Callback, &capture, 0);
        session.SetTargets(Targets());
        EXPECT_EQ(session.RunTest(&node, 0), 0);
        ExpectLines(capture.lines, {{1, "Testing started."}, {3, "Shadowsocks server node invalid."}});
        EXPECT_EQ(node.connectAttempts.load(), 0u);
        EXPECT_EQ(node.lastTestResult.load(), -1);
    }
    Capture capture;
    CSSRClientTesting session(&Capture::Callback, &capture, 0);
    EXPECT_EQ(session.RunTest(nullptr, 1), 0);
    ExpectLines(capture.lines, {{1, "Testing started."}, {3, "Shadowsocks server node invalid."}});
}

TEST_F(SsNodeTest, UnknownCipherOrPluginNamesTheMissingPiece) {
    const std::string longName(150, 'z');
    const struct {
        const char* name;
        std::string method, protocol, obfs;
        std::string line;
    } cases[] = {
        {"cipher", "rot13", "origin", "plain", "Unsupported encryption: rot13."},
        {"protocol", kMethod, "auth_nothing", "plain", "Unsupported protocol: auth_nothing."},
        {"obfs", kMethod, "origin", "bogus_obfs", "Unsupported obfs: bogus_obfs."},
        // The line is formatted into 100 bytes.
        {"long obfs name", kMethod, "origin", longName, ("Unsupported obfs: " + longName).substr(0, 99)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CNodeInfo node = SsNode(ss_.port(), c.method);
        node.SetProtocol(c.protocol);
        node.SetObfs(c.obfs);
        Capture capture;
        CSSRClientTesting session(&Capture::Callback, &capture, 0);
        session.SetTargets(Targets());
        EXPECT_EQ(session.RunTest(&node, 0), 0);
        ExpectLines(capture.lines, {{1, "Testing started."}, {3, c.line}});
        EXPECT_EQ(node.connectAttempts.load(), 0u);
    }
}

TEST_F(SsNodeTest, NodeDescriptionShowsLocationButHidesSecrets) {
    CNodeInfo node = SsNode(DeadPort(), kMethod);
    node.SetLocation("Atlantis");
    node.SetRegion("North");
    Capture capture;
    CSSRClientTesting session(&Capture::Callback, &capture, 0);
    session.LogNodeInfo(&node);
    ExpectLines(capture.lines, {{1, "Server IP: *** Atlantis North"},
                                {1, "Server Port: 0"},
                                {1, "Password: ***"},
                                {1, "Encryption: aes-128-gcm / origin / plain"}});
    for (const Line& l : capture.lines) EXPECT_EQ(l.text.find(kPassword), std::string::npos);
}

TEST_F(SsNodeTest, AddressCheckGivesNothingForShadowsocks) {
    CNodeInfo node = SsNode(ss_.port(), kMethod);
    Capture capture;
    CSSRClientTesting session(&Capture::Callback, &capture, 0);
    std::string address = "stale";
    EXPECT_EQ(session.GetActualProxyAddress(&node, "http://127.0.0.1/ip", address), 1);
    EXPECT_TRUE(address.empty());
    EXPECT_TRUE(capture.lines.empty());
    EXPECT_EQ(node.connectAttempts.load(), 0u);
}

// ---- SOCKS nodes ----

class SocksNodeTest : public NodeTestFixture {
protected:
    void SetUp() override {
        NodeTestFixture::SetUp();
        ASSERT_TRUE(danted_.Start(tmp_.path())) << "danted";
        ASSERT_TRUE(microsocks_.Start(tmp_.path())) << "microsocks";
    }

    static std::vector<Line> Connected() { return {{1, "Connecting to SS node..."}, {2, "Connected to SS node."}}; }
    static std::vector<Line> TcpPassed() { return {{2, "TCP transmission...Passed!"}, {2, "Latency : %d ms"}}; }
    static std::vector<Line> UdpTunnel() {
        return {{1, "Testing UDP relay..."},
                {1, "Requesting UDP relay from proxy server..."},
                {2, "Server bound on 127.0.0.1:%d."},
                {2, "Udp tunnel has been built"},
                {1, "Testing data transmission..."}};
    }

    PatientTimeouts patient_;
    DantedPeer danted_;
    MicrosocksPeer microsocks_;
};

TEST_F(SocksNodeTest, Socks5NodeWithUdpAssociatePassesBothTests) {
    CNodeInfo node = SocksNode(kNodeTypeSocks5, danted_.port());
    Capture capture;
    CS45ClientTesting session(&Capture::Callback, &capture, 0);
    NodeTestTargets targets = Targets();
    // The first resolver knows nothing: the second target gets an association of its own.
    targets.udpTargets.insert(targets.udpTargets.begin(), {"unknown.test", "127.0.0.1", dns_.port()});
    session.SetTargets(targets);

    EXPECT_EQ(session.RunTest(&node, 0), 1);
    ExpectLines(
        capture.lines,
        Concat(
            {SocksHead(false, "SOCKS 5"), {{1, "Now testing TCP transmission..."}}, Connected(), TcpPassed(), Done()}));
    EXPECT_EQ(node.lastTestResult.load(), 1);
    // The ICMP echo needs the right to open ICMP sockets.
    if (geteuid() == 0) {
        EXPECT_GE(node.latency.load(), 1u);
    }

    capture.lines.clear();
    EXPECT_EQ(session.RunTest(&node, 1), 1);
    ExpectLines(capture.lines, Concat({SocksHead(true, "SOCKS 5"), UdpTunnel(), {{2, "UDP relay...Passed!"}}, Done()}));
    EXPECT_EQ(dns_.queries(), 2);
    EXPECT_EQ(node.lastTestResult.load(), 1);
}

TEST_F(SocksNodeTest, TcpOnlyNodes) {
    const struct {
        const char* name;
        int type;
        bool useDanted;
        bool passes;
        const char* typeName;
    } cases[] = {
        {"SOCKS5 microsocks", kNodeTypeSocks5, false, true, "SOCKS 5"},
        {"SOCKS4 danted", kNodeTypeSocks4, true, true, "SOCKS 4/4a"},
        {"SOCKS4 towards a SOCKS5-only server", kNodeTypeSocks4, false, false, "SOCKS 4/4a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CNodeInfo node = SocksNode(c.type, c.useDanted ? danted_.port() : microsocks_.port());
        Capture capture;
        CS45ClientTesting session(&Capture::Callback, &capture, 0);
        session.SetTargets(Targets());
        EXPECT_EQ(session.RunTest(&node, 0), c.passes ? 1 : 0);
        const std::vector<Line> result =
            c.passes ? TcpPassed() : std::vector<Line>{{3, "TCP transmission...UnPassed!"}};
        ExpectLines(
            capture.lines,
            Concat(
                {SocksHead(false, c.typeName), {{1, "Now testing TCP transmission..."}}, Connected(), result, Done()}));
        EXPECT_EQ(node.lastTestResult.load(), c.passes ? 1 : 0);
    }

    // microsocks refuses UDP ASSOCIATE.
    CNodeInfo node = SocksNode(kNodeTypeSocks5, microsocks_.port());
    Capture capture;
    CS45ClientTesting session(&Capture::Callback, &capture, 1);
    session.SetTargets(Targets());
    EXPECT_EQ(session.RunTest(&node, 1), 0);
    ExpectLines(capture.lines, Concat({{{1, "UDP Testing started."},
                                        {1, "Testing UDP relay..."},
                                        {1, "Requesting UDP relay from proxy server..."},
                                        {3, "Can not connect to proxy."}},
                                       Done()}));
    EXPECT_EQ(node.lastTestResult.load(), 0);
    EXPECT_EQ(dns_.queries(), 0);
}

// Many servers drop pings: a node that passed the TCP test but sent no echo back has no latency,
// and the window gets no figure ("0 ms" would read as the best one).  In a namespace of its own,
// whose host answers no ping: once with the echo wait cut short, once with a wait far longer
// than the test that calling the run off ends within a second, as the window's Close does.
// A helper program runs each case: a fork of this threaded process may start no threads.
TEST_F(SocksNodeTest, NoEchoGivesNoLatencyFigure) {
    REQUIRE_NETNS();
    const struct {
        const char* name;
        const char* pingMs;
        const char* how;
    } cases[] = {{"echo wait cut short", "200", "wait"}, {"called off while it waits", "60000", "call-off"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output;
        const int rc = RunProgram({ZORVANE_TEST_HELPER_DIR "/no_echo_node_test", tmp_.path(), c.pingMs, c.how}, {}, "",
                                  ScaledMs(60000), &output);
        EXPECT_EQ(rc, 0) << "3 namespace, 10 silent host, 11 HTTP, 12 microsocks, 13 test failed, 14 latency set, "
                            "15 a latency figure, 16 no pass line, 17 no ping sent, 18 the ping went on waiting\n"
                         << output;
    }
}

TEST_F(SocksNodeTest, DeadAndInvalidNodes) {
    CNodeInfo node = SocksNode(kNodeTypeSocks5, DeadPort());
    Capture capture;
    CS45ClientTesting session(&Capture::Callback, &capture, 1);
    session.SetTargets(Targets());
    EXPECT_EQ(session.RunTest(&node, 0), 0);
    ExpectLines(capture.lines, Concat({{{1, "TCP Testing started."},
                                        {1, "Now testing TCP transmission..."},
                                        {1, "Connecting to SS node..."},
                                        {3, "Connecting to SS node error."},
                                        {3, "TCP transmission...UnPassed!"}},
                                       Done()}));
    EXPECT_EQ(node.connectAttempts.load(), 1u);
    EXPECT_EQ(node.connectFailures.load(), 1u);

    capture.lines.clear();
    EXPECT_EQ(session.RunTest(&node, 1), 0);
    ExpectLines(capture.lines, Concat({{{1, "UDP Testing started."},
                                        {1, "Testing UDP relay..."},
                                        {1, "Requesting UDP relay from proxy server..."},
                                        {3, "Can not connect to proxy."}},
                                       Done()}));
    EXPECT_EQ(node.connectFailures.load(), 2u);

    for (uint16_t port : {uint16_t{0}, uint16_t{1080}}) {
        CNodeInfo invalid = SocksNode(kNodeTypeSocks5, port);
        if (port != 0) invalid.SetHost("");
        capture.lines.clear();
        EXPECT_EQ(session.RunTest(&invalid, 0), 0);
        ExpectLines(capture.lines, {{1, "TCP Testing started."}, {3, "Proxy server node invalid."}});
    }

    // An empty URL is reported after the connection was made.
    CNodeInfo live = SocksNode(kNodeTypeSocks5, microsocks_.port());
    NodeTestTargets targets;
    targets.tcpUrls = {""};
    session.SetTargets(targets);
    capture.lines.clear();
    EXPECT_EQ(session.TestTcp(&live), 0);
    ExpectLines(capture.lines, Concat({{{1, "Now testing TCP transmission..."}},
                                       Connected(),
                                       {{3, "Test url is empty."}, {3, "TCP transmission...UnPassed!"}}}));

    targets.tcpUrls = {"http://bad host/"};
    session.SetTargets(targets);
    capture.lines.clear();
    EXPECT_EQ(session.TestTcp(&live), 0);
    ExpectLines(capture.lines, Concat({{{1, "Now testing TCP transmission..."}},
                                       Connected(),
                                       {{3, "Parse url error."}, {3, "TCP transmission...UnPassed!"}}}));
}

TEST_F(SocksNodeTest, AtMostFourUrlsAreTried) {
    CNodeInfo node = SocksNode(kNodeTypeSocks5, microsocks_.port());
    NodeTestTargets targets;
    for (int i = 0; i < 4; ++i) targets.tcpUrls.push_back("127.0.0.1:" + std::to_string(DeadPort()) + "/x");
    targets.tcpUrls.push_back(GoodUrl());
    CS45ClientTesting session(nullptr, nullptr, 1);
    session.SetTargets(targets);
    EXPECT_EQ(session.RunTest(&node, 0), 0);
    EXPECT_EQ(node.connectAttempts.load(), 4u);

    // The fourth is still tried.
    targets.tcpUrls.erase(targets.tcpUrls.begin());
    session.SetTargets(targets);
    EXPECT_EQ(session.RunTest(&node, 0), 1);
}

TEST_F(SocksNodeTest, ActualProxyAddress) {
    CannedHttpServer page;
    ASSERT_TRUE(page.Start());
    const std::string url = "http://127.0.0.1:" + std::to_string(page.port()) + "/ip";
    const std::vector<Line> sent = {
        {1, "Connecting to SS node..."}, {2, "Connected to SS node."},
        {1, "Testing url: " + url},      {1, "Sending protocol packet..."},
        {2, "Protocol packet sent."},    {1, "Sending request packet...(length: %d bytes)"},
        {2, "Request packet sent."},     {1, "Waiting response..."},
    };
    auto http = [](const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    const struct {
        const char* name;
        std::string reply;
        int result;
        std::string address;
        std::vector<Line> last;
    } cases[] = {
        {"dotted address", http("10.20.30.40"), 1, "10.20.30.40", {{2, "Got IP address: 10.20.30.40."}}},
        {"trailing line break", http("10.20.30.40\n"), 0, "", {}},
        {"five parts", http("1.2.3.4.5"), 0, "", {}},
        {"three parts", http("1.2.3"), 0, "", {}},
        {"byte out of range", http("256.1.1.1"), 0, "", {}},
        {"empty body", http(""), 0, "", {}},
        {"not HTTP",
         "SSH-2.0-nothing\r\n",
         0,
         "",
         {{3, "Got %d bytes unrecognized packet, maybe encryption is wrong."}}},
        {"closed without a reply",
         "",
         0,
         "",
         {{3,
           "Response received failed! connection reset by peer or timeout, maybe your password or encryption is "
           "wrong."}}},
    };
    CNodeInfo node = SocksNode(kNodeTypeSocks5, microsocks_.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page.SetReply(c.reply);
        Capture capture;
        CS45ClientTesting session(&Capture::Callback, &capture, 0);
        std::string address = "stale";
        EXPECT_EQ(session.GetActualProxyAddress(&node, url.c_str(), address), c.result);
        EXPECT_EQ(address, c.address);
        ExpectLines(capture.lines, Concat({sent, c.last}));
    }

    // The page split over several segments is still read whole.
    {
        HttpFileServer files;
        WriteTextFile(tmp_ / "ipdir/ip", "10.1.2.3");
        ASSERT_TRUE(files.Start(tmp_ / "ipdir"));
        CS45ClientTesting session(nullptr, nullptr, 0);
        std::string address;
        EXPECT_EQ(session.GetActualProxyAddress(&node, ("127.0.0.1:" + std::to_string(files.port()) + "/ip").c_str(),
                                                address),
                  1);
        EXPECT_EQ(address, "10.1.2.3");
    }

    // The node cannot reach the page.
    {
        Capture capture;
        CS45ClientTesting session(&Capture::Callback, &capture, 0);
        std::string address;
        const std::string dead = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/ip";
        EXPECT_EQ(session.GetActualProxyAddress(&node, dead.c_str(), address), 0);
        ExpectLines(capture.lines, {{1, "Connecting to SS node..."},
                                    {2, "Connected to SS node."},
                                    {1, "Testing url: " + dead},
                                    {1, "Sending protocol packet..."},
                                    {3, "Protocol packet Sent failed."}});
    }

    // Nothing is done for an empty URL, no node, or a node that is not on this machine or network.
    const int before = page.requests();
    CNodeInfo remote = SocksNode(kNodeTypeSocks5, microsocks_.port());
    remote.SetHost("203.0.113.9");
    Capture capture;
    CS45ClientTesting session(&Capture::Callback, &capture, 0);
    std::string address;
    EXPECT_EQ(session.GetActualProxyAddress(&remote, url.c_str(), address), 0);
    EXPECT_EQ(session.GetActualProxyAddress(&node, "", address), 0);
    EXPECT_EQ(session.GetActualProxyAddress(nullptr, url.c_str(), address), 0);
    EXPECT_TRUE(capture.lines.empty()) << Dump(capture.lines);
    EXPECT_EQ(remote.connectAttempts.load(), 0u);
    EXPECT_EQ(page.requests(), before);
}

// ---- Calling a run off ----

template <typename Pred>
bool WaitFor(Pred pred, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(timeoutMs));
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A loopback listener that holds what it takes and never answers, or (full queue) one whose
// listen queue the test filled and that accepts nothing.
class SilentListener {
public:
    ~SilentListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool Start(bool fullQueue) {
        listen_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (!listen_ || bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_.get(), 0) != 0 || getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        if (!fullQueue) {
            thread_ = std::thread([this] {
                while (!stop_) {
                    pollfd p{listen_.get(), POLLIN, 0};
                    if (poll(&p, 1, 20) <= 0) continue;
                    UniqueFd c(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                    if (!c) continue;
                    std::lock_guard<std::mutex> lock(mutex_);
                    held_.push_back(std::move(c));
                    ++accepted_;
                }
            });
            return true;
        }
        // Fill the queue until a connect no longer completes.
        for (int i = 0; i < 16; ++i) {
            UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (!c) return false;
            connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{c.get(), POLLOUT, 0};
            const bool done = poll(&p, 1, 300) > 0;
            held_.push_back(std::move(c));
            if (!done) return true;
        }
        return false;
    }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    UniqueFd listen_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<UniqueFd> held_;
    std::thread thread_;
};

struct LockedCapture {
    std::mutex mutex;
    std::vector<Line> lines;
    static void Callback(void* user, const wchar_t* text, int level) {
        auto* self = static_cast<LockedCapture*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back({level, WideToUtf8(text)});
    }
    bool Has(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Line& l : lines)
            if (l.text == text) return true;
        return false;
    }
};

TEST_F(NodeTestFixture, CalledOffRunEndsAtOnceAndReportsNothingMore) {
    // Every wait is long enough that only the cancel flag can end it within the deadline; once
    // called off, the run goes on to no further URL and reports nothing more.
    NodeTestTimeouts longWaits;
    longWaits.ssConnectMs = 60000;
    longWaits.socksConnectMs = 60000;
    longWaits.ssResponseMs = 60000;
    longWaits.ioMs = 60000;
    const NodeTestTimeouts old = SetNodeTestTimeoutsForTest(longWaits);
    struct Case {
        const char* name;
        int type;
        bool fullQueue;  // else the node takes the connection and never answers
    };
    const Case cases[] = {
        {"Shadowsocks node silent after the connect", kNodeTypeShadowsocks, false},
        {"Shadowsocks node behind a full listen queue", kNodeTypeShadowsocks, true},
        {"SOCKS 5 node behind a full listen queue", kNodeTypeSocks5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentListener peer;
        ASSERT_TRUE(peer.Start(c.fullQueue));
        CNodeInfo node =
            c.type == kNodeTypeShadowsocks ? SsNode(peer.port(), "aes-128-gcm") : SocksNode(c.type, peer.port());
        NodeTestTargets targets = Targets();
        // A second URL the run must not go on to.
        targets.tcpUrls.push_back(GoodUrl());
        LockedCapture capture;
        std::atomic<bool> cancel{false};
        std::atomic<bool> ended{false};
        std::thread run([&] {
            if (c.type == kNodeTypeShadowsocks) {
                CSSRClientTesting ss(&LockedCapture::Callback, &capture, 1);
                ss.SetTargets(targets);
                ss.SetCancelFlag(&cancel);
                ss.RunTest(&node, 0);
            } else {
                CS45ClientTesting socks(&LockedCapture::Callback, &capture, 1);
                socks.SetTargets(targets);
                socks.SetCancelFlag(&cancel);
                socks.RunTest(&node, 0);
            }
            ended = true;
        });
        // The session reached the silent node, or started its connect.
        EXPECT_TRUE(
            WaitFor([&] { return c.fullQueue ? node.connectAttempts.load() > 0 : peer.accepted() > 0; }, 10000));
        cancel = true;
        EXPECT_TRUE(WaitFor([&] { return ended.load(); }, 5000)) << "the run went on waiting";
        run.join();
        EXPECT_FALSE(capture.Has("TCP transmission...UnPassed!"));
        EXPECT_FALSE(capture.Has("Testing is done!"));
        EXPECT_EQ(node.connectAttempts.load(), 1u);
    }
    SetNodeTestTimeoutsForTest(old);
}

// ---- Pieces ----

TEST(NodeTestPieces, RequestAndReplyChecks) {
    EXPECT_EQ(BuildTestHttpRequest("/a?b=1", "example.test"),
              "GET /a?b=1 HTTP/1.1\r\nHost: example.test\r\nConnection: keep-alive\r\nAccept: "
              "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8\r\nUser-Agent: "
              "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/43.0.2357.130 Safari/537.36\r\nAccept-Encoding: gzip, deflate, sdch\r\nAccept-Language: "
              "en-US,en;q=0.8\r\n\r\n");
    EXPECT_TRUE(IsHttpResponse("HtTp/1.0 200", 12));
    EXPECT_FALSE(IsHttpResponse("HTTP", 4));
    EXPECT_FALSE(IsHttpResponse("HTTPS/1.1", 9));

    const NodeTestTargets defaults = DefaultNodeTestTargets();
    ASSERT_EQ(defaults.tcpUrls.size(), 4u);
    ASSERT_EQ(defaults.udpTargets.size(), 4u);
    const char* resolvers[] = {"114.114.114.114", "8.8.8.8", "208.67.222.222", "223.5.5.5"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(defaults.udpTargets[i].resolver, resolvers[i]);
        EXPECT_EQ(defaults.udpTargets[i].resolverPort, 53);
    }
}

}  // namespace
