// The UDP-gateway client against a scripted gateway on loopback: the gateway answers the SOCKS5
// handshake itself, records every frame the client sends and sends the frames the test gives it.
#include "base/BLog.h"
#include "base/DebugObject.h"
#include "system/BTime.h"
#include "system/testing.h"
#include "system/udpgw_proto.h"
#include "tun2socks/SocksUdpGwClient.h"
#include "tun2socks/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::string Hex(const Bytes& b) {
    std::string out;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof(buf), "%02x ", x);
        out += buf;
    }
    return out;
}

BAddr Ip4(const char* ip, uint16_t port) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    return BAddr_MakeIPv4(a.s_addr, htons(port));
}

BAddr Ip6(const char* ip, uint16_t port) {
    in6_addr a{};
    inet_pton(AF_INET6, ip, &a);
    return BAddr_MakeIPv6(a.s6_addr, htons(port));
}

Bytes Le16(int v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}

// A whole frame as the gateway sends it.
Bytes Frame(uint8_t flags, uint16_t conid, const BAddr& addr, const Bytes& data) {
    Bytes out(UDPGW_LENGTH_PREFIX + UDPGW_MAX_HEADER + data.size());
    const size_t n = UdpGw_EncodeFrame(flags, conid, addr, data.data(), data.size(), out.data(), out.size());
    out.resize(n);
    return out;
}

// A frame with an arbitrary body.
Bytes RawFrame(const Bytes& body) {
    Bytes out;
    out.reserve(2 + body.size());
    out.push_back(uint8_t(body.size()));
    out.push_back(uint8_t(body.size() >> 8));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct Received {
    int link;  // which accepted connection, from 0
    Bytes body;
    Clock::time_point at;
};

// The gateway: SOCKS5 without authentication, then frames both ways.  One link at a time.
class ScriptedGateway {
public:
    ScriptedGateway() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
        socklen_t len = sizeof(sa);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        addr_ = BAddr_MakeIPv4(sa.sin_addr.s_addr, sa.sin_port);
        thread_ = std::thread([this] { Loop(); });
    }
    ~ScriptedGateway() {
        stop_ = true;
        thread_.join();
        close(fd_);
        std::lock_guard<std::mutex> lock(mutex_);
        if (conn_ >= 0) close(conn_);
    }
    BAddr addr() const { return addr_; }

    // While paused, connections wait in the backlog without an answer.
    void SetPaused(bool paused) { paused_ = paused; }
    // Ends the current link (the client sees the stream end).
    void CloseLink() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    }
    bool Send(const Bytes& b) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (conn_ < 0 || !up_) return false;
        return write(conn_, b.data(), b.size()) == ssize_t(b.size());
    }
    int links() {
        std::lock_guard<std::mutex> lock(mutex_);
        return links_;
    }
    bool up() {
        std::lock_guard<std::mutex> lock(mutex_);
        return up_;
    }
    std::vector<Received> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    size_t frameCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_.size();
    }
    std::vector<Bytes> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    Clock::time_point upAt() {
        std::lock_guard<std::mutex> lock(mutex_);
        return up_at_;
    }

