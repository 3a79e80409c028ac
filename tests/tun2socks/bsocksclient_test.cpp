#include "tun2socks/BSocksClient.h"
#include "base/BLog.h"
#include "system/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<uint8_t>(x));
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes S(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string Hex(const Bytes& b) {
    std::string out;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof(buf), "%02x ", x);
        out += buf;
    }
    return out;
}

// One step of the server's side of the dialogue.
struct Step {
    enum Kind { Expect, ExpectEnd, Send, SendSplit, Close } kind;
    Bytes data;
};

Step Expect(const Bytes& b) {
    return {Step::Expect, b};
}
Step ExpectEnd() {
    return {Step::ExpectEnd, {}};
}  // the client ended its stream, nothing before
Step Send(const Bytes& b) {
    return {Step::Send, b};
}
Step SendSplit(const Bytes& b) {
    return {Step::SendSplit, b};
}
Step CloseNow() {
    return {Step::Close, {}};
}

// A loopback SOCKS5 server that plays a script on the first connection and records what differed.
// After the script it waits for the client to close (a silent server never answers).
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<Step> script) : script_(std::move(script)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        socklen_t len = sizeof(sa);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        addr_ = BAddr_MakeIPv4(sa.sin_addr.s_addr, sa.sin_port);
        thread_ = std::thread([this] { Play(); });
    }
    ~ScriptedServer() {
        Join();
        close(fd_);
    }
    BAddr addr() const { return addr_; }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    std::string problems() {
        std::lock_guard<std::mutex> lock(mutex_);
        return problems_;
    }

private:
    void Problem(const std::string& p) {
        std::lock_guard<std::mutex> lock(mutex_);
        problems_ += p + "\n";
    }
    // Reads exactly n bytes within 5 s.
    bool ReadExact(int c, Bytes& out, size_t n) {
        out.clear();
        while (out.size() < n) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return false;
            uint8_t buf[512];
            const ssize_t r = read(c, buf, std::min(sizeof(buf), n - out.size()));
            if (r <= 0) return false;
            out.insert(out.end(), buf, buf + r);
        }
        return true;
    }
    void Play() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return;  // the client may never connect (refusal cases)
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        bool closed = false;
        for (const Step& s : script_) {
            if (s.kind == Step::Expect) {
                Bytes got;
                if (!ReadExact(c, got, s.data.size())) {
                    Problem("expected " + Hex(s.data) + "got only " + Hex(got));
                    break;
                }
                if (got != s.data) Problem("expected " + Hex(s.data) + "got " + Hex(got));
            } else if (s.kind == Step::ExpectEnd) {
                pollfd q{c, POLLIN, 0};
                uint8_t b[64];
                const ssize_t r = poll(&q, 1, 5000) == 1 ? read(c, b, sizeof(b)) : -1;
                if (r != 0) {
                    Problem(r > 0 ? "data instead of the end: " + Hex(Bytes(b, b + r)) : "no end of stream");
                    break;
                }
            } else if (s.kind == Step::Send) {
                if (write(c, s.data.data(), s.data.size()) != static_cast<ssize_t>(s.data.size())) Problem("write");
            } else if (s.kind == Step::SendSplit) {
                for (uint8_t b : s.data) {
                    if (write(c, &b, 1) != 1) Problem("write");
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                }
            } else {
                closed = true;
                break;
            }
        }
        if (!closed) {
            // wait for the client to go away
            uint8_t buf[256];
            for (;;) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 10000) <= 0) break;
                if (read(c, buf, sizeof(buf)) <= 0) break;
            }
        }
        close(c);
    }

    std::vector<Step> script_;
    int fd_;
    BAddr addr_;
    std::thread thread_;
    std::mutex mutex_;
    std::string problems_;
};

std::vector<std::string> g_log;

void CaptureLog(int channel, int level, const char* line) {
    if (channel == BLOG_CHANNEL_BSocksClient) g_log.push_back(line);
}

bool Logged(const std::string& text) {
    for (const std::string& l : g_log)
        if (l == text) return true;
    return false;
}

const char kUser[] = "user";
const char kPass[] = "pass";

struct Client {
    BReactor* reactor;
    BSocksClient socks;
    std::vector<int> events;
    // data phase
    Bytes send_after_up;
    Bytes received;
    size_t want_received = 0;
    uint8_t rbuf[64];
    bool quit_on_up = true;
    enum { NoShut, ShutWithSendQueued, ShutAfterSendDone } shut = NoShut;
};

