#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/engine_state.h"
#include "proxy/obfs.h"
#include "proxy/obfs_factory.h"
#include "proxy/obfs_http_simple.h"
#include "proxy/obfs_random_head.h"
#include "proxy/obfs_server_side.h"
#include "proxy/obfs_tls12_ticket.h"
#include "proxy/protocol_origin.h"
#include "proxy/vectors/obfs_plugin_vectors.h"

namespace {

using obfs_server::Bytes;

Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes ToBytes(const std::string& text) {
    return {text.begin(), text.end()};
}
std::string ToText(const Bytes& data) {
    return {data.begin(), data.end()};
}

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return out;
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Random bytes from a counter, RandomInRange answers from a list, a fixed clock.
class KnownHooks : public CObfsHooks {
public:
    KnownHooks(uint8_t firstByte, std::vector<int> draws) : next(firstByte), draws(std::move(draws)) {}
    void RandomBytes(void* buffer, size_t count) override {
        auto* out = static_cast<uint8_t*>(buffer);
        for (size_t i = 0; i < count; ++i) out[i] = next++;
    }
    int RandomInRange(int n) override {
        asked.push_back(n);
        return draws.empty() ? 0 : draws[(drawIndex++) % draws.size()];
    }
    uint32_t UnixTime() override { return 0x5F5E1000u; }

    uint8_t next;
    std::vector<int> draws;
    size_t drawIndex = 0;
    std::vector<int> asked;
};

ServerInfo MakeInfo(const std::string& host, uint16_t port, const std::string& parameter, const Bytes& key = {},
                    int ivLength = 16, int headLength = 30) {
    ServerInfo info;
    info.host = host;
    info.port = port;
    info.parameter = parameter;
    info.ivLength = ivLength;
    for (int i = 0; i < ivLength; ++i) info.iv[i] = static_cast<uint8_t>(0xC0 + i);
    info.keyLength = static_cast<int32_t>(key.size());
    std::copy(key.begin(), key.end(), info.key);
    info.headLength = headLength;
    info.bufferSize = 65507;
    return info;
}

const Bytes kTlsKey = [] {
    Bytes key;
    for (int i = 0; i < 16; ++i) key.push_back(static_cast<uint8_t>(0xA0 + i));
    return key;
}();

struct Result {
    int code = 0;
    Bytes out;
    int sendBack = 0;
};

// One outgoing piece through the plug-in, as the session hands it over (private heap).
Result Encode(CObfs& plugin, const Bytes& piece) {
    auto* buffer = static_cast<uint8_t*>(PrivateHeapAlloc(std::max<size_t>(piece.size(), 1)));
    if (!piece.empty()) std::memcpy(buffer, piece.data(), piece.size());
    Result r;
    int outLength = 0;
    const int length = static_cast<int>(piece.size());
    r.code = plugin.ClientEncode(buffer, length, length, outLength);
    if (r.code) r.out.assign(buffer, buffer + outLength);
    PrivateHeapFree(buffer);
    return r;
}

Result Decode(CObfs& plugin, const Bytes& piece, int capacity = 1 << 20) {
    auto* buffer = static_cast<uint8_t*>(PrivateHeapAlloc(std::max<size_t>(piece.size(), 1)));
    if (!piece.empty()) std::memcpy(buffer, piece.data(), piece.size());
    Result r;
    int outLength = 0;
    r.code = plugin.ClientDecode(buffer, static_cast<int>(piece.size()), capacity, outLength, r.sendBack);
    if (r.code) r.out.assign(buffer, buffer + outLength);
    PrivateHeapFree(buffer);
    return r;
}

// Feeds data in pieces of `step` bytes; collects the output; stops at the first failure.
Result DecodeInSteps(CObfs& plugin, const Bytes& data, size_t step, int* sendBackAt = nullptr) {
    Result total;
    total.code = kObfsOk;
    for (size_t pos = 0; pos < data.size(); pos += step) {
        const Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(pos),
                          data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), pos + step)));
        Result r = Decode(plugin, piece);
        if (!r.code) {
            total.code = kObfsFailed;
            return total;
        }
        if (r.sendBack) {
            total.sendBack += 1;
            if (sendBackAt) *sendBackAt = static_cast<int>(pos + piece.size());
        }
        total.out.insert(total.out.end(), r.out.begin(), r.out.end());
    }
    return total;
}

std::string HeadOf(const Bytes& request) {
    const std::string text = ToText(request);
    const size_t end = text.find("\r\n\r\n");
    return end == std::string::npos ? text : text.substr(0, end + 4);
}

// ================= Known answers (worked out by vectors/make_obfs_vectors.py) =================

TEST(ObfsPluginVectors, HttpSimpleRequestCarriesTheStreamStartInItsPath) {
    KnownHooks hooks(0, {7});
    ScopedObfsHooks scoped(&hooks);
    CObfsHttpSimple plugin("http_simple", "");
    plugin.SetServerInfo(MakeInfo("node.example", 8388, ""));
    Bytes piece(100);
    for (int i = 0; i < 100; ++i) piece[i] = static_cast<uint8_t>(i);
    const Result r = Encode(plugin, piece);
    ASSERT_EQ(r.code, kObfsOk);
    EXPECT_EQ(r.out, FromHex(kHttpSimpleRequest));
    // IV 16 + head 30: the path holds 46 bytes, 3 characters each; 54 bytes follow the head.
    const std::string head = HeadOf(r.out);
    EXPECT_EQ(head.find("GET /%00%01"), 0u);
    EXPECT_NE(head.find("%2d HTTP/1.1\r\n"), std::string::npos);
    EXPECT_EQ(head.find("%2e"), std::string::npos);
    EXPECT_EQ(r.out.size() - head.size(), 54u);
    // A second piece passes unchanged.
    const Result second = Encode(plugin, ToBytes("second"));
    EXPECT_EQ(second.out, ToBytes("second"));
}

