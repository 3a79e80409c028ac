#include "account/share_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/node_store.h"

namespace {

// What a link should give.  The Base64 texts below were made with Python's base64 module.
struct Want {
    int32_t type = kNodeTypeShadowsocks;
    std::string host{};
    uint16_t port = 0;
    std::string username{};
    std::string password{};
    std::string method{};
    std::string remarks{};
    std::string protocol{};
    std::string obfs{};
    std::string obfsParam{};
    std::string protocolParam{};
    std::string group{};
    int16_t udpPort = 0;
    uint8_t udpOverTcp = 0;
};

struct Case {
    const char* name;
    std::string link;
    bool parses;
    Want want;
};

// An ss node of method aes-256-cfb, password "pass" at 192.0.2.10:8388.
Want SsNode(std::string remarks = "") {
    return {.host = "192.0.2.10",
            .port = 8388,
            .password = "pass",
            .method = "aes-256-cfb",
            .remarks = std::move(remarks),
            .protocol = "origin",
            .obfs = "plain"};
}

// The same server with method aes-256-gcm and another password.
Want PWord(std::string password, std::string remarks = "") {
    Want w = SsNode(std::move(remarks));
    w.method = "aes-256-gcm";
    w.password = std::move(password);
    return w;
}

Want QorbNode(int32_t type, std::string method) {
    return {.type = type,
            .host = "qorb.example",
            .port = 1080,
            .username = "user",
            .password = "pw",
            .method = std::move(method)};
}

const Case kCases[] = {
    // ---- ss ----
    {"ss legacy: all in Base64, then the name", "ss://YWVzLTI1Ni1jZmI6cGFzc0AxOTIuMC4yLjEwOjgzODg=#My%20Node", true,
     SsNode("My Node")},
    {"ss: Base64 user info, then @host:port#name", "ss://YWVzLTI1Ni1jZmI6cGFzcw==@192.0.2.10:8388#My%20Node", true,
     SsNode("My Node")},
    {"ss: plain user info, scheme in capitals", "SS://aes-256-cfb:pass@192.0.2.10:8388", true, SsNode()},
    {"ss: a plug-in query after the port", "ss://aes-256-cfb:pass@192.0.2.10:8388/?plugin=obfs-local", true, SsNode()},
    {"ss: four user fields are obfs:protocol:method:password",
     "ss://http_simple:auth_chain_a:aes-128-ctr:pw@h.example:443",
     true,
     {.host = "h.example",
      .port = 443,
      .password = "pw",
      .method = "aes-128-ctr",
      .protocol = "auth_chain_a",
      .obfs = "http_simple"}},
    {"ss: of five fields only the last two count",
     "ss://a:b:c:rc4-md5:pw@h.example:1",
     true,
     {.host = "h.example", .port = 1, .password = "pw", .method = "rc4-md5", .protocol = "origin", .obfs = "plain"}},
    {"ss: of three fields the first is ignored",
     "ss://x:rc4-md5:pw@h.example:65535",
     true,
     {.host = "h.example",
      .port = 65535,
      .password = "pw",
      .method = "rc4-md5",
      .protocol = "origin",
      .obfs = "plain"}},
    {"ss: the last @ splits, blanks around the host go",
     "ss://aes-256-cfb:p@ss@  192.0.2.10 :8388",
     true,
     {.host = "192.0.2.10",
      .port = 8388,
      .password = "p@ss",
      .method = "aes-256-cfb",
      .protocol = "origin",
      .obfs = "plain"}},
    {"ss: a // in the password",
     "ss://aes-256-cfb:pa//ss@192.0.2.10:8388",
     true,
     {.host = "192.0.2.10",
      .port = 8388,
      .password = "pa//ss",
      .method = "aes-256-cfb",
      .protocol = "origin",
      .obfs = "plain"}},
    {"ss: a // in the name", "ss://aes-256-cfb:pass@192.0.2.10:8388#see%20http://example", true,
     SsNode("see http://example")},
    // Base64 of either alphabet, padded or not: the common form's user information is URL-safe
    // and unpadded.
    {"ss: URL-safe user info without padding", "ss://YWVzLTI1Ni1nY206cD4-dw@192.0.2.10:8388#x", true,
     PWord("p>>w", "x")},
    {"ss: URL-safe user info with padding", "ss://YWVzLTI1Ni1nY206cD4-dw==@192.0.2.10:8388", true, PWord("p>>w")},
    {"ss: standard user info without padding", "ss://YWVzLTI1Ni1nY206cD4+dw@192.0.2.10:8388", true, PWord("p>>w")},
    {"ss legacy: URL-safe without padding", "ss://YWVzLTI1Ni1nY206cD4-d0AxOTIuMC4yLjEwOjgzODg#x", true,
     PWord("p>>w", "x")},
    {"ss legacy: standard, padded", "ss://YWVzLTI1Ni1nY206cD4+d0AxOTIuMC4yLjEwOjgzODg=", true, PWord("p>>w")},
    {"ss legacy: an @ in the name", "ss://YWVzLTI1Ni1nY206cD4+d0AxOTIuMC4yLjEwOjgzODg=#a@b", true,
     PWord("p>>w", "a@b")},
    // What is not Base64, or decodes to no text, gives no node (rather than a cut password).
    {"ss: text after the padding", "ss://YWVzLTI1Ni1jZmI6cGFzcw==junk@192.0.2.10:8388", false, {}},
    {"ss: a character of neither alphabet", "ss://YWVzLTI1Ni1nY206cD4.dw@192.0.2.10:8388", false, {}},
    {"ss: a single character left over", "ss://YWVzLTI1Ni1nY206cD4-dwX@192.0.2.10:8388", false, {}},
    {"ss: decodes to bytes that are no UTF-8", "ss://__46AQ==@192.0.2.10:8388", false, {}},
    // A name: a '%' that starts no escape stays as typed.
    {"ss: a literal % in the name", "ss://aes-256-cfb:pass@192.0.2.10:8388#50% off", true, SsNode("50% off")},
    {"ss: an escaped % in the name", "ss://aes-256-cfb:pass@192.0.2.10:8388#100%25+sure", true, SsNode("100% sure")},
    {"ss: a % at the end of the name", "ss://aes-256-cfb:pass@192.0.2.10:8388#100%", true, SsNode("100%")},
    {"ss: empty body", "ss://", false, {}},
    {"ss: no @ once decoded", "ss://YWVzLTI1Ni1jZmI6cGFzcw==", false, {}},
    {"ss: one user field", "ss://YWVz@192.0.2.10:8388", false, {}},
    {"ss: host part of three fields", "ss://aes-256-cfb:pass@::1:8388", false, {}},
    {"ss: empty host", "ss://aes-256-cfb:pass@:8388", false, {}},
    {"ss: host of blanks", "ss://aes-256-cfb:pass@   :8388", false, {}},
    {"ss: empty port", "ss://aes-256-cfb:pass@192.0.2.10:", false, {}},
    {"ss: port 0", "ss://aes-256-cfb:pass@192.0.2.10:0", false, {}},
    {"ss: port without digits", "ss://aes-256-cfb:pass@192.0.2.10:http", false, {}},
    {"ss: port 65536", "ss://aes-256-cfb:pass@192.0.2.10:65536", false, {}},
    {"ss: port 65537", "ss://aes-256-cfb:pass@192.0.2.10:65537", false, {}},
    {"ss: port of twenty digits", "ss://aes-256-cfb:pass@192.0.2.10:18446744073709559000", false, {}},
    {"ss: negative port", "ss://aes-256-cfb:pass@192.0.2.10:-8388", false, {}},
    {"ss: CR in the name", "ss://aes-256-cfb:pass@192.0.2.10:8388#a%0Db", false, {}},
    {"ss: LF in the name", "ss://aes-256-cfb:pass@192.0.2.10:8388#a%0Ab", false, {}},
    {"ss: NUL in the name", "ss://aes-256-cfb:pass@192.0.2.10:8388#a%00b", false, {}},
    {"ss: LF in the decoded password", "ss://YWVzLTI1Ni1jZmI6cAp3@192.0.2.10:8388", false, {}},
    {"ss: NUL in the decoded password", "ss://YWVzLTI1Ni1jZmI6cAB3QDE5Mi4wLjIuMTA6ODM4OA==", false, {}},
    {"ss: LF in the host", "ss://aes-256-cfb:pass@192.0.2.10\n:8388", false, {}},

    // ---- scheme ----
    {"empty link", "", false, {}},
    {"leading blank", " ss://aes-256-cfb:pass@192.0.2.10:8388", false, {}},
    {"unknown scheme", "vmess://aes-256-cfb:pass@192.0.2.10:8388", false, {}},
    {"no //", "ss:aes-256-cfb:pass@192.0.2.10:8388", false, {}},
    {"scheme without colon", "ss//aes-256-cfb:pass@192.0.2.10:8388", false, {}},

    // ---- ssr ----
    {"ssr: Base64url of everything, query in any letter case, empty remarks passed over",
     "ssr://"
     "c3NyLmV4YW1wbGU6ODM4ODphdXRoX2FlczEyOF9tZDU6YWVzLTI1Ni1jZmI6dGxzMS4yX3RpY2tldF9hdXRoX2NvbXBhdGlibGU6Y0hjLz9vY"
     "mZzcGFyYW09WTJSdUxtVjRZVzF3YkdVJnByb3RvcGFyYW09TXpJNllXSmomcmVtYXJrcz0mUkVNQVJLUz1WRzlyZVc4Z01RJmdyb3VwPVIz"
     "SnZkWEFnUVEmdWRwcG9ydD01MzUzJnVvdD0x",
     true,
     {.host = "ssr.example",
      .port = 8388,
      .password = "pw",
      .method = "aes-256-cfb",
      .remarks = "Tokyo 1",
      .protocol = "auth_aes128_md5",
      .obfs = "tls1.2_ticket_auth",
      .obfsParam = "cdn.example",
      .protocolParam = "32:abc",
      .group = "Group A",
      .udpPort = 5353,
      .udpOverTcp = 1}},
    {"ssr: plain body, _compatible removed wherever it stands",
     "ssr://h.example:443:auth_sha1_v4_compatible:chacha20:plain_compatible_compatible:cHc",
     true,
     {.host = "h.example",
      .port = 443,
      .password = "pw",
      .method = "chacha20",
      .protocol = "auth_sha1_v4",
      .obfs = "plain"}},
    {"ssr: the first non-empty pair wins, keys without = dropped",
     "ssr://h.example:443:origin:none:plain:cHc/?group&GROUP=R3JvdXAgQQ&group=WA&remarks=VG9reW8gMQ",
     true,
     {.host = "h.example",
      .port = 443,
      .password = "pw",
      .method = "none",
      .remarks = "Tokyo 1",
      .protocol = "origin",
      .obfs = "plain",
      .group = "Group A"}},
    {"ssr: a UDP port above 32767 keeps its 16 bits",
     "ssr://h.example:443:origin:none:plain:cHc/?udpport=65535",
     true,
     {.host = "h.example",
      .port = 443,
      .password = "pw",
      .method = "none",
      .protocol = "origin",
      .obfs = "plain",
      .udpPort = -1}},
    {"ssr: a second /? drops the query",
     "ssr://h.example:443:origin:none:plain:cHc/?remarks=WA/?x=1",
     true,
     {.host = "h.example", .port = 443, .password = "pw", .method = "none", .protocol = "origin", .obfs = "plain"}},
    {"ssr: blanks around the host go",
     "ssr://  h.example :443:origin:none:plain:cHc",
     true,
     {.host = "h.example", .port = 443, .password = "pw", .method = "none", .protocol = "origin", .obfs = "plain"}},
    {"ssr: five fields", "ssr://h.example:443:origin:none:cHc", false, {}},
    {"ssr: seven fields", "ssr://h.example:443:origin:none:plain:cHc:x", false, {}},
    {"ssr: empty host", "ssr://:443:origin:none:plain:cHc", false, {}},
    {"ssr: host of blanks", "ssr://  :443:origin:none:plain:cHc", false, {}},
    {"ssr: port 0", "ssr://h.example:0:origin:none:plain:cHc", false, {}},
    {"ssr: port 65537", "ssr://h.example:65537:origin:none:plain:cHc", false, {}},
    {"ssr: UDP port 70000", "ssr://h.example:443:origin:none:plain:cHc/?udpport=70000", false, {}},
    {"ssr: LF in the decoded remarks", "ssr://h.example:443:origin:none:plain:cHc/?remarks=YQpi", false, {}},
    {"ssr: all of it in Base64, the password inside URL-safe",
     "ssr://aC5leGFtcGxlOjQ0MzpvcmlnaW46Y2hhY2hhMjA6cGxhaW46Y0Q0LVB3",
     true,
     {.host = "h.example",
      .port = 443,
      .password = "p>>?",
      .method = "chacha20",
      .protocol = "origin",
      .obfs = "plain"}},
    {"ssr: padded password",
     "ssr://h.example:443:origin:none:plain:cD4-Pw==",
     true,
     {.host = "h.example", .port = 443, .password = "p>>?", .method = "none", .protocol = "origin", .obfs = "plain"}},
    {"ssr: damaged password", "ssr://h.example:443:origin:none:plain:cHc*", false, {}},
    {"ssr: damaged remarks", "ssr://h.example:443:origin:none:plain:cHc/?remarks=VG9reW8.", false, {}},
    {"ssr: damaged body", "ssr://aC5leGFtcGxlOjQ0MzpvcmlnaW46Y2hhY2hhMjA6cGxhaW46Y0Q0LVB3!", false, {}},
    {"ssr: empty body", "ssr://", false, {}},
    {"ssr: body that decodes to nothing", "ssr://!!!!", false, {}},

    // ---- qorb ----
    {"qorb: plain", "qorb://user:aes-256-cfb:pw@5:qorb.example:1080", true, QorbNode(5, "aes-256-cfb")},
    {"qorb: Base64, scheme in mixed case", "QoRb://dXNlcjphZXMtMjU2LWNmYjpwd0A1OnFvcmIuZXhhbXBsZToxMDgw", true,
     QorbNode(5, "aes-256-cfb")},
    {"qorb: SOCKS4, empty method", "qorb://user::pw@4:qorb.example:1080", true, QorbNode(4, "")},
    {"qorb: HTTP", "qorb://user::pw@3: qorb.example:1080", true, QorbNode(3, "")},
    {"qorb: a // in the password",
     "qorb://user:m:p//w@6:qorb.example:1080",
     true,
     {.type = 6, .host = "qorb.example", .port = 1080, .username = "user", .password = "p//w", .method = "m"}},
    {"qorb: URL-safe Base64", "qorb://dXNlcjphZXMtMjU2LWNmYjpwPj4_QDU6cW9yYi5leGFtcGxlOjEwODA", true,
     [] {
         Want w = QorbNode(5, "aes-256-cfb");
         w.password = "p>>?";
         return w;
     }()},
    {"qorb: damaged Base64", "qorb://dXNlcjphZXMtMjU2LWNmYjpwPj4_QDU6cW9yYi5leGFtcGxlOjEwODA==", false, {}},
    {"qorb: type 2", "qorb://user:m:pw@2:qorb.example:1080", false, {}},
    {"qorb: type 7", "qorb://user:m:pw@7:qorb.example:1080", false, {}},
    {"qorb: type 4294967301 (5 modulo 2^32)", "qorb://user:m:pw@4294967301:qorb.example:1080", false, {}},
    {"qorb: two user fields", "qorb://m:pw@5:qorb.example:1080", false, {}},
    {"qorb: four server fields", "qorb://user:m:pw@5:qorb.example:1080:1", false, {}},
    {"qorb: port 0", "qorb://user:m:pw@5:qorb.example:0", false, {}},
    {"qorb: port 65536", "qorb://user:m:pw@5:qorb.example:65536", false, {}},
    {"qorb: host of blanks", "qorb://user:m:pw@5: :1080", false, {}},
    {"qorb: CR in the user name", "qorb://us\rer:m:pw@5:qorb.example:1080", false, {}},
    {"qorb: empty body", "qorb://", false, {}},
};

TEST(ShareLink, ParsesTheThreeSchemes) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<CNodeInfo> node = ParseShareLink(c.link);
        EXPECT_EQ(node != nullptr, c.parses) << c.link;
        if (!node || !c.parses) continue;
        const NodeFields f = node->GetFields();
        const Want& w = c.want;
        EXPECT_EQ(f.type, w.type);
        EXPECT_EQ(f.host, w.host);
        EXPECT_EQ(f.port, w.port);
        EXPECT_EQ(f.username, w.username);
        EXPECT_EQ(f.password, w.password);
        EXPECT_EQ(f.method, w.method);
        EXPECT_EQ(f.remarks, w.remarks);
        EXPECT_EQ(f.protocol, w.protocol);
        EXPECT_EQ(f.obfs, w.obfs);
        EXPECT_EQ(f.obfsParam, w.obfsParam);
        EXPECT_EQ(f.protocolParam, w.protocolParam);
        EXPECT_EQ(f.group, w.group);
        EXPECT_EQ(f.udpPort, w.udpPort);
        EXPECT_EQ(f.udpOverTcp, w.udpOverTcp);
        // What every link node starts with.
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.countryIndex, -1);
        EXPECT_EQ(f.enabled, 1);
        EXPECT_EQ(f.additionalRoute, "");
        EXPECT_EQ(f.sourceKind, kNodeSourceLocal);
    }
}