void ClientRecvDone(void* user, int n) {
    Client* c = static_cast<Client*>(user);
    c->received.insert(c->received.end(), c->rbuf, c->rbuf + n);
    if (c->received.size() >= c->want_received) {
        BReactor_Quit(c->reactor, 0);
        return;
    }
    ByteStream_Start(BSocksClient_GetRecvInterface(&c->socks), c->rbuf, sizeof(c->rbuf));
}

void ClientHandler(void* user, int event) {
    Client* c = static_cast<Client*>(user);
    c->events.push_back(event);
    if (event == BSOCKSCLIENT_EVENT_UP && !c->quit_on_up) {
        FlowIface_SetUser(
            BSocksClient_GetSendInterface(&c->socks),
            [](void* user, int) {
                Client* c = static_cast<Client*>(user);
                if (c->shut == Client::ShutAfterSendDone) BSocksClient_ShutdownSend(&c->socks);
            },
            c);
        if (!c->send_after_up.empty())
            ByteStream_Start(BSocksClient_GetSendInterface(&c->socks), c->send_after_up.data(),
                             static_cast<int>(c->send_after_up.size()));
        if (c->shut == Client::ShutWithSendQueued) BSocksClient_ShutdownSend(&c->socks);
        FlowIface_SetUser(BSocksClient_GetRecvInterface(&c->socks), ClientRecvDone, c);
        ByteStream_Start(BSocksClient_GetRecvInterface(&c->socks), c->rbuf, sizeof(c->rbuf));
        return;
    }
    BReactor_Quit(c->reactor, 0);
}

class BSocksClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.clear();
        BLog_GlobalInit();
        BLog_SetOutput(CaptureLog, nullptr);
        BLog_SetChannelLoglevel(BLOG_CHANNEL_BSocksClient, BLOG_DEBUG);
        ASSERT_EQ(BReactor_Init(&reactor), 1);
        BReactorTimer_Init(
            &watchdog, 15000,
            [](void* u) {
                ADD_FAILURE() << "watchdog";
                BReactor_Quit(static_cast<BReactor*>(u), -1);
            },
            &reactor);
        BReactor_SetTimer(&reactor, &watchdog);
    }
    void TearDown() override {
        if (frozen) BTime_ThawForTest();
        BReactor_StopTimer(&reactor, &watchdog);
        BReactor_Free(&reactor);
        BLog_GlobalFree();
    }
    void Run() {
        reactor.exiting.store(0);
        BReactor_Run(&reactor);
    }
    // Starts a client, runs until its first event (or the data phase ends), returns it.
    void Start(Client& c, BAddr server, const std::vector<BSocksClient_auth_info>& auth, BAddr dest) {
        auth_ = auth;
        c.reactor = &reactor;
        ASSERT_EQ(BSocksClient_Init(&c.socks, server, auth_.data(), auth_.size(), dest, ClientHandler, &c, &reactor),
                  1);
        EXPECT_TRUE(c.events.empty()) << "event inside BSocksClient_Init";
        Run();
    }

    // Stops the engine clock for the rest of the test; RunUntil then keeps the real time.
    void FreezeClock() {
        BReactor_StopTimer(&reactor, &watchdog);
        BTime_FreezeForTest();
        frozen = true;
    }
    // Runs the loop until pred holds (true) or `ms` of real time have passed (false).
    bool RunUntil(const std::function<bool()>& pred, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        BReactorTimer tick;
        BReactorTimer_Init(
            &tick, 1, [](void* u) { BReactor_Quit(static_cast<BReactor*>(u), 0); }, &reactor);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            BReactor_SetTimer(&reactor, &tick);
            Run();
            BReactor_StopTimer(&reactor, &tick);
        }
        return true;
    }

    BReactor reactor;
    BReactorTimer watchdog;
    bool frozen = false;
    std::vector<BSocksClient_auth_info> auth_;
};

const BAddr kDest4 = BAddr_MakeIPv4(htonl(0x5db8d822), htons(443));  // 93.184.216.34:443
const Bytes kRequest4 = B({5, 1, 0, 1, 0x5d, 0xb8, 0xd8, 0x22, 0x01, 0xbb});
const Bytes kHelloNoAuth = B({5, 1, 0});
const Bytes kHelloBoth = B({5, 2, 0, 2});
const Bytes kReplyOk4 = B({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});

