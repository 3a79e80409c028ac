#include "proxy/socket_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "support/deadline.h"
#include "support/peers.h"
#include "support/timer_bounds.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Loopback;

// A connected stream pair, closed at the end of the test.
struct StreamPair {
    int a = -1;
    int b = -1;
    StreamPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~StreamPair() {
        CloseA();
        CloseB();
    }
    void CloseA() {
        if (a >= 0) close(a);
        a = -1;
    }
    void CloseB() {
        if (b >= 0) close(b);
        b = -1;
    }
};

// A TCP socket on 127.0.0.1 with a kernel-chosen port.
int BoundLoopbackSocket(int type, uint16_t* port) {
    const int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// ---- Receiving ----

TEST(SocketRecv, SilentSocketTimesOutWithZero) {
    StreamPair p;
    ASSERT_GE(p.a, 0);
    char buffer[16];
    const auto start = Clock::now();
    EXPECT_EQ(RecvWithTimeout(p.a, buffer, sizeof(buffer), 2), 0);
    EXPECT_TRUE(testsupport::TookAtLeast(Clock::now() - start, std::chrono::seconds(2)));
}

TEST(SocketRecv, DataThenPeerCloseGivesMinusOne) {
    StreamPair p;
    ASSERT_EQ(send(p.b, "hello", 5, 0), 5);
    char buffer[16];
    EXPECT_EQ(RecvWithTimeout(p.a, buffer, sizeof(buffer), 2), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    p.CloseB();
    EXPECT_EQ(RecvWithTimeout(p.a, buffer, sizeof(buffer), 2), -1);
    EXPECT_EQ(RecvWithTimeout(p.a, buffer, sizeof(buffer), 0), -1);
    EXPECT_EQ(RecvWithTimeout(p.a, buffer, sizeof(buffer), -1), -1);
}

TEST(SocketRecv, ZeroSecondsOnEmptyNonBlockingSocketIsNotAnError) {
    StreamPair p;
    ASSERT_TRUE(SetBlocking(p.a, false));
    char c;
    EXPECT_EQ(RecvWithTimeout(p.a, &c, 1, 0), 0);
    ASSERT_TRUE(SetBlocking(p.a, true));
    EXPECT_EQ(fcntl(p.a, F_GETFL) & O_NONBLOCK, 0);
}

TEST(SocketRecv, ReadByteThroughBaseClass) {
    StreamPair p;
    CSocketBase base;
    uint8_t byte = 0;
    EXPECT_EQ(base.ReadByte(p.a, &byte, 1), 0);
    ASSERT_EQ(send(p.b, "\x7f", 1, 0), 1);
    EXPECT_EQ(base.ReadByte(p.a, &byte, 1), 1);
    EXPECT_EQ(byte, 0x7f);
}

TEST(SocketRecv, RecvExactAcrossOneByteSends) {
    StreamPair p;
    std::vector<uint8_t> sent(300);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7);
    std::thread writer([&] {
        for (uint8_t byte : sent) {
            send(p.b, &byte, 1, MSG_NOSIGNAL);
            if (byte % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<uint8_t> got(sent.size());
    EXPECT_EQ(RecvExact(p.a, got.data(), static_cast<int>(got.size()), 5), static_cast<int>(got.size()));
    writer.join();
    EXPECT_EQ(got, sent);
}

TEST(SocketRecv, RecvExactFailsOnShortStreamAndTimeOut) {
    {
        SCOPED_TRACE("peer closes early");
        StreamPair p;
        ASSERT_EQ(send(p.b, "abc", 3, 0), 3);
        p.CloseB();
        char buffer[8];
        EXPECT_EQ(RecvExact(p.a, buffer, 8, 2), -1);
    }
    {
        SCOPED_TRACE("peer stops sending");
        StreamPair p;
        ASSERT_EQ(send(p.b, "abc", 3, 0), 3);
        char buffer[8];
        const auto start = Clock::now();
        EXPECT_EQ(RecvExact(p.a, buffer, 8, 1), -1);
        EXPECT_TRUE(testsupport::TookAtLeast(Clock::now() - start, std::chrono::seconds(1)));
    }
}

// ---- Sending ----

TEST(SocketSend, SendAllDeliversEveryByte) {
    for (int seconds : {-1, 0, 5}) {
        SCOPED_TRACE(seconds);
        StreamPair p;
        std::vector<uint8_t> data(100000);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 8));
        std::vector<uint8_t> got;
        std::thread reader([&] {
            uint8_t buffer[4096];
            while (got.size() < data.size()) {
                const ssize_t n = recv(p.b, buffer, sizeof(buffer), 0);
                if (n <= 0) break;
                got.insert(got.end(), buffer, buffer + n);
            }
        });
        EXPECT_EQ(SendAllWithTimeout(p.a, data.data(), static_cast<int>(data.size()), seconds), 100000);
        reader.join();
        EXPECT_EQ(got, data);
    }
}

TEST(SocketSend, TimeOutReturnsBytesSentSoFarEvenOnBlockingSocket) {
    StreamPair p;  // nobody reads p.b
    std::vector<uint8_t> data(16 << 20, 0x11);
    const auto start = Clock::now();
    const int sent = SendAllWithTimeout(p.a, data.data(), static_cast<int>(data.size()), 1);
    EXPECT_GE(sent, 0);
    EXPECT_LT(sent, static_cast<int>(data.size()));
    EXPECT_TRUE(testsupport::TookAtLeast(Clock::now() - start, std::chrono::seconds(1)));
}

// A peer that reads slowly but steadily is never given up on, though its socket stays unwritable
// for longer than the limit: the kernel wakes a sender only once a third of a large send queue
// has drained, so the relay counts what the peer takes, not when the socket turns writable.
TEST(SocketSend, APeerThatKeepsTakingDataIsNeverGivenUp) {
    // Either end kept off the CPU for the limit on a busy machine would look like a stalled peer:
    // both run ahead of other work where the test may ask for it (the reader inherits the nice).
    const int niceBefore = getpriority(PRIO_PROCESS, 0);
    setpriority(PRIO_PROCESS, 0, -20);
    struct RestoreNice {
        int value;
        ~RestoreNice() { setpriority(PRIO_PROCESS, 0, value); }
    } restore{niceBefore};
    uint16_t port = 0;
    const int listener = BoundLoopbackSocket(SOCK_STREAM, &port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 1), 0);
    const int a = socket(AF_INET, SOCK_STREAM, 0);
    const int sendBuffer = 512 << 10;
    ASSERT_EQ(setsockopt(a, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    const sockaddr_in to = Loopback(port);
    ASSERT_EQ(connect(a, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const int b = accept(listener, nullptr, nullptr);
    ASSERT_GE(b, 0);
    const int receiveBuffer = 16 << 10;
    ASSERT_EQ(setsockopt(b, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);

    const std::vector<uint8_t> data(3 << 19, 0x5a);
    size_t got = 0;
    std::thread reader([&] {
        // 4 KiB every 10 ms: 400 KiB/s, a third of the queue in about a second.
        uint8_t buffer[4096];
        while (got < data.size()) {
            const ssize_t n = recv(b, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const int sent = SendAllWithin(a, data.data(), static_cast<int>(data.size()), testsupport::ScaledMs(300), 50,
                                   [] { return true; });
    const int error = errno;
    shutdown(a, SHUT_WR);
    reader.join();
    EXPECT_EQ(sent, static_cast<int>(data.size())) << std::strerror(error);
    EXPECT_EQ(got, data.size());
    close(a);
    close(b);
    close(listener);
}

TEST(SocketSend, ClosedPeerIsAnErrorNotASignal) {
    StreamPair p;
    p.CloseB();
    const char data[] = "x";
    EXPECT_EQ(SendAllWithTimeout(p.a, data, 1, 1), -1);
    EXPECT_EQ(SendAllWithTimeout(p.a, data, 1, -1), -1);
}

TEST(SocketSend, UdpSendToAndRecvFrom) {
    uint16_t portA = 0, portB = 0;
    const int a = BoundLoopbackSocket(SOCK_DGRAM, &portA);
    const int b = BoundLoopbackSocket(SOCK_DGRAM, &portB);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const sockaddr_in to = Loopback(portB);
    CSocketBase base;
    EXPECT_EQ(base.SendTo(a, "datagram", 8, reinterpret_cast<const sockaddr*>(&to), sizeof(to), 1), 8);
    char buffer[32];
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    EXPECT_EQ(base.RecvFrom(b, buffer, sizeof(buffer), reinterpret_cast<sockaddr*>(&from), &fromLen, 2), 8);
    EXPECT_EQ(std::string(buffer, 8), "datagram");
    EXPECT_EQ(ntohs(from.sin_port), portA);

    const auto start = Clock::now();
    EXPECT_EQ(RecvFromWithTimeout(b, buffer, sizeof(buffer), nullptr, nullptr, 1), 0);
    EXPECT_TRUE(testsupport::TookAtLeast(Clock::now() - start, std::chrono::seconds(1)));
    close(a);
    close(b);
}

// ---- Connecting ----

TEST(SocketConnect, WaitConnectReportsSuccessAndRefusal) {
    uint16_t port = 0;
    const int listener = BoundLoopbackSocket(SOCK_STREAM, &port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 4), 0);
    {
        SCOPED_TRACE("listening port");
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_TRUE(SetBlocking(s, false));
        const sockaddr_in to = Loopback(port);
        const int r = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS);
        EXPECT_EQ(WaitConnect(s, 2), 0);
        close(s);
    }
    close(listener);  // nothing listens there any more
    {
        SCOPED_TRACE("refused port");
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_TRUE(SetBlocking(s, false));
        const sockaddr_in to = Loopback(port);
        const int r = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        if (r != 0 && errno == EINPROGRESS) {
            EXPECT_EQ(WaitConnect(s, 2), -1);
            EXPECT_EQ(errno, ECONNREFUSED);
        } else {
            EXPECT_NE(r, 0);  // refused at once; nothing left to wait for
        }
        close(s);
    }
}

TEST(SocketOptions, TimeoutsAndNoDelay) {
    const struct {
        int which;
        long recvSeconds;
        long sendSeconds;
    } cases[] = {{0, 3, 3}, {1, 3, 0}, {2, 0, 3}, {7, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        CSocketBase base;
        base.SetTimeouts(s, 3, c.which);
        timeval tv{};
        socklen_t len = sizeof(tv);
        getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
        EXPECT_EQ(tv.tv_sec, c.recvSeconds);
        len = sizeof(tv);
        getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
        EXPECT_EQ(tv.tv_sec, c.sendSeconds);
        close(s);
    }
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    SetNoDelay(s);
    int flag = 0;
    socklen_t len = sizeof(flag);
    getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &flag, &len);
    EXPECT_NE(flag, 0);
    close(s);
}

// ---- Address texts ----

TEST(AddressText, StrictDottedParser) {
    const struct {
        const char* text;
        bool ok;
        uint32_t host;
    } cases[] = {
        {"0.0.0.0", true, 0},
        {"127.0.0.1", true, 0x7F000001},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"10.020.3.4", true, 0x0A140304},
        {"256.1.1.1", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1.2.3.4 ", false, 0},
        {" 1.2.3.4", false, 0},
        {"1.2.3.4x", false, 0},
        {"1..3.4", false, 0},
        {"1.2.3.0004", false, 0},
        {"0x7f.0.0.1", false, 0},
        {"-1.2.3.4", false, 0},
        {"", false, 0},
        {"localhost", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        in_addr a{};
        EXPECT_EQ(ParseDottedIPv4(c.text, &a), c.ok);
        if (c.ok) {
            EXPECT_EQ(ntohl(a.s_addr), c.host);
        }
    }
    EXPECT_FALSE(ParseDottedIPv4(nullptr, nullptr));
}

TEST(AddressText, LiteralsAndLoopback) {
    const struct {
        const char* text;
        bool literal;
    } literals[] = {{"::1", true},          {"fe80::1", true}, {"1.2.3.4", true},
                    {"example.org", false}, {"1.2.3", false},  {"", false}};
    for (const auto& c : literals) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsHostLiteral(c.text), c.literal);
    }
    EXPECT_FALSE(IsHostLiteral(nullptr));
    EXPECT_TRUE(IsHostLiteralW(L"::1"));
    EXPECT_TRUE(IsHostLiteralW(L"8.8.8.8"));
    EXPECT_FALSE(IsHostLiteralW(L""));
    EXPECT_FALSE(IsHostLiteralW(nullptr));
    EXPECT_FALSE(IsHostLiteralW(L"n\u00f8de.example"));

    EXPECT_TRUE(IsLoopbackHost(L"127.0.0.1"));
    EXPECT_TRUE(IsLoopbackHost(L"127.200.3.4"));
    EXPECT_FALSE(IsLoopbackHost(L"128.0.0.1"));
    EXPECT_FALSE(IsLoopbackHost(L"localhost"));
    EXPECT_FALSE(IsLoopbackHost(L"127.0.0"));
    EXPECT_FALSE(IsLoopbackHost(nullptr));
    const uint8_t lo[4] = {127, 0, 0, 1}, other[4] = {10, 127, 0, 1};
    EXPECT_TRUE(IsLoopbackAddressRecord(lo));
    EXPECT_FALSE(IsLoopbackAddressRecord(other));
}

// ---- Host cache and resolution ----

class HostCacheTest : public testing::Test {
protected:
    void SetUp() override { DnsCacheClear(); }
    void TearDown() override { DnsCacheClear(); }
};

TEST_F(HostCacheTest, EntriesExpireAfterTwoDays) {
    const int64_t t = 1700000000;
    DnsCacheStoreAt("node.example", "192.0.2.1", t);
    std::string address;
    EXPECT_EQ(DnsCacheLookupAt("node.example", address, t + 172799), 1);
    EXPECT_EQ(address, "192.0.2.1");
    address.clear();
    EXPECT_EQ(DnsCacheLookupAt("node.example", address, t + 172800), 0);
    EXPECT_EQ(DnsCacheLookupAt("node.example", address, t + 172801), 0);
    EXPECT_TRUE(address.empty());
    EXPECT_TRUE(DnsCacheContains("node.example"));
    EXPECT_FALSE(DnsCacheContains("NODE.example"));

    DnsCacheStoreAt("node.example", "192.0.2.2", t + 172801);
    EXPECT_EQ(DnsCacheLookupAt("node.example", address, t + 172802), 1);
    EXPECT_EQ(address, "192.0.2.2");

    DnsCacheStore("fresh.example", "192.0.2.3");
    EXPECT_EQ(DnsCacheLookup("fresh.example", address), 1);
    EXPECT_EQ(address, "192.0.2.3");
}

TEST_F(HostCacheTest, DottedTextDoesNotTouchTheCache) {
    sockaddr_in a{};
    a.sin_zero[0] = 9;
    EXPECT_EQ(ResolveServerAddress(8388, &a, "192.0.2.44"), 1);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohs(a.sin_port), 8388);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0xC000022Cu);
    EXPECT_EQ(a.sin_zero[0], 0);
    EXPECT_FALSE(DnsCacheContains("192.0.2.44"));
}

TEST_F(HostCacheTest, HostNameIsStoredOnceAndCacheWins) {
    sockaddr_in a{};
    ASSERT_EQ(ResolveServerAddress(80, &a, "localhost"), 1);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7F000001u);
    std::string address;
    EXPECT_EQ(DnsCacheLookup("localhost", address), 1);
    EXPECT_EQ(address, "127.0.0.1");

    // A valid entry is used before the resolver.
    DnsCacheStore("localhost", "127.0.0.9");
    ASSERT_EQ(ResolveServerAddress(80, &a, "localhost"), 1);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7F000009u);
    std::string text;
    ASSERT_EQ(ResolveHost("localhost", text), 1);
    EXPECT_EQ(text, "127.0.0.9");
}

TEST_F(HostCacheTest, ExpiredEntryIsResolvedAgainButNotRenewed) {
    DnsCacheStoreAt("localhost", "127.0.0.9", static_cast<int64_t>(time(nullptr)) - 172801);
    sockaddr_in a{};
    ASSERT_EQ(ResolveServerAddress(80, &a, "localhost"), 1);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7F000001u);
    std::string address;
    EXPECT_EQ(DnsCacheLookup("localhost", address), 0);
    std::string text;
    ASSERT_EQ(ResolveHost("localhost", text), 1);
    EXPECT_EQ(text, "127.0.0.1");
    EXPECT_EQ(DnsCacheLookup("localhost", address), 0);
}

TEST_F(HostCacheTest, ResolveHostStoresWhenAbsentAndRejectsEmpty) {
    std::string text;
    ASSERT_EQ(ResolveHost("localhost", text), 1);
    EXPECT_EQ(text, "127.0.0.1");
    EXPECT_TRUE(DnsCacheContains("localhost"));
    EXPECT_EQ(ResolveHost("", text), 0);
    EXPECT_EQ(ResolveHost(nullptr, text), 0);
    sockaddr_in a{};
    EXPECT_EQ(ResolveServerAddress(80, &a, nullptr), 0);
    EXPECT_EQ(ResolveServerAddress(80, &a, ""), 0);
}

TEST_F(HostCacheTest, ConcurrentUseIsSafe) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                const std::string host = "h" + std::to_string((i + t) % 50);
                DnsCacheStore(host, "192.0.2." + std::to_string(i % 250));
                std::string out;
                DnsCacheLookup(host, out);
                DnsCacheContains(host);
            }
        });
    for (auto& th : threads) th.join();
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(DnsCacheContains("h" + std::to_string(i)));
}