private:
    void Loop() {
        Bytes in;
        size_t handshake = 0;  // bytes of the handshake consumed so far
        while (!stop_) {
            pollfd p[2];
            int n = 0;
            int conn;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                conn = conn_;
            }
            if (conn >= 0) p[n++] = {conn, POLLIN, 0};
            if (conn < 0 && !paused_) p[n++] = {fd_, POLLIN, 0};
            if (poll(p, nfds_t(n), 10) <= 0) continue;
            if (conn < 0) {
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                std::lock_guard<std::mutex> lock(mutex_);
                conn_ = c;
                up_ = false;
                in.clear();
                handshake = 0;
                continue;
            }
            uint8_t buf[4096];
            const ssize_t r = read(conn, buf, sizeof(buf));
            if (r <= 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                close(conn_);
                conn_ = -1;
                if (up_) links_++;
                up_ = false;
                continue;
            }
            in.insert(in.end(), buf, buf + r);
            if (!up_) {
                // greeting 05 01 00, then a CONNECT for an IPv4 address
                if (handshake == 0 && in.size() >= 3) {
                    in.erase(in.begin(), in.begin() + 3);
                    handshake = 3;
                    const uint8_t reply[2] = {5, 0};
                    (void)!write(conn, reply, 2);
                }
                if (handshake == 3 && in.size() >= 10) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.emplace_back(in.begin(), in.begin() + 10);
                    in.erase(in.begin(), in.begin() + 10);
                    const uint8_t reply[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0x1c, 0x84};
                    (void)!write(conn, reply, 10);
                    up_ = true;
                    up_at_ = Clock::now();
                }
                if (!up_) continue;
            }
            for (;;) {
                const size_t span = UdpGw_FrameSpan(in.data(), in.size());
                if (span == 0) break;
                std::lock_guard<std::mutex> lock(mutex_);
                frames_.push_back({links_, Bytes(in.begin() + 2, in.begin() + long(span)), Clock::now()});
                in.erase(in.begin(), in.begin() + long(span));
            }
        }
    }

    int fd_ = -1;
    BAddr addr_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::mutex mutex_;
    int conn_ = -1;
    bool up_ = false;
    int links_ = 0;  // links that ended
    Clock::time_point up_at_;
    std::vector<Received> frames_;
    std::vector<Bytes> requests_;
};

struct LogLine {
    int channel;
    int level;
    std::string text;
    Clock::time_point at;
};
std::mutex g_log_mutex;
std::vector<LogLine> g_log;

void CaptureLog(int channel, int level, const char* line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back({channel, level, line, Clock::now()});
}

int CountLog(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    int n = 0;
    for (const LogLine& l : g_log) n += l.text == text;
    return n;
}

struct Delivered {
    BAddr local;
    BAddr remote;
    Bytes data;
};

const BAddr kGatewayAddr = Ip4("127.0.0.1", 7300);
constexpr int kUdpMtu = 1472;

class UdpGwClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        objects_before_ = DebugObjectGlobal_Count();
        BTime_Init();
        BLog_GlobalInit();
        BLog_SetOutput(CaptureLog, nullptr);
        ASSERT_EQ(BReactor_Init(&reactor_), 1);
        BReactorTimer_Init(&poll_timer_, 1, PollTimer, this);
        auth_[0] = BSocksClient_auth_none();
    }
    void TearDown() override {
        if (have_client_) SocksUdpGwClient_Free(&client_);
        BReactor_StopTimer(&reactor_, &poll_timer_);
        SocksUdpGwClient_SetTimesForTest(0, 0);
        if (frozen_) BTime_ThawForTest();
        BReactor_Free(&reactor_);
        BLog_GlobalFree();
        EXPECT_EQ(DebugObjectGlobal_Count(), objects_before_) << "records left alive";
    }

    void StartClient(BAddr server) {
        ASSERT_EQ(
            SocksUdpGwClient_Init(&client_, kUdpMtu, 8, server, auth_, 1, kGatewayAddr, &reactor_, this, OnReceived),
            1);
        have_client_ = true;
    }

    // Stops the engine clock for the rest of the test (RunUntil keeps the real time).
    void FreezeClock() {
        BTime_FreezeForTest();
        frozen_ = true;
    }
    // Moves the stopped clock to `at`.
    void ClockTo(btime_t at) {
        ASSERT_GE(at, BTime_GetMs());
        BTime_AdvanceForTest(at - BTime_GetMs());
    }
    // Nothing is on its way to the gateway: the idle monitor's timer runs again.
    bool Idle() { return BReactorTimer_IsRunning(&client_.udpgw_client.send_monitor.timer) != 0; }
    // Runs the loop until pred holds (true) or the (real) time is up (false).
    bool RunUntil(const std::function<bool()>& pred, int timeout_ms) {
        pred_ = pred;
        deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
        met_ = false;
        BReactor_SetTimer(&reactor_, &poll_timer_);
        reactor_.exiting.store(0);
        BReactor_Run(&reactor_);
        BReactor_StopTimer(&reactor_, &poll_timer_);
        return met_;
    }
    void RunFor(int ms) {
        RunUntil([] { return false; }, ms);
    }
    // Runs pending jobs only.
    void Drain() {
        while (BJob* j = reactor_.jobs_top) {
            BJob_Unset(j);
            j->handler(j->user);
        }
    }
    // One datagram, as the device path gives it: the jobs run before the next one.
    void Send(BAddr local, BAddr remote, const Bytes& data, int is_dns = 0) {
        payloads_.push_back(data);
        const Bytes& p = payloads_.back();
        SocksUdpGwClient_SendDatagram(&client_, local, remote, is_dns, p.data(), int(p.size()));
        Drain();
    }

    static void PollTimer(void* user) {
        UdpGwClientTest* t = static_cast<UdpGwClientTest*>(user);
        if (t->pred_()) {
            t->met_ = true;
            BReactor_Quit(&t->reactor_, 0);
            return;
        }
        if (Clock::now() >= t->deadline_) {
            BReactor_Quit(&t->reactor_, 0);
            return;
        }
        BReactor_SetTimer(&t->reactor_, &t->poll_timer_);
    }
    static void OnReceived(void* user, BAddr local, BAddr remote, const uint8_t* data, int len) {
        UdpGwClientTest* t = static_cast<UdpGwClientTest*>(user);
        t->delivered_.push_back({local, remote, Bytes(data, data + len)});
    }

    BReactor reactor_;
    BReactorTimer poll_timer_;
    std::function<bool()> pred_;
    Clock::time_point deadline_;
    bool met_ = false;
    BSocksClient_auth_info auth_[1];
    SocksUdpGwClient client_;
    bool have_client_ = false;
    std::deque<Bytes> payloads_;
    std::vector<Delivered> delivered_;
    long objects_before_ = 0;
    bool frozen_ = false;
};

// What a frame body says.
struct Body {
    uint8_t flags;
    uint16_t conid;
    BAddr addr;
    Bytes data;
};

Body Parse(const Bytes& body) {
    UdpGwFrame f;
    EXPECT_EQ(UdpGw_DecodeBody(body.data(), body.size(), &f), UDPGW_DECODE_OK) << Hex(body);
    return {f.flags, f.conid, f.addr, Bytes(f.data, f.data + f.dataLen)};
}

