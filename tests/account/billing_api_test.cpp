#include "account/billing_api.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <functional>

#include "account/json_lenient.h"
#include "account/node_store.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "support/https_fixture.h"

using testsupport::JsonEscape;
using testsupport::Route;
using testsupport::Script;
using testsupport::ScriptedHttpServer;

namespace {

// ---- The replies as pure functions ----

TEST(BillingReply, CommonCheck) {
    struct Case {
        std::string reply;
        int result;
        std::string error;
    };
    const Case cases[] = {
        {"", 0, "Empty resp."},
        {"<html><body>Maintenance</body></html>", 0, "Can not parse resp: <html><body>Maintenance</body></html>"},
        {"[{\"errcode\":0}]", 0, "Resp data error."},
        {"\"text\"", 0, "Resp data error."},
        {"{}", 0, "Resp data error."},
        {R"({"errcode":1})", 0, "Error Code: 1"},
        {R"({"errcode":-3})", 0, "Error Code: -3"},
        // Not an integer: neither success nor a code.
        {R"({"errcode":"7x"})", 0, "Resp data error."},
        {R"({"errcode":1,"errmsg":"Wrong password"})", 0, "Wrong password"},
        {R"({"errcode":1,"errmsg":""})", 0, "Error Code: 1"},
        {R"({"errcode":2,"errmsg":5})", 0, "Error Code: 2"},
        {R"({"errcode":1e20})", 0, "Resp data error."},
        {R"({"errcode":4294967296})", 0, "Resp data error."},
        {R"({"errcode":0})", 1, "untouched"},
        {R"({"errcode":"0"})", 1, "untouched"},
        {R"({"errcode":0.0})", 1, "untouched"},
        {R"({"errcode":"-0"})", 1, "untouched"},
        // Success is an integer 0 and nothing else.
        {R"({"errcode":null})", 0, "Resp data error."},
        {R"({"errcode":false,"errmsg":"ignored"})", 0, "Resp data error."},
        {R"({"errcode":true})", 0, "Resp data error."},
        {R"({"errcode":""})", 0, "Resp data error."},
        {R"({"errcode":" 0"})", 0, "Resp data error."},
        {R"({"errcode":"0x"})", 0, "Resp data error."},
        {R"({"errcode":"-"})", 0, "Resp data error."},
        {R"({"errcode":0.5})", 0, "Resp data error."},
        {R"({"errcode":[0]})", 0, "Resp data error."},
        {R"({"errcode":{}})", 0, "Resp data error."},
        // A reply that is no JSON is quoted by a short, printable beginning.
        {"<html>" + std::string(8 << 20, 'x'), 0, "Can not parse resp: <html>" + std::string(58, 'x') + "..."},
        {std::string("<html>\r\n<b>\0\x1b[31m\x7f\xff\xc3</b>", 24), 0, "Can not parse resp: <html>  <b>  [31m ??</b>"},
        {"\xe6\x9c\x8d\xe5\x8a\xa1" + std::string(60, '!'), 0,
         "Can not parse resp: \xe6\x9c\x8d\xe5\x8a\xa1" + std::string(58, '!') + "..."},
        // The service's own message: printable and bounded too.
        {R"({"errcode":1,"errmsg":"Wrong\r\npassword\u0000"})", 0, "Wrong  password "},
        {R"({"errcode":1,"errmsg":")" + std::string(300, 'm') + "\"}", 0, std::string(256, 'm') + "..."},
    };
    for (const Case& c : cases) {
        Json::Value root;
        std::string error = "untouched";
        EXPECT_EQ(CheckBillingReply(c.reply, root, error), c.result) << c.reply;
        EXPECT_EQ(error, c.error) << c.reply;
    }
}