TEST(ObfsPluginVectors, HttpPostWithHostListAndCustomBlock) {
    std::vector<int> draws = {3, 1};
    for (int i = 0; i < 32; ++i) draws.push_back((i * 7) % 62);
    KnownHooks hooks(0, draws);
    ScopedObfsHooks scoped(&hooks);
    CObfsHttpSimple plugin("HTTP_POST", "");
    plugin.SetServerInfo(MakeInfo("10.1.2.3", 80, " a.example , b.example #  X-One: 1\\r\\nX-Two: 2\\n "));
    Bytes piece;
    for (int i = 0; i < 20; ++i) piece.push_back(static_cast<uint8_t>(0xA0 + i));
    const Result r = Encode(plugin, piece);
    ASSERT_EQ(r.code, kObfsOk);
    EXPECT_EQ(r.out, FromHex(kHttpPostRequest));
    // The whole short piece is in the path; nothing follows the head.
    EXPECT_EQ(HeadOf(r.out).size(), r.out.size());
    EXPECT_NE(ToText(r.out).find("Host: b.example\r\n"), std::string::npos);
    // The user agent, the host pick and the 32 boundary characters were all drawn through the
    // hooks.
    ASSERT_EQ(hooks.asked.size(), 34u);
    EXPECT_EQ(hooks.asked[0], 12);
    EXPECT_EQ(hooks.asked[1], 2);
    EXPECT_EQ(hooks.asked[2], 61);
}

TEST(ObfsPluginVectors, RandomHeadHeader) {
    KnownHooks hooks(0x10, {5, 20});
    ScopedObfsHooks scoped(&hooks);
    CObfsRandomHead plugin("random_head", "");
    plugin.SetServerInfo(MakeInfo("node.example", 443, ""));
    const Result r = Encode(plugin, ToBytes("abc"));
    ASSERT_EQ(r.code, kObfsOk);
    EXPECT_EQ(r.out, FromHex(kRandomHeadHeader));
    EXPECT_EQ(r.out.size(), 28u);
    EXPECT_EQ(plugin.KeptBytes(), 3u);
}

TEST(ObfsPluginVectors, TlsHelloFinishedAndDataRecords) {
    KnownHooks hooks(0, {100, 512, 17, 300, 0, 511, 4096, 1000, 4000});
    ScopedObfsHooks scoped(&hooks);
    CObfsTls12TickAuth plugin("tls1.2_ticket_auth", "");
    plugin.SetServerInfo(MakeInfo("cdn.example", 443, "", kTlsKey));

    const Result hello = Encode(plugin, ToBytes("first piece"));
    ASSERT_EQ(hello.code, kObfsOk);
    EXPECT_EQ(hello.out, FromHex(kTlsClientHello));
    EXPECT_EQ(plugin.GetHandshakeState(), CObfsTls12TickAuth::kHelloSent);

    // The empty piece the session sends on send-back releases the finished message and the
    // kept record.
    const Result released = Encode(plugin, {});
    ASSERT_EQ(released.code, kObfsOk);
    EXPECT_EQ(released.out, FromHex(kTlsFinishedAndKept));
    EXPECT_TRUE(plugin.GetHandshakeState() & CObfsTls12TickAuth::kSendingData);

    Bytes payload(6000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
    const Result data = Encode(plugin, payload);
    ASSERT_EQ(data.code, kObfsOk);
    EXPECT_EQ(data.out, FromHex(kTlsDataPhase6000));
    EXPECT_EQ(static_cast<int>(plugin.GetDataRecordCount()), kTlsDataPhase6000Records);
}

TEST(ObfsPluginVectors, TlsServerNames) {
    const struct {
        const char* host;
        const char* parameter;
        uint8_t firstByte;
        std::vector<int> draws;
        const char* expected;
    } kCases[] = {
        // A name ending in a digit is sent empty: 00 00 00 05 00 03 00 00 00.
        {"198.51.100.7", "", 0x40, {0, 1}, kTlsHelloEmptyName},
        {"node.example", "one.example, two.example ,three.example", 0x40, {2, 0}, kTlsHelloPickedName},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.parameter);
        KnownHooks hooks(c.firstByte, c.draws);
        ScopedObfsHooks scoped(&hooks);
        CObfsTls12TickAuth plugin("tls1.2_ticket_auth", c.parameter);
        plugin.SetServerInfo(MakeInfo(c.host, 443, c.parameter, kTlsKey));
        const Result hello = Encode(plugin, {});
        EXPECT_EQ(hello.out, FromHex(c.expected));
    }
    EXPECT_TRUE(Contains(FromHex(kTlsHelloEmptyName), FromHex("000000050003000000")));
}

TEST(ObfsPluginVectors, TlsServerFlightIsVerifiedAndFollowingRecordHandedOver) {
    const Bytes flight = FromHex(kTlsServerFlight);
    const Bytes record = FromHex(kTlsServerRecord);
    for (size_t step : {flight.size() + record.size(), size_t{1}, size_t{7}}) {
        SCOPED_TRACE(step);
        KnownHooks hooks(0, {100});
        ScopedObfsHooks scoped(&hooks);
        CObfsTls12TickAuth plugin("tls1.2_ticket_auth", "");
        plugin.SetServerInfo(MakeInfo("cdn.example", 443, "", kTlsKey));
        ASSERT_EQ(Encode(plugin, {}).code, kObfsOk);  // the hello
        int sendBackAt = -1;
        const Result r = DecodeInSteps(plugin, Concat(flight, record), step, &sendBackAt);
        ASSERT_EQ(r.code, kObfsOk);
        EXPECT_EQ(ToText(r.out), "server says hi");
        EXPECT_EQ(r.sendBack, 1);
        // Send-back comes with the piece that completes the flight, not earlier.
        EXPECT_EQ(static_cast<size_t>(sendBackAt),
                  std::min(flight.size() + record.size(), (flight.size() + step - 1) / step * step));
        EXPECT_TRUE(plugin.GetHandshakeState() & CObfsTls12TickAuth::kServerVerified);
    }
}