TEST_F(UdpGwClientTest, FramesBothWays) {
    ScriptedGateway gw;
    StartClient(gw.addr());
    ASSERT_TRUE(RunUntil([&] { return gw.up(); }, 5000));
    // The link is a CONNECT to the gateway address.
    ASSERT_EQ(gw.requests().size(), 1u);
    EXPECT_EQ(gw.requests()[0], Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1c, 0x84}));

    const BAddr app = Ip4("10.0.0.2", 40000);
    const BAddr echo = Ip4("192.0.2.7", 7);
    const BAddr app6 = Ip6("fd00::2", 40001);
    const BAddr echo6 = Ip6("2001:db8::7", 5353);
    const BAddr dns = Ip4("10.0.0.1", 53);
    Send(app, echo, {'a'});
    Send(app, echo, {'b', 'c'});
    Send(app6, echo6, {});
    Send(app, dns, {'q'}, 1);
    Send(app6, echo6, Bytes(kUdpMtu, 0x5a));
    ASSERT_TRUE(RunUntil([&] { return gw.frameCount() >= 5; }, 5000));

    const std::vector<Received> frames = gw.frames();
    ASSERT_EQ(frames.size(), 5u);
    // Per connection the order holds; the fair queue may interleave connections.
    std::vector<Body> to_echo, to_echo6, to_dns;
    for (const Received& r : frames) {
        Body b = Parse(r.body);
        if (BAddr_Equal(b.addr, echo)) to_echo.push_back(b);
        else if (BAddr_Equal(b.addr, echo6)) to_echo6.push_back(b);
        else if (BAddr_Equal(b.addr, dns)) to_dns.push_back(b);
        else ADD_FAILURE() << "frame to an unknown address: " << Hex(r.body);
    }
    ASSERT_EQ(to_echo.size(), 2u);
    ASSERT_EQ(to_echo6.size(), 2u);
    ASSERT_EQ(to_dns.size(), 1u);
    // First frames of a connection carry the rebind flag, later ones do not.
    EXPECT_EQ(to_echo[0].flags, UDPGW_FLAG_REBIND);
    EXPECT_EQ(to_echo[0].data, Bytes({'a'}));
    EXPECT_EQ(to_echo[1].flags, 0);
    EXPECT_EQ(to_echo[1].data, Bytes({'b', 'c'}));
    EXPECT_EQ(to_echo6[0].flags, UDPGW_FLAG_REBIND | UDPGW_FLAG_IPV6);
    EXPECT_TRUE(to_echo6[0].data.empty());
    EXPECT_EQ(to_echo6[1].flags, UDPGW_FLAG_IPV6);
    EXPECT_EQ(to_echo6[1].data, Bytes(kUdpMtu, 0x5a));
    EXPECT_EQ(to_dns[0].flags, UDPGW_FLAG_REBIND | UDPGW_FLAG_DNS);
    EXPECT_EQ(to_echo[0].conid, to_echo[1].conid);
    EXPECT_EQ(to_echo6[0].conid, to_echo6[1].conid);
    EXPECT_EQ((std::set<uint16_t>{to_echo[0].conid, to_echo6[0].conid, to_dns[0].conid}),
              (std::set<uint16_t>{0, 1, 2}));
    // The body on the stream is exactly flags, id (little-endian), address, port, data.
    for (const Received& r : frames) {
        if (r.body.size() == 10 && r.body[9] == 'a') {
            EXPECT_EQ(r.body,
                      Bytes({2, uint8_t(to_echo[0].conid), uint8_t(to_echo[0].conid >> 8), 192, 0, 2, 7, 0, 7, 'a'}));
        }
    }

    const uint16_t id4 = to_echo[0].conid;
    const uint16_t id6 = to_echo6[0].conid;
    struct {
        const char* what;
        Bytes bytes;
        const char* logged;  // error line expected, or null for a silent drop or a delivery
        bool delivered;
    } replies[] = {
        {"reply for the IPv4 connection", Frame(0, id4, echo, {'r', '1'}), nullptr, true},
        {"reply for the IPv6 connection", Frame(0, id6, echo6, {'r', '2'}), nullptr, true},
        {"empty reply", Frame(0, id4, echo, {}), nullptr, true},
        {"reply from another port", Frame(0, id4, Ip4("192.0.2.7", 8), {'x'}), nullptr, false},
        {"reply from another family", Frame(0, id4, echo6, {'x'}), nullptr, false},
        {"unknown id", Frame(0, 777, echo, {'x'}), "unknown conid", false},
        {"id beyond the limit", Frame(0, 4000, echo, {'x'}), "unknown conid", false},
        {"header cut short", RawFrame({0, 0}), "missing header", false},
        {"IPv4 address cut short", RawFrame({0, 0, 0, 192, 0, 2, 7, 0}), "missing ipv4 address", false},
        {"IPv6 address cut short", RawFrame(Bytes(20, 0x08)), "missing ipv6 address", false},
        {"more data than the UDP MTU", Frame(0, id4, echo, Bytes(kUdpMtu + 1, 1)), "too much data", false},
        {"reply split into pieces", Frame(0, id4, echo, {'s', 'p', 'l', 'i', 't'}), nullptr, true},
    };
    for (const auto& r : replies) {
        SCOPED_TRACE(r.what);
        const size_t before = delivered_.size();
        const int errors_before = r.logged ? CountLog(r.logged) : 0;
        if (std::string(r.what) == "reply split into pieces") {
            for (uint8_t b : r.bytes) {
                ASSERT_TRUE(gw.Send({b}));
                RunFor(2);
            }
        } else {
            ASSERT_TRUE(gw.Send(r.bytes));
        }
        // A marker reply behind each case shows the case was processed; the previous case's marker
        // is still the last delivery until this one's arrives.
        ASSERT_TRUE(gw.Send(Frame(0, id4, echo, {'m'})));
        ASSERT_TRUE(
            RunUntil([&] { return delivered_.size() > before && delivered_.back().data == Bytes({'m'}); }, 5000));
        EXPECT_EQ(delivered_.size() - before, r.delivered ? 2u : 1u);
        if (r.delivered) {
            const Delivered& d = delivered_[before];
            UdpGwFrame f;
            const Bytes body(r.bytes.begin() + 2, r.bytes.end());
            ASSERT_EQ(UdpGw_DecodeBody(body.data(), body.size(), &f), UDPGW_DECODE_OK);
            EXPECT_EQ(d.data, Bytes(f.data, f.data + f.dataLen));
            const bool v6 = f.flags & UDPGW_FLAG_IPV6;
            EXPECT_TRUE(BAddr_Equal(d.local, v6 ? app6 : app));
            EXPECT_TRUE(BAddr_Equal(d.remote, v6 ? echo6 : echo));
        }
        if (r.logged) {
            EXPECT_EQ(CountLog(r.logged), errors_before + 1);
        }
    }
    // None of that cost the link.
    EXPECT_EQ(gw.links(), 0);
    EXPECT_EQ(CountLog("SOCKS error"), 0);
}

