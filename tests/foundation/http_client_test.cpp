#include "foundation/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/name_lookup.h"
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
#include "support/timer_bounds.h"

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

// 127.0.0.1 at a port the system picks.
sockaddr_in LoopbackAddress(uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A TCP socket listening on 127.0.0.1; `port` tells where.
UniqueFd ListenOnLoopback(int extraTypeFlags, int backlog, uint16_t& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extraTypeFlags, 0));
    sockaddr_in a = LoopbackAddress();
    socklen_t len = sizeof a;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd.get(), backlog);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A TCP listener that only tells whether anyone connected.
class ConnectCounter {
public:
    ConnectCounter() : fd_(ListenOnLoopback(SOCK_NONBLOCK, 8, port_)) {}
    uint16_t port() const { return port_; }
    // Connections completed by the kernel so far (the client has finished its attempt).
    bool AnyoneConnected() {
        UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<bool>(c);
    }

private:
    uint16_t port_ = 0;  // set while fd_ is made
    UniqueFd fd_;
};

// Reads from a connection until a request's header block has come, or the connection ends.
bool ReadRequest(int fd) {
    std::string seen;
    char buffer[4096];
    while (seen.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// A server that keeps its first connection open after an answer and resets it when the next
// request comes on it: libcurl sends that request again on a new connection, and the success has
// no error text of the failure it got past.
TEST_F(HttpClientTest, ASuccessAfterARetriedConnectionHasNoErrorText) {
    for (const bool flag : {false, true}) {
        SCOPED_TRACE(flag ? "with a cancel flag" : "without");
        uint16_t port = 0;
        const UniqueFd listener = ListenOnLoopback(0, 4, port);
        std::thread server([&] {
            UniqueFd first(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            const std::string one = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
            if (!first || !ReadRequest(first.get()) || ::send(first.get(), one.data(), one.size(), 0) < 0) return;
            if (!ReadRequest(first.get())) return;
            const linger reset{1, 0};
            ::setsockopt(first.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            first.reset();
            UniqueFd second(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            const std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecond";
            if (second && ReadRequest(second.get())) ::send(second.get(), two.data(), two.size(), 0);
        });
        std::atomic<bool> cancel{false};
        HttpClient client;
        if (flag) client.SetCancelFlag(&cancel);
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
        EXPECT_TRUE(client.Get(url));
        EXPECT_EQ(client.GetResponseBody(), "first");
        EXPECT_TRUE(client.Get(url)) << client.GetErrorText();
        EXPECT_EQ(client.GetResponseBody(), "second");
        EXPECT_EQ(client.GetErrorText(), "");
        server.join();
    }
}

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
    // Not early.
    EXPECT_TRUE(testsupport::TookAtLeast(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300),
                                         testsupport::kLibcurlClockSlack));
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
// resolvOptions: the resolver's options, "" for its own time-outs.
int WithWebNames(
    const std::function<int(const std::string&, testsupport::DnsTestServer&, testsupport::Port53Server&)>& body,
    const std::string& resolvOptions = "") {
    return testsupport::RunWithEtcOverlay(true, [&](const std::string& scratch) {
        testsupport::UseLoopbackNameServer(resolvOptions);
        testsupport::DnsTestServer table;
        table.AddA("web.test", "127.0.0.1");
        testsupport::Port53Server names(table);
        names.Silence("silent-web.test");
        if (!names.Start()) return 90;
        return body(scratch, table, names);
    });
}

// A client that can be called off looks its host up as any other: a name the name server knows
// reaches the web server, an unknown one fails in libcurl's words, and a name server that never
// answers is left within a second of the call-off.  In a child whose /etc and network are its own.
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
            // Both ways libcurl looks the name up, into the handle's cache: moved (the server
            // listens on 127.0.0.1 only), the name still leads to the address found before, without
            // the flag and with it; a new client looks it up afresh.
            table.ReplaceA("web.test", "127.0.0.2");
            client.SetCancelFlag(nullptr);
            if (!client.Get("http://web.test:" + port + "/named")) return 8;
            client.SetCancelFlag(&cancel);
            if (!client.Get("http://web.test:" + port + "/named")) return 9;
            HttpClient fresh;
            fresh.SetCancelFlag(&cancel);
            if (fresh.Get("http://web.test:" + port + "/named") || fresh.GetResult() != CURLE_COULDNT_CONNECT)
                return 10;
            table.ReplaceA("web.test", "127.0.0.1");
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
// the request within a second (libcurl's lookup, which nothing cuts short, is left to end by
// itself).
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
        // Put back, the same client goes on, with a handle of its own.
        cancel = false;
        if (!client.Get(origin.Origin() + "/to-named") || client.GetResponseBody() != "named") return 8;
        return 0;
    });
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
    EXPECT_EQ(rc, 0);
}

// WithWebNames for a body that tells its findings in lines of text (`out`), handed back here for
// the test to check: the child's result, and its lines when that is 0.
int WebNamesLines(const std::function<int(const std::string&, testsupport::DnsTestServer&, testsupport::Port53Server&,
                                          std::string& out)>& body,
                  std::vector<std::string>& lines, const std::string& resolvOptions = "") {
    TempDir report;
    const std::string file = report / "lines";
    const int rc = WithWebNames(
        [&](const std::string& scratch, testsupport::DnsTestServer& table, testsupport::Port53Server& names) {
            std::string out;
            const int result = body(scratch, table, names, out);
            testsupport::WriteTextFile(file, out);
            return result;
        },
        resolvOptions);
    if (rc == 0) SplitLimitedA("\n", testsupport::ReadTextFile(file), lines, -1);
    return rc;
}

// A redirect as the origin answers it, the request and the client's settings.  In the Locations,
// the raw answer and the first URL, {target} stands for http://web.test:<port> of the second
// server, {target-port} for that port, {port} for the origin's port and {case} for the case's
// number.
struct RedirectCase {
    std::string what;
    int status;
    std::vector<std::string> locations;
    std::string method;     // GET, POST or PUT
    std::string protocols;  // the redirects' schemes, "" for the default
    long maxRedirects;      // -2 keeps the default
    int result;             // libcurl's result when it follows the redirects itself
    // The origin's whole answer as it goes out ("" for status, Locations and a body of its own),
    // and what follows it: "close", "hold" or "drip" (sending `drip` until the client goes).
    std::string raw = "";
    std::string rawEnd = "close";
    std::string drip = "";
    std::string url = "";  // the first URL, "" for http://web.test:{port}/dir/case-{case}
    bool proxy = false;    // http_proxy names the origin, which then answers as the proxy
};

// A redirect to {target}/<path> whose headers end as given.
std::string RawRedirect(const std::string& status, const std::string& path, const std::string& headers) {
    return "HTTP/1.1 " + status + "\r\nLocation: {target}/" + path + "\r\n" + headers + "\r\n";
}

// A case whose origin answers with the raw text.
RedirectCase Answer(const std::string& what, const std::string& method, int result, const std::string& raw,
                    const std::string& rawEnd = "close", const std::string& drip = "") {
    RedirectCase c{what, 0, {}, method, "", -2, result};
    c.raw = raw;
    c.rawEnd = rawEnd;
    c.drip = drip;
    return c;
}

// A GET of a first URL of its own.
RedirectCase FromUrl(const std::string& what, int status, const std::vector<std::string>& locations, int result,
                     const std::string& url, bool proxy = false) {
    RedirectCase c{what, status, locations, "GET", "", -2, result};
    c.url = url;
    c.proxy = proxy;
    return c;
}

const RedirectCase kRedirectCases[] = {
    {"a scheme the client refuses", 302, {"http://silent-web.test/x"}, "POST", "https", -2, CURLE_UNSUPPORTED_PROTOCOL},
    {"ftp", 302, {"ftp://web.test/x"}, "GET", "", -2, CURLE_UNSUPPORTED_PROTOCOL},
    {"a scheme libcurl does not know", 302, {"foo://web.test/x"}, "GET", "", -2, CURLE_UNSUPPORTED_PROTOCOL},
    {"a Location that is no URL", 302, {"http://[web.test/x"}, "GET", "", -2, CURLE_URL_MALFORMAT},
    {"a second Location", 302, {"{target}/first", "http://nowhere.test/"}, "GET", "", -2, CURLE_OK},
    {"an empty Location first", 302, {"", "{target}/second"}, "GET", "", -2, CURLE_OK},
    {"several addresses, the first refusing", 302, {"http://multi.test:{target-port}/multi"}, "GET", "", -2, CURLE_OK},
    {"spaces", 302, {"{target}/a b?c d"}, "GET", "", -2, CURLE_OK},
    {"a space in the fragment", 302, {"{target}/a#b c"}, "GET", "", -2, CURLE_URL_MALFORMAT},
    {"relative", 302, {"../up"}, "GET", "", -2, CURLE_OK},
    {"without a scheme", 302, {"//web.test:{target-port}/no-scheme"}, "GET", "", -2, CURLE_OK},
    {"a Location on a 200", 200, {"{target}/not-followed"}, "GET", "", -2, CURLE_OK},
    {"301 after a POST", 301, {"{target}/moved"}, "POST", "", -2, CURLE_OK},
    {"302 after a POST", 302, {"{target}/found"}, "POST", "", -2, CURLE_OK},
    {"303 after a POST", 303, {"{target}/other"}, "POST", "", -2, CURLE_OK},
    {"307 after a POST", 307, {"{target}/temporary"}, "POST", "", -2, CURLE_OK},
    {"308 after a POST", 308, {"{target}/permanent"}, "POST", "", -2, CURLE_OK},
    {"302 after a PUT", 302, {"{target}/put-found"}, "PUT", "", -2, CURLE_OK},
    {"303 after a PUT", 303, {"{target}/put-other"}, "PUT", "", -2, CURLE_OK},
    {"the same origin", 307, {"/same"}, "POST", "", -2, CURLE_OK},
    {"another name, then back", 302, {"http://other.test:{port}/away"}, "GET", "", -2, CURLE_OK},
    {"an unknown host", 302, {"http://nowhere.test:{target-port}/x"}, "GET", "", -2, CURLE_COULDNT_RESOLVE_HOST},
    {"nobody listening", 302, {"http://127.0.0.1:1/x"}, "GET", "", -2, CURLE_COULDNT_CONNECT},
    {"a loop", 302, {"/loop"}, "GET", "", 3, CURLE_TOO_MANY_REDIRECTS},
    {"no redirect allowed", 302, {"{target}/x"}, "POST", "", 0, CURLE_TOO_MANY_REDIRECTS},
    {"up to the limit", 302, {"{target}/bounce"}, "GET", "", 3, CURLE_OK},
    {"past the limit", 302, {"{target}/bounce"}, "GET", "", 2, CURLE_TOO_MANY_REDIRECTS},
    // A redirect's body is no answer: libcurl does not wait for it, nor decode it.
    Answer("a redirect body cut short", "GET", CURLE_OK,
           RawRedirect("302 Found", "short", "Content-Length: 100\r\n") + "short"),
    Answer("a redirect body cut short after a POST", "POST", CURLE_OK,
           RawRedirect("307 Temporary Redirect", "short-post", "Content-Length: 100\r\n") + "short"),
    Answer("a redirect body that never ends", "GET", CURLE_OK,
           RawRedirect("302 Found", "endless", "Connection: close\r\n"), "drip", std::string(512, 'x')),
    Answer("a chunked redirect body that never ends", "GET", CURLE_OK,
           RawRedirect("302 Found", "endless-chunked", "Connection: close\r\nTransfer-Encoding: chunked\r\n"), "drip",
           "5\r\nxxxxx\r\n"),
    Answer("a redirect body that is no gzip", "GET", CURLE_OK,
           RawRedirect("302 Found", "gzip", "Content-Encoding: gzip\r\nContent-Length: 9\r\n") + "not gzip!"),
    Answer("a redirect body that is no gzip, the connection kept", "GET", CURLE_OK,
           RawRedirect("302 Found", "gzip-kept", "Content-Encoding: gzip\r\nContent-Length: 9\r\n") + "not gzip!",
           "hold"),
    // Trailers are no headers of the answer: a Location there is not followed.
    Answer("a Location in a chunked trailer", "GET", CURLE_OK,
           "HTTP/1.1 302 Found\r\nTransfer-Encoding: chunked\r\nTrailer: Location\r\n\r\n"
           "5\r\nhello\r\n0\r\nLocation: {target}/trailer\r\n\r\n"),
    Answer("a Location in a trailer after a POST, to another host", "POST", CURLE_OK,
           "HTTP/1.1 303 See Other\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5\r\nhello\r\n0\r\nLocation: http://other.test:{target-port}/trailer-other\r\n\r\n"),
    Answer("a loop through trailers", "GET", CURLE_OK,
           "HTTP/1.1 302 Found\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5\r\nhello\r\n0\r\nLocation: /dir/case-{case}\r\n\r\n"),
    // Only the first line of an answer is its status line.
    Answer("a header starting HTTP/ between two Locations", "GET", CURLE_OK,
           RawRedirect("302 Found", "first", "HTTP/2-Thing: x\r\nLocation: {target}/second\r\nContent-Length: 0\r\n")),
    Answer("a header starting HTTP/ after the Location", "GET", CURLE_OK,
           RawRedirect("302 Found", "first", "HTTP/2-Thing: x\r\nContent-Length: 0\r\n")),
    // A proxy named by the environment looks the names up.
    FromUrl("a name only the proxy knows", 302, {"http://only-proxy.test/proxied"}, CURLE_OK,
            "http://only-proxy.test/dir/case-{case}", true),
    // What libcurl refuses it refuses at once, first URL or Location.
    FromUrl("ftp as the first URL", 200, {}, CURLE_UNSUPPORTED_PROTOCOL, "ftp://silent-web.test/x"),
    FromUrl("a host name that is not ASCII", 200, {}, CURLE_URL_MALFORMAT,
            "http://b\u00fccher.test:{port}/dir/case-{case}"),
    {"a Location whose host is not ASCII", 302, {"http://b\u00fccher.test/x"}, "GET", "", -2, CURLE_URL_MALFORMAT},
    // Credentials the redirecting server wrote into its Location, to another host.
    {"credentials in the Location", 302, {"http://u:pw@web.test:{target-port}/creds"}, "GET", "", -2, CURLE_OK},
    FromUrl("a first URL without a scheme", 302, {"{target}/from-no-scheme"}, CURLE_OK,
            "web.test:{port}/dir/case-{case}"),
};

std::string Substitute(std::string text, const std::string& name, const std::string& value) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
    return text;
}