TEST(BillingReply, LoginToken) {
    struct Case {
        std::string reply;
        int result;
        uint32_t token;
        std::string error;
    };
    const Case cases[] = {
        {R"({"errcode":0,"token":123})", 1, 123, "untouched"},
        {R"({"errcode":"0","token":"123"})", 1, 123, "untouched"},
        {R"({"errcode":0,"token":4294967295})", 1, 4294967295u, "untouched"},
        {R"({"errcode":0,"token":-5})", 0, 0, "Resp data error."},
        {R"({"errcode":0,"token":1e20})", 0, 0, "Resp data error."},
        {R"({"errcode":0,"token":4294967296})", 0, 0, "Resp data error."},
        {R"({"errcode":0,"token":"-1"})", 0, 0, "Resp data error."},
        // A success without a token fails and says nothing.
        {R"({"errcode":0})", 0, 0, "untouched"},
        {R"({"errcode":3,"token":1})", 0, 0, "Error Code: 3"},
    };
    for (const Case& c : cases) {
        uint32_t token = 0;
        std::string error = "untouched";
        EXPECT_EQ(ParseLoginReplyText(c.reply, token, error), c.result) << c.reply;
        EXPECT_EQ(token, c.token) << c.reply;
        EXPECT_EQ(error, c.error) << c.reply;
    }
}

// A node object with every key; `changes` replaces or adds keys (a JSON fragment "key":value,...).
std::string NodeJson(const std::string& changes = "") {
    Json::Value node(Json::objectValue);
    node["type"] = 6;
    node["port"] = 8388;
    node["name"] = "Tokyo 1";
    node["hostname"] = "jp1.example.net";
    node["password"] = "pw";
    node["method"] = "aes-256-cfb";
    node["protocol"] = "auth_sha1_v4";
    node["protocolparam"] = "pp";
    node["obfs"] = "http_simple";
    node["obfsparam"] = "op";
    node["traffic_remaining"] = 1024;
    node["group_name"] = "Basic";
    if (!changes.empty()) {
        Json::Value extra;
        const std::string text = "{" + changes + "}";
        EXPECT_TRUE(JsonParseText(text.data(), text.data() + text.size(), extra)) << text;
        for (const std::string& key : extra.getMemberNames()) {
            if (extra[key].isString() && extra[key].asString() == "<absent>") node.removeMember(key);
            else node[key] = extra[key];
        }
    }
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, node);
}