TEST(ObfsPluginFactory, CreatesEveryObfsPluginByNameWithItsParameter) {
    const struct {
        const char* name;
        const char* canonical;
        int overhead;
    } kCases[] = {
        {"http_simple", "http_simple", 0},
        {"HTTP_Simple", "http_simple", 0},
        {"http_post", "http_post", 0},
        {"Random_Head", "random_head", 0},
        {"tls1.2_ticket_auth", "tls1.2_ticket_auth", 5},
        {"TLS1.2_TICKET_FASTAUTH", "tls1.2_ticket_fastauth", 5},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CObfs> plugin(CreateObfsOrProtocol(c.name, "cdn.example"));
        ASSERT_NE(plugin, nullptr);
        EXPECT_STREQ(plugin->GetName(), c.canonical);
        EXPECT_EQ(plugin->GetParameter(), "cdn.example");
        EXPECT_EQ(plugin->GetOverhead(), c.overhead);
        const std::string canonical = c.canonical;
        if (canonical == "random_head") {
            EXPECT_NE(dynamic_cast<CObfsRandomHead*>(plugin.get()), nullptr);
        } else if (canonical.rfind("http", 0) == 0) {
            EXPECT_NE(dynamic_cast<CObfsHttpSimple*>(plugin.get()), nullptr);
            EXPECT_EQ(dynamic_cast<CObfsRandomHead*>(plugin.get()), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<CObfsTls12TickAuth*>(plugin.get()), nullptr);
        }
    }
    std::unique_ptr<CObfs> noParameter(CreateObfsOrProtocol("http_simple", nullptr));
    ASSERT_NE(noParameter, nullptr);
    EXPECT_EQ(noParameter->GetParameter(), "");
}

// ================= http_simple and http_post =================

TEST(ObfsHttpSimple, HostHeader) {
    const struct {
        const char* host;
        uint16_t port;
        std::string parameter;
        std::vector<int> draws;  // after the user-agent draw
        std::string expected;
    } kCases[] = {
        {"node.example", 80, "", {}, "Host: node.example\r\n"},
        {"node.example", 8080, "", {}, "Host: node.example:8080\r\n"},
        {"node.example", 443, "cdn.example", {}, "Host: cdn.example:443\r\n"},
        {"node.example", 80, "a.example,b.example", {0}, "Host: a.example\r\n"},
        {"node.example", 80, "a.example,b.example", {2}, "Host: a.example\r\n"},  // 2 mod 2
        {"node.example", 80, "a.example,b.example", {1}, "Host: b.example\r\n"},
        {"node.example", 80, " , lone.example ,", {}, "Host: lone.example\r\n"},
        {"node.example", 81, "#X-A: b", {}, "Host: node.example:81\r\n"},
        {"", 80, "", {}, std::string("Host: ") + kHttpObfsDefaultHost + "\r\n"},
        {"", 80, "#X-A: b", {}, std::string("Host: ") + kHttpObfsDefaultHost + "\r\n"},
        // Raw line breaks in the parameter never reach the head.
        {"node.example", 80, "good.example\r\nX-Evil: 1", {}, "Host: good.example\r\n"},
        {"node.example", 80, "good.example\nX-Evil: 1", {}, "Host: good.example\r\n"},
        {"node.example", 80, std::string("good.example\0X-Evil: 1", 23), {}, "Host: good.example\r\n"},
        {"node.example", 9999, std::string(200, 'h'), {}, "Host: " + std::string(127, 'h') + "\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.parameter + " / " + c.host);
        std::vector<int> draws = {0};
        draws.insert(draws.end(), c.draws.begin(), c.draws.end());
        KnownHooks hooks(0, draws);
        ScopedObfsHooks scoped(&hooks);
        CObfsHttpSimple plugin("http_simple", c.parameter);
        plugin.SetServerInfo(MakeInfo(c.host, c.port, c.parameter));
        const std::string head = HeadOf(Encode(plugin, ToBytes("x")).out);
        EXPECT_NE(head.find("\r\n" + c.expected), std::string::npos) << head;
        EXPECT_EQ(head.find("X-Evil"), std::string::npos);
        // Exactly one blank line, at the end.
        EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4);
    }
}

TEST(ObfsHttpSimple, CustomBlockIsBoundedToWholeNonEmptyLines) {
    const std::string longLine = "X-Long: " + std::string(1500, 'v');
    const struct {
        std::string block;
        std::string expected;
    } kCases[] = {
        {"  A: 1\\nB: 2  ", "A: 1\r\nB: 2"},
        {"A: 1\\r\\nB: 2", "A: 1\r\nB: 2"},
        {"A: 1\\n\\n\\nB: 2\\n", "A: 1\r\nB: 2"},  // empty lines would end the head early
        {"\\r\\n\\n", ""},
        {"   ", ""},
        {longLine + "\\n" + longLine + "\\nC: 3", longLine},  // the second would pass 2048
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.block.substr(0, 40));
        EXPECT_EQ(CObfsHttpSimple::PrepareCustomBlock(c.block), c.expected);
    }
    // A block that is empty once cleaned gives the ordinary head.
    CObfsHttpSimple plugin("http_simple", "");
    plugin.SetServerInfo(MakeInfo("node.example", 80, "h.example#\\n\\n"));
    const std::string head = HeadOf(Encode(plugin, ToBytes("x")).out);
    EXPECT_NE(head.find("User-Agent: "), std::string::npos);
    EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4);
}

TEST(ObfsHttpSimple, CustomBlockReplacesTheBrowserHeaders) {
    KnownHooks hooks(0, {0});
    ScopedObfsHooks scoped(&hooks);
    CObfsHttpSimple plugin("http_simple", "");
    plugin.SetServerInfo(MakeInfo("node.example", 8080, "h.example#User-Agent: curl\\nX-B: 2"));
    const Result r = Encode(plugin, Bytes(50, 0xEE));
    const std::string head = HeadOf(r.out);
    const std::string path = [] {
        std::string p;
        for (int i = 0; i < 46; ++i) p += "%ee";
        return p;
    }();
    EXPECT_EQ(head, "GET /" + path + " HTTP/1.1\r\nHost: h.example:8080\r\nUser-Agent: curl\r\nX-B: 2\r\n\r\n");
    EXPECT_EQ(r.out.size() - head.size(), 4u);
}

TEST(ObfsHttpSimple, HeaderGoesOutOncePerConnectionWithTheFirstRealPiece) {
    CObfsHttpSimple plugin("http_simple", "");
    plugin.SetServerInfo(MakeInfo("node.example", 80, ""));
    // An empty piece has nothing to carry and must not use up the request.
    Result r = Encode(plugin, {});
    EXPECT_EQ(r.code, kObfsOk);
    EXPECT_TRUE(r.out.empty());
    r = Encode(plugin, ToBytes("abc"));
    EXPECT_EQ(ToText(r.out).find("GET /%61%62%63 HTTP/1.1\r\n"), 0u);
    EXPECT_EQ(Encode(plugin, ToBytes("def")).out, ToBytes("def"));
    // A new IV starts a new request with a fresh user agent draw.
    const uint8_t iv[16] = {};
    plugin.SetIvKey(iv, 16, nullptr, 0);
    EXPECT_EQ(ToText(Encode(plugin, ToBytes("g")).out).find("GET /%67 HTTP/1.1"), 0u);
}