// Line breaks written out, so that a text stays on its line.
std::string OneLine(const std::string& text) {
    return std::regex_replace(std::regex_replace(text, std::regex("\r"), "\\r"), std::regex("\n"), "\\n");
}

// What a request came to, in one line: libcurl's result and words, the status, the body, the
// chain's headers, the lookups of the silent name.
std::string RequestOutcome(HttpClient& client, bool ok, int silentLookups) {
    std::string line = "result=" + std::to_string(client.GetResult()) + " ok=" + std::to_string(ok) +
                       " code=" + std::to_string(client.GetResponseCode()) + " error='" +
                       std::regex_replace(client.GetErrorText(), std::regex("after [0-9]+ ms"), "after # ms") +
                       "' body='" + OneLine(client.GetResponseBody()) + "' lookups=" + std::to_string(silentLookups);
    for (const auto& [name, value] : client.GetResponseHeaders())
        if (name == "Location" || name == "X-Step") line += " [" + name + ": " + OneLine(value) + "]";
    return line;
}

// The requests a server saw since `from`, with their Referer and credentials.
std::string SeenSince(const ScriptedHttpServer& server, size_t from) {
    std::string line;
    const auto seen = server.Requests();
    for (size_t i = from; i < seen.size(); ++i) {
        const auto& r = seen[i];
        line += " | " + r.method + " " + r.path + "?" + r.query + " body='" + r.body + "' referer='" +
                r.Header("Referer") + "' authorization='" + r.Header("Authorization") + "' cookie='" +
                r.Header("Cookie") + "'";
    }
    return line;
}