TEST(BillingReply, ProxyListEntries) {
    struct Case {
        std::string changes;
        bool kept;
        // Checked when kept: the field that the change is about.
        std::function<void(const ProxyListEntry&)> check;
    };
    const Case cases[] = {
        {"", true,
         [](const ProxyListEntry& e) {
             EXPECT_EQ(e.type, 6);
             EXPECT_EQ(e.port, 8388);
             EXPECT_EQ(e.hostname, "jp1.example.net");
             EXPECT_EQ(e.password, "pw");
             EXPECT_EQ(e.method, "aes-256-cfb");
             EXPECT_EQ(e.name, "Tokyo 1");
             EXPECT_EQ(e.protocol, "auth_sha1_v4");
             EXPECT_EQ(e.protocolParam, "pp");
             EXPECT_EQ(e.obfs, "http_simple");
             EXPECT_EQ(e.obfsParam, "op");
             EXPECT_EQ(e.remainingTraffic, 1024);
             EXPECT_EQ(e.group, "Basic");
         }},
        // Ports: only 1..65535, whatever form they come in.
        {R"("port":0)", false, nullptr},
        {R"("port":65536)", false, nullptr},
        {R"("port":65537)", false, nullptr},
        {R"("port":-1)", false, nullptr},
        {R"("port":1e20)", false, nullptr},
        {R"("port":"<absent>")", false, nullptr},
        {R"("port":65535)", true, [](const ProxyListEntry& e) { EXPECT_EQ(e.port, 65535); }},
        {R"("port":"443")", true, [](const ProxyListEntry& e) { EXPECT_EQ(e.port, 443); }},
        {R"("port":true)", true, [](const ProxyListEntry& e) { EXPECT_EQ(e.port, 1); }},
        // Host, password and method are required; the host counts after trimming.
        {R"("hostname":"")", false, nullptr},
        {R"("hostname":"   ")", false, nullptr},
        {R"("hostname":"<absent>")", false, nullptr},
        {R"("hostname":123)", false, nullptr},
        {R"("hostname":"  h.example  ")", true, [](const ProxyListEntry& e) { EXPECT_EQ(e.hostname, "h.example"); }},
        {R"("password":"")", false, nullptr},
        {R"("password":"<absent>")", false, nullptr},
        {R"("method":"<absent>")", false, nullptr},
        {R"("password":" p w ")", true, [](const ProxyListEntry& e) { EXPECT_EQ(e.password, "p w"); }},
        // Names: "_compatible" goes, unknown names become the plain ones.
        {R"("protocol":"auth_sha1_v4_compatible","obfs":"http_simple_compatible")", true,
         [](const ProxyListEntry& e) {
             EXPECT_EQ(e.protocol, "auth_sha1_v4");
             EXPECT_EQ(e.obfs, "http_simple");
         }},
        {R"("method":"rot13","obfs":"magic","protocol":"")", true,
         [](const ProxyListEntry& e) {
             EXPECT_EQ(e.method, "none");
             EXPECT_EQ(e.obfs, "plain");
             EXPECT_EQ(e.protocol, "origin");
         }},
        {R"("method":" AES-256-CFB ")", true, [](const ProxyListEntry& e) { EXPECT_EQ(e.method, "AES-256-CFB"); }},
        // Type and remaining traffic must fit their fields.
        {R"("type":"<absent>")", true, [](const ProxyListEntry& e) { EXPECT_EQ(e.type, 6); }},
        {R"("type":"5")", true, [](const ProxyListEntry& e) { EXPECT_EQ(e.type, 5); }},
        {R"("type":1e20)", false, nullptr},
        {R"("type":4294967296)", false, nullptr},
        // Only the four node types there are.
        {R"("type":-7)", false, nullptr},
        {R"("type":2147483647)", false, nullptr},
        {R"("type":2)", false, nullptr},
        {R"("type":7)", false, nullptr},
        {R"("type":0)", false, nullptr},
        {R"("type":true)", false, nullptr},
        {R"("type":3)", true, [](const ProxyListEntry& e) { EXPECT_EQ(e.type, 3); }},
        {R"("type":4)", true, [](const ProxyListEntry& e) { EXPECT_EQ(e.type, 4); }},
        // A control character in any text leaves the node out.
        {R"("hostname":"h.example\r\nHost: x")", false, nullptr},
        {R"("hostname":"h.example\u0000.evil")", false, nullptr},
        {R"("password":"p\u0000w")", false, nullptr},
        {R"("method":"aes-256-cfb\n")", false, nullptr},
        {R"("name":"Tokyo\u000b1")", false, nullptr},
        // A tab shows as a blank.
        {R"("name":"Tokyo\t1")", true, [](const ProxyListEntry& e) { EXPECT_EQ(e.name, "Tokyo\t1"); }},
        {R"("protocol":"origin\r")", false, nullptr},
        {R"("protocolparam":"a\u001bb")", false, nullptr},
        {R"("obfs":"plain\u007f")", false, nullptr},
        {R"("obfsparam":"cdn\n.example")", false, nullptr},
        {R"("product_name":"Pre\nmium")", false, nullptr},
        {R"("group_name":"Ba\u0000sic")", false, nullptr},
        {R"("name":"\u6771\u4eac 1")", true,
         [](const ProxyListEntry& e) { EXPECT_EQ(e.name, "\xe6\x9d\xb1\xe4\xba\xac 1"); }},
        {R"("traffic_remaining":1.5e9)", true,
         [](const ProxyListEntry& e) { EXPECT_EQ(e.remainingTraffic, 1500000000); }},
        {R"("traffic_remaining":1e20)", false, nullptr},
        {R"("traffic_remaining":null)", true, [](const ProxyListEntry& e) { EXPECT_EQ(e.remainingTraffic, 0); }},
        // The group: product_name unless it is empty.
        {R"("product_name":"Premium")", true, [](const ProxyListEntry& e) { EXPECT_EQ(e.group, "Premium"); }},
        {R"("product_name":"")", true, [](const ProxyListEntry& e) { EXPECT_EQ(e.group, "Basic"); }},
        {R"("name":"  Osaka  ")", true, [](const ProxyListEntry& e) { EXPECT_EQ(e.name, "Osaka"); }},
    };
    for (const Case& c : cases) {
        const std::string reply = "{\"errcode\":0,\"proxylist\":[[" + NodeJson(c.changes) + "]]}";
        std::vector<ProxyListEntry> entries;
        std::string error = "untouched";
        ASSERT_EQ(ParseProxyListReplyText(reply, entries, error), 1) << c.changes;
        EXPECT_EQ(error, "untouched");
        ASSERT_EQ(entries.size(), c.kept ? 1u : 0u) << c.changes;
        if (c.kept) {
            SCOPED_TRACE(c.changes);
            c.check(entries[0]);
        }
    }
}

