#include "netcfg/share_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netcfg/node_store.h"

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
    return {.host = "192.0.2.10", .port = 8388, .password = "pass", .method = "aes-256-cfb",
            .remarks = std::move(remarks), .protocol = "origin", .obfs = "plain"};
}

Want QorbNode(int32_t type, std::string method) {
    return {.type = type, .host = "qorb.example", .port = 1080, .username = "user", .password = "pw",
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
     "ss://http_simple:auth_chain_a:aes-128-ctr:pw@h.example:443", true,
     {.host = "h.example", .port = 443, .password = "pw", .method = "aes-128-ctr", .protocol = "auth_chain_a",
      .obfs = "http_simple"}},
    {"ss: of five fields only the last two count", "ss://a:b:c:rc4-md5:pw@h.example:1", true,
     {.host = "h.example", .port = 1, .password = "pw", .method = "rc4-md5", .protocol = "origin", .obfs = "plain"}},
    {"ss: of three fields the first is ignored", "ss://x:rc4-md5:pw@h.example:65535", true,
     {.host = "h.example", .port = 65535, .password = "pw", .method = "rc4-md5", .protocol = "origin",
      .obfs = "plain"}},
    {"ss: the last @ splits, blanks around the host go", "ss://aes-256-cfb:p@ss@  192.0.2.10 :8388", true,
     {.host = "192.0.2.10", .port = 8388, .password = "p@ss", .method = "aes-256-cfb", .protocol = "origin",
      .obfs = "plain"}},
    {"ss: a // in the password", "ss://aes-256-cfb:pa//ss@192.0.2.10:8388", true,
     {.host = "192.0.2.10", .port = 8388, .password = "pa//ss", .method = "aes-256-cfb", .protocol = "origin",
      .obfs = "plain"}},
    {"ss: a // in the name", "ss://aes-256-cfb:pass@192.0.2.10:8388#see%20http://example", true,
     SsNode("see http://example")},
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
     {.host = "ssr.example", .port = 8388, .password = "pw", .method = "aes-256-cfb", .remarks = "Tokyo 1",
      .protocol = "auth_aes128_md5", .obfs = "tls1.2_ticket_auth", .obfsParam = "cdn.example",
      .protocolParam = "32:abc", .group = "Group A", .udpPort = 5353, .udpOverTcp = 1}},
    {"ssr: plain body, _compatible removed wherever it stands",
     "ssr://h.example:443:auth_sha1_v4_compatible:chacha20:plain_compatible_compatible:cHc", true,
     {.host = "h.example", .port = 443, .password = "pw", .method = "chacha20", .protocol = "auth_sha1_v4",
      .obfs = "plain"}},
    {"ssr: the first non-empty pair wins, keys without = dropped",
     "ssr://h.example:443:origin:none:plain:cHc/?group&GROUP=R3JvdXAgQQ&group=WA&remarks=VG9reW8gMQ", true,
     {.host = "h.example", .port = 443, .password = "pw", .method = "none", .remarks = "Tokyo 1",
      .protocol = "origin", .obfs = "plain", .group = "Group A"}},
    {"ssr: a UDP port above 32767 keeps its 16 bits", "ssr://h.example:443:origin:none:plain:cHc/?udpport=65535",
     true,
     {.host = "h.example", .port = 443, .password = "pw", .method = "none", .protocol = "origin", .obfs = "plain",
      .udpPort = -1}},
    {"ssr: a second /? drops the query", "ssr://h.example:443:origin:none:plain:cHc/?remarks=WA/?x=1", true,
     {.host = "h.example", .port = 443, .password = "pw", .method = "none", .protocol = "origin", .obfs = "plain"}},
    {"ssr: blanks around the host go", "ssr://  h.example :443:origin:none:plain:cHc", true,
     {.host = "h.example", .port = 443, .password = "pw", .method = "none", .protocol = "origin", .obfs = "plain"}},
    {"ssr: five fields", "ssr://h.example:443:origin:none:cHc", false, {}},
    {"ssr: seven fields", "ssr://h.example:443:origin:none:plain:cHc:x", false, {}},
    {"ssr: empty host", "ssr://:443:origin:none:plain:cHc", false, {}},
    {"ssr: host of blanks", "ssr://  :443:origin:none:plain:cHc", false, {}},
    {"ssr: port 0", "ssr://h.example:0:origin:none:plain:cHc", false, {}},
    {"ssr: port 65537", "ssr://h.example:65537:origin:none:plain:cHc", false, {}},
    {"ssr: UDP port 70000", "ssr://h.example:443:origin:none:plain:cHc/?udpport=70000", false, {}},
    {"ssr: LF in the decoded remarks", "ssr://h.example:443:origin:none:plain:cHc/?remarks=YQpi", false, {}},
    {"ssr: empty body", "ssr://", false, {}},
    {"ssr: body that decodes to nothing", "ssr://!!!!", false, {}},

    // ---- qorb ----
    {"qorb: plain", "qorb://user:aes-256-cfb:pw@5:qorb.example:1080", true, QorbNode(5, "aes-256-cfb")},
    {"qorb: Base64, scheme in mixed case", "QoRb://dXNlcjphZXMtMjU2LWNmYjpwd0A1OnFvcmIuZXhhbXBsZToxMDgw", true,
     QorbNode(5, "aes-256-cfb")},
    {"qorb: SOCKS4, empty method", "qorb://user::pw@4:qorb.example:1080", true, QorbNode(4, "")},
    {"qorb: HTTP", "qorb://user::pw@3: qorb.example:1080", true, QorbNode(3, "")},
    {"qorb: a // in the password", "qorb://user:m:p//w@6:qorb.example:1080", true,
     {.type = 6, .host = "qorb.example", .port = 1080, .username = "user", .password = "p//w", .method = "m"}},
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