TEST(ObfsHttpSimple, UserAgentIndexIsDrawnModulo12) {
    for (int draw : {0, 5, 11, 12}) {
        KnownHooks hooks(0, {draw});
        ScopedObfsHooks scoped(&hooks);
        CObfsHttpSimple plugin("http_simple", "");
        EXPECT_EQ(plugin.GetUserAgentIndex(), draw % 12);
        plugin.SetServerInfo(MakeInfo("n.example", 80, ""));
        const std::string head = HeadOf(Encode(plugin, ToBytes("x")).out);
        EXPECT_NE(head.find(std::string("User-Agent: ") + kHttpObfsUserAgents[draw % 12] + "\r\n"), std::string::npos);
    }
}

const char kReplyHead[] = "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: text/html\r\n\r\n";

TEST(ObfsHttpSimple, ReplyHeadIsGatheredHoweverTheReplyIsSplit) {
    const Bytes reply = Concat(ToBytes(kReplyHead), ToBytes("payload bytes"));
    // Two pieces at every split point, then byte by byte.
    for (size_t split = 0; split <= reply.size(); ++split) {
        SCOPED_TRACE(split);
        CObfsHttpSimple plugin("http_simple", "");
        const Bytes a(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(split));
        const Bytes b(reply.begin() + static_cast<std::ptrdiff_t>(split), reply.end());
        Result ra = Decode(plugin, a);
        Result rb = Decode(plugin, b);
        ASSERT_TRUE(ra.code && rb.code);
        EXPECT_EQ(ToText(Concat(ra.out, rb.out)), "payload bytes");
    }
    CObfsHttpSimple plugin("http_simple", "");
    const Result r = DecodeInSteps(plugin, reply, 1);
    ASSERT_EQ(r.code, kObfsOk);
    EXPECT_EQ(ToText(r.out), "payload bytes");
    // After the head everything passes, even another blank line.
    EXPECT_EQ(Decode(plugin, ToBytes("\r\n\r\nmore")).out, ToBytes("\r\n\r\nmore"));
}

TEST(ObfsHttpSimple, ReplyHeadSearchIsBinarySafeAndBounded) {
    {
        // A NUL inside the head does not hide the blank line after it.
        CObfsHttpSimple plugin("http_simple", "");
        Bytes reply = ToBytes("HTTP/1.1 200 OK\r\nX: a");
        reply.push_back(0);
        reply = Concat(reply, ToBytes("b\r\n\r\ndata"));
        EXPECT_EQ(ToText(Decode(plugin, reply).out), "data");
    }
    {
        // The head alone yields nothing yet; the stream follows in the next piece.
        CObfsHttpSimple plugin("http_simple", "");
        const Result head = Decode(plugin, ToBytes(kReplyHead));
        EXPECT_TRUE(head.code);
        EXPECT_TRUE(head.out.empty());
        EXPECT_EQ(Decode(plugin, ToBytes("next")).out, ToBytes("next"));
    }
    {
        // A head that never ends fails once it passes the limit, and stays failed.
        CObfsHttpSimple plugin("http_simple", "");
        const Bytes filler(4000, 'a');
        size_t fed = 0;
        int code = kObfsOk;
        while (code && fed < kHttpObfsMaxReplyHead * 2) {
            code = Decode(plugin, filler).code;
            fed += filler.size();
        }
        EXPECT_EQ(code, kObfsFailed);
        EXPECT_GE(fed, kHttpObfsMaxReplyHead);
        EXPECT_LT(fed, kHttpObfsMaxReplyHead + filler.size() + 1);
        EXPECT_EQ(Decode(plugin, ToBytes("\r\n\r\ndata")).code, kObfsFailed);
        // A new connection starts clean.
        plugin.SetIvKey(nullptr, 0, nullptr, 0);
        EXPECT_EQ(Decode(plugin, Concat(ToBytes(kReplyHead), ToBytes("ok"))).out, ToBytes("ok"));
    }
    {
        // A blank line just inside the limit is found; one just past it is not.
        for (size_t headLength : {kHttpObfsMaxReplyHead, kHttpObfsMaxReplyHead + 1}) {
            SCOPED_TRACE(headLength);
            CObfsHttpSimple plugin("http_simple", "");
            Bytes reply(headLength - 4, 'h');
            reply = Concat(reply, ToBytes("\r\n\r\nz"));
            const Result r = DecodeInSteps(plugin, reply, 1000);
            if (headLength <= kHttpObfsMaxReplyHead) {
                EXPECT_EQ(r.code, kObfsOk);
                EXPECT_EQ(r.out, ToBytes("z"));
            } else {
                EXPECT_EQ(r.code, kObfsFailed);
            }
        }
    }
}

// ================= random_head =================

TEST(ObfsRandomHead, HeaderLengthAndChecksum) {
    for (int draw : {0, 1, 95, 96}) {
        SCOPED_TRACE(draw);
        KnownHooks hooks(0x77, {0, draw});
        ScopedObfsHooks scoped(&hooks);
        CObfsRandomHead plugin("random_head", "");
        const Bytes header = Encode(plugin, ToBytes("data")).out;
        ASSERT_EQ(header.size(), static_cast<size_t>(draw % 96 + 8));
        EXPECT_GE(header.size(), 8u);
        EXPECT_LE(header.size(), 103u);
        const uint32_t crc = Crc32(header.data(), header.size() - 4);
        EXPECT_EQ(LoadLe32(header.data() + header.size() - 4), ~crc);
    }
}