TEST(BillingReply, ProxyListShapes) {
    const std::string node = NodeJson();
    struct Case {
        std::string reply;
        int result;
        size_t entries;
    };
    const Case cases[] = {
        {R"({"errcode":0})", 0, 0},
        {R"({"errcode":0,"proxylist":{}})", 0, 0},
        {R"({"errcode":0,"proxylist":"x"})", 0, 0},
        {R"({"errcode":0,"proxylist":[]})", 1, 0},
        // Node objects straight in the list: nothing, and still a success.
        {"{\"errcode\":0,\"proxylist\":[" + node + "," + node + "]}", 1, 0},
        {"{\"errcode\":0,\"proxylist\":[[" + node + ",1,\"x\",[]],5,[" + node + "]]}", 1, 2},
        // A hostile node is left out, its neighbours stay.
        {"{\"errcode\":0,\"proxylist\":[[" + NodeJson(R"("hostname":"a\r\nb")") + "," + node + "," +
             NodeJson(R"("type":-7)") + "]]}",
         1, 1},
        {"{\"errcode\":1,\"proxylist\":[[" + node + "]]}", 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<ProxyListEntry> entries;
        std::string error;
        EXPECT_EQ(ParseProxyListReplyText(c.reply, entries, error), c.result) << c.reply;
        EXPECT_EQ(entries.size(), c.entries) << c.reply;
    }
}

TEST(BillingReply, FormValuesAreEncoded) {
    HttpClient http;
    EXPECT_EQ(BuildLoginForm(http, "vexo", "a+b@example.com", "a&b+c=d%"),
              "command=login&acctoken=vexo&email=a%2Bb%40example.com&password=a%26b%2Bc%3Dd%25");
    EXPECT_EQ(BuildProxyListForm(http, "vexo", "u", "p", 4294967295u),
              "command=allproxylist&acctoken=vexo&email=u&password=p&token=4294967295");
}

// ---- Against the scripted billing service ----

constexpr const char* kEmail = "user+tag@example.com";
constexpr const char* kPassword = "a&b+c=d%";

class BillingTest : public testsupport::HttpsFixture {
protected:
    void TearDown() override {
        GetSettings()->endpoints = EndpointSettings();
        HttpsFixture::TearDown();
    }
    void PointBillingAt(const std::string& origin) { GetSettings()->endpoints.billing_origin = Utf8ToWide(origin); }
    // A client on its own store, with the account set.
    std::unique_ptr<CAgentDownloadProxy> Client(const std::string& email = kEmail,
                                                const std::string& password = kPassword) {
        auto client = std::make_unique<CAgentDownloadProxy>();
        client->SetNodeStoreForTest(&store_);
        client->SetAccountUtf8(email, password);
        return client;
    }
    static std::string LoginRoute(const std::string& email, const std::string& reply) {
        return Route(R"("path":"/WHMCS_API.php","method":"POST","form":{"command":"login","email":")" +
                     JsonEscape(email) + "\"}," + reply);
    }
    static std::string Body(const std::string& json) { return "\"body\":\"" + JsonEscape(json) + "\""; }

    CNodeMgr store_;
};