// A frame longer than the link allows ends the link; the client connects again and carries on
// with the same connections.
TEST_F(UdpGwClientTest, OversizedFrameDropsTheLinkAndReconnects) {
    SocksUdpGwClient_SetTimesForTest(0, 200);
    ScriptedGateway gw;
    StartClient(gw.addr());
    ASSERT_TRUE(RunUntil([&] { return gw.up(); }, 5000));
    const BAddr app = Ip4("10.0.0.2", 40000), echo = Ip4("192.0.2.7", 7);
    Send(app, echo, {'1'});
    ASSERT_TRUE(RunUntil([&] { return gw.frameCount() == 1; }, 5000));
    ASSERT_TRUE(gw.Send(Le16(kUdpMtu + UDPGW_MAX_HEADER + 1)));
    ASSERT_TRUE(RunUntil([&] { return CountLog("client reports server error") == 1; }, 5000));
    EXPECT_EQ(CountLog("decoder error"), 1);
    EXPECT_EQ(CountLog("error: packet too large"), 1);
    ASSERT_TRUE(RunUntil([&] { return gw.links() == 1 && gw.up(); }, 5000));
    Send(app, echo, {'2'});
    ASSERT_TRUE(RunUntil([&] { return gw.frameCount() == 2; }, 5000));
    const std::vector<Received> frames = gw.frames();
    EXPECT_EQ(frames[1].link, 1);
    const Body b = Parse(frames[1].body);
    EXPECT_EQ(b.flags, 0) << "the connection survived the reconnect";
    EXPECT_EQ(b.conid, Parse(frames[0].body).conid);
    // The largest frame the link allows still passes.
    ASSERT_TRUE(gw.Send(Frame(0, b.conid, echo, Bytes(kUdpMtu, 3))));
    ASSERT_TRUE(RunUntil([&] { return delivered_.size() == 1; }, 5000));
    EXPECT_EQ(delivered_[0].data, Bytes(kUdpMtu, 3));
}

