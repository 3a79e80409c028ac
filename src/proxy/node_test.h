// Node tests: does a TCP connection through a node reach a web server, and do UDP datagrams pass
// through it.  Each test session is a real upstream session (it connects, encrypts and speaks the
// upstream protocol as a relayed connection does) that reports progress lines to a callback.
//
// A test writes the node's latency, connection counters and last test result, and nothing else
// of the node: the node may be shared with running sessions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "proxy/s45_client.h"
#include "proxy/ssr_client.h"

// (user data, line, level).
using TestingCallback = void (*)(void* userData, const wchar_t* text, int level);

inline constexpr int kTestLevelProgress = 1;
inline constexpr int kTestLevelSuccess = 2;
inline constexpr int kTestLevelFailure = 3;

// At most this many entries of each list are tried.
inline constexpr size_t kMaxTestUrls = 4;
inline constexpr size_t kMaxUdpTestTargets = 4;

// Time limits, in seconds.
inline constexpr int kSsTestConnectSeconds = 10;
inline constexpr int kSocksTestConnectSeconds = 4;
inline constexpr int kTestIoSeconds = 5;
inline constexpr int kSsTestResponseSeconds = 10;
inline constexpr int kPingTimeoutMs = 5000;
// How often a called-off run's waits look at its cancel flag.
inline constexpr int kTestCancelSliceMs = 50;

// The limits a test run uses, in milliseconds: the constants above unless a test has shortened
// them.  Limits handed to the second-based socket calls are rounded up to whole seconds.
struct NodeTestTimeouts {
    int ssConnectMs = kSsTestConnectSeconds * 1000;
    int socksConnectMs = kSocksTestConnectSeconds * 1000;
    int ioMs = kTestIoSeconds * 1000;
    int ssResponseMs = kSsTestResponseSeconds * 1000;
    int pingMs = kPingTimeoutMs;
};
NodeTestTimeouts CurrentNodeTestTimeouts();

inline constexpr int kSsTestRecvSize = 131014;
inline constexpr int kSocksTestRecvSize = 100;
inline constexpr int kAddressCheckRecvSize = 2047;
inline constexpr int kTestUdpLookupDepth = 2;

struct UdpTestTarget {
    std::string host;      // the name looked up
    std::string resolver;  // the DNS server asked, through the node
    uint16_t resolverPort = 53;
};

// What the tests reach through the node.  The defaults are public web sites and resolvers;
// anything else (a local server, for instance) may be set instead.
struct NodeTestTargets {
    // Host names, optionally with scheme, port and path ("http://" and port 80 are assumed).
    std::vector<std::string> tcpUrls;
    std::vector<UdpTestTarget> udpTargets;
};
NodeTestTargets DefaultNodeTestTargets();

// The request every TCP test sends.
std::string BuildTestHttpRequest(const std::string& path, const std::string& host);
// Whether data starts with "http/" in any case.
bool IsHttpResponse(const char* data, size_t length);
// The body of an address-check reply when it is exactly a dotted IPv4 address, else "".
std::string AddressFromCheckReply(const std::string& reply);

class CTestingBase {
public:
    CTestingBase(TestingCallback callback, void* userData, int quiet);
    virtual ~CTestingBase() = default;

    virtual int RunTest(CNodeInfo* node, int udp) { return 1; }
    virtual int TestTcp(CNodeInfo* node) { return 1; }
    virtual int TestUdp(CNodeInfo* node) { return 1; }
    // The node's description, every secret shown as "***".
    virtual void LogNodeInfo(CNodeInfo* node);

    // The message id translated, its place holders ("%s", "%d") filled with the values, and handed
    // to the callback as wide text.  The translation is never used as a printf format.
    template <typename... Values>
    void Report(int level, const char* msgid, const Values&... values) {
        ReportText(SIZE_MAX, level, msgid, {ReportValue(values)...});
    }
    // The same, cut to at most bufferSize - 1 bytes.
    template <typename... Values>
    void ReportBounded(size_t bufferSize, int level, const char* msgid, const Values&... values) {
        if (bufferSize > 0) ReportText(bufferSize, level, msgid, {ReportValue(values)...});
    }
    // A line as it is (no translation).
    void ReportUntranslated(int level, const std::string& text);
    void ReportText(size_t bufferSize, int level, const char* msgid, const std::vector<std::string>& values);
    static std::string ReportValue(const char* value) { return value ? value : "(null)"; }
    static std::string ReportValue(const std::string& value) { return value; }
    template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
    static std::string ReportValue(T value) {
        return std::to_string(value);
    }

    void SetTargets(const NodeTestTargets& targets) { targets_ = targets; }
    const NodeTestTargets& Targets() const { return targets_; }

    // A run another thread may call off (a window starting a new test, or closing).  Once the
    // flag is set the session reports nothing more, tries no further URL, target or echo, and
    // leaves its connect and response waits within kTestCancelSliceMs.  The flag must outlive
    // the session; null (the default) means the run cannot be called off.
    void SetCancelFlag(const std::atomic<bool>* flag) { cancel_ = flag; }
    bool Cancelled() const { return cancel_ != nullptr && cancel_->load(); }