// Every refusal says why, in one sentence the dialogs show.
TEST(ShareLink, RefusalsSayWhy) {
    const struct {
        std::string link;
        LinkRefusal why;
    } cases[] = {
        {"vmess://aes-256-cfb:pass@192.0.2.10:8388", kLinkRefusedScheme},
        {"ss:aes-256-cfb:pass@192.0.2.10:8388", kLinkRefusedScheme},
        {"ss://", kLinkRefusedShape},
        {"ss://aes-256-cfb:pass@::1:8388", kLinkRefusedShape},
        {"ss://YWVzLTI1Ni1jZmI6cGFzcw==", kLinkRefusedShape},
        {"ss://YWVzLTI1Ni1nY206cD4.dw@192.0.2.10:8388", kLinkRefusedBase64},
        {"ss://YWVzLTI1Ni1jZmI6cAp3@192.0.2.10:8388", kLinkRefusedBase64},
        {"ss://aes-256-cfb:pass@ :8388", kLinkRefusedHost},
        {"ss://aes-256-cfb:pass@\t \t:8388", kLinkRefusedHost},
        {"ss://aes-256-cfb:pass@192.0.2.10:65536", kLinkRefusedPort},
        {"ss://aes-256-cfb:pass@192.0.2.10:8388#a%0Ab", kLinkRefusedControlCharacter},
        {"ssr://h.example:443:origin:none:plain", kLinkRefusedShape},
        {"ssr://:443:origin:none:plain:cHc", kLinkRefusedHost},
        {"ssr://\t:443:origin:none:plain:cHc", kLinkRefusedHost},
        {"ssr://h.example:0:origin:none:plain:cHc", kLinkRefusedPort},
        {"ssr://h.example:443:origin:none:plain:cHc*", kLinkRefusedBase64},
        {"ssr://!!!!", kLinkRefusedBase64},
        {"ssr://h.example:443:origin:none:plain:cHc/?udpport=70000", kLinkRefusedUdpPort},
        {"qorb://user:m:pw@7:qorb.example:1080", kLinkRefusedType},
        {"qorb://user:m:pw@5:qorb.example:http", kLinkRefusedPort},
        {"qorb://user:m:pw@5:\t:1080", kLinkRefusedHost},
        {"qorb://us\rer:m:pw@5:qorb.example:1080", kLinkRefusedControlCharacter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        LinkRefusal why = nullptr;
        EXPECT_EQ(ParseShareLink(c.link, &why), nullptr);
        EXPECT_STREQ(why, c.why);
    }
    LinkRefusal why = nullptr;
    EXPECT_NE(ParseShareLink("ss://aes-256-cfb:pass@192.0.2.10:8388", &why), nullptr);
    EXPECT_EQ(why, nullptr);
}

// The batch dialog's report: how many of how many, then the first few links quoted, each with
// its reason.
TEST(ShareLink, BatchReportCountsAndQuotesTheRefusedLinks) {
    using Refused = std::vector<std::pair<std::string, LinkRefusal>>;
    EXPECT_EQ(BatchRefusalText(3, {}), "");
    EXPECT_EQ(BatchRefusalText(3, Refused{{"ss://x", kLinkRefusedShape}}),
              "1 of 3 links were not added.\nss://x: The link is incomplete or has parts too many.");
    // A long or hostile link is quoted by a short, printable beginning.
    const std::string hostile = "ss://a\r\n\x1b[2J" + std::string(100, 'b');
    EXPECT_EQ(BatchRefusalText(2, Refused{{hostile, kLinkRefusedHost}}),
              "1 of 2 links were not added.\nss://a   [2J" + std::string(36, 'b') + "...: The link names no server.");
    Refused many;
    for (int i = 0; i < 7; ++i) many.emplace_back("ss://" + std::to_string(i), kLinkRefusedPort);
    const std::string text = BatchRefusalText(9, many);
    EXPECT_EQ(text.substr(0, text.find('\n')), "7 of 9 links were not added.");
    EXPECT_NE(text.find("ss://4: "), std::string::npos);
    EXPECT_EQ(text.find("ss://5: "), std::string::npos);
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), "(and 2 more)");
}