// ---- DNS client helpers ----

TEST(SocketClientHelpers, ConnectSendsLengthPrefixedReply) {
    uint16_t port = 0;
    const int listener = BoundLoopbackSocket(SOCK_STREAM, &port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 1), 0);
    std::thread server([&] {
        const int c = accept(listener, nullptr, nullptr);
        if (c < 0) return;
        send(c, "\x01", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send(c, "\x02", 1, MSG_NOSIGNAL);
        char drain;
        recv(c, &drain, 1, 0);  // until the client closes
        close(c);
    });

    SocketClient client;
    ASSERT_EQ(ConnectSocket(client, L"127.0.0.1", port), 1);
    EXPECT_GE(client.sock.get(), 0);
    EXPECT_EQ(ntohs(client.peer.sin_port), port);
    int flag = 0;
    socklen_t len = sizeof(flag);
    getsockopt(client.sock.get(), IPPROTO_TCP, TCP_NODELAY, &flag, &len);
    EXPECT_NE(flag, 0);
    timeval tv{};
    len = sizeof(tv);
    getsockopt(client.sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 3);

    uint16_t length = 0;
    EXPECT_EQ(RecvLength16(client, &length), 1);
    EXPECT_EQ(length, 0x0102);
    CloseSocketClient(client);
    EXPECT_EQ(client.sock.get(), -1);
    CloseSocketClient(client);  // a second close does nothing
    server.join();
    close(listener);
}

