#include "foundation/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/unique_fd.h"
#include "support/deadline.h"
#include "support/dns_test_server.h"
#include "support/hostile_files.h"
#include "support/https_fixture.h"
#include "support/https_server.h"
#include "support/loopback_name_server.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/tempdir.h"

using testsupport::JsonEscape;
using testsupport::Route;
using testsupport::Script;
using testsupport::ScriptedHttpServer;
using testsupport::TempDir;
using testsupport::TestPki;

namespace {

// ---- Pure helpers ----

TEST(HttpClientText, SplitLimited) {
    struct Case {
        const char* delimiters;
        std::string text;
        int limit;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {":", "Date: Mon, 01 Jan 2024 10:00:00 GMT", 2, {"Date", " Mon, 01 Jan 2024 10:00:00 GMT"}},
        {":", "a:b:c", -1, {"a", "b", "c"}},
        {":", "::a:::b::", -1, {"a", "b"}},
        {":", "a::b::c", 2, {"a", "b::c"}},
        {":", "a:", 2, {"a"}},
        {":", "", -1, {}},
        {":", ":::", -1, {}},
        {"\n", "one\n\n\ntwo\n", -1, {"one", "two"}},
        {", ", "x, y ,z", -1, {"x", "y", "z"}},
        {":", "whole", 1, {"whole"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> out;
        SplitLimitedA(c.delimiters, c.text, out, c.limit);
        EXPECT_EQ(out, c.expected) << "'" << c.text << "' limit " << c.limit;
    }
}

TEST(HttpClientText, TrimWhitespace) {
    const std::pair<std::string, std::string> cases[] = {
        {"  a b \t\r\n", "a b"}, {" \t\r\n ", ""}, {"", ""}, {"x", "x"}, {"\r\nx\r\n", "x"}, {" \va ", "\va"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(TrimWhitespaceA(in), out) << "'" << in << "'";
}

TEST(HttpClientText, ParseResponseHeaders) {
    using H = HttpClient::Header;
    struct Case {
        std::string raw;
        std::vector<H> expected;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 10:00:00 GMT\r\n\r\n", {{"Date", "Mon, 01 Jan 2024 10:00:00 GMT"}}},
        // Nothing after the colon: dropped, with or without the line's CR.
        {"X-Empty:\r\nX-Blank:   \r\nX-Bare:\nX-Ok: 1\r\n", {{"X-Ok", "1"}}},
        {"no colon here\r\nKey:value\r\n", {{"Key", "value"}}},
        // A run of colons separates name and value; later colons stay in the value.
        {"A::: b:c \r\n", {{"A", "b:c"}}},
        {"  Padded  :  v  \r\n", {{"Padded", "v"}}},
        // Two responses of a redirect chain, in order.
        {"HTTP/1.1 302 Found\r\nLocation: /b\r\n\r\nHTTP/1.1 200 OK\r\nX-Final: yes\r\n\r\n",
         {{"Location", "/b"}, {"X-Final", "yes"}}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseResponseHeaders(c.raw), c.expected) << c.raw;
}

TEST(HttpClientText, UrlEncode) {
    HttpClient client;
    const std::pair<std::string, std::string> cases[] = {
        {"a&b+c=d%", "a%26b%2Bc%3Dd%25"}, {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},     {"a b/?#", "a%20b%2F%3F%23"},
        {"\xc3\xbc", "%C3%BC"},           {std::string("a\0b", 3), "a%00b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(client.UrlEncode(in), out) << in;
}

// ---- Against the scripted server ----

using HttpClientTest = testsupport::HttpsFixture;

TEST_F(HttpClientTest, GetReturnsBodyStatusAndHeaders) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(R"("path":"/a","status":201,"body":"hello","headers":[["X-Colons","a:b:c"]])")}));
    HttpClient client;
    ASSERT_TRUE(client.Get(server.Origin() + "/a")) << client.GetErrorText();
    EXPECT_EQ(client.GetResponseCode(), 201);
    EXPECT_EQ(client.GetResponseBody(), "hello");
    bool sawColons = false;
    for (const auto& [name, value] : client.GetResponseHeaders())
        if (name == "X-Colons") sawColons = value == "a:b:c";
    EXPECT_TRUE(sawColons);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].method, "GET");
    EXPECT_EQ(server.Requests()[0].Header("User-Agent"), "Mozilla/5.0");
}

TEST_F(HttpClientTest, StatusOtherThan200IsStillATransfer) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(R"("path":"/err","status":500,"body":"boom")")}));
    HttpClient client;
    EXPECT_TRUE(client.Get(server.Origin() + "/err"));
    EXPECT_EQ(client.GetResponseCode(), 500);
    EXPECT_EQ(client.GetResponseBody(), "boom");
}

