#include "proxy/node_test.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "foundation/language.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"
#include "proxy/cipher.h"
#include "proxy/dns_client.h"
#include "proxy/node_info.h"
#include "proxy/obfs.h"
#include "proxy/obfs_factory.h"
#include "proxy/proxy_service.h"
#include "proxy/testing.h"

namespace {

constexpr size_t kPluginMessageBufferSize = 100;
constexpr int kPingTtl = 64;
constexpr int kPingPayloadSize = 32;

std::mutex& TimeoutsMutex() {
    static std::mutex mutex;
    return mutex;
}
NodeTestTimeouts g_timeouts;

// A limit in milliseconds for the socket calls that count whole seconds.
int WholeSeconds(int ms) {
    return ms <= 0 ? 1 : (ms + 999) / 1000;
}

// Drops a UTF-8 sequence that a cut left incomplete at the end.
void DropCutSequence(std::string& text) {
    size_t i = text.size();
    size_t continuation = 0;
    while (i > 0 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80 && continuation < 3) {
        --i;
        ++continuation;
    }
    if (i == 0) return;
    const unsigned char lead = static_cast<unsigned char>(text[i - 1]);
    size_t expected = 0;
    if ((lead & 0x80) == 0) return;
    if ((lead & 0xE0) == 0xC0) expected = 1;
    else if ((lead & 0xF0) == 0xE0) expected = 2;
    else if ((lead & 0xF8) == 0xF0) expected = 3;
    if (continuation < expected) text.resize(i - 1);
}

// 1: starts with "http/"; 0: does not; -1: too short to tell yet, but matches so far.
int HttpPrefixState(const std::string& data) {
    static const char kPrefix[] = "http/";
    const size_t n = std::min<size_t>(data.size(), 5);
    if (strncasecmp(data.data(), kPrefix, n) != 0) return 0;
    return data.size() >= 5 ? 1 : -1;
}

// Waits for readability up to ms; 1 readable, 0 time-out, -1 error.
int WaitReadable(int sock, int ms) {
    pollfd p{sock, POLLIN, 0};
    const int r = poll(&p, 1, std::max(ms, 0));
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r;
}

// Connects the non-blocking socket, waiting at most waitMs in slices so that a run called off
// leaves at once.  False when it failed, ran out of time or was called off.
bool ConnectWithinOrCancel(int sock, const sockaddr_in& address, int waitMs, const std::atomic<bool>* cancel) {
    if (connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
    if (errno != EINPROGRESS && errno != EWOULDBLOCK) return false;
    const int64_t deadline = platform::MonotonicMs() + waitMs;
    for (;;) {
        if (cancel != nullptr && cancel->load()) return false;
        const int64_t left = deadline - platform::MonotonicMs();
        if (left <= 0) return false;
        pollfd p{sock, POLLOUT, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kTestCancelSliceMs)));
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        // Writability alone does not mean connected: a refused connect is ready too.
        int err = 0;
        socklen_t len = sizeof(err);
        return getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
}

// The test sessions' connect: one try, counted on the node.  1 connected (latency in ms out),
// -1 when the address does not resolve, 0 when the connection failed.
int ConnectTestSocket(CNodeInfo* node, const std::string& host, uint16_t port, int waitMs, UniqueFd& sockOut,
                      uint32_t& latencyMs, const std::atomic<bool>* cancel) {
    sockOut.reset();
    UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return 0;
    SetBlocking(sock.get(), false);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) return 0;
    node->connectAttempts.fetch_add(1);
    sockaddr_in address{};
    if (!ResolveServerAddress(port, &address, host.c_str(), cancel)) {
        node->connectFailures.fetch_add(1);
        return -1;
    }
    const int64_t started = platform::MonotonicMs();
    if (!ConnectWithinOrCancel(sock.get(), address, waitMs, cancel)) {
        node->connectFailures.fetch_add(1);
        return 0;
    }
    const int64_t elapsed = platform::MonotonicMs() - started;
    latencyMs = elapsed <= 0 ? 1u : static_cast<uint32_t>(elapsed);
    SetBlocking(sock.get(), true);
    SetNoDelay(sock.get());
    sockOut = std::move(sock);
    return 1;
}