    int quiet;
    void* userData;
    TestingCallback callback;

protected:
    void Emit(int level, const std::string& utf8);
    // One try to connect for the test, with the line that says why it failed; 1 connected.
    int ConnectForTest(CNodeInfo* node, const std::string& host, uint16_t port, int waitMs, UniqueFd& sock,
                       uint32_t& latencyMs);
    // attempt(0), attempt(1), ... below count until one passes (1) or the run is called off, then
    // the passed or failed line; an attempt's -1 ends the run at once, with no line.  1 when one
    // passed.
    int TryInTurn(size_t count, const std::function<int(size_t)>& attempt, const char* passedMsgid,
                  const char* failedMsgid);
    // TryInTurn over the first kMaxTestUrls URLs and the first kMaxUdpTestTargets targets.
    int TryTcpUrls(const std::function<int(const std::string&)>& testUrl);
    int TryUdpTargets(const std::function<int(const UdpTestTarget&, size_t)>& lookUp);
    // The run's closing lines; returns result.
    int FinishRun(int result);
    // Readability of the socket within ms, looking at the cancel flag every slice: 1 readable,
    // 0 time-out or called off, -1 error.
    int WaitReadableOrCancel(int sock, int ms) const;
    NodeTestTargets targets_;
    const std::atomic<bool>* cancel_ = nullptr;
};

// What the two test session classes share: the test entry points that the session class and the
// test base both declare lead to one run, a node is taken before each test, and the TCP test
// tries the URLs in turn.
template <class Session>
class CTestingSession : public Session, public CTestingBase {
public:
    // tcpStartMsgid: the line that opens the TCP test.
    CTestingSession(TestingCallback callback, void* userData, int quiet, const char* tcpStartMsgid)
        : Session(-1, nullptr, nullptr, nullptr),
          CTestingBase(callback, userData, quiet),
          tcpStartMsgid_(tcpStartMsgid) {}

    // The TCP test (udp 0) or the UDP test (udp 1); 1 when it passed.  The result also becomes
    // the node's last test result.
    int RunTest(CNodeInfo* node, int udp) override = 0;
    int TestTcp(CNodeInfo* node) override { return PrepareNode(node) ? RunTcpTests() : 0; }
    int TestUdp(CNodeInfo* node) override { return PrepareNode(node) ? this->RunUdpTest() : 0; }
    int RunTcpTests() override {
        Report(kTestLevelProgress, tcpStartMsgid_);
        return TryTcpUrls([this](const std::string& url) { return TestUrl(url); });
    }
    // One request through the node; 1 when a web server answered.
    virtual int TestUrl(const std::string& url) = 0;

protected:
    // Takes the node for a test (null: keeps the one taken before); false when it cannot be used.
    virtual bool PrepareNode(CNodeInfo* node) = 0;

private:
    const char* tcpStartMsgid_;
};

// Shadowsocks and ShadowsocksR nodes (type 6).  A Shadowsocks node gives no actual address: the
// session's own GetActualProxyAddress leaves it empty, with 1.
class CSSRClientTesting : public CTestingSession<CSSRCLient> {
public:
    CSSRClientTesting(TestingCallback callback, void* userData, int quiet);
    ~CSSRClientTesting() override;

    int RunTest(CNodeInfo* node, int udp) override;
    int RunUdpTest() override;

    // The test's own connect: one try, up to 10 s, the connect time becomes the latency.
    int ConnectServer(bool udp, bool wait, sockaddr_in* outAddress) override;
    // Cipher and plug-ins from the node; 0 after the line naming what is missing.
    int SetupTestPlugins();
    // A new IV, handed with the key to both plug-ins.
    void ResetSessionCiphers();
    int TestUrl(const std::string& url) override;

    // Connect time of the last connection, in milliseconds.
    uint32_t connectLatency = 0;

protected:
    // Takes a node other than the one the plug-ins were made for, and makes them; false when
    // they cannot be made.
    bool PrepareNode(CNodeInfo* testNode) override;

private:
    // Takes the node; its server address is used trimmed of spaces (the node keeps its text).
    void TakeNode(CNodeInfo* testNode);

    std::string serverAddress_;
};

// SOCKS4 and SOCKS5 nodes (types 4 and 5).
class CS45ClientTesting : public CTestingSession<CS45CLient> {
public:
    CS45ClientTesting(TestingCallback callback, void* userData, int quiet);
    ~CS45ClientTesting() override;

    int RunTest(CNodeInfo* node, int udp) override;
    // For a node on this machine or the local network: the address a what-is-my-IP page reached
    // through the node reports.  1 with the address, else 0.
    int GetActualProxyAddress(CNodeInfo* node, const char* url, std::string& address) override;
    int RunUdpTest() override;

    // The test's own connect: one try, up to 4 s, with progress lines.
    int ConnectServer(bool udp, bool wait, sockaddr_in* outAddress) override;
    int TestUrl(const std::string& url) override;
    // The handshake's replies: a called-off run stops waiting for them.
    int Recv(int sock, void* buffer, int size, int seconds, int* sendBack, int* needMore) override;

protected:
    // Takes the node when one is given.
    bool PrepareNode(CNodeInfo* testNode) override;

private:
    // A new upstream association and a UDP socket connected to its relay.
    bool OpenUdpTunnel();
};