TEST_F(HttpClientTest, PostSendsTheBodyUnchangedWithoutExpect) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(R"("path":"/p","body":"ok")")}));
    // Large enough that libcurl would otherwise ask "Expect: 100-continue" first.
    const std::string big(2 << 20, 'x');
    for (const std::string& body : {std::string("k=a&b+c=d%"), big}) {
        HttpClient client;
        client.SetUrl(server.Origin() + "/p");
        ASSERT_TRUE(client.Post(body)) << client.GetErrorText();
        EXPECT_EQ(client.GetResponseBody(), "ok");
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "k=a&b+c=d%");
    EXPECT_EQ(requests[1].body.size(), big.size());
    for (const auto& r : requests) {
        bool expect = true;
        r.Header("Expect", &expect);
        EXPECT_FALSE(expect) << "Expect header sent";
    }
}

TEST_F(HttpClientTest, RequestHeadersApplyToOneRequestOnly) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(R"("path":"/h","body":"x")")}));
    HttpClient client;
    client.AddRequestHeader("X-One", "1");
    client.AddRequestHeader("X-Semi", "\n");
    ASSERT_TRUE(client.Get(server.Origin() + "/h"));
    client.AddRequestHeader("X-Two", "2");
    ASSERT_TRUE(client.Get());
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    bool found = false;
    EXPECT_EQ(requests[0].Header("X-One", &found), "1");
    EXPECT_TRUE(found);
    // "Name;" goes out as the header with an empty value.
    EXPECT_EQ(requests[0].Header("X-Semi", &found), "");
    EXPECT_TRUE(found);
    requests[1].Header("X-One", &found);
    EXPECT_FALSE(found);
    requests[1].Header("X-Semi", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(requests[1].Header("X-Two"), "2");
}

TEST_F(HttpClientTest, MethodsAndTheirReset) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(R"("path":"/m","body":"m")")}));
    struct Case {
        std::string method;
        bool post;
        std::string body;
        std::string expectedMethod;
    };
    const Case cases[] = {
        {"PUT", true, "put-data", "PUT"}, {"DELETE", false, "", "DELETE"}, {"PATCH", true, "p", "PATCH"},
        {"", false, "", "GET"},           {"", true, "b", "POST"},         {"GET", false, "", "GET"},
        {"POST", true, "z", "POST"},
    };
    HttpClient client;
    client.SetUrl(server.Origin() + "/m");
    for (const Case& c : cases) {
        client.SetMethod(c.method);
        ASSERT_TRUE(c.post ? client.Post(c.body) : client.Get()) << c.method << ": " << client.GetErrorText();
        // A method holds for one request: the next one without it is a plain GET.
        ASSERT_TRUE(client.Get());
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(requests[2 * i].method, cases[i].expectedMethod) << i;
        EXPECT_EQ(requests[2 * i].body, cases[i].body) << i;
        EXPECT_EQ(requests[2 * i + 1].method, "GET") << i;
    }
}