// Reads an HTTP reply of at most maxBytes within ms: until the header and the body its
// Content-Length announces are in, the peer closes, or the room or the time runs out.
std::string ReadHttpReply(int sock, int maxBytes, int ms) {
    std::string reply;
    const int64_t deadline = platform::MonotonicMs() + ms;
    char buffer[4096];
    while (static_cast<int>(reply.size()) < maxBytes) {
        const int64_t left = deadline - platform::MonotonicMs();
        if (left <= 0 || WaitReadable(sock, static_cast<int>(left)) <= 0) break;
        const int room = std::min<int>(maxBytes - static_cast<int>(reply.size()), sizeof(buffer));
        const ssize_t n = recv(sock, buffer, static_cast<size_t>(room), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
        const size_t headerEnd = reply.find("\r\n\r\n");
        if (headerEnd == std::string::npos) continue;
        std::string head = reply.substr(0, headerEnd);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t field = head.find("\r\ncontent-length:");
        if (field != std::string::npos) {
            const size_t length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
            if (reply.size() - (headerEnd + 4) >= length) break;
        }
    }
    return reply;
}

std::wstring Wide(const std::string& text) {
    return Utf8ToWideStd(text);
}

// Parses the URL into path and host and aims the session's connect request at the host; false
// after the line that says the URL does not parse.
template <class Testing>
bool AimAtUrl(Testing* session, const char* url, std::string& path, std::string& host) {
    int service = 0;
    uint16_t port = 0;
    if (!ParseUrl(path, url, service, host, port)) {
        session->Report(kTestLevelFailure, "Parse url error.");
        return false;
    }
    session->addressType = 3;
    session->command = 1;
    session->targetHost = host;
    session->targetPort = port;
    return true;
}

// Looks the target's name up at its resolver through the relay; true when an address came back.
bool LookUpThrough(CSocksClient* session, CProxyDNSClient& dns, const char* relay, uint16_t relayPort,
                   const UdpTestTarget& target) {
    session->SetTestTargets(Wide(target.host).c_str(), Wide(target.resolver).c_str());
    dns.SetServer(relay, relayPort);
    dns.SetDnsPort(target.resolverPort);
    std::string result;
    std::vector<std::string> addresses;
    dns.LookupA(result, WideToUtf8(session->testDnsServer).c_str(), WideToUtf8(session->testHost).c_str(), addresses,
                kTestUdpLookupDepth);
    return !addresses.empty();
}

}  // namespace

// ---- Tables and helpers ----

NodeTestTimeouts CurrentNodeTestTimeouts() {
    std::lock_guard<std::mutex> guard(TimeoutsMutex());
    return g_timeouts;
}

NodeTestTimeouts SetNodeTestTimeoutsForTest(const NodeTestTimeouts& timeouts) {
    std::lock_guard<std::mutex> guard(TimeoutsMutex());
    const NodeTestTimeouts previous = g_timeouts;
    g_timeouts = timeouts;
    return previous;
}

NodeTestTargets DefaultNodeTestTargets() {
    NodeTestTargets t;
    t.tcpUrls = {"www.google.com", "www.bing.com", "www.baidu.com", "www.wikipedia.org"};
    t.udpTargets = {
        {"www.baidu.com", "114.114.114.114", 53},
        {"www.google.com", "8.8.8.8", 53},
        {"www.bing.com", "208.67.222.222", 53},
        {"www.qq.com", "223.5.5.5", 53},
    };
    return t;
}

std::string BuildTestHttpRequest(const std::string& path, const std::string& host) {
    return FormatStringA(
        "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: keep-alive\r\nAccept: "
        "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8\r\nUser-Agent: Mozilla/5.0 "
        "(Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/43.0.2357.130 "
        "Safari/537.36\r\nAccept-Encoding: gzip, deflate, sdch\r\nAccept-Language: en-US,en;q=0.8\r\n\r\n",
        path.c_str(), host.c_str());
}