TEST_F(BSocksClientTest, NoAuthHandshakeThenDataBothWaysWithoutOverReading) {
    // the server's first data comes in the same segment as the reply: it belongs to the user
    ScriptedServer server({Expect(kHelloNoAuth), Send(B({5, 0})), Expect(kRequest4), Send(Cat({kReplyOk4, S("DATA")})),
                           Expect(S("ping")), Send(S("MORE")), CloseNow()});
    Client c;
    c.quit_on_up = false;
    c.send_after_up = S("ping");
    c.want_received = 8;
    Start(c, server.addr(), {BSocksClient_auth_none()}, kDest4);
    EXPECT_EQ(c.events, std::vector<int>{BSOCKSCLIENT_EVENT_UP});
    EXPECT_EQ(c.received, S("DATAMORE"));
    EXPECT_TRUE(Logged("no authentication"));
    EXPECT_TRUE(Logged("received reply rest"));
    // the server ends its stream after up: "closed", not "error"
    ByteStream_Start(BSocksClient_GetRecvInterface(&c.socks), c.rbuf, sizeof(c.rbuf));
    c.want_received = 1000;
    Run();
    EXPECT_EQ(c.events, (std::vector<int>{BSOCKSCLIENT_EVENT_UP, BSOCKSCLIENT_EVENT_ERROR_CLOSED}));
    server.Join();
    EXPECT_EQ(server.problems(), "");

    // sending on until the dead connection fails reports nothing more: closed was the end
    static const uint8_t kByte = 'x';
    StreamSink* send_if = BSocksClient_GetSendInterface(&c.socks);
    FlowIface_SetUser(
        send_if, [](void* u, int) { ByteStream_Start(static_cast<StreamSink*>(u), &kByte, 1); }, send_if);
    ByteStream_Start(send_if, &kByte, 1);
    BReactorTimer wait;
    BReactorTimer_Init(
        &wait, 300, [](void* u) { BReactor_Quit(static_cast<BReactor*>(u), 0); }, &reactor);
    BReactor_SetTimer(&reactor, &wait);
    Run();
    EXPECT_EQ(c.events, (std::vector<int>{BSOCKSCLIENT_EVENT_UP, BSOCKSCLIENT_EVENT_ERROR_CLOSED}));
    BSocksClient_Free(&c.socks);
}