TEST_F(HttpClientTest, CertificatesAreChecked) {
    struct Case {
        const char* what;
        bool selfSigned;
        bool removeBundle;
        bool verify;
        bool succeeds;
    };
    const Case cases[] = {
        {"signed by the bundle's CA", false, false, true, true},
        {"self-signed", true, false, true, false},
        {"no bundle: the system store does not know the test CA", false, true, true, false},
        {"checks switched off", true, false, false, true},
    };
    for (const Case& c : cases) {
        if (c.removeBundle) std::filesystem::remove(appDir_ / "curl-ca-bundle.crt");
        ScriptedHttpServer server;
        ASSERT_TRUE(server.Start(work_.path(), Script({Route(R"("body":"secret")")}),
                                 c.selfSigned ? pki_.selfSignedCert : pki_.serverCert,
                                 c.selfSigned ? pki_.selfSignedKey : pki_.serverKey));
        HttpClient client;
        if (!c.verify) {
            client.SetOption(HttpOption::kVerifyPeer, 0);
            client.SetOption(HttpOption::kVerifyHost, 0);
        }
        EXPECT_EQ(client.Get(server.Origin() + "/"), c.succeeds) << c.what << ": " << client.GetErrorText();
        if (c.succeeds) {
            EXPECT_EQ(client.GetResponseBody(), "secret") << c.what;
        } else {
            EXPECT_LE(client.GetResponseCode(), 0) << c.what;
            EXPECT_FALSE(client.GetErrorText().empty()) << c.what;
            EXPECT_TRUE(server.Requests().empty()) << c.what;
        }
    }
}

// The bundle is read with every client: one that is no regular file, or is past the cap, is no
// bundle (the system's store decides, which does not know the test CA), and neither blocks the
// request nor fills the memory.
TEST_F(HttpClientTest, ABundleThatIsNoRegularFileOrTooLargeIsNoBundle) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(R"("body":"secret")")}));
    const std::string bundle = appDir_ / "curl-ca-bundle.crt";
    const std::string ca = testsupport::ReadTextFile(bundle);
    for (const testsupport::HostileFile kind : testsupport::kHostileFiles) {
        SCOPED_TRACE(testsupport::HostileFileName(kind));
        testsupport::PlaceHostileFile(kind, bundle, ca, kHttpMaxCaBundleBytes);
        const std::optional<std::string> seen = testsupport::RunForked(
            [&] {
                HttpClient client;
                client.SetOption(HttpOption::kTimeoutSeconds, 10);
                return std::string(client.Get(server.Origin() + "/") ? "trusted" : "refused");
            },
            20000);
        EXPECT_EQ(seen.value_or("<hung or out of memory>"), "refused");
    }
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpClientTest, RedirectsAreFollowedAndTheirHeadersKept) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(R"("path":"/from","status":302,"redirect":"/to","headers":[["X-Step","1"]])"),
                                Route(R"("path":"/to","body":"arrived","headers":[["X-Step","2"]])")}));
    HttpClient client;
    ASSERT_TRUE(client.Get(server.Origin() + "/from"));
    EXPECT_EQ(client.GetResponseBody(), "arrived");
    std::vector<std::string> steps;
    for (const auto& [name, value] : client.GetResponseHeaders())
        if (name == "X-Step") steps.push_back(value);
    EXPECT_EQ(steps, (std::vector<std::string>{"1", "2"}));
}

// A TCP listener that only tells whether anyone connected.
class ConnectCounter {
public:
    ConnectCounter() {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_.get(), 8);
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    uint16_t port() const { return port_; }
    // Connections completed by the kernel so far (the client has finished its attempt).
    bool AnyoneConnected() {
        UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<bool>(c);
    }

private:
    UniqueFd fd_;
    uint16_t port_ = 0;
};