bool IsHttpResponse(const char* data, size_t length) {
    return data != nullptr && length >= 5 && strncasecmp(data, "http/", 5) == 0;
}

std::string AddressFromCheckReply(const std::string& reply) {
    const size_t headerEnd = reply.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return std::string();
    const std::string body = reply.substr(headerEnd + 4);
    in_addr address{};
    if (body.empty() || inet_pton(AF_INET, body.c_str(), &address) != 1) return std::string();
    if (std::count(body.begin(), body.end(), '.') != 3) return std::string();
    return body;
}

// ---- CTestingBase ----

CTestingBase::CTestingBase(TestingCallback cb, void* user, int quietFlag)
    : quiet(quietFlag), userData(user), callback(cb), targets_(DefaultNodeTestTargets()) {
}

void CTestingBase::Emit(int level, const std::string& utf8) {
    if (callback == nullptr || Cancelled()) return;
    const std::wstring text = Wide(utf8);
    callback(userData, text.c_str(), level);
}

void CTestingBase::ReportText(size_t bufferSize, int level, const char* msgid, const std::vector<std::string>& values) {
    if (callback == nullptr) return;
    std::string text = GettextFormat(msgid, values);
    if (text.size() > bufferSize - 1) {
        text.resize(bufferSize - 1);
        DropCutSequence(text);
    }
    Emit(level, text);
}

void CTestingBase::ReportUntranslated(int level, const std::string& text) {
    Emit(level, text);
}

int CTestingBase::WaitReadableOrCancel(int sock, int ms) const {
    const int64_t deadline = platform::MonotonicMs() + std::max(ms, 0);
    for (;;) {
        if (Cancelled()) return 0;
        const int64_t left = deadline - platform::MonotonicMs();
        const int r = WaitReadable(sock, static_cast<int>(std::clamp<int64_t>(left, 0, kTestCancelSliceMs)));
        if (r != 0 || left <= kTestCancelSliceMs) return r;
    }
}

int CTestingBase::ConnectForTest(CNodeInfo* node, const std::string& host, uint16_t port, int waitMs, UniqueFd& sock,
                                 uint32_t& latencyMs) {
    const int r = ConnectTestSocket(node, host, port, waitMs, sock, latencyMs, cancel_);
    if (r < 0) Report(kTestLevelFailure, "Can not resolve SS server address.");
    if (r == 0) Report(kTestLevelFailure, "Connecting to SS node error.");
    return r > 0 ? 1 : 0;
}

int CTestingBase::TryInTurn(size_t count, const std::function<int(size_t)>& attempt, const char* passedMsgid,
                            const char* failedMsgid) {
    int passed = 0;
    for (size_t i = 0; i < count && !passed && !Cancelled(); ++i) {
        passed = attempt(i);
        if (passed < 0) return 0;
    }
    if (passed) {
        Report(kTestLevelSuccess, passedMsgid);
    } else {
        Report(kTestLevelFailure, failedMsgid);
    }
    return passed ? 1 : 0;
}

int CTestingBase::TryTcpUrls(const std::function<int(const std::string&)>& testUrl) {
    const size_t count = std::min(targets_.tcpUrls.size(), kMaxTestUrls);
    return TryInTurn(
        count, [&](size_t i) { return testUrl(targets_.tcpUrls[i]) != 0 ? 1 : 0; }, "TCP transmission...Passed!",
        "TCP transmission...UnPassed!");
}

int CTestingBase::TryUdpTargets(const std::function<int(const UdpTestTarget&, size_t)>& lookUp) {
    const size_t count = std::min(targets_.udpTargets.size(), kMaxUdpTestTargets);
    return TryInTurn(
        count, [&](size_t i) { return lookUp(targets_.udpTargets[i], i); }, "UDP relay...Passed!",
        "UDP relay...Unpassed!");
}

int CTestingBase::FinishRun(int result) {
    Report(kTestLevelProgress, "Testing is done!");
    ReportUntranslated(kTestLevelProgress, std::string(46, '/'));
    return result;
}