// The gateway ends the link: datagrams sent meanwhile wait in their connection's queue (up to its
// size; beyond that they are dropped as "out of buffer") and leave in order on the next link.
TEST_F(UdpGwClientTest, DatagramsWaitWhileTheLinkIsDownAndLeaveOnTheNextOne) {
    SocksUdpGwClient_SetTimesForTest(0, 200);
    ScriptedGateway gw;
    StartClient(gw.addr());
    ASSERT_TRUE(RunUntil([&] { return gw.up(); }, 5000));
    const BAddr app = Ip4("10.0.0.2", 40000), echo = Ip4("192.0.2.7", 7);
    Send(app, echo, {0});
    ASSERT_TRUE(RunUntil([&] { return gw.frameCount() == 1; }, 5000));

    gw.SetPaused(true);
    gw.CloseLink();
    ASSERT_TRUE(RunUntil([&] { return CountLog("SOCKS error") == 1; }, 5000));
    constexpr int kSent = 20;
    for (int i = 1; i <= kSent; i++) {
        Bytes d(kUdpMtu, uint8_t(i));
        Send(app, echo, d);
        RunFor(20);  // the client keeps trying to reconnect meanwhile
    }
    const int dropped = CountLog("out of buffer");
    EXPECT_GT(dropped, 0);
    EXPECT_LE(dropped, kSent - 8) << "the queue holds at least its size";
    gw.SetPaused(false);
    const size_t want = 1 + size_t(kSent - dropped);
    ASSERT_TRUE(RunUntil([&] { return gw.frameCount() == want; }, 15000)) << gw.frameCount() << " of " << want;
    RunFor(100);
    const std::vector<Received> frames = gw.frames();
    ASSERT_EQ(frames.size(), want);
    int last = 0;
    for (size_t i = 1; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].link, 1);
        const Body b = Parse(frames[i].body);
        EXPECT_EQ(b.flags, 0);
        ASSERT_EQ(b.data.size(), size_t(kUdpMtu));
        EXPECT_GT(int(b.data[0]), last) << "in order";
        last = b.data[0];
    }
    EXPECT_EQ(last, kSent - dropped) << "the first ones waited; the later ones were dropped";
    EXPECT_EQ(gw.requests().size(), 2u);
    EXPECT_EQ(gw.requests()[1], gw.requests()[0]);
}