TEST_F(HttpClientTest, RedirectsLeadOnlyToAllowedSchemes) {
    ConnectCounter other;
    ScriptedHttpServer plain;
    ASSERT_TRUE(plain.Start(work_.path(), Script({Route(R"("body":"plain")")})));
    struct Case {
        std::string what;
        std::string location;
        std::string allowed;  // "" keeps the client's default
        bool succeeds;
    };
    const Case cases[] = {
        {"ftp", "ftp://127.0.0.1:" + std::to_string(other.port()) + "/x", "", false},
        {"https only, to http", plain.Origin() + "/x", "https", false},
        {"default, to http", plain.Origin() + "/x", "", true},
    };
    for (const Case& c : cases) {
        ScriptedHttpServer server;
        StartServer(server, Script({Route("\"status\":307,\"redirect\":\"" + JsonEscape(c.location) + "\"")}));
        HttpClient client;
        if (!c.allowed.empty()) {
            ASSERT_TRUE(client.SetRedirectProtocols(c.allowed));
        }
        client.SetUrl(server.Origin() + "/start");
        EXPECT_EQ(client.Post("password=a%26b"), c.succeeds) << c.what << ": " << client.GetErrorText();
    }
    EXPECT_FALSE(other.AnyoneConnected()) << "followed a redirect to ftp";
    // Only the allowed case reached the plain server, and a 307 sends the body again.
    const auto reached = plain.Requests();
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_EQ(reached[0].method, "POST");
    EXPECT_EQ(reached[0].body, "password=a%26b");
}

TEST_F(HttpClientTest, RedirectLoopEndsAtTheLimit) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(R"("path":"/loop","status":302,"redirect":"/loop")")}));
    HttpClient client;
    EXPECT_FALSE(client.Get(server.Origin() + "/loop"));
    EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kHttpDefaultMaxRedirects + 1));
}

TEST_F(HttpClientTest, CompressedBodyIsCappedWhileUnpacking) {
    ScriptedHttpServer server;
    // 64 MiB of zeros in a gzip body of about 64 KiB.
    StartServer(server, Script({Route(R"("path":"/bomb","gzip_zeros":67108864)")}));
    HttpClient client;
    EXPECT_FALSE(client.Get(server.Origin() + "/bomb"));
    EXPECT_LE(client.GetResponseBody().size(), kHttpMaxBodyBytes);
    EXPECT_NE(client.GetErrorText().find("larger than"), std::string::npos) << client.GetErrorText();
}

TEST_F(HttpClientTest, HeadersAreCapped) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(R"("path":"/big","header_bytes":20000,"body":"x")")}));
    HttpClient client;
    client.SetResponseLimitsForTest(0, 8192);
    EXPECT_FALSE(client.Get(server.Origin() + "/big"));
    // The same reply fits the default limit.
    HttpClient roomy;
    EXPECT_TRUE(roomy.Get(server.Origin() + "/big")) << roomy.GetErrorText();
}

TEST_F(HttpClientTest, StalledServerEndsAtTheTimeout) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(R"("path":"/stall","stall":true)")}));
    HttpClient client;
    ASSERT_TRUE(client.SetOption(HttpOption::kTimeoutMs, 300));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Get(server.Origin() + "/stall"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // The time-out ended it, whatever the machine's load made of the wall-clock time: on a busy
    // machine it may strike while the TLS handshake still runs ("SSL connection timeout").
    EXPECT_EQ(client.GetResult(), CURLE_OPERATION_TIMEDOUT) << client.GetErrorText();
}

TEST_F(HttpClientTest, RefusedConnectionIsATransferFailure) {
    ConnectCounter closed;
    const uint16_t port = closed.port();
    { ConnectCounter gone = std::move(closed); }  // nothing listens there any more
    HttpClient client;
    EXPECT_FALSE(client.Get("https://127.0.0.1:" + std::to_string(port) + "/"));
    EXPECT_LE(client.GetResponseCode(), 0);
    EXPECT_FALSE(client.GetErrorText().empty());
}