void CTestingBase::LogNodeInfo(CNodeInfo* given) {
    if (given == nullptr) return;
    const NodeFields fields = given->GetFields();
    const NodeFields* node = &fields;
    const std::string place =
        node->location.empty() ? std::string() : FormatStringA(" %s %s", node->location.c_str(), node->region.c_str());
    Report(kTestLevelProgress, "Server IP: %s%s", "***", place.c_str());
    Report(kTestLevelProgress, "Server Port: %d", 0);
    if (node->type != kNodeTypeShadowsocks) {
        ReportUntranslated(kTestLevelProgress, FormatStringA("Type: %s", GetProxyTypeNameA(node->type)));
        Report(kTestLevelProgress, "Username: %s", "***");
    }
    Report(kTestLevelProgress, "Password: %s", "***");
    if (node->type == kNodeTypeShadowsocks) {
        Report(kTestLevelProgress, "Encryption: %s / %s / %s", node->method.c_str(), node->protocol.c_str(),
               node->obfs.c_str());
    }
}

// ---- CSSRClientTesting ----

CSSRClientTesting::CSSRClientTesting(TestingCallback cb, void* user, int quietFlag)
    : CTestingSession(cb, user, quietFlag, "Testing TCP transmission...") {
    transforms = 1;
}

CSSRClientTesting::~CSSRClientTesting() = default;

void CSSRClientTesting::TakeNode(CNodeInfo* testNode) {
    UseNode(testNode);
    // Trimmed here, not in the node: the node store and running sessions share the record.
    serverAddress_ = testNode != nullptr ? TrimA(nodeSnapshot.GetServerAddress(), " ") : std::string();
}

int CSSRClientTesting::SetupTestPlugins() {
    delete cipher;
    cipher = nullptr;
    delete protocol;
    protocol = nullptr;
    delete obfs;
    obfs = nullptr;
    if (node == nullptr) return 0;
    const NodeSnapshot& n = nodeSnapshot;
    cipher = CreateCryptor(n.method.c_str(), n.password.c_str());
    if (cipher == nullptr) {
        ReportBounded(kPluginMessageBufferSize, kTestLevelFailure, "Unsupported encryption: %s.", n.method.c_str());
        return 0;
    }
    protocol = CreateObfsOrProtocol(n.protocol.c_str(), n.protocolParam.c_str());
    if (protocol == nullptr) {
        ReportBounded(kPluginMessageBufferSize, kTestLevelFailure, "Unsupported protocol: %s.", n.protocol.c_str());
        return 0;
    }
    obfs = CreateObfsOrProtocol(n.obfs.c_str(), n.obfsParam.c_str());
    if (obfs == nullptr) {
        ReportBounded(kPluginMessageBufferSize, kTestLevelFailure, "Unsupported obfs: %s.", n.obfs.c_str());
        return 0;
    }
    SetPluginServerInfo(n, cipher, protocol, obfs);
    return 1;
}

void CSSRClientTesting::ResetSessionCiphers() {
    ResetUdpSessionCiphers(cipher, protocol, obfs);
}

int CSSRClientTesting::RunTest(CNodeInfo* testNode, int udp) {
    Report(kTestLevelProgress, "Testing started.");
    // One snapshot both checked and used.
    if (testNode != nullptr) TakeNode(testNode);
    const NodeSnapshot& given = nodeSnapshot;
    if (testNode == nullptr || given.host.empty() || given.port == 0 || given.password.empty() ||
        given.method.empty()) {
        // Not kept: a later test of another record at the same address must take that one.
        TakeNode(nullptr);
        Report(kTestLevelFailure, "Shadowsocks server node invalid.");
        return 0;
    }
    if (!SetupTestPlugins()) return 0;
    if (!quiet) LogNodeInfo(testNode);
    const int result = udp ? TestUdp(testNode) : TestTcp(testNode);
    testNode->lastTestResult.store(result);
    if (!udp && result) Report(kTestLevelSuccess, "Latency : %d ms", static_cast<int>(connectLatency));
    return FinishRun(result);
}

bool CSSRClientTesting::PrepareNode(CNodeInfo* testNode) {
    if (testNode == nullptr || (testNode == node && cipher != nullptr && protocol != nullptr && obfs != nullptr)) {
        return true;
    }
    TakeNode(testNode);
    return SetupTestPlugins() != 0;
}