TEST(SocketClientHelpers, ConnectFailuresCloseTheSocket) {
    uint16_t port = 0;
    const int unused = BoundLoopbackSocket(SOCK_STREAM, &port);
    ASSERT_GE(unused, 0);
    close(unused);

    SocketClient refused;
    EXPECT_EQ(ConnectSocket(refused, L"127.0.0.1", port), 0);
    EXPECT_EQ(refused.sock.get(), -1);
    EXPECT_EQ(refused.lastError, ECONNREFUSED);

    SocketClient empty;
    sockaddr_in a{};
    EXPECT_EQ(MakeSockaddr(empty, &a, L"", 53), 0);
    EXPECT_EQ(empty.lastError, EINVAL);
    EXPECT_EQ(ConnectSocket(empty, nullptr, 53), 0);
    EXPECT_EQ(empty.sock.get(), -1);

    SocketClient ok;
    ASSERT_EQ(MakeSockaddr(ok, &a, L"127.0.0.1", 53), 1);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohs(a.sin_port), 53);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7F000001u);
    ASSERT_EQ(MakeSockaddr(ok, &a, L"localhost", 5353), 1);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7F000001u);
}

TEST(SocketClientHelpers, UdpBindAnyAndReceive) {
    SocketClient client;
    client.sock.reset(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_EQ(BindAny(client), 1);
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    getsockname(client.sock.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    EXPECT_NE(bound.sin_port, 0);
    SetSocketTimeouts3000(client);

    uint16_t senderPort = 0;
    const int sender = BoundLoopbackSocket(SOCK_DGRAM, &senderPort);
    const sockaddr_in to = Loopback(ntohs(bound.sin_port));
    ASSERT_EQ(sendto(sender, "answer", 6, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 6);
    char buffer[16];
    EXPECT_EQ(RecvFromAny(client, buffer, sizeof(buffer)), 6);
    EXPECT_EQ(std::string(buffer, 6), "answer");
    EXPECT_EQ(client.lastError, 0);

    // A second bind fails and says why.
    EXPECT_EQ(BindAny(client), 0);
    EXPECT_EQ(client.lastError, EINVAL);
    close(sender);
    CloseSocketClient(client);
}

}  // namespace