TEST_F(HttpClientTest, DownloadToFile) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(R"("path":"/f","body":"file body")")}));
    HttpClient client;
    client.SetDownloadPath(work_ / "out.bin");
    ASSERT_TRUE(client.Get(server.Origin() + "/f"));
    EXPECT_EQ(testsupport::ReadTextFile(work_ / "out.bin"), "file body");
    EXPECT_EQ(client.GetResponseBody(), "");
    // The path held for one request; a file that cannot be opened stops the transfer.
    ASSERT_TRUE(client.Get());
    EXPECT_EQ(client.GetResponseBody(), "file body");
    client.SetDownloadPath(work_ / "no/such/folder/out.bin");
    EXPECT_FALSE(client.Get());
}

TEST_F(HttpClientTest, ClientsOnSeveralThreads) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(R"("path":"/t","body":"t")")}));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            HttpClient client;
            if (client.Get(server.Origin() + "/t") && client.GetResponseBody() == "t") ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 6);
}

// ---- Calling a request off ----

// The server takes the request and never answers; the client keeps its own 30-second time-out.
TEST_F(HttpClientTest, CallingOffEndsAStalledRequestWithinASecond) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(R"("stall":true)")}));
    for (bool post : {false, true}) {
        SCOPED_TRACE(post ? "POST" : "GET");
        const size_t requests = server.Requests().size();
        std::atomic<bool> cancel{false};
        HttpClient client;
        client.SetCancelFlag(&cancel);
        client.SetUrl(server.Origin() + "/stall");
        bool ok = true, wasReady = false;
        EXPECT_TRUE(testsupport::EndsWithinASecondOfTheCallOff(
            cancel, [&] { return post ? client.Post("a=1") : client.Get(); },
            [&] { return server.Requests().size() > requests; }, ok, wasReady));
        EXPECT_TRUE(wasReady) << "the server never had the request, or it ended by itself";
        EXPECT_FALSE(ok);
        EXPECT_EQ(client.GetResult(), CURLE_ABORTED_BY_CALLBACK);
        EXPECT_FALSE(client.GetErrorText().empty());
    }
}

TEST_F(HttpClientTest, AFlagSetBeforehandStartsNoTransfer) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(R"("path":"/t","body":"t")")}));
    std::atomic<bool> cancel{true};
    HttpClient client;
    client.SetCancelFlag(&cancel);
    EXPECT_FALSE(client.Get(server.Origin() + "/t"));
    EXPECT_EQ(client.GetResult(), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(server.Connections(), 0);
    // Put back, the same client goes on as before.
    cancel = false;
    EXPECT_TRUE(client.Get(server.Origin() + "/t")) << client.GetErrorText();
    EXPECT_EQ(client.GetResponseBody(), "t");
}

// body's result in a child whose /etc and network are its own, its name server knowing web.test
// (127.0.0.1) and never answering for silent-web.test.
int WithWebNames(
    const std::function<int(const std::string&, testsupport::DnsTestServer&, testsupport::Port53Server&)>& body) {
    return testsupport::RunWithEtcOverlay(true, [&](const std::string& scratch) {
        testsupport::UseLoopbackNameServer();
        testsupport::DnsTestServer table;
        table.AddA("web.test", "127.0.0.1");
        testsupport::Port53Server names(table);
        names.Silence("silent-web.test");
        if (!names.Start()) return 90;
        return body(scratch, table, names);
    });
}