TEST_F(BillingTest, LoginAndNodeListIntoTheStore) {
    const std::string list =
        "{\"errcode\":0,\"proxylist\":[[" + NodeJson(R"("product_name":"Premium","traffic_remaining":5e9)") + "," +
        NodeJson(R"("port":0)") + "],[" + NodeJson(R"("type":5,"hostname":"s5.example","name":"Socks")") + "]]}";
    ScriptedHttpServer server;
    StartServer(
        server,
        Script({LoginRoute(kEmail, Body(R"({"errcode":0,"token":77})")),
                Route(R"("path":"/WHMCS_API.php","form":{"command":"allproxylist","token":"77"},)" + Body(list))}));
    PointBillingAt(server.Origin());
    auto client = Client();
    ASSERT_EQ(client->Login(), 1) << client->GetLastErrorText();
    EXPECT_TRUE(client->IsLoggedIn());
    EXPECT_EQ(client->GetToken(), 77u);
    ASSERT_EQ(client->GetAllProxyList(), 1) << client->GetLastErrorText();

    const auto nodes = store_.GetNodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]->GetId(), 0);
    EXPECT_EQ(nodes[0]->GetHost(), "jp1.example.net");
    EXPECT_EQ(nodes[0]->GetSourceKind(), kNodeSourceProvider);
    EXPECT_EQ(nodes[0]->GetCountryIndex(), -1);
    EXPECT_EQ(nodes[0]->GetRemainingTraffic(), 5000000000LL);
    EXPECT_EQ(nodes[0]->GetGroup(), "Premium");
    EXPECT_EQ(nodes[0]->GetProtocol(), "auth_sha1_v4");
    EXPECT_EQ(nodes[0]->GetUsername(), "");
    EXPECT_EQ(nodes[1]->GetType(), 5);
    EXPECT_EQ(nodes[1]->GetRemarks(), "Socks");

    // Every value arrived as it was typed; the list request carries the token.
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.form.at("password"), kPassword);
        EXPECT_EQ(r.form.at("email"), kEmail);
        EXPECT_EQ(r.form.at("acctoken"), "vexo");
        EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    }
    EXPECT_EQ(requests[0].form.count("token"), 0u);
    EXPECT_EQ(requests[1].form.at("token"), "77");

    // Each call appends the list again, with fresh ids.
    ASSERT_EQ(client->GetAllProxyList(), 1);
    ASSERT_EQ(store_.GetNodeCount(), 4);
    EXPECT_EQ(store_.GetNodes()[3]->GetId(), 3);
}

TEST_F(BillingTest, AccountTextsAndTokenAsConfigured) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(R"("path":"/WHMCS_API.php",)" + Body(R"({"errcode":0,"token":1})"))}));
    PointBillingAt(server.Origin());
    GetSettings()->endpoints.account_token = L"abcd";
    auto client = Client();
    client->SetAccount(L"j\u00fcrgen@example.com", L"p\u00e4ss w\u00f6rd");
    ASSERT_EQ(client->Login(), 1) << client->GetLastErrorText();
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].form.at("email"), "j\xc3\xbcrgen@example.com");
    EXPECT_EQ(server.Requests()[0].form.at("password"), "p\xc3\xa4ss w\xc3\xb6rd");
    EXPECT_EQ(server.Requests()[0].form.at("acctoken"), "abcd");
}

TEST_F(BillingTest, NothingIsSentWithoutAccountOrLogin) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(Body(R"({"errcode":0,"token":1})"))}));
    PointBillingAt(server.Origin());
    for (const auto& [email, password] : {std::pair{"", "p"}, std::pair{"e", ""}}) {
        auto client = Client(email, password);
        EXPECT_EQ(client->Login(), 0);
        EXPECT_EQ(client->GetLastErrorText(), "");
    }
    auto client = Client();
    EXPECT_EQ(client->GetAllProxyList(), 0);
    EXPECT_EQ(server.Connections(), 0);
}