TEST(ObfsRandomHead, StreamWaitsForTheFirstReplyAndLeavesInOrder) {
    CObfsRandomHead plugin("random_head", "");
    EXPECT_FALSE(Encode(plugin, ToBytes("A1")).out.empty());  // the header alone
    Result kept = Encode(plugin, ToBytes("B22"));
    EXPECT_EQ(kept.code, kObfsKept);
    EXPECT_TRUE(kept.out.empty());
    EXPECT_TRUE(Encode(plugin, ToBytes("C333")).out.empty());
    EXPECT_EQ(plugin.KeptBytes(), 9u);

    // The first reply is dropped whole and asks for send-back.
    const Result reply = Decode(plugin, ToBytes("whatever the server sends first"));
    EXPECT_EQ(reply.code, kObfsOk);
    EXPECT_TRUE(reply.out.empty());
    EXPECT_EQ(reply.sendBack, 1);
    EXPECT_EQ(ToText(Encode(plugin, {}).out), "A1B22C333");
    EXPECT_EQ(ToText(Encode(plugin, ToBytes("D")).out), "D");
    const Result later = Decode(plugin, ToBytes("stream"));
    EXPECT_EQ(later.out, ToBytes("stream"));
    EXPECT_EQ(later.sendBack, 0);

    // A piece that comes before the empty one takes the kept bytes along.
    CObfsRandomHead other("random_head", "");
    Encode(other, ToBytes("a"));
    Encode(other, ToBytes("b"));
    Decode(other, ToBytes("r"));
    EXPECT_EQ(ToText(Encode(other, ToBytes("c")).out), "abc");
    EXPECT_TRUE(Encode(other, {}).out.empty());
}

TEST(ObfsRandomHead, KeptBytesAreBoundedAndResetWithTheIv) {
    CObfsRandomHead plugin("random_head", "");
    Encode(plugin, ToBytes("x"));
    const Bytes chunk(1 << 20, 0x11);
    int code = kObfsKept;
    size_t pushed = 0;
    while (code == kObfsKept && pushed < kObfsMaxKeptBytes * 2) {
        code = Encode(plugin, chunk).code;
        pushed += chunk.size();
    }
    EXPECT_EQ(code, kObfsFailed);
    EXPECT_LE(pushed, kObfsMaxKeptBytes + chunk.size());
    // The connection stays failed: releasing now would send a stream with a hole.
    Decode(plugin, ToBytes("reply"));
    EXPECT_EQ(Encode(plugin, {}).code, kObfsFailed);

    plugin.SetIvKey(nullptr, 0, nullptr, 0);
    EXPECT_EQ(plugin.KeptBytes(), 0u);
    const Result header = Encode(plugin, ToBytes("y"));
    EXPECT_EQ(header.code, kObfsOk);
    EXPECT_GE(header.out.size(), 8u);
}

// The random bytes of a header from a counter; with `tailMatches` its last random byte is the
// low byte of the CRC register over the bytes before it.  Then the header without its last byte
// also ends in a valid complement (appending that byte feeds a zero into the register), which
// happens to about one header in 256.
class HeadHooks : public KnownHooks {
public:
    HeadHooks(int draw, bool tailMatches) : KnownHooks(0x31, {draw}), tailMatches(tailMatches) {}
    void RandomBytes(void* buffer, size_t count) override {
        KnownHooks::RandomBytes(buffer, count);
        auto* out = static_cast<uint8_t*>(buffer);
        if (tailMatches && count > 1) out[count - 1] = static_cast<uint8_t>(~Crc32(out, count - 1));
    }
    bool tailMatches;
};

TEST(ObfsServerHalves, RandomHeadHeaderIsEverythingBeforeTheReply) {
    const struct {
        int draw;
        bool tailMatches;
    } cases[] = {{0, false}, {50, false}, {1, true}, {40, true}, {95, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.draw) + (c.tailMatches ? " with a valid shorter prefix" : ""));
        HeadHooks hooks(c.draw, c.tailMatches);
        ScopedObfsHooks scoped(&hooks);
        CObfsRandomHead plugin("random_head", "");
        const Bytes stream = ToBytes("IV and address header");
        const Bytes header = Encode(plugin, stream).out;
        ASSERT_EQ(header.size(), static_cast<size_t>(c.draw) + 8);
        const size_t shorter = header.size() - 1;
        EXPECT_EQ(LoadLe32(header.data() + shorter - 4) == ~Crc32(header.data(), shorter - 4), c.tailMatches);

        obfs_server::RandomHeadServerHalf half;
        ASSERT_TRUE(half.Feed(header.data(), header.size())) << half.error;
        EXPECT_EQ(half.headerLength, header.size());
        EXPECT_TRUE(half.TakeData().empty()) << "a header byte taken for stream data";
        const Bytes reply = half.TakeHandshake();
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(Decode(plugin, reply).sendBack, 1);
        const Bytes released = Encode(plugin, {}).out;
        ASSERT_TRUE(half.Feed(released.data(), released.size())) << half.error;
        EXPECT_EQ(half.TakeData(), stream);
    }

    // Stream bytes that come with the header, before the reply, break the handshake.
    CObfsRandomHead plugin("random_head", "");
    const Bytes header = Encode(plugin, ToBytes("x")).out;
    const Bytes early = Concat(header, ToBytes("early stream bytes"));
    obfs_server::RandomHeadServerHalf half;
    EXPECT_FALSE(half.Feed(early.data(), early.size()));
}

// ================= tls1.2_ticket_auth and _fastauth =================

TEST(ObfsTls12, OverheadFlagsAndReset) {
    const struct {
        const char* name;
        bool fast;
    } kCases[] = {{"tls1.2_ticket_auth", false}, {"tls1.2_ticket_fastauth", true}, {"TLS1.2_Ticket_FastAuth", true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        CObfsTls12TickAuth plugin(c.name, "");
        EXPECT_EQ(plugin.GetOverhead(), 5);
        EXPECT_EQ(plugin.IsFastAuth(), c.fast);
        plugin.SetServerInfo(MakeInfo("h.example", 443, "", kTlsKey));
        Encode(plugin, ToBytes("x"));
        Encode(plugin, {});
        const Bytes idBefore(plugin.GetClientId(), plugin.GetClientId() + 32);
        plugin.SetIvKey(nullptr, 0, nullptr, 0);
        EXPECT_EQ(plugin.GetOverhead(), 5);
        EXPECT_EQ(plugin.GetHandshakeState(), 0u);
        EXPECT_EQ(plugin.GetDataRecordCount(), 0u);
        EXPECT_NE(Bytes(plugin.GetClientId(), plugin.GetClientId() + 32), idBefore);
    }
    std::unique_ptr<CObfs> made(CreateObfsOrProtocol("TLS1.2_TICKET_FASTAUTH", "p"));
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->GetName(), "tls1.2_ticket_fastauth");
    EXPECT_TRUE(dynamic_cast<CObfsTls12TickAuth*>(made.get())->IsFastAuth());
}