// Every kind of redirect, and every answer a redirect can come in, comes to the same with a cancel
// flag as without: result, words, status, body, and what the
// servers saw, the client's next request included.  In a child whose /etc and network are its own.
TEST(HttpClientNames, RedirectsWithAndWithoutACancelFlag) {
    REQUIRE_NETNS();
    std::vector<std::string> lines;
    const int rc = WebNamesLines(
        [&](const std::string& scratch, testsupport::DnsTestServer& table, testsupport::Port53Server& names,
            std::string& out) {
            table.AddA("other.test", "127.0.0.1");
            table.AddA("multi.test", "127.0.0.2");
            table.AddA("multi.test", "127.0.0.1");
            // Only the target listens, on 127.0.0.1: the resolver must hand the refusing address over first.
            std::vector<std::string> order;
            if (platform::LookupHostAddresses("multi.test", {}, order) != platform::LookupStatus::kFound ||
                order != std::vector<std::string>{"127.0.0.2", "127.0.0.1"})
                return 91;
            ScriptedHttpServer target;
            if (!target.Start(scratch, Script({Route(R"("path":"/bounce","status":302,"redirect":"/back","body":"x")"),
                                               Route(R"("path":"/back","status":302,"redirect":"/final")"),
                                               Route(R"("body":"target","headers":[["X-Step","target"]])")})))
                return 92;
            const std::string targetPort = std::to_string(target.port());
            std::vector<std::string> routes;
            const auto fill = [&](const std::string& text, size_t i) {
                return Substitute(Substitute(Substitute(text, "{target}", "http://web.test:" + targetPort),
                                             "{target-port}", targetPort),
                                  "{case}", std::to_string(i));
            };
            for (size_t i = 0; i < std::size(kRedirectCases); ++i) {
                const RedirectCase& c = kRedirectCases[i];
                const std::string path = R"("path":"/dir/case-)" + std::to_string(i) + "\",";
                if (!c.raw.empty()) {
                    routes.push_back(Route(path + R"("raw":")" + JsonEscape(fill(c.raw, i)) + R"(","raw_end":")" +
                                           c.rawEnd + R"(","drip":")" + JsonEscape(c.drip) + "\""));
                    continue;
                }
                std::string headers = R"([["X-Step","origin"])";
                for (const std::string& location : c.locations)
                    headers += R"(,["Location",")" + JsonEscape(fill(location, i)) + "\"]";
                routes.push_back(Route(path + R"("status":)" + std::to_string(c.status) +
                                       R"(,"body":"redirect body","headers":)" + headers + "]"));
            }
            routes.push_back(Route(R"("path":"/loop","status":302,"redirect":"/loop")"));
            routes.push_back(Route(R"("path":"/away","status":302,"redirect":"http://web.test:{port}/home")"));
            routes.push_back(Route(R"("body":"origin")"));
            ScriptedHttpServer origin;
            if (!origin.Start(scratch, Script(routes))) return 93;
            for (size_t i = 0; i < std::size(kRedirectCases); ++i) {
                const RedirectCase& c = kRedirectCases[i];
                for (const bool flag : {true, false}) {
                    std::atomic<bool> cancel{false};
                    HttpClient client;
                    if (flag) client.SetCancelFlag(&cancel);
                    client.SetOption(HttpOption::kTimeoutMs, 10000);
                    if (!c.protocols.empty()) client.SetRedirectProtocols(c.protocols);
                    if (c.maxRedirects != -2) client.SetOption(HttpOption::kMaxRedirects, c.maxRedirects);
                    client.AddRequestHeader("Authorization", "Bearer secret");
                    client.AddRequestHeader("Cookie", "k=v");
                    const size_t originBefore = origin.Requests().size(), targetBefore = target.Requests().size();
                    const int lookupsBefore = names.SilentQueries();
                    const std::string port = std::to_string(origin.port());
                    client.SetUrl(Substitute(fill(c.url.empty() ? "http://web.test:{port}/dir/case-{case}" : c.url, i),
                                             "{port}", port));
                    if (c.proxy) setenv("http_proxy", ("http://127.0.0.1:" + port).c_str(), 1);
                    if (c.method == "PUT") client.SetMethod("PUT");
                    const bool ok = c.method == "GET" ? client.Get() : client.Post("a=1&b=2");
                    unsetenv("http_proxy");
                    out += RequestOutcome(client, ok, names.SilentQueries() - lookupsBefore);
                    // The chain leaves nothing behind for the client's next request.
                    client.Get("http://web.test:" + targetPort + "/next");
                    out += SeenSince(origin, originBefore) + " ||" + SeenSince(target, targetBefore) + "\n";
                }
            }
            return 0;
        },
        lines);
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(lines.size(), 2 * std::size(kRedirectCases));
    for (size_t i = 0; i < std::size(kRedirectCases); ++i) {
        const RedirectCase& c = kRedirectCases[i];
        EXPECT_EQ(lines[2 * i], lines[2 * i + 1]) << c.what << " (first with the flag, then without)";
        EXPECT_EQ(lines[2 * i + 1].rfind("result=" + std::to_string(c.result) + " ", 0), 0u)
            << c.what << ": " << lines[2 * i + 1];
    }
}