TEST_F(BillingTest, RepliesAsTheLoginWindowSeesThem) {
    struct Case {
        std::string reply;  // route fields
        int result;
        std::string error;
        uint32_t token;
    };
    const Case cases[] = {
        {Body(""), 0, "Empty resp.", 0},
        {Body("<html>Down</html>"), 0, "Can not parse resp: <html>Down</html>", 0},
        {Body("<html>\r\n" + std::string(1 << 20, 'x')), 0,
         "Can not parse resp: <html>  " + std::string(56, 'x') + "...", 0},
        {Body("[1,2]"), 0, "Resp data error.", 0},
        {Body(R"({"errcode":1})"), 0, "Error Code: 1", 0},
        {Body(R"({"errcode":1,"errmsg":"Account suspended"})"), 0, "Account suspended", 0},
        {Body(R"({"errcode":0,"token":"123"})"), 1, "", 123},
        {Body(R"({"errcode":0,"token":-5})"), 0, "Resp data error.", 0},
        {Body(R"({"errcode":0,"token":1e20})"), 0, "Resp data error.", 0},
        {"\"status\":500," + Body("oops"), 0, "Login retrun: 500", 0},
        {"\"status\":404," + Body(R"({"errcode":0,"token":1})"), 0, "Login retrun: 404", 0},
    };
    std::vector<std::string> routes;
    for (size_t i = 0; i < std::size(cases); ++i)
        routes.push_back(LoginRoute("case" + std::to_string(i) + "@example.com", cases[i].reply));
    ScriptedHttpServer server;
    StartServer(server, Script(routes));
    PointBillingAt(server.Origin());
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto client = Client("case" + std::to_string(i) + "@example.com");
        const int before = server.Connections();
        EXPECT_EQ(client->Login(), cases[i].result) << i;
        EXPECT_EQ(client->GetLastErrorText(), cases[i].error) << i;
        EXPECT_EQ(client->GetToken(), cases[i].token) << i;
        // An answer of any kind ends the request: one attempt.
        EXPECT_EQ(server.Connections() - before, 1) << i;
    }
}

// The login window's client (with its cancel flag) logs in as the one without a flag does, through
// redirects that read oddly: libcurl follows them both ways, stops a redirect at its headers, takes
// no Location from a chunked trailer and reads only the first line as the status line.
TEST_F(BillingTest, OddRedirectsLogInAlikeWithTheLoginWindowsFlag) {
    const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: /moved\r\n";
    struct Case {
        std::string what;
        std::string raw;
        std::string rawEnd;
        int result;
        std::string error;
    };
    const Case cases[] = {
        {"a body cut short", redirect + "Content-Length: 100\r\n\r\nshort", "close", 1, ""},
        {"a body that never ends", redirect + "Connection: close\r\n\r\n", "drip", 1, ""},
        {"a body that is no gzip", redirect + "Content-Encoding: gzip\r\nContent-Length: 9\r\n\r\nnot gzip!", "close",
         1, ""},
        {"a Location in a chunked trailer",
         "HTTP/1.1 302 Found\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nLocation: /moved\r\n\r\n", "close",
         0, "Login retrun: 302"},
        {"a header line starting HTTP/",
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: /moved\r\nHTTP/2-Thing: x\r\nContent-Length: 0\r\n\r\n", "close",
         1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedHttpServer server;
        StartServer(server, Script({Route(R"("path":"/WHMCS_API.php","raw":")" + JsonEscape(c.raw) +
                                          R"(","raw_end":")" + c.rawEnd + R"(","drip":"xxxxxxxx")"),
                                    Route(R"("path":"/moved",)" + Body(R"({"errcode":0,"token":77})"))}));
        PointBillingAt(server.Origin());
        std::string seen[2];
        for (const bool flag : {true, false}) {
            std::atomic<bool> cancel{false};
            auto client = Client();
            if (flag) client->SetCancelFlag(&cancel);
            const int result = client->Login();
            seen[flag] =
                std::to_string(result) + " '" + client->GetLastErrorText() + "' " + std::to_string(client->GetToken());
        }
        EXPECT_EQ(seen[1], seen[0]) << "with the flag, then without";
        EXPECT_EQ(seen[0], std::to_string(c.result) + " '" + c.error + "' " + (c.result ? "77" : "0"));
    }
}