int CSSRClientTesting::ConnectServer(bool, bool, sockaddr_in*) {
    nodeSock.reset();
    if (node == nullptr) return 0;
    uint32_t latency = 0;
    UniqueFd sock;
    if (!ConnectForTest(node, serverAddress_, nodeSnapshot.port, CurrentNodeTestTimeouts().ssConnectMs, sock,
                        latency)) {
        return 0;
    }
    connectLatency = latency;
    node->latency.store(latency);
    nodeSock = std::move(sock);
    return 1;
}

int CSSRClientTesting::TestUrl(const std::string& url) {
    nodeSock.reset();
    ResetSessionCiphers();
    if (!ConnectServer(false, true, nullptr)) {
        Report(kTestLevelFailure, "Connect to proxy server failed.");
        return 0;
    }
    std::string path;
    std::string host;
    if (!AimAtUrl(this, url.c_str(), path, host)) return 0;
    if (!BuildSsAddressHeader(this)) {
        Report(kTestLevelFailure, "Failed to send connection request.");
        return 0;
    }
    const NodeTestTimeouts limits = CurrentNodeTestTimeouts();
    const int ioSeconds = WholeSeconds(limits.ioMs);
    const std::string request = BuildTestHttpRequest(path, host);
    if (Send(nodeSock.get(), request.data(), static_cast<int>(request.size()), ioSeconds) < 0) return 0;

    std::vector<char> buffer(kSsTestRecvSize);
    std::string reply;
    const int64_t deadline = platform::MonotonicMs() + limits.ssResponseMs;
    for (;;) {
        const int64_t left = deadline - platform::MonotonicMs();
        if (left <= 0 || Cancelled()) return 0;
        if (!HasPendingNodeInput()) {
            const int ready =
                WaitReadableOrCancel(nodeSock.get(), static_cast<int>(std::min<int64_t>(left, limits.ioMs)));
            if (ready == 0) continue;
            if (ready < 0) {
                Report(kTestLevelFailure, "The connection was aborted by server.");
                return 0;
            }
        }
        int sendBack = 0;
        int needMore = 0;
        const int n = Recv(nodeSock.get(), buffer.data(), kSsTestRecvSize, ioSeconds, &sendBack, &needMore);
        // The obfs plug-in answers its handshake with the next outgoing piece.
        if (sendBack) Send(nodeSock.get(), "", 0, ioSeconds);
        if (n < 0) {
            Report(kTestLevelFailure, "The connection was aborted by server.");
            return 0;
        }
        if (n == 0) continue;
        reply.append(buffer.data(), static_cast<size_t>(n));
        const int state = HttpPrefixState(reply);
        if (state < 0) continue;
        if (state > 0) {
            Report(kTestLevelSuccess, "Got correct response (length: %d bytes).", static_cast<int>(reply.size()));
            return 1;
        }
        Report(kTestLevelFailure, "Got %d bytes unrecognized packet, maybe encryption is wrong.",
               static_cast<int>(reply.size()));
        return 0;
    }
}

int CSSRClientTesting::RunUdpTest() {
    Report(kTestLevelProgress, "Testing UDP relay...");
    sockaddr_in server{};
    if (node == nullptr || !ResolveServerAddress(nodeSnapshot.port, &server, serverAddress_.c_str(), cancel_)) {
        Report(kTestLevelFailure, "Can not resolve SS server address.");
        return 0;
    }
    char relay[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &server.sin_addr, relay, sizeof(relay));
    return TryUdpTargets([&](const UdpTestTarget& target, size_t) {
        ResetSessionCiphers();
        CSSRDnsClient dns(cipher, protocol, obfs);
        return LookUpThrough(this, dns, relay, nodeSnapshot.port, target) ? 1 : 0;
    });
}

// ---- CS45ClientTesting ----

CS45ClientTesting::CS45ClientTesting(TestingCallback cb, void* user, int quietFlag)
    : CTestingSession(cb, user, quietFlag, "Now testing TCP transmission...") {
}