// Past the limit the least recently used connection gives its id to the new address pair and
// the frame says so with the rebind flag.
TEST_F(UdpGwClientTest, ConnectionIdsAreReusedPastTheLimit) {
    ScriptedGateway gw;
    StartClient(gw.addr());
    ASSERT_TRUE(RunUntil([&] { return gw.up(); }, 5000));
    const BAddr echo = Ip4("192.0.2.7", 7);
    auto app = [](int i) { return Ip4("10.0.0.2", uint16_t(20000 + i)); };
    for (int i = 0; i < SOCKSUDPGWCLIENT_MAX_CONNECTIONS; i++) Send(app(i), echo, {uint8_t(i), uint8_t(i >> 8)});
    ASSERT_TRUE(RunUntil([&] { return gw.frameCount() == 1000; }, 15000)) << gw.frameCount();
    std::set<int> pairs;
    for (const Received& r : gw.frames()) {
        const Body b = Parse(r.body);
        EXPECT_EQ(b.flags, UDPGW_FLAG_REBIND);
        ASSERT_EQ(b.data.size(), 2u);
        const int pair = b.data[0] | b.data[1] << 8;
        EXPECT_EQ(b.conid, pair) << "ids are handed out in order of creation";
        pairs.insert(pair);
    }
    EXPECT_EQ(pairs.size(), 1000u);
    EXPECT_EQ(UdpGwClient_NumConnections(&client_.udpgw_client), 1000);

    // Pair 0 is used again (no rebind), so pair 1 is now the least recently used.
    Send(app(0), echo, {'k'});
    ASSERT_TRUE(RunUntil([&] { return gw.frameCount() == 1001; }, 5000));
    Body b = Parse(gw.frames().back().body);
    EXPECT_EQ(b.flags, 0);
    EXPECT_EQ(b.conid, 0);

    const BAddr newcomer = Ip4("10.0.0.3", 30000);
    Send(newcomer, echo, {'n', '1'});
    Send(newcomer, echo, {'n', '2'});
    ASSERT_TRUE(RunUntil([&] { return gw.frameCount() == 1003; }, 5000));
    b = Parse(gw.frames()[1001].body);
    EXPECT_EQ(b.flags, UDPGW_FLAG_REBIND);
    EXPECT_EQ(b.conid, 1) << "the id of the least recently used pair";
    EXPECT_EQ(b.data, Bytes({'n', '1'}));
    b = Parse(gw.frames()[1002].body);
    EXPECT_EQ(b.flags, 0);
    EXPECT_EQ(b.conid, 1);
    EXPECT_EQ(UdpGwClient_NumConnections(&client_.udpgw_client), 1000);

    // Replies on id 1 now belong to the newcomer; the old pair is gone.
    ASSERT_TRUE(gw.Send(Frame(0, 1, echo, {'r'})));
    ASSERT_TRUE(RunUntil([&] { return delivered_.size() == 1; }, 5000));
    EXPECT_TRUE(BAddr_Equal(delivered_[0].local, newcomer));
    // A reply counts as use too: pair 2, the least recently used, gets one and so keeps its id.
    ASSERT_TRUE(gw.Send(Frame(0, 2, echo, {'r'})));
    ASSERT_TRUE(RunUntil([&] { return delivered_.size() == 2; }, 5000));
    EXPECT_TRUE(BAddr_Equal(delivered_[1].local, app(2)));
    // The old pair comes back: it takes the id of the least recently used pair now (3).
    Send(app(1), echo, {'o'});
    ASSERT_TRUE(RunUntil([&] { return gw.frameCount() == 1004; }, 5000));
    b = Parse(gw.frames().back().body);
    EXPECT_EQ(b.flags, UDPGW_FLAG_REBIND);
    EXPECT_EQ(b.conid, 3);
}

// With nothing sent for 10 seconds, the client sends exactly 03 00 01 00 00; the idle monitor is
// armed when the client is set up, so the 10 seconds count from there, not from the link.  The
// clock stands still: the test moves it.  (Looked at 2 ms before their due time, as the loop's
// 1-ms pacing timer ends what is due with it.)
TEST_F(UdpGwClientTest, KeepAliveAfterTenIdleSeconds) {
    FreezeClock();
    ScriptedGateway gw;
    gw.SetPaused(true);
    const btime_t start = BTime_GetMs();
    StartClient(gw.addr());
    ClockTo(start + 4000);
    gw.SetPaused(false);
    ASSERT_TRUE(RunUntil([&] { return gw.up(); }, 5000));
    ClockTo(start + SOCKSUDPGWCLIENT_KEEPALIVE_TIME_MS - 2);
    RunFor(20);
    EXPECT_EQ(CountLog("keepalive"), 0);
    ClockTo(start + SOCKSUDPGWCLIENT_KEEPALIVE_TIME_MS);
    ASSERT_TRUE(RunUntil([&] { return gw.frameCount() == 1; }, 5000));
    EXPECT_EQ(RawFrame(gw.frames()[0].body), Bytes({3, 0, 1, 0, 0}));
    EXPECT_EQ(CountLog("keepalive"), 1);
}