// A client that can be called off looks its host up itself: a name the name server knows reaches
// the web server, an unknown one fails in libcurl's words, and a name server that never answers
// is left within a second of the call-off.  In a child whose /etc and network are its own.
TEST(HttpClientNames, HostNamesOfRequestsThatCanBeCalledOff) {
    REQUIRE_NETNS();
    const int rc = WithWebNames(
        [&](const std::string& scratch, testsupport::DnsTestServer& table, testsupport::Port53Server& names) {
            ScriptedHttpServer server;
            // No connection is kept for a later request to reuse.
            if (!server.Start(scratch,
                              Script({Route(R"("path":"/named","body":"named","headers":[["Connection","close"]])")})))
                return 91;
            const std::string port = std::to_string(server.port());
            std::atomic<bool> cancel{false};
            HttpClient client;
            client.SetCancelFlag(&cancel);
            if (!client.Get("http://web.test:" + port + "/named") || client.GetResponseBody() != "named") return 1;
            // Without the flag libcurl looks the name up itself again: the address pinned before is
            // not kept (the server listens on 127.0.0.1 only).
            table.ReplaceA("web.test", "127.0.0.2");
            client.SetCancelFlag(nullptr);
            if (client.Get("http://web.test:" + port + "/named")) return 8;
            client.SetCancelFlag(&cancel);
            if (client.Get("http://nowhere.test:" + port + "/named")) return 2;
            if (client.GetResult() != CURLE_COULDNT_RESOLVE_HOST) return 3;
            if (client.GetErrorText() != "Could not resolve host: nowhere.test") return 4;
            bool ok = true, wasReady = false;
            const bool ended = testsupport::EndsWithinASecondOfTheCallOff(
                cancel, [&] { return client.Get("http://silent-web.test:" + port + "/named"); },
                [&] { return names.SilentQueries() > 0; }, ok, wasReady);
            if (!wasReady) return 5;
            if (!ended) return 6;
            if (ok || client.GetResult() != CURLE_ABORTED_BY_CALLBACK) return 7;
            return 0;
        });
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
    EXPECT_EQ(rc, 0);
}

// A redirect to another host is looked up the same way: the new name reaches its server, an
// unknown one fails in libcurl's words, and calling off while the name server stays silent ends
// the request within a second (libcurl's own lookup would hold the call-off until the resolver
// gave up).
TEST(HttpClientNames, RedirectsOfRequestsThatCanBeCalledOff) {
    REQUIRE_NETNS();
    const int rc = WithWebNames([&](const std::string& scratch, testsupport::DnsTestServer&,
                                    testsupport::Port53Server& names) {
        ScriptedHttpServer target;
        if (!target.Start(scratch, Script({Route(R"("path":"/named","body":"named")")}))) return 91;
        const std::string named = "http://web.test:" + std::to_string(target.port()) + "/named";
        ScriptedHttpServer origin;
        if (!origin.Start(scratch,
                          Script({Route(R"("path":"/to-named","status":302,"redirect":")" + named + "\""),
                                  Route(R"("path":"/to-nowhere","status":302,"redirect":"http://nowhere.test/x")"),
                                  Route(R"("path":"/to-silent","status":301,"redirect":"http://silent-web.test/x")")})))
            return 92;
        std::atomic<bool> cancel{false};
        HttpClient client;
        client.SetCancelFlag(&cancel);
        if (!client.Get(origin.Origin() + "/to-named") || client.GetResponseBody() != "named") return 1;
        if (client.Get(origin.Origin() + "/to-nowhere")) return 2;
        if (client.GetResult() != CURLE_COULDNT_RESOLVE_HOST) return 3;
        if (client.GetErrorText() != "Could not resolve host: nowhere.test") return 4;
        bool ok = true, wasReady = false;
        const bool ended = testsupport::EndsWithinASecondOfTheCallOff(
            cancel, [&] { return client.Get(origin.Origin() + "/to-silent"); },
            [&] { return names.SilentQueries() > 0; }, ok, wasReady);
        if (!wasReady) return 5;
        if (!ended) return 6;
        if (ok || client.GetResult() != CURLE_ABORTED_BY_CALLBACK) return 7;
        // Put back, the same client goes on: the redirect's pin is not kept for the next request.
        cancel = false;
        if (!client.Get(origin.Origin() + "/to-named") || client.GetResponseBody() != "named") return 8;
        return 0;
    });
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
    EXPECT_EQ(rc, 0);
}

}  // namespace