TEST(ObfsTls12, PlainAuthKeepsDataUntilSendBackFastAuthDoesNot) {
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast);
        CObfsTls12TickAuth plugin(fast ? "tls1.2_ticket_fastauth" : "tls1.2_ticket_auth", "");
        plugin.SetServerInfo(MakeInfo("h.example", 443, "", kTlsKey));
        const Result hello = Encode(plugin, ToBytes("one"));
        ASSERT_EQ(hello.code, kObfsOk);
        EXPECT_EQ(hello.out[0], 0x16);
        const Result second = Encode(plugin, ToBytes("two"));
        const Bytes records =
            Concat(Concat(FromHex("1703030003"), ToBytes("one")), Concat(FromHex("1703030003"), ToBytes("two")));
        if (fast) {
            // Finished message and both records at once.
            ASSERT_EQ(second.out.size(), 43u + records.size());
            EXPECT_EQ(Bytes(second.out.begin(), second.out.begin() + 11), FromHex("1403030001011603030020"));
            EXPECT_EQ(Bytes(second.out.begin() + 43, second.out.end()), records);
            EXPECT_TRUE(Encode(plugin, {}).out.empty());
        } else {
            EXPECT_EQ(second.code, kObfsKept);
            EXPECT_TRUE(second.out.empty());
            const Result released = Encode(plugin, {});
            ASSERT_EQ(released.out.size(), 43u + records.size());
            EXPECT_EQ(Bytes(released.out.begin() + 43, released.out.end()), records);
        }
        EXPECT_TRUE(plugin.GetHandshakeState() & CObfsTls12TickAuth::kSendingData);
        EXPECT_EQ(Encode(plugin, ToBytes("z")).out, Concat(FromHex("1703030001"), ToBytes("z")));
    }
}

TEST(ObfsTls12, DataPhaseRecordSizes) {
    // After four records, 3000 bytes: one short record (64 to 575), then 100 to 4195 while more
    // than 2048 remain, then the rest.
    KnownHooks hooks(0, {0, 511, 0, 0, 0, 0});
    ScopedObfsHooks scoped(&hooks);
    CObfsTls12TickAuth plugin("tls1.2_ticket_auth", "");
    plugin.SetServerInfo(MakeInfo("h.example", 443, "", kTlsKey));
    Encode(plugin, {});  // hello (draw 0)
    Encode(plugin, {});  // finished; data phase
    for (int i = 0; i < 4; ++i) Encode(plugin, Bytes(10, 1));
    ASSERT_EQ(plugin.GetDataRecordCount(), 4u);
    const Bytes payload = Pattern(3000, 3);
    const Result r = Encode(plugin, payload);
    std::vector<size_t> sizes;
    Bytes joined;
    for (size_t pos = 0; pos < r.out.size();) {
        ASSERT_EQ(Bytes(r.out.begin() + pos, r.out.begin() + pos + 3), FromHex("170303"));
        const size_t size = obfs_server::Be16(r.out.data() + pos + 3);
        sizes.push_back(size);
        joined.insert(joined.end(), r.out.begin() + pos + 5, r.out.begin() + pos + 5 + size);
        pos += 5 + size;
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{575, 100, 100, 100, 100, 2025}));
    EXPECT_EQ(joined, payload);
    EXPECT_EQ(plugin.GetDataRecordCount(), 10u);
}

TEST(ObfsTls12, KeptPieceLongerThanOneRecordIsSplit) {
    CObfsTls12TickAuth plugin("tls1.2_ticket_auth", "");
    plugin.SetServerInfo(MakeInfo("h.example", 443, "", kTlsKey));
    const Bytes big = Pattern(70000, 9);
    Encode(plugin, big);
    const Result released = Encode(plugin, {});
    ASSERT_EQ(released.out.size(), 43u + 5 + 65535 + 5 + (70000 - 65535));
    const uint8_t* first = released.out.data() + 43;
    EXPECT_EQ(obfs_server::Be16(first + 3), 65535u);
    EXPECT_EQ(obfs_server::Be16(first + 5 + 65535 + 3), 70000u - 65535u);
}

// The client's hello taken by the test server, which answers with its flight.
struct TlsPair {
    std::unique_ptr<CObfsTls12TickAuth> client;
    std::unique_ptr<obfs_server::TlsServerHalf> server;
    Bytes flight;
};

TlsPair MakeTlsPair(obfs_server::TlsServerHalf::Tamper tamper, const char* name = "tls1.2_ticket_auth") {
    TlsPair pair;
    pair.client = std::make_unique<CObfsTls12TickAuth>(name, "");
    pair.client->SetServerInfo(MakeInfo("h.example", 443, "", kTlsKey));
    pair.server = std::make_unique<obfs_server::TlsServerHalf>(kTlsKey, tamper);
    const Result hello = Encode(*pair.client, ToBytes("hi"));
    EXPECT_TRUE(pair.server->Feed(hello.out.data(), hello.out.size())) << pair.server->error;
    pair.flight = pair.server->TakeHandshake();
    return pair;
}

TEST(ObfsTls12, ServerFlightWaitsUntilCompleteAtEverySplit) {
    TlsPair probe = MakeTlsPair(obfs_server::TlsServerHalf::Tamper::kNone);
    const size_t total = probe.flight.size();
    for (size_t split = 1; split < total; ++split) {
        SCOPED_TRACE(split);
        TlsPair pair = MakeTlsPair(obfs_server::TlsServerHalf::Tamper::kNone);
        const Bytes a(pair.flight.begin(), pair.flight.begin() + static_cast<std::ptrdiff_t>(split));
        const Bytes b(pair.flight.begin() + static_cast<std::ptrdiff_t>(split), pair.flight.end());
        const Result ra = Decode(*pair.client, a);
        ASSERT_NE(ra.code, kObfsFailed);
        EXPECT_EQ(ra.sendBack, 0);
        EXPECT_TRUE(ra.out.empty());
        const Result rb = Decode(*pair.client, b);
        ASSERT_EQ(rb.code, kObfsOk);
        EXPECT_EQ(rb.sendBack, 1);
    }
    // 75 bytes wait; the 76th lets the check run.
    TlsPair pair = MakeTlsPair(obfs_server::TlsServerHalf::Tamper::kNone);
    const Result r75 = Decode(*pair.client, Bytes(pair.flight.begin(), pair.flight.begin() + 75));
    EXPECT_EQ(r75.code, kObfsKept);
    EXPECT_TRUE(r75.out.empty());
}