// The UDP socket towards the relay is the node socket, which the session closes.
CS45ClientTesting::~CS45ClientTesting() = default;

int CS45ClientTesting::RunTest(CNodeInfo* testNode, int udp) {
    Report(kTestLevelProgress, udp ? "UDP Testing started." : "TCP Testing started.");
    // One snapshot both checked and used.
    if (testNode != nullptr) UseNode(testNode);
    if (testNode == nullptr || nodeSnapshot.host.empty() || nodeSnapshot.port == 0) {
        Report(kTestLevelFailure, "Proxy server node invalid.");
        return 0;
    }
    if (!quiet) LogNodeInfo(testNode);
    const int result = udp ? TestUdp(testNode) : TestTcp(testNode);
    testNode->lastTestResult.store(result);
    if (!udp && result) {
        PingResult ping{};
        const std::string address = nodeSnapshot.GetServerAddress();
        if (!Cancelled() &&
            IcmpPing(&ping, kPingTtl, CurrentNodeTestTimeouts().pingMs, kPingPayloadSize, address.c_str(), cancel_)) {
            testNode->latency.store(ping.roundTripTime == 0 ? 1u : ping.roundTripTime);
        }
        // 0 is not known (no echo came back, now or before): no figure, which "0 ms" would be.
        const uint32_t latency = testNode->latency.load();
        if (latency != 0) Report(kTestLevelSuccess, "Latency : %d ms", static_cast<int>(latency));
    }
    return FinishRun(result);
}

bool CS45ClientTesting::PrepareNode(CNodeInfo* testNode) {
    if (testNode != nullptr) UseNode(testNode);
    return true;
}

int CS45ClientTesting::ConnectServer(bool, bool, sockaddr_in*) {
    nodeSock.reset();
    if (node == nullptr) return 0;
    Report(kTestLevelProgress, "Connecting to SS node...");
    uint32_t latency = 0;
    UniqueFd sock;
    if (!ConnectForTest(node, nodeSnapshot.GetServerAddress(), nodeSnapshot.port,
                        CurrentNodeTestTimeouts().socksConnectMs, sock, latency)) {
        return 0;
    }
    nodeSock = std::move(sock);
    Report(kTestLevelSuccess, "Connected to SS node.");
    return 1;
}

int CS45ClientTesting::Recv(int sock, void* buffer, int size, int seconds, int* sendBack, int* needMore) {
    if (size > 0 && seconds > 0) {
        const int ready = WaitReadableOrCancel(sock, seconds * 1000);
        if (ready <= 0) {
            if (sendBack) *sendBack = 0;
            if (needMore) *needMore = 0;
            return ready;
        }
    }
    return CS45CLient::Recv(sock, buffer, size, seconds, sendBack, needMore);
}

int CS45ClientTesting::TestUrl(const std::string& url) {
    nodeSock.reset();
    if (!ConnectServer(false, true, nullptr)) return 0;
    if (url.empty()) {
        Report(kTestLevelFailure, "Test url is empty.");
        return 0;
    }
    std::string path;
    std::string host;
    if (!AimAtUrl(this, url.c_str(), path, host)) return 0;
    if (!Socks45ClientHandshake(this)) return 0;
    const int ioMs = CurrentNodeTestTimeouts().ioMs;
    const std::string request = BuildTestHttpRequest(path, host);
    if (Send(nodeSock.get(), request.data(), static_cast<int>(request.size()), WholeSeconds(ioMs)) !=
        static_cast<int>(request.size())) {
        return 0;
    }
    // The status line may come in pieces: read until "http/" can be told.
    std::string reply;
    char buffer[kSocksTestRecvSize];
    const int64_t deadline = platform::MonotonicMs() + ioMs;
    while (static_cast<int>(reply.size()) < kSocksTestRecvSize) {
        const int64_t left = deadline - platform::MonotonicMs();
        if (left <= 0) return 0;
        if (WaitReadableOrCancel(nodeSock.get(), static_cast<int>(left)) <= 0) return 0;
        // Readable: the receive does not wait.
        const int n = CSocketBase::Recv(nodeSock.get(), buffer, kSocksTestRecvSize - static_cast<int>(reply.size()), 0);
        if (n <= 0) return 0;
        reply.append(buffer, static_cast<size_t>(n));
        const int state = HttpPrefixState(reply);
        if (state >= 0) return state;
    }
    return 0;
}