// The user ends its stream after its data (queued or already gone): the server gets the data,
// then the end, and its answer still comes back.
TEST_F(BSocksClientTest, ShutdownSendEndsTheStreamAfterTheDataAndKeepsReceiving) {
    Bytes upload(100000);
    for (size_t i = 0; i < upload.size(); i++) upload[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    for (auto shut : {Client::ShutWithSendQueued, Client::ShutAfterSendDone}) {
        SCOPED_TRACE(shut == Client::ShutWithSendQueued ? "send queued" : "send done");
        ScriptedServer server({Expect(kHelloNoAuth), Send(B({5, 0})), Expect(kRequest4), Send(kReplyOk4),
                               Expect(upload), ExpectEnd(), Send(S("answer")), CloseNow()});
        Client c;
        c.quit_on_up = false;
        c.send_after_up = upload;
        c.shut = shut;
        c.want_received = 6;
        Start(c, server.addr(), {BSocksClient_auth_none()}, kDest4);
        EXPECT_EQ(c.events, std::vector<int>{BSOCKSCLIENT_EVENT_UP});
        EXPECT_EQ(c.received, S("answer"));
        // then the server's end of the stream
        ByteStream_Start(BSocksClient_GetRecvInterface(&c.socks), c.rbuf, sizeof(c.rbuf));
        c.want_received = 1000;
        Run();
        EXPECT_EQ(c.events, (std::vector<int>{BSOCKSCLIENT_EVENT_UP, BSOCKSCLIENT_EVENT_ERROR_CLOSED}));
        server.Join();
        EXPECT_EQ(server.problems(), "");
        BSocksClient_Free(&c.socks);
    }
}

TEST_F(BSocksClientTest, RepliesSplitIntoSingleBytesAreReadExactly) {
    // IPv6 destination (22-byte request) and an IPv6 bound address (18 more bytes after the header)
    uint8_t ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
    const BAddr dest6 = BAddr_MakeIPv6(ip6, htons(8080));
    Bytes request6 = B({5, 1, 0, 4});
    request6.insert(request6.end(), ip6, ip6 + 16);
    request6.push_back(0x1f);
    request6.push_back(0x90);
    Bytes reply6 = B({5, 0, 0, 4});
    for (int i = 0; i < 16; i++) reply6.push_back(static_cast<uint8_t>(i));
    reply6.push_back(0);
    reply6.push_back(80);
    ScriptedServer server(
        {Expect(kHelloNoAuth), SendSplit(B({5, 0})), Expect(request6), SendSplit(Cat({reply6, S("xyz")}))});
    Client c;
    c.quit_on_up = false;
    c.want_received = 3;
    Start(c, server.addr(), {BSocksClient_auth_none()}, dest6);
    EXPECT_EQ(c.events, std::vector<int>{BSOCKSCLIENT_EVENT_UP});
    EXPECT_EQ(c.received, S("xyz"));
    BSocksClient_Free(&c.socks);
    server.Join();
    EXPECT_EQ(server.problems(), "");
}

TEST_F(BSocksClientTest, UserPasswordHandshake) {
    ScriptedServer server({Expect(kHelloBoth), SendSplit(B({5, 2})),
                           Expect(Cat({B({1, 4}), S("user"), B({4}), S("pass")})), SendSplit(B({1, 0})),
                           Expect(kRequest4), Send(kReplyOk4)});
    Client c;
    Start(c, server.addr(), {BSocksClient_auth_none(), BSocksClient_auth_password(kUser, 4, kPass, 4)}, kDest4);
    EXPECT_EQ(c.events, std::vector<int>{BSOCKSCLIENT_EVENT_UP});
    EXPECT_TRUE(Logged("password authentication"));
    EXPECT_TRUE(Logged("received password reply"));
    BSocksClient_Free(&c.socks);
    server.Join();
    EXPECT_EQ(server.problems(), "");
}

struct FailureCase {
    const char* name;
    bool with_password;
    std::vector<Step> script;
    const char* message;
};

TEST_F(BSocksClientTest, RefusalsAndBrokenRepliesEndWithAnError) {
    const Bytes pw_request = Cat({B({1, 4}), S("user"), B({4}), S("pass")});
    const FailureCase cases[] = {
        {"hello reply version", false, {Expect(kHelloNoAuth), Send(B({4, 0}))}, "wrong version"},
        {"no acceptable method",
         false,
         {Expect(kHelloNoAuth), Send(B({5, 0xff}))},
         "server didn't accept any authentication method"},
        {"method not offered",
         false,
         {Expect(kHelloNoAuth), Send(B({5, 2}))},
         "server didn't accept any authentication method"},
        {"password refused",
         true,
         {Expect(kHelloBoth), Send(B({5, 2})), Expect(pw_request), Send(B({1, 1}))},
         "password reply is negative"},
        {"password reply version",
         true,
         {Expect(kHelloBoth), Send(B({5, 2})), Expect(pw_request), Send(B({2, 0}))},
         "password reply has unknown version"},
        {"reply code",
         false,
         {Expect(kHelloNoAuth), Send(B({5, 0})), Expect(kRequest4), Send(B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))},
         "reply not successful"},
        {"reply version",
         false,
         {Expect(kHelloNoAuth), Send(B({5, 0})), Expect(kRequest4), Send(B({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}))},
         "wrong version"},
        {"domain-name reply",
         false,
         {Expect(kHelloNoAuth), Send(B({5, 0})), Expect(kRequest4), SendSplit(B({5, 0, 0, 3, 4}))},
         "reply has unknown address type"},
    };
    for (const FailureCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        g_log.clear();
        ScriptedServer server(fc.script);
        Client c;
        std::vector<BSocksClient_auth_info> auth{BSocksClient_auth_none()};
        if (fc.with_password) auth.push_back(BSocksClient_auth_password(kUser, 4, kPass, 4));
        Start(c, server.addr(), auth, kDest4);
        EXPECT_EQ(c.events, std::vector<int>{BSOCKSCLIENT_EVENT_ERROR});
        EXPECT_TRUE(Logged(fc.message)) << fc.message;
        BSocksClient_Free(&c.socks);
        server.Join();
        EXPECT_EQ(server.problems(), "");
    }
}

TEST_F(BSocksClientTest, ServerClosingDuringTheHandshakeIsAnErrorNotClosed) {
    const std::vector<Step> scripts[] = {
        {Expect(kHelloNoAuth), CloseNow()},
        {Expect(kHelloNoAuth), Send(B({5, 0})), Expect(kRequest4), Send(B({5, 0, 0, 1, 1})), CloseNow()},
    };
    for (const auto& script : scripts) {
        ScriptedServer server(script);
        Client c;
        Start(c, server.addr(), {BSocksClient_auth_none()}, kDest4);
        EXPECT_EQ(c.events, std::vector<int>{BSOCKSCLIENT_EVENT_ERROR});
        BSocksClient_Free(&c.socks);
        server.Join();
    }
}