TEST(ObfsTls12, TamperedTagsAndRecordsFailTheDecode) {
    using Tamper = obfs_server::TlsServerHalf::Tamper;
    for (Tamper tamper : {Tamper::kServerRandom, Tamper::kFinished}) {
        SCOPED_TRACE(static_cast<int>(tamper));
        for (size_t step : {size_t{1}, size_t{4096}}) {
            TlsPair pair = MakeTlsPair(tamper);
            const Result r = DecodeInSteps(*pair.client, pair.flight, step);
            EXPECT_EQ(r.code, kObfsFailed);
            EXPECT_EQ(r.sendBack, 0);
            EXPECT_FALSE(pair.client->GetHandshakeState() & CObfsTls12TickAuth::kServerVerified);
            // Whatever comes next cannot get past it either.
            EXPECT_EQ(Decode(*pair.client, pair.server->Wrap(ToBytes("data"))).code, kObfsFailed);
        }
    }
    {
        // A client with another key: the server refuses its hello.
        CObfsTls12TickAuth client("tls1.2_ticket_auth", "");
        Bytes otherKey = kTlsKey;
        otherKey[0] ^= 1;
        client.SetServerInfo(MakeInfo("h.example", 443, "", otherKey));
        obfs_server::TlsServerHalf server(kTlsKey);
        const Result hello = Encode(client, {});
        EXPECT_FALSE(server.Feed(hello.out.data(), hello.out.size()));
        EXPECT_EQ(server.error, "client random tag");
    }
    {
        // In the data phase a record of another type fails; records before it still arrive.
        TlsPair pair = MakeTlsPair(Tamper::kNone);
        ASSERT_EQ(Decode(*pair.client, pair.flight).sendBack, 1);
        Bytes piece = pair.server->Wrap(ToBytes("good"));
        piece = Concat(piece, FromHex("1503030002aabb"));
        const Result r = Decode(*pair.client, piece);
        EXPECT_EQ(r.code, kObfsOk);
        EXPECT_EQ(r.out, ToBytes("good"));
        EXPECT_EQ(Decode(*pair.client, pair.server->Wrap(ToBytes("more"))).code, kObfsFailed);
    }
}

TEST(ObfsTls12, ServerHandshakeThatNeverFinishesIsBounded) {
    TlsPair pair = MakeTlsPair(obfs_server::TlsServerHalf::Tamper::kNone);
    // The server hello alone (valid random), then handshake records without a cipher change.
    const size_t helloSize = 5 + obfs_server::Be16(pair.flight.data() + 3);
    ASSERT_EQ(Decode(*pair.client, Bytes(pair.flight.begin(), pair.flight.begin() + helloSize)).code, kObfsKept);
    Bytes filler = FromHex("16030303e8");
    filler.resize(5 + 1000, 0x33);
    size_t fed = helloSize;
    int code = kObfsKept;
    while (code == kObfsKept && fed < 2 * CObfsTls12TickAuth::kMaxServerHandshake) {
        code = Decode(*pair.client, filler).code;
        fed += filler.size();
    }
    EXPECT_EQ(code, kObfsFailed);
    EXPECT_LE(fed, CObfsTls12TickAuth::kMaxServerHandshake + filler.size() + helloSize);
    EXPECT_EQ(pair.client->GetHandshakeState() & CObfsTls12TickAuth::kServerVerified, 0u);
}

TEST(ObfsTls12, ClientFinishedIsAcceptedByTheServerHalf) {
    for (const char* name : {"tls1.2_ticket_auth", "tls1.2_ticket_fastauth"}) {
        SCOPED_TRACE(name);
        TlsPair pair = MakeTlsPair(obfs_server::TlsServerHalf::Tamper::kNone, name);
        EXPECT_EQ(pair.server->serverName, "h.example");
        EXPECT_GE(pair.server->ticketLength, 64u);
        EXPECT_LE(pair.server->ticketLength, 259u);
        EXPECT_EQ(pair.server->clientId, Bytes(pair.client->GetClientId(), pair.client->GetClientId() + 32));
        const Result verified = Decode(*pair.client, pair.flight);
        ASSERT_EQ(verified.sendBack, 1);
        const Result answer = Encode(*pair.client, {});
        ASSERT_TRUE(pair.server->Feed(answer.out.data(), answer.out.size())) << pair.server->error;
        EXPECT_EQ(pair.server->TakeData(), ToBytes("hi"));
    }
}

// ================= Over loopback against the server halves =================

class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&&) = delete;
    int get() const { return fd_; }
    void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

private:
    int fd_;
};

bool SendAll(int fd, const Bytes& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void SetTimeouts(int fd) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Bytes XorAll(Bytes data) {
    for (auto& b : data) b ^= 0x5A;
    return data;
}

// Serves one connection: everything the server half unwraps comes back XORed with 0x5A.
struct LoopbackServer {
    Socket listener;
    uint16_t port = 0;
    std::thread thread;
    Bytes received;
    std::string error;
    std::unique_ptr<obfs_server::ServerHalf> half_;  // read by the test once joined

    explicit LoopbackServer(std::unique_ptr<obfs_server::ServerHalf> half)
        : listener(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener.get(), 1) != 0 ||
            ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            error = "listen";
            return;
        }
        port = ntohs(addr.sin_port);
        half_ = std::move(half);
        thread = std::thread([this] { Run(*half_); });
    }
    ~LoopbackServer() {
        if (thread.joinable()) thread.join();
    }
    void Join() {
        if (thread.joinable()) thread.join();
    }

    void Run(obfs_server::ServerHalf& half) {
        Socket peer(::accept(listener.get(), nullptr, nullptr));
        if (peer.get() < 0) {
            error = "accept";
            return;
        }
        SetTimeouts(peer.get());
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            const ssize_t n = ::recv(peer.get(), buffer.data(), buffer.size(), 0);
            if (n == 0) return;
            if (n < 0) {
                error = "recv";
                return;
            }
            if (!half.Feed(buffer.data(), static_cast<size_t>(n))) {
                error = half.error;
                return;
            }
            Bytes out = half.TakeHandshake();
            const Bytes data = half.TakeData();
            received.insert(received.end(), data.begin(), data.end());
            if (!data.empty()) out = Concat(out, half.Wrap(XorAll(data)));
            if (!out.empty() && !SendAll(peer.get(), out)) {
                error = "send";
                return;
            }
        }
    }
};

