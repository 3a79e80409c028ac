#include "system/BConnection.h"
#include "base/BLog.h"
#include "support/deadline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> g_log;

void CaptureLog(int channel, int level, const char* line) {
    g_log.push_back(std::string(BLog_ChannelName(channel)) + ": " + line);
}

bool Logged(const std::string& text) {
    for (const std::string& l : g_log)
        if (l == text) return true;
    return false;
}

// A one-way signal between the test and its peer thread.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // False when the gate stayed shut for the whole time.
    bool Wait(int timeout_ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Waits until the socket has an error or hang-up pending (a reset arrived), without taking it.
bool WaitForReset(int fd, int timeout_ms) {
    pollfd p{fd, 0, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & (POLLERR | POLLHUP));
}

// A listening loopback socket; the peer's behaviour runs on a thread with the accepted socket.
class Peer {
public:
    explicit Peer(int family = AF_INET) : family_(family) {
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(sockaddr_in);
        } else {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            sa->sin6_addr = in6addr_loopback;
            len = sizeof(sockaddr_in6);
        }
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && listen(fd_, 8) == 0;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port;
    }
    ~Peer() {
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }
    BAddr addr() const {
        if (family_ == AF_INET) return BAddr_MakeIPv4(htonl(INADDR_LOOPBACK), port_);
        return BAddr_MakeIPv6(in6addr_loopback.s6_addr, port_);
    }
    void Serve(std::function<void(int)> body) {
        thread_ = std::thread([this, body] {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            body(c);
            close(c);
        });
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    int family_;
    int fd_;
    bool ok_ = false;
    uint16_t port_ = 0;
    std::thread thread_;
};

// A port nobody listens on: bound once, then released.
BAddr ClosedPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    close(s);
    return BAddr_MakeIPv4(sa.sin_addr.s_addr, sa.sin_port);
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.clear();
        BLog_GlobalInit();
        BLog_SetOutput(CaptureLog, nullptr);
        ASSERT_EQ(BReactor_Init(&reactor), 1);
        BReactorTimer_Init(
            &watchdog, testsupport::ScaledMs(10000),
            [](void* u) {
                ADD_FAILURE() << "watchdog";
                BReactor_Quit(static_cast<BReactor*>(u), -1);
            },
            &reactor);
        BReactor_SetTimer(&reactor, &watchdog);
    }
    void TearDown() override {
        BReactor_StopTimer(&reactor, &watchdog);
        BReactor_Free(&reactor);
        BLog_GlobalFree();
    }
    void Run() {
        reactor.exiting.store(0);
        BReactor_Run(&reactor);
    }
    // Runs the loop for a while (to show that nothing more happens).
    void RunFor(int ms) {
        BReactorTimer t;
        BReactorTimer_Init(
            &t, ms, [](void* u) { BReactor_Quit(static_cast<BReactor*>(u), 0); }, &reactor);
        BReactor_SetTimer(&reactor, &t);
        Run();
        BReactor_StopTimer(&reactor, &t);
    }
    // Runs the loop until pred holds, looking every millisecond; false when the watchdog ended it.
    bool RunUntil(std::function<bool()> pred) {
        struct Poll {
            BReactor* reactor;
            std::function<bool()> pred;
            BReactorTimer timer;
        } p{&reactor, std::move(pred), {}};
        BReactorTimer_Init(
            &p.timer, 1,
            [](void* u) {
                Poll* p = static_cast<Poll*>(u);
                if (p->pred()) BReactor_Quit(p->reactor, 0);
                else BReactor_SetTimer(p->reactor, &p->timer);
            },
            &p);
        if (p.pred()) return true;
        BReactor_SetTimer(&reactor, &p.timer);
        Run();
        BReactor_StopTimer(&reactor, &p.timer);
        return p.pred();
    }

    BReactor reactor;
    BReactorTimer watchdog;
};