bool CS45ClientTesting::OpenUdpTunnel() {
    return OpenUpstreamUdpAssociate(this) != 0 && ConnectUdpRelay(nodeUdpAddr) != 0;
}

int CS45ClientTesting::RunUdpTest() {
    Report(kTestLevelProgress, "Testing UDP relay...");
    Report(kTestLevelProgress, "Requesting UDP relay from proxy server...");
    if (node == nullptr || !OpenUdpTunnel()) {
        Report(kTestLevelFailure, "Can not connect to proxy.");
        return 0;
    }
    char relay[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &nodeUdpAddr.sin_addr, relay, sizeof(relay));
    Report(kTestLevelSuccess, "Server bound on %s:%d.", relay, ntohs(nodeUdpAddr.sin_port));
    Report(kTestLevelSuccess, "Udp tunnel has been built");
    Report(kTestLevelProgress, "Testing data transmission...");
    return TryUdpTargets([&](const UdpTestTarget& target, size_t i) {
        // Each further target gets an association of its own; without one the run ends unreported.
        if (i > 0 && !OpenUdpTunnel()) return -1;
        inet_ntop(AF_INET, &nodeUdpAddr.sin_addr, relay, sizeof(relay));
        CProxyDNSClient dns;
        return LookUpThrough(this, dns, relay, ntohs(nodeUdpAddr.sin_port), target) ? 1 : 0;
    });
}

int CS45ClientTesting::GetActualProxyAddress(CNodeInfo* testNode, const char* url, std::string& address) {
    address.clear();
    if (url == nullptr || *url == '\0' || testNode == nullptr) return 0;
    UseNode(testNode);
    const std::string& where = nodeSnapshot.GetServerAddress();
    if (!IsLocalHost(where.c_str())) return 0;
    nodeSock.reset();
    if (!ConnectServer(false, true, nullptr)) return 0;
    Report(kTestLevelProgress, "Testing url: %s", url);
    std::string path;
    std::string host;
    if (!AimAtUrl(this, url, path, host)) return 0;
    Report(kTestLevelProgress, "Sending protocol packet...");
    if (!Socks45ClientHandshake(this)) {
        Report(kTestLevelFailure, "Protocol packet Sent failed.");
        return 0;
    }
    Report(kTestLevelSuccess, "Protocol packet sent.");
    const std::string request = BuildTestHttpRequest(path, host);
    if (request.empty()) {
        Report(kTestLevelFailure, "Generate request header error.");
        return 0;
    }
    const int ioMs = CurrentNodeTestTimeouts().ioMs;
    Report(kTestLevelProgress, "Sending request packet...(length: %d bytes)", static_cast<int>(request.size()));
    if (Send(nodeSock.get(), request.data(), static_cast<int>(request.size()), WholeSeconds(ioMs)) !=
        static_cast<int>(request.size())) {
        Report(kTestLevelFailure, "Request packet sent failed.");
        return 0;
    }
    Report(kTestLevelSuccess, "Request packet sent.");
    Report(kTestLevelProgress, "Waiting response...");
    const std::string reply = ReadHttpReply(nodeSock.get(), kAddressCheckRecvSize, ioMs);
    if (reply.empty()) {
        Report(kTestLevelFailure,
               "Response received failed! connection reset by peer or timeout, maybe your password or encryption is "
               "wrong.");
        return 0;
    }
    if (!IsHttpResponse(reply.data(), reply.size())) {
        Report(kTestLevelFailure, "Got %d bytes unrecognized packet, maybe encryption is wrong.",
               static_cast<int>(reply.size()));
        return 0;
    }
    const std::string ip = AddressFromCheckReply(reply);
    if (ip.empty()) return 0;
    Report(kTestLevelSuccess, "Got IP address: %s.", ip.c_str());
    address = ip;
    return 1;
}