// The client side as the session drives it: protocol "origin", no cipher, the obfs plug-in.
struct LoopbackClient {
    CObfs& obfs;
    CProtocolOrigin origin;
    Socket socket;
    std::string error;

    LoopbackClient(CObfs& plugin, uint16_t port) : obfs(plugin), socket(::socket(AF_INET, SOCK_STREAM, 0)) {
        SetTimeouts(socket.get());
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) error = "connect";
    }

    bool Send(const Bytes& piece) {
        auto* buffer = static_cast<uint8_t*>(PrivateHeapAlloc(std::max<size_t>(piece.size(), 1)));
        if (!piece.empty()) std::memcpy(buffer, piece.data(), piece.size());
        int length = static_cast<int>(piece.size());
        const int code = RunClientSendSteps(origin, {}, obfs, buffer, length);
        const bool ok = code != kObfsFailed && (length == 0 || SendAll(socket.get(), Bytes(buffer, buffer + length)));
        PrivateHeapFree(buffer);
        if (!ok) error = "send piece";
        return ok;
    }

    // One read of at most readSize bytes through the incoming steps.
    bool ReceiveOnce(size_t readSize, Bytes& got) {
        const int capacity = 65536;
        auto* buffer = static_cast<uint8_t*>(PrivateHeapAlloc(capacity));
        const ssize_t n = ::recv(socket.get(), buffer, std::min<size_t>(readSize, capacity), 0);
        if (n <= 0) {
            PrivateHeapFree(buffer);
            error = "recv";
            return false;
        }
        int length = static_cast<int>(n);
        int sendBack = 0;
        const int code = RunClientRecvSteps(obfs, {}, origin, buffer, length, capacity, sendBack);
        if (code) got.insert(got.end(), buffer, buffer + length);
        PrivateHeapFree(buffer);
        if (!code) {
            error = "decode failed";
            return false;
        }
        // The answer the plug-in asked for goes out at once, as an empty piece.
        return !sendBack || Send({});
    }

    // Reads pieces of at most readSize bytes until `want` stream bytes came out.
    bool Receive(size_t want, size_t readSize, Bytes& got) {
        while (got.size() < want)
            if (!ReceiveOnce(readSize, got)) return false;
        return true;
    }
};

struct LoopbackCase {
    const char* name;
    const char* parameter;
    // Whether the first reply must arrive as one piece (random_head has no framing for it).
    bool firstReplyWhole;
};

void PrintTo(const LoopbackCase& c, std::ostream* os) {
    *os << c.name;
}

class ObfsLoopback : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(ObfsLoopback, DataBothWaysWithByteByByteReplies) {
    const LoopbackCase& c = GetParam();
    std::unique_ptr<CObfs> plugin(CreateObfsOrProtocol(c.name, c.parameter));
    ASSERT_NE(plugin, nullptr);
    plugin->SetServerInfo(MakeInfo("node.example", 8388, c.parameter, kTlsKey));

    auto half = obfs_server::MakeServerHalf(c.name, kTlsKey);
    auto* halfView = half.get();
    LoopbackServer server(std::move(half));
    ASSERT_EQ(server.error, "");
    LoopbackClient client(*plugin, server.port);
    ASSERT_EQ(client.error, "");

    // Two pieces at once: the plug-ins that wait for the server keep the second (and first).
    const Bytes first = Pattern(300, 1), second = Pattern(200, 2);
    ASSERT_TRUE(client.Send(first));
    ASSERT_TRUE(client.Send(second));
    const Bytes expectedEcho = XorAll(Concat(first, second));
    Bytes got;
    if (c.firstReplyWhole) {
        // The server's first reply, read as one piece: it yields nothing and asks for send-back.
        ASSERT_TRUE(client.ReceiveOnce(4096, got)) << client.error;
        EXPECT_TRUE(got.empty());
    }
    ASSERT_TRUE(client.Receive(expectedEcho.size(), 1, got)) << client.error << " " << server.error;
    EXPECT_EQ(got, expectedEcho);

    // Bulk both ways in session-sized pieces, each echo taken before the next piece goes: with
    // everything sent first, client and server both wait to send once the machine is short of
    // TCP memory and keeps the buffers small.
    Bytes bulk = Pattern(150000, 5);
    Bytes bulkGot;
    for (size_t pos = 0; pos < bulk.size(); pos += 60000) {
        const size_t end = std::min(bulk.size(), pos + 60000);
        ASSERT_TRUE(client.Send(
            Bytes(bulk.begin() + static_cast<std::ptrdiff_t>(pos), bulk.begin() + static_cast<std::ptrdiff_t>(end))));
        ASSERT_TRUE(client.Receive(end, 60507, bulkGot)) << client.error << " " << server.error;
    }
    EXPECT_EQ(bulkGot, XorAll(bulk));

    client.socket.Shutdown();
    server.Join();
    EXPECT_EQ(server.error, "");
    EXPECT_EQ(server.received, Concat(Concat(first, second), bulk));
    if (auto* http = dynamic_cast<obfs_server::HttpServerHalf*>(halfView)) {
        EXPECT_EQ(http->method, std::string(c.name) == "http_post" ? "POST" : "GET");
        EXPECT_EQ(http->headers["Host"], "cdn.example:8388");
    }
    if (auto* tls = dynamic_cast<obfs_server::TlsServerHalf*>(halfView)) {
        EXPECT_EQ(tls->serverName, "cdn.example");
        EXPECT_EQ(tls->clientId, Bytes(dynamic_cast<CObfsTls12TickAuth*>(plugin.get())->GetClientId(),
                                       dynamic_cast<CObfsTls12TickAuth*>(plugin.get())->GetClientId() + 32));
    }
}

INSTANTIATE_TEST_SUITE_P(Plugins, ObfsLoopback,
                         ::testing::Values(LoopbackCase{"http_simple", "cdn.example", false},
                                           LoopbackCase{"http_post", "cdn.example", false},
                                           LoopbackCase{"random_head", "", true},
                                           LoopbackCase{"tls1.2_ticket_auth", "cdn.example", false},
                                           LoopbackCase{"tls1.2_ticket_fastauth", "cdn.example", false}),
                         [](const ::testing::TestParamInfo<LoopbackCase>& info) {
                             std::string name = info.param.name;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
                             return name;
                         });

}  // namespace