// Keep-alives repeat every 10 seconds while the link is idle; traffic puts them off, and the next
// one comes 10 seconds after the last frame.
TEST_F(UdpGwClientTest, KeepAlivesRepeatWhileIdleAndTrafficPutsThemOff) {
    constexpr btime_t kTime = SOCKSUDPGWCLIENT_KEEPALIVE_TIME_MS;
    FreezeClock();
    ScriptedGateway gw;
    const btime_t start = BTime_GetMs();
    StartClient(gw.addr());
    ASSERT_TRUE(RunUntil([&] { return gw.up(); }, 5000));
    const Bytes keepalive = {1, 0, 0};
    for (int i = 1; i <= 3; i++) {
        SCOPED_TRACE(i);
        ClockTo(start + i * kTime - 2);
        RunFor(20);
        EXPECT_EQ(CountLog("keepalive"), i - 1);
        ClockTo(start + i * kTime);
        ASSERT_TRUE(RunUntil([&] { return gw.frameCount() == size_t(i) && Idle(); }, 5000));
        EXPECT_EQ(gw.frames().back().body, keepalive);
    }

    // A datagram every 9998 ms: no keep-alive in between.
    const BAddr app = Ip4("10.0.0.2", 40000), echo = Ip4("192.0.2.7", 7);
    const size_t before = gw.frameCount();
    for (int i = 0; i < 12; i++) {
        ClockTo(BTime_GetMs() + kTime - 2);
        Send(app, echo, {uint8_t(i)});
        ASSERT_TRUE(RunUntil([&] { return gw.frameCount() == before + size_t(i) + 1 && Idle(); }, 5000)) << i;
    }
    EXPECT_EQ(CountLog("keepalive"), 3);
    const btime_t last = BTime_GetMs();
    ClockTo(last + kTime - 2);
    RunFor(20);
    EXPECT_EQ(CountLog("keepalive"), 3);
    ClockTo(last + kTime);
    ASSERT_TRUE(RunUntil([&] { return gw.frameCount() == before + 13; }, 5000));
    const std::vector<Received> all = gw.frames();
    for (size_t i = before; i < before + 12; i++) EXPECT_NE(all[i].body, keepalive) << i;
    EXPECT_EQ(all[before + 12].body, keepalive);
}

// A refused SOCKS connection is tried again every 5 seconds, without end.
TEST_F(UdpGwClientTest, RefusedLinkIsRetriedEveryFiveSeconds) {
    constexpr btime_t kTime = SOCKSUDPGWCLIENT_RECONNECT_TIME_MS;
    // A port nobody listens on: bound, read and released.
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
    close(probe);
    FreezeClock();
    const btime_t start = BTime_GetMs();
    StartClient(BAddr_MakeIPv4(sa.sin_addr.s_addr, sa.sin_port));
    // A datagram sent now waits for the link.
    const BAddr app = Ip4("10.0.0.2", 40000), echo = Ip4("192.0.2.7", 7);
    Send(app, echo, {'w'});
    ASSERT_TRUE(RunUntil([&] { return CountLog("SOCKS error") == 1; }, 5000));
    for (int i = 1; i <= 3; i++) {
        SCOPED_TRACE(i);
        ClockTo(start + i * kTime - 2);
        RunFor(20);
        EXPECT_EQ(CountLog("SOCKS error"), i);
        ClockTo(start + i * kTime);
        ASSERT_TRUE(RunUntil([&] { return CountLog("SOCKS error") == i + 1; }, 5000));
    }
    EXPECT_EQ(CountLog("SOCKS up"), 0);
}

// Freeing the client with connections, queued frames and a live link releases everything (the
// fixture checks the record count).
TEST_F(UdpGwClientTest, FreeWithConnectionsAndALiveLinkReleasesEverything) {
    ScriptedGateway gw;
    StartClient(gw.addr());
    ASSERT_TRUE(RunUntil([&] { return gw.up(); }, 5000));
    for (int i = 0; i < 50; i++) Send(Ip4("10.0.0.2", uint16_t(1000 + i)), Ip4("192.0.2.7", 7), Bytes(100, 1));
    // Some still queued, some on the wire.
    RunFor(1);
    SocksUdpGwClient_Free(&client_);
    have_client_ = false;
    // The gateway sees the link end.
    for (int i = 0; i < 500 && gw.links() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(gw.links(), 1);
}

}  // namespace