TEST(ShareLink, QueryReadersTakeTheFirstUsablePair) {
    std::vector<CKeyValuesA> pairs;
    ASSERT_EQ(ParseKeyValues("Remarks=&REMARKS=VG9reW8&uot=3&UdpPort=80x&udpport=9", "=", "&", pairs), 5);
    std::string text = "untouched";
    EXPECT_EQ(GetSSRQueryRemarks(pairs, text), 1);
    EXPECT_EQ(text, "Tokyo");
    text = "untouched";
    EXPECT_EQ(GetSSRQueryGroup(pairs, text), 0);
    EXPECT_EQ(text, "untouched");
    int16_t udpPort = 7;
    EXPECT_EQ(GetSSRQueryUdpPort(pairs, udpPort), 1);
    EXPECT_EQ(udpPort, 80);
    uint8_t uot = 9;
    EXPECT_EQ(GetSSRQueryUot(pairs, uot), 1);
    EXPECT_EQ(uot, 3);
    pairs.clear();
    EXPECT_EQ(GetSSRQueryUot(pairs, uot), 0);
    EXPECT_EQ(uot, 0);

    EXPECT_EQ(FindLastAt("a@b@c"), 3);
    EXPECT_EQ(FindLastAt("abc"), -1);
}

TEST(ShareLink, StoreAddsLinkNodesWithKnownNamesAndFreshIds) {
    CNodeMgr store;
    EXPECT_EQ(store.AddNodeFromLink("ss://aes-256-cfb:pass@192.0.2.10:0"), nullptr);
    EXPECT_EQ(store.NextId(0), 0) << "a link that does not parse uses up no id";

    CNodeInfo* qorb = store.AddNodeFromLink("qorb://user::pw@5:qorb.example:1080");
    ASSERT_NE(qorb, nullptr);
    EXPECT_EQ(qorb->GetId(), 0);
    EXPECT_EQ(qorb->GetMethod(), "none");
    EXPECT_EQ(qorb->GetProtocol(), "origin");
    EXPECT_EQ(qorb->GetObfs(), "plain");

    CNodeInfo* ssr = store.AddNodeFromLink("ssr://h.example:443:auth_chain_z:rc4-md5:obfs_x:cHc");
    ASSERT_NE(ssr, nullptr);
    EXPECT_EQ(ssr->GetId(), 1);
    EXPECT_EQ(ssr->GetMethod(), "rc4-md5");
    EXPECT_EQ(ssr->GetProtocol(), "origin");
    EXPECT_EQ(ssr->GetObfs(), "plain");
    EXPECT_EQ(store.GetNodes(), (std::vector<CNodeInfo*>{qorb, ssr}));
}

}  // namespace