struct Client {
    BReactor* reactor;
    BConnector connector;
    BConnection con;
    bool have_con = false;
    bool in_call = false;
    std::vector<int> connect_results;
    std::vector<int> events;
    // streams
    std::vector<uint8_t> to_send;
    size_t sent = 0;
    std::vector<uint8_t> received;
    size_t expect_received = 0;
    uint8_t rbuf[7000];
    int short_sends = 0;
    int last_offer = 0;
    bool quit_on_event = true;
    // after BConnection_ShutdownSend: completions are recorded, nothing more is offered
    bool send_shut = false;
    std::vector<int> dones_after_shut;
    // opened at the first send taken in part
    Gate* on_short_send = nullptr;
};

void ConnectionEvent(void* user, int event) {
    Client* c = static_cast<Client*>(user);
    c->events.push_back(event);
    if (c->quit_on_event) BReactor_Quit(c->reactor, 0);
}

void ConnectResult(void* user, int is_error) {
    Client* c = static_cast<Client*>(user);
    EXPECT_FALSE(c->in_call) << "connect completed inside BConnector_Init";
    c->connect_results.push_back(is_error);
    if (!is_error) {
        EXPECT_EQ(BConnection_Init(&c->con, &c->connector, c->reactor, c, ConnectionEvent), 1);
        c->have_con = true;
    }
    BReactor_Quit(c->reactor, 0);
}

void StartConnect(Client& c, BAddr addr) {
    c.in_call = true;
    ASSERT_EQ(BConnector_Init(&c.connector, addr, c.reactor, &c, ConnectResult), 1);
    c.in_call = false;
}

void FreeClient(Client& c) {
    if (c.have_con) BConnection_Free(&c.con);
    BConnector_Free(&c.connector);
}

TEST_F(ConnectionTest, ConnectCompletesFromTheLoop) {
    Peer peer;
    ASSERT_TRUE(peer.ok());
    peer.Serve([](int) {});
    Client c{};
    c.reactor = &reactor;
    StartConnect(c, peer.addr());
    EXPECT_TRUE(c.connect_results.empty());
    Run();
    ASSERT_EQ(c.connect_results, std::vector<int>{0});
    EXPECT_TRUE(c.have_con);
    FreeClient(c);
}

TEST_F(ConnectionTest, RefusedConnectReportsTheErrorFlag) {
    Client c{};
    c.reactor = &reactor;
    StartConnect(c, ClosedPort());
    EXPECT_TRUE(c.connect_results.empty());
    Run();
    ASSERT_EQ(c.connect_results, std::vector<int>{1});
    EXPECT_TRUE(Logged("BConnection: connection failed"));
    FreeClient(c);
}

TEST_F(ConnectionTest, UnsupportedAddressFailsAtOnce) {
    Client c{};
    c.reactor = &reactor;
    EXPECT_EQ(BConnector_Init(&c.connector, BAddr(), &reactor, &c, ConnectResult), 0);
    EXPECT_TRUE(Logged("BConnection: address not supported"));
}

void SendMore(Client* c);

void SendDone(void* user, int n) {
    Client* c = static_cast<Client*>(user);
    EXPECT_FALSE(c->in_call) << "send completed inside the call";
    EXPECT_GE(n, 1);
    EXPECT_LE(n, c->last_offer);
    if (n < c->last_offer) {
        c->short_sends++;
        if (c->on_short_send) c->on_short_send->Open();
    }
    c->sent += n;
    if (c->send_shut) {
        c->dones_after_shut.push_back(n);
        return;
    }
    if (c->sent < c->to_send.size()) SendMore(c);
}

void SendMore(Client* c) {
    c->last_offer = static_cast<int>(std::min<size_t>(c->to_send.size() - c->sent, 1 << 20));
    c->in_call = true;
    ByteStream_Start(BConnection_GetSendInterface(&c->con), c->to_send.data() + c->sent, c->last_offer);
    c->in_call = false;
}

void RecvDone(void* user, int n) {
    Client* c = static_cast<Client*>(user);
    EXPECT_FALSE(c->in_call) << "receive completed inside the call";
    c->received.insert(c->received.end(), c->rbuf, c->rbuf + n);
    c->in_call = true;
    ByteStream_Start(BConnection_GetRecvInterface(&c->con), c->rbuf, sizeof(c->rbuf));
    c->in_call = false;
}