// A request that can be called off ends within a second of the call-off while the name server stays
// silent on a redirect's host, however the redirect reads: a Location holding spaces, or one after
// responses whose Locations were not all followed.
TEST(HttpClientNames, RedirectsToASilentNameAreCalledOffWithinASecond) {
    REQUIRE_NETNS();
    const struct {
        std::string what;
        std::string path;
        long maxRedirects;
    } cases[] = {{"a Location with spaces", "/spaces", kHttpDefaultMaxRedirects},
                 {"after unfollowed Locations", "/unfollowed", 2}};
    std::vector<std::string> lines;
    const int rc = WebNamesLines(
        [&](const std::string& scratch, testsupport::DnsTestServer&, testsupport::Port53Server& names,
            std::string& out) {
            ScriptedHttpServer target;
            if (!target.Start(scratch,
                              Script({Route(R"("path":"/hop","status":302,"redirect":"http://silent-web.test/x")")})))
                return 91;
            const std::string hop = "http://web.test:" + std::to_string(target.port()) + "/hop";
            ScriptedHttpServer origin;
            if (!origin.Start(scratch,
                              Script({Route(R"("path":"/spaces","status":302,"redirect":"http://silent-web.test/a b")"),
                                      Route(R"("path":"/unfollowed","status":302,"headers":[["Location",")" + hop +
                                            R"("],["Location",")" + hop + R"("]])")})))
                return 92;
            for (const auto& c : cases) {
                std::atomic<bool> cancel{false};
                HttpClient client;
                client.SetCancelFlag(&cancel);
                client.SetOption(HttpOption::kMaxRedirects, c.maxRedirects);
                const int lookupsBefore = names.SilentQueries();
                bool ok = true, wasReady = false;
                const bool ended = testsupport::EndsWithinASecondOfTheCallOff(
                    cancel, [&] { return client.Get(origin.Origin() + c.path); },
                    [&] { return names.SilentQueries() > lookupsBefore; }, ok, wasReady);
                out += "looked up " + std::to_string(wasReady) + ", ended " + std::to_string(ended) + ", result " +
                       std::to_string(client.GetResult()) + "\n";
            }
            return 0;
        },
        lines);
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(lines[i], "looked up 1, ended 1, result " + std::to_string(CURLE_ABORTED_BY_CALLBACK))
            << cases[i].what;
}

// A loopback listener whose one-place queue is full: a further connect gets no answer to its SYN
// and waits.
class SilentListener {
public:
    SilentListener() : fd_(ListenOnLoopback(0, 0, port_)) {
        const sockaddr_in a = LoopbackAddress(port_);
        filler_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        filled_ = ::connect(filler_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    uint16_t port() const { return port_; }
    bool filled() const { return filled_; }

private:
    uint16_t port_ = 0;  // set while fd_ is made
    UniqueFd fd_;
    UniqueFd filler_;
    bool filled_ = false;
};

// Whether a TCP socket of this network namespace waits for the answer to its SYN towards the port.
bool ConnectPendingTo(uint16_t port) {
    char remote[16];
    std::snprintf(remote, sizeof remote, ":%04X 02", port);
    return testsupport::ReadTextFile("/proc/net/tcp").find(remote) != std::string::npos;
}

size_t EntriesOf(const char* folder) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) n += entry.exists() ? 1 : 0;
    return n;
}

// A request that can be called off ends within a second of the call-off in every stage where it
// can wait: libcurl's lookup of the first host, of a redirect's host and of a proxy named by the
// environment (the name server silent; the resolver's own time-out is twice that second), the
// connect, the answer's body and a redirect's body.  A transfer left in a lookup ends by itself
// once the resolver gives up: no thread or descriptor stays.
TEST(HttpClientNames, CallingOffEndsEveryStageWithinASecond) {
    REQUIRE_NETNS();
    // {web}: the origin by name, {pending}: the listener whose connects wait.
    const struct Stage {
        std::string what;
        std::string url;
        std::string proxy;  // http_proxy
    } stages[] = {{"the first host's lookup", "http://silent-web.test/x", ""},
                  {"a redirect host's lookup", "{web}/to-silent", ""},
                  {"the lookup of a proxy named by the environment", "{web}/", "http://silent-proxy.test:3128"},
                  {"the connect", "{pending}/", ""},
                  {"the body", "{web}/body", ""},
                  {"a redirect's body", "{web}/redirect-body", ""}};
    std::vector<std::string> lines;
    const int rc = WebNamesLines(
        [&](const std::string& scratch, testsupport::DnsTestServer&, testsupport::Port53Server& names,
            std::string& out) {
            names.Silence("silent-proxy.test");
            SilentListener silent;
            if (!silent.filled()) return 90;
            ScriptedHttpServer origin;
            if (!origin.Start(
                    scratch,
                    Script(
                        {Route(R"("path":"/to-silent","status":302,"redirect":"http://silent-web.test/x")"),
                         Route(
                             R"("path":"/body","raw":"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart","raw_end":"hold")"),
                         Route(
                             R"("path":"/redirect-body","raw":"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 100\r\n\r\npart","raw_end":"hold")"),
                         Route(R"("body":"origin")")})))
                return 91;
            const std::string web = "http://web.test:" + std::to_string(origin.port());
            const std::string pending = "http://127.0.0.1:" + std::to_string(silent.port());
            const size_t threads = EntriesOf("/proc/self/task"), fds = EntriesOf("/proc/self/fd");
            for (const Stage& stage : stages) {
                std::atomic<bool> cancel{false};
                HttpClient client;
                client.SetCancelFlag(&cancel);
                const std::string url = Substitute(Substitute(stage.url, "{web}", web), "{pending}", pending);
                if (!stage.proxy.empty()) setenv("http_proxy", stage.proxy.c_str(), 1);
                const int lookups = names.SilentQueries();
                const std::string log = origin.Log();
                const auto reached = [&] {
                    if (url.rfind(pending, 0) == 0) return ConnectPendingTo(silent.port());
                    if (url.find("body") != std::string::npos)
                        return origin.Log().size() > log.size() &&
                               origin.Log().find("\"sent\"", log.size()) != std::string::npos;
                    return names.SilentQueries() > lookups;
                };
                bool ok = true, wasReady = false;
                const bool ended = testsupport::EndsWithinASecondOfTheCallOff(
                    cancel, [&] { return client.Get(url); }, reached, ok, wasReady);
                unsetenv("http_proxy");
                out += "reached " + std::to_string(wasReady) + ", ended " + std::to_string(ended) + ", result " +
                       std::to_string(client.GetResult()) + "\n";
                // The client goes on with its handle.
                cancel = false;
                if (!client.Get(web + "/") || client.GetResponseBody() != "origin") return 92;
            }
            // The resolver gives up after two seconds: every lookup left behind ends, its thread
            // and descriptors with it.
            const bool cleared = testsupport::WaitFor(
                [&] { return EntriesOf("/proc/self/task") == threads && EntriesOf("/proc/self/fd") == fds; }, 10000);
            out += "cleared " + std::to_string(cleared) + "\n";
            return 0;
        },
        lines, "timeout:2 attempts:1");
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(lines.size(), std::size(stages) + 1);
    for (size_t i = 0; i < std::size(stages); ++i)
        EXPECT_EQ(lines[i], "reached 1, ended 1, result " + std::to_string(CURLE_ABORTED_BY_CALLBACK))
            << stages[i].what;
    EXPECT_EQ(lines.back(), "cleared 1");
}

// A program that calls a request off while libcurl looks a name up, and then exits, ends at once:
// neither the call-off nor the exit waits for the silent name server (here it would for 30 s, longer
// than a sanitizer's stretched second).  The program is a real one, started beside the name
// server's thread rather than forked from it.
TEST(HttpClientNames, AProgramExitsAtOnceAfterCallingOffALookup) {
    REQUIRE_NETNS();
    const int rc = WithWebNames(
        [&](const std::string&, testsupport::DnsTestServer&, testsupport::Port53Server& names) {
            int go[2];
            if (::pipe2(go, O_CLOEXEC) != 0) return 90;
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, go[0], 0);
            const std::string program = ZORVANE_TEST_HELPER_DIR "/call_off_lookup";
            char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("http://silent-web.test/x"), nullptr};
            pid_t child = -1;
            const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&actions);
            ::close(go[0]);
            if (spawned != 0) {
                ::close(go[1]);
                return 91;
            }
            const bool asked = testsupport::WaitFor([&] { return names.SilentQueries() > 0; }, 10000);
            const auto calledOff = std::chrono::steady_clock::now();
            const bool told = ::write(go[1], "x", 1) == 1;
            ::close(go[1]);
            int status = -1;
            ::waitpid(child, &status, 0);
            const auto took = std::chrono::steady_clock::now() - calledOff;
            if (!asked || !told) return 92;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 93;
            return took < testsupport::Scaled(std::chrono::seconds(1)) ? 0 : 94;
        },
        "timeout:30 attempts:1");
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
    EXPECT_EQ(rc, 0);
}

// A redirect to a host whose name server stays silent ends at the request's time limit the same way
// with a cancel flag as without: a time-out while resolving.  The resolver gives up after a second,
// which is what the request without a flag waits for at most.
TEST(HttpClientNames, ARedirectToASilentNameTimesOutAlike) {
    REQUIRE_NETNS();
    std::vector<std::string> lines;
    const int rc = WebNamesLines(
        [&](const std::string& scratch, testsupport::DnsTestServer&, testsupport::Port53Server&, std::string& out) {
            ScriptedHttpServer origin;
            if (!origin.Start(scratch, Script({Route(R"("status":302,"redirect":"http://silent-web.test/x")")})))
                return 91;
            for (const bool flag : {true, false}) {
                std::atomic<bool> cancel{false};
                HttpClient client;
                if (flag) client.SetCancelFlag(&cancel);
                client.SetOption(HttpOption::kTimeoutMs, 300);
                const bool ok = client.Get(origin.Origin() + "/");
                out += std::to_string(ok) + " " + std::to_string(client.GetResult()) + " " +
                       std::to_string(client.GetResponseCode()) + " " +
                       std::regex_replace(client.GetErrorText(), std::regex("[0-9]+"), "#") + "\n";
            }
            return 0;
        },
        lines, "timeout:1 attempts:1");
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], lines[1]) << "first with the flag, then without";
    EXPECT_EQ(lines[1],
              "0 " + std::to_string(CURLE_OPERATION_TIMEDOUT) + " 302 Resolving timed out after # milliseconds");
}

}  // namespace