// The handshake ends 10 seconds after the start when the server falls silent, wherever it does.
TEST_F(BSocksClientTest, SilentServerTimesOut) {
    FreezeClock();
    const struct {
        std::vector<Step> script;
        int silent_state;  // where the client then waits
        int received;      // of the message it waits for
    } cases[] = {
        {{Expect(kHelloNoAuth)}, BSOCKSCLIENT_STATE_SENT_HELLO, 0},                    // never answers the hello
        {{Expect(kHelloNoAuth), Send(B({5, 0})), Expect(kRequest4), Send(B({5, 0}))},  // half a reply
         BSOCKSCLIENT_STATE_SENT_REQUEST,
         2},
    };
    for (const auto& k : cases) {
        g_log.clear();
        ScriptedServer server(k.script);
        Client c;
        c.reactor = &reactor;
        auth_ = {BSocksClient_auth_none()};
        const btime_t start = BTime_GetMs();
        ASSERT_EQ(
            BSocksClient_Init(&c.socks, server.addr(), auth_.data(), auth_.size(), kDest4, ClientHandler, &c, &reactor),
            1);
        ASSERT_TRUE(
            RunUntil([&] { return c.socks.state == k.silent_state && c.socks.control_recvd == k.received; }, 5000))
            << "state " << c.socks.state;
        // 2 ms short of the time-out (the pacing timer's wait ends what is due with it) nothing happens
        BTime_AdvanceForTest(start + BSOCKSCLIENT_HANDSHAKE_TIMEOUT_MS - 2 - BTime_GetMs());
        RunUntil([] { return false; }, 20);
        EXPECT_TRUE(c.events.empty());
        BTime_AdvanceForTest(2);
        ASSERT_TRUE(RunUntil([&] { return !c.events.empty(); }, 5000));
        EXPECT_EQ(c.events, std::vector<int>{BSOCKSCLIENT_EVENT_ERROR});
        EXPECT_TRUE(Logged("handshake timed out"));
        BSocksClient_Free(&c.socks);
        server.Join();
        EXPECT_EQ(server.problems(), "");
    }
}

TEST_F(BSocksClientTest, TimeoutDoesNotFireAfterUp) {
    FreezeClock();
    ScriptedServer server({Expect(kHelloNoAuth), Send(B({5, 0})), Expect(kRequest4), Send(kReplyOk4)});
    Client c;
    c.reactor = &reactor;
    auth_ = {BSocksClient_auth_none()};
    ASSERT_EQ(
        BSocksClient_Init(&c.socks, server.addr(), auth_.data(), auth_.size(), kDest4, ClientHandler, &c, &reactor), 1);
    ASSERT_TRUE(RunUntil([&] { return !c.events.empty(); }, 5000));
    ASSERT_EQ(c.events, std::vector<int>{BSOCKSCLIENT_EVENT_UP});
    BTime_AdvanceForTest(3 * BSOCKSCLIENT_HANDSHAKE_TIMEOUT_MS);
    RunUntil([] { return false; }, 20);
    EXPECT_EQ(c.events, std::vector<int>{BSOCKSCLIENT_EVENT_UP});
    BSocksClient_Free(&c.socks);
    server.Join();
}

TEST_F(BSocksClientTest, RefusedServerAndBadArguments) {
    // a port nobody listens on
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    close(s);
    Client c;
    Start(c, BAddr_MakeIPv4(sa.sin_addr.s_addr, sa.sin_port), {BSocksClient_auth_none()}, kDest4);
    EXPECT_EQ(c.events, std::vector<int>{BSOCKSCLIENT_EVENT_ERROR});
    EXPECT_TRUE(Logged("connection failed"));
    BSocksClient_Free(&c.socks);

    // no server address: fails at once
    Client d;
    d.reactor = &reactor;
    const BSocksClient_auth_info none = BSocksClient_auth_none();
    EXPECT_EQ(BSocksClient_Init(&d.socks, BAddr(), &none, 1, kDest4, ClientHandler, &d, &reactor), 0);
    EXPECT_TRUE(Logged("BConnector_Init failed"));

    // an empty authentication list is refused after connecting
    ScriptedServer server({});
    Client e;
    Start(e, server.addr(), {}, kDest4);
    EXPECT_EQ(e.events, std::vector<int>{BSOCKSCLIENT_EVENT_ERROR});
    EXPECT_TRUE(Logged("invalid number of authentication methods"));
    BSocksClient_Free(&e.socks);
    server.Join();

    // a password entry with an empty user name is refused before anything is sent
    ScriptedServer server2({Expect(B({5, 1, 2})), Send(B({5, 2}))});
    Client f;
    Start(f, server2.addr(), {BSocksClient_auth_password("", 0, kPass, 4)}, kDest4);
    EXPECT_EQ(f.events, std::vector<int>{BSOCKSCLIENT_EVENT_ERROR});
    EXPECT_TRUE(Logged("invalid username/password length"));
    BSocksClient_Free(&f.socks);
    server2.Join();
    EXPECT_EQ(server2.problems(), "");
}

}  // namespace