TEST_F(ConnectionTest, StreamsCarryMegabytesBothWaysWithPartialSends) {
    Peer peer;
    ASSERT_TRUE(peer.ok());
    const size_t total = 4 << 20;
    // echo everything back, starting once the client's sends are being cut short
    Gate cut_short;
    peer.Serve([total, &cut_short](int s) {
        cut_short.Wait();
        std::vector<uint8_t> buf(65536);
        size_t done = 0;
        while (done < total) {
            const ssize_t n = read(s, buf.data(), buf.size());
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
                const ssize_t w = write(s, buf.data() + off, n - off);
                if (w <= 0) return;
                off += w;
            }
            done += n;
        }
    });
    Client c{};
    c.reactor = &reactor;
    c.quit_on_event = true;
    c.on_short_send = &cut_short;
    StartConnect(c, peer.addr());
    Run();
    ASSERT_TRUE(c.have_con);
    // a fixed send buffer far below the 1 MB offered: sends are taken in part
    int sndbuf = 65536;
    setsockopt(c.con.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));

    c.to_send.resize(total);
    for (size_t i = 0; i < total; i++) c.to_send[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    FlowIface_SetUser(BConnection_GetSendInterface(&c.con), SendDone, &c);
    FlowIface_SetUser(BConnection_GetRecvInterface(&c.con), RecvDone, &c);
    SendMore(&c);
    c.in_call = true;
    ByteStream_Start(BConnection_GetRecvInterface(&c.con), c.rbuf, sizeof(c.rbuf));
    c.in_call = false;
    // the peer closes after echoing everything: receive-closed ends the run
    Run();
    EXPECT_EQ(c.events, std::vector<int>{BCONNECTION_EVENT_RECVCLOSED});
    EXPECT_EQ(c.sent, total);
    EXPECT_GT(c.short_sends, 0);
    ASSERT_EQ(c.received.size(), total);
    EXPECT_TRUE(c.received == c.to_send);
    peer.Join();
    FreeClient(c);
}

TEST_F(ConnectionTest, PeerCloseIsReportedOnceAndNoMoreReceivesComplete) {
    Peer peer;
    ASSERT_TRUE(peer.ok());
    peer.Serve([](int s) { EXPECT_EQ(write(s, "abc", 3), 3); });
    Client c{};
    c.reactor = &reactor;
    StartConnect(c, peer.addr());
    Run();
    ASSERT_TRUE(c.have_con);
    FlowIface_SetUser(BConnection_GetRecvInterface(&c.con), RecvDone, &c);
    ByteStream_Start(BConnection_GetRecvInterface(&c.con), c.rbuf, sizeof(c.rbuf));
    Run();  // until the first event
    c.quit_on_event = false;
    RunFor(20);  // nothing follows it
    EXPECT_EQ(std::string(c.received.begin(), c.received.end()), "abc");
    EXPECT_EQ(c.events, std::vector<int>{BCONNECTION_EVENT_RECVCLOSED});
    EXPECT_TRUE(c.con.recv_closed);
    peer.Join();
    FreeClient(c);
}