// Each attempt starts without the last one's failure: a network failure after a refused login
// says what went wrong this time.
TEST_F(BillingTest, RetryDoesNotShowTheLastFailure) {
    ScriptedHttpServer server;
    StartServer(server, Script({LoginRoute(kEmail, Body(R"({"errcode":1,"errmsg":"Wrong password"})"))}));
    PointBillingAt(server.Origin());
    auto client = Client();
    EXPECT_EQ(client->Login(), 0);
    EXPECT_EQ(client->GetLastErrorText(), "Wrong password");

    // The service is gone: nothing answers at all.
    server.Stop();
    EXPECT_EQ(client->Login(), 0);
    const std::string error = client->GetLastErrorText();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("Wrong password"), std::string::npos) << error;
}

TEST_F(BillingTest, TransferFailuresAreTriedFourTimes) {
    ScriptedHttpServer server;
    StartServer(server, Script({}, R"("on_accept":"close")"));
    PointBillingAt(server.Origin());
    auto client = Client();
    EXPECT_EQ(client->Login(), 0);
    EXPECT_EQ(server.Connections(), kBillingAttempts);
    const std::string error = client->GetLastErrorText();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("Login retrun"), std::string::npos) << error;
}

TEST_F(BillingTest, UnknownCertificateIsRefusedBeforeThePasswordIsSent) {
    ScriptedHttpServer server;
    StartSelfSignedServer(server, Script({Route(Body(R"({"errcode":0,"token":1})"))}));
    PointBillingAt(server.Origin());
    auto client = Client();
    EXPECT_EQ(client->Login(), 0);
    EXPECT_FALSE(client->IsLoggedIn());
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(client->GetLastErrorText().empty());
}

TEST_F(BillingTest, RedirectToPlainHttpNeverGetsThePassword) {
    ScriptedHttpServer plain;
    StartPlainServer(plain, Script({Route(Body(R"({"errcode":0,"token":1})"))}));
    ScriptedHttpServer server;
    StartServer(server, Script({Route("\"status\":307,\"redirect\":\"" + plain.Origin() + "/WHMCS_API.php\"")}));
    PointBillingAt(server.Origin());
    auto client = Client();
    EXPECT_EQ(client->Login(), 0);
    EXPECT_TRUE(plain.Requests().empty());
    EXPECT_EQ(plain.Connections(), 0);
}

// An origin of plain HTTP in the settings is refused with a text saying so: neither the login
// (password) nor the node list (password and token) is sent, in any letter case of the scheme.
TEST_F(BillingTest, PlainHttpOriginIsRefusedAndNothingIsSent) {
    ScriptedHttpServer plain;
    StartPlainServer(plain, Script({Route(Body(R"({"errcode":0,"token":1})"))}));
    ScriptedHttpServer server;
    StartServer(server, Script({LoginRoute(kEmail, Body(R"({"errcode":0,"token":5})"))}));
    const std::string hostPort = plain.Origin().substr(plain.Origin().find("://") + 3);
    for (const std::string scheme : {"http://", "HTTP://"}) {
        SCOPED_TRACE(scheme);
        PointBillingAt(scheme + hostPort);
        auto client = Client();
        EXPECT_EQ(client->Login(), 0);
        EXPECT_NE(client->GetLastErrorText().find("https"), std::string::npos) << client->GetLastErrorText();
        // Logged in over https, then the origin turns plain: the node list request is refused too.
        PointBillingAt(server.Origin());
        ASSERT_EQ(client->Login(), 1) << client->GetLastErrorText();
        PointBillingAt(scheme + hostPort);
        EXPECT_EQ(client->GetAllProxyList(), 0);
        EXPECT_NE(client->GetLastErrorText().find("https"), std::string::npos) << client->GetLastErrorText();
    }
    EXPECT_TRUE(plain.Requests().empty());
    EXPECT_EQ(plain.Connections(), 0);
}

TEST_F(BillingTest, CompressedReplyStaysBounded) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(R"("gzip_zeros":67108864)")}));
    PointBillingAt(server.Origin());
    auto client = Client();
    EXPECT_EQ(client->Login(), 0);
    EXPECT_NE(client->GetLastErrorText().find("larger than"), std::string::npos) << client->GetLastErrorText();
}

}  // namespace