// The peer resets only once the loop has seen the connect: a reset before it would fail the connect.
void ServeResetAfter(Gate* connected, int s) {
    connected->Wait();
    linger l{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

TEST_F(ConnectionTest, ResetByPeerIsAnError) {
    Peer peer;
    ASSERT_TRUE(peer.ok());
    Gate connected;
    peer.Serve([&connected](int s) { ServeResetAfter(&connected, s); });
    Client c{};
    c.reactor = &reactor;
    StartConnect(c, peer.addr());
    Run();
    connected.Open();
    ASSERT_TRUE(c.have_con);
    FlowIface_SetUser(BConnection_GetRecvInterface(&c.con), RecvDone, &c);
    ByteStream_Start(BConnection_GetRecvInterface(&c.con), c.rbuf, sizeof(c.rbuf));
    Run();
    EXPECT_EQ(c.events, std::vector<int>{BCONNECTION_EVENT_ERROR});
    EXPECT_TRUE(Logged("BConnection: receiving failed"));
    peer.Join();
    FreeClient(c);
}

TEST_F(ConnectionTest, FreeWithAReceiveInFlightDeliversNothingAndClosesTheSocket) {
    Peer peer;
    ASSERT_TRUE(peer.ok());
    std::atomic<int> peer_read{-2};
    Gate freed;
    peer.Serve([&](int s) {
        freed.Wait();
        // data sent after the free reaches nobody; the closed socket reads as EOF or reset
        ssize_t w = write(s, "late", 4);
        (void)w;
        char b[8];
        peer_read.store(static_cast<int>(read(s, b, sizeof(b))));
    });
    Client c{};
    c.reactor = &reactor;
    StartConnect(c, peer.addr());
    Run();
    ASSERT_TRUE(c.have_con);
    FlowIface_SetUser(
        BConnection_GetRecvInterface(&c.con), [](void*, int) { ADD_FAILURE() << "receive completed after free"; }, &c);
    ByteStream_Start(BConnection_GetRecvInterface(&c.con), c.rbuf, sizeof(c.rbuf));
    ASSERT_TRUE(RunUntil([&] { return BReactorIo_IsBusy(&c.con.recv_io) != 0; })) << "the receive is armed";
    BConnection_Free(&c.con);
    c.have_con = false;
    freed.Open();
    peer.Join();
    RunFor(10);
    EXPECT_LE(peer_read.load(), 0);
    EXPECT_TRUE(c.events.empty());
    FreeClient(c);
}

// What the peer of a half-closing client saw: the bytes up to the end of the stream.
struct HalfClosePeer {
    std::vector<uint8_t> got;
    std::atomic<bool> saw_end{false};
    std::atomic<bool> done{false};
};

// Reads to the end of the stream (once `go` opens, so that the client's sends meet a full
// socket), then answers "reply" on the still open direction and closes.
void ServeHalfClose(HalfClosePeer* p, int s, Gate* go) {
    go->Wait();
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::vector<uint8_t> buf(65536);
    for (;;) {
        const ssize_t n = read(s, buf.data(), buf.size());
        if (n < 0) break;  // time-out: no end of stream
        if (n == 0) {
            p->saw_end.store(true);
            break;
        }
        p->got.insert(p->got.end(), buf.begin(), buf.begin() + n);
    }
    if (p->saw_end.load()) {
        EXPECT_EQ(write(s, "reply", 5), 5);
    }
    p->done.store(true);
}

struct ShutdownCase {
    const char* name;
    size_t size;
    enum When { AfterDone, WithOfferQueued, WhileWriting } when;
};

TEST_F(ConnectionTest, ShutdownSendDeliversEverythingThenTheEndAndKeepsReceiving) {
    const ShutdownCase cases[] = {
        {"nothing queued", 5, ShutdownCase::AfterDone},
        {"offer not yet started", 3 << 20, ShutdownCase::WithOfferQueued},
        {"offer being written in part", 3 << 20, ShutdownCase::WhileWriting},
    };
    for (const ShutdownCase& sc : cases) {
        SCOPED_TRACE(sc.name);
        g_log.clear();
        Peer peer;
        ASSERT_TRUE(peer.ok());
        HalfClosePeer seen;
        // the peer reads nothing until the client has asked for the end
        Gate shut;
        peer.Serve([&seen, &shut](int s) { ServeHalfClose(&seen, s, &shut); });
        Client c{};
        c.reactor = &reactor;
        StartConnect(c, peer.addr());
        Run();
        ASSERT_TRUE(c.have_con);
        int sndbuf = 65536;
        setsockopt(c.con.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
        c.to_send.resize(sc.size);
        for (size_t i = 0; i < sc.size; i++) c.to_send[i] = static_cast<uint8_t>(i * 13 + (i >> 9));

        FlowIface_SetUser(BConnection_GetSendInterface(&c.con), SendDone, &c);
        FlowIface_SetUser(BConnection_GetRecvInterface(&c.con), RecvDone, &c);
        ByteStream_Start(BConnection_GetRecvInterface(&c.con), c.rbuf, sizeof(c.rbuf));
        SendMore(&c);
        if (sc.when == ShutdownCase::AfterDone) {
            ASSERT_TRUE(RunUntil([&] { return c.sent == sc.size; }));
        } else if (sc.when == ShutdownCase::WhileWriting) {
            // the peer does not read yet: after the first partial sends an offer waits in the loop
            ASSERT_TRUE(RunUntil([&] { return c.sent > 0 && c.con.send_io.fd != nullptr; }))
                << "no write waiting in the loop";
            ASSERT_TRUE(c.con.send_busy);
        }
        // what the peer must get: everything sent so far plus the whole offer still queued
        const size_t before = c.sent;
        const size_t expect = sc.when == ShutdownCase::AfterDone ? sc.size : before + size_t(c.last_offer);
        c.send_shut = true;
        c.in_call = true;
        BConnection_ShutdownSend(&c.con);
        BConnection_ShutdownSend(&c.con);  // again: nothing more
        c.in_call = false;
        shut.Open();
        // the peer answers after the end, then closes: receive-closed ends the run
        Run();
        EXPECT_EQ(c.events, std::vector<int>{BCONNECTION_EVENT_RECVCLOSED});
        if (sc.when == ShutdownCase::AfterDone) {
            EXPECT_TRUE(c.dones_after_shut.empty());
        } else {
            EXPECT_EQ(c.dones_after_shut, std::vector<int>{c.last_offer}) << "the queued offer completes whole, once";
        }
        EXPECT_EQ(c.sent, expect);
        EXPECT_EQ(std::string(c.received.begin(), c.received.end()), "reply");
        peer.Join();
        EXPECT_TRUE(seen.saw_end.load());
        ASSERT_EQ(seen.got.size(), expect);
        EXPECT_TRUE(std::equal(seen.got.begin(), seen.got.end(), c.to_send.begin()));
        FreeClient(c);
    }
}

TEST_F(ConnectionTest, ShutdownSendOnAResetConnectionReportsAnErrorFromTheLoop) {
    Peer peer;
    ASSERT_TRUE(peer.ok());
    Gate connected;
    peer.Serve([&connected](int s) { ServeResetAfter(&connected, s); });
    Client c{};
    c.reactor = &reactor;
    StartConnect(c, peer.addr());
    Run();
    connected.Open();
    ASSERT_TRUE(c.have_con);
    peer.Join();
    // the reset has arrived; nobody receives, so nothing is reported
    ASSERT_TRUE(WaitForReset(c.con.fd, 5000));
    c.quit_on_event = false;
    RunFor(10);
    ASSERT_TRUE(c.events.empty());
    c.quit_on_event = true;
    BConnection_ShutdownSend(&c.con);
    EXPECT_TRUE(c.events.empty()) << "reported inside the call";
    Run();
    EXPECT_EQ(c.events, std::vector<int>{BCONNECTION_EVENT_ERROR});
    EXPECT_TRUE(Logged("BConnection: shutdown failed"));
    FreeClient(c);
}

TEST_F(ConnectionTest, ConnectsOverIPv6Loopback) {
    Peer peer(AF_INET6);
    if (!peer.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    peer.Serve([](int s) { EXPECT_EQ(write(s, "v6", 2), 2); });
    Client c{};
    c.reactor = &reactor;
    StartConnect(c, peer.addr());
    Run();
    ASSERT_EQ(c.connect_results, std::vector<int>{0});
    c.quit_on_event = true;
    FlowIface_SetUser(BConnection_GetRecvInterface(&c.con), RecvDone, &c);
    ByteStream_Start(BConnection_GetRecvInterface(&c.con), c.rbuf, sizeof(c.rbuf));
    Run();
    EXPECT_EQ(std::string(c.received.begin(), c.received.end()), "v6");
    peer.Join();
    FreeClient(c);
}

}  // namespace
