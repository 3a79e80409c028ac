// The session limits of the listener, per local user and in all, and stopping the service.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_owner.h"
#include "proxy/socks_client.h"
#include "proxy/socks_service_fixture.h"
#include "proxy/testing.h"
#include "support/deadline.h"
#include "support/timer_bounds.h"

namespace socks_test {
namespace {

class SocksLimitTest : public SocksServiceTest {};

bool WaitForCount(size_t wanted, int timeoutMs) {
    const int64_t deadline = NowMs() + testsupport::ScaledMs(timeoutMs);
    while (GetSessionThreadCount() != wanted) {
        if (NowMs() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// 501 session threads of one user may exist; the user's next connection is closed at once, and a
// slot that frees up is used again.  The sessions wait in their handshake, here for as long as a busy machine may
// take to start all of them.
TEST_F(SocksLimitTest, TheFiveHundredAndSecondConnectionIsClosedAtOnce) {
    struct RestoreWaits {
        ~RestoreWaits() {
            SetClientWaitMsForTest(0);
            SetHandshakeDeadlineMsForTest(0);
        }
    } restore;
    // Thread starts are what a checked build slows down most: the held sessions must outlast them.
    SetClientWaitMsForTest(testsupport::ScaledMs(120000));
    SetHandshakeDeadlineMsForTest(testsupport::ScaledMs(120000));
    UseNode(kNodeTypeSocks5, DeadPort());
    std::vector<UniqueFd> held;
    for (size_t i = 0; i <= kMaxUserSessionThreads; ++i) {
        held.push_back(ConnectTcp(port_));
        ASSERT_TRUE(held.back().valid()) << "connection " << i;
    }
    ASSERT_TRUE(WaitForCount(kMaxUserSessionThreads + 1, 60000)) << GetSessionThreadCount() << " session threads";

    UniqueFd refused = Open();
    SendBytes(refused.get(), Bytes({5, 1, 0}));
    const Outcome out = ReadUntilClose(refused.get(), 10000);
    EXPECT_TRUE(out.closed);
    EXPECT_EQ(Hex(out.bytes), "");
    EXPECT_EQ(GetSessionThreadCount(), kMaxUserSessionThreads + 1);

    held.front().reset();
    ASSERT_TRUE(WaitForCount(kMaxUserSessionThreads, 30000));
    UniqueFd served = Open();
    SendBytes(served.get(), Bytes({5, 1, 0}));
    EXPECT_EQ(Hex(RecvN(served.get(), 2, 10000)), "05 00");

    held.clear();
    served.reset();
}

// Connections made from sockets of another user, as the kernel's socket tables tell their owner.
std::vector<UniqueFd> ConnectAs(uid_t uid, size_t count) {
    std::vector<UniqueFd> sockets = testsupport::SocketsAs(uid, AF_INET, SOCK_STREAM, count);
    const sockaddr_in service = Address("127.0.0.1", GetProxyCorePort());
    for (UniqueFd& fd : sockets) {
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&service), sizeof service) != 0) fd.reset();
    }
    return sockets;
}

// The uid of a system user; nullopt when there is none.
std::optional<uid_t> UidOf(const char* name) {
    const passwd* user = getpwnam(name);
    return user != nullptr ? std::optional<uid_t>(user->pw_uid) : std::nullopt;
}

// The answer to a greeting: "05 00" from a session, "" when the connection was closed at once.
std::string Greet(int fd) {
    SendBytes(fd, Bytes({5, 1, 0}));
    const Outcome out = ReadUntilClose(fd, testsupport::ScaledMs(10000));
    return out.closed || out.bytes.size() >= 2 ? Hex(out.bytes) : "no answer";
}

class SocksUserLimitTest : public SocksLimitTest {
protected:
    void SetUp() override {
        SocksLimitTest::SetUp();
        // Thread starts are what a checked build slows down most: the held sessions must outlast them.
        SetClientWaitMsForTest(testsupport::ScaledMs(120000));
        SetHandshakeDeadlineMsForTest(testsupport::ScaledMs(120000));
    }
    void TearDown() override {
        SetClientWaitMsForTest(0);
        SetHandshakeDeadlineMsForTest(0);
        SetSessionLimitsForTest(0, 0);
        SocksLimitTest::TearDown();
    }
    static bool WaitForUserCount(uid_t user, size_t wanted, int timeoutMs) {
        const int64_t deadline = NowMs() + testsupport::ScaledMs(timeoutMs);
        while (GetSessionThreadCountOfUser(user) != wanted) {
            if (NowMs() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

// One local user's sessions never refuse another's: while 501 sessions of one user (nobody) wait
// in their handshake, that user's next connection is closed at once and root's are served.
TEST_F(SocksUserLimitTest, OneUserAtItsLimitLocksNoOtherUserOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make sockets as another user";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t other = nobody->pw_uid;
    UseNode(kNodeTypeSocks5, DeadPort());
    std::vector<UniqueFd> held = ConnectAs(other, kMaxUserSessionThreads + 1);
    ASSERT_EQ(held.size(), kMaxUserSessionThreads + 1);
    for (size_t i = 0; i < held.size(); ++i) ASSERT_TRUE(held[i]) << "connection " << i;
    ASSERT_TRUE(WaitForCount(kMaxUserSessionThreads + 1, 60000)) << GetSessionThreadCount() << " session threads";

    std::vector<UniqueFd> more = ConnectAs(other, 1);
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(Greet(more[0].get()), "");
    for (int i = 0; i < 3; ++i) {
        UniqueFd root = Open();
        SendBytes(root.get(), Bytes({5, 1, 0}));
        EXPECT_EQ(Hex(RecvN(root.get(), 2, testsupport::ScaledMs(10000))), "05 00") << "root's connection " << i;
    }
    held.clear();
}

// The sessions of all users together are bounded too (threads and descriptors are finite), above
// what one user may have: here 2 per user and 5 in all, so each user may have 3 and all together 6.
TEST_F(SocksUserLimitTest, AllUsersTogetherAreBoundedAboveOneUsersLimit) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make sockets as another user";
    const std::optional<uid_t> nobody = UidOf("nobody"), daemonUser = UidOf("daemon");
    ASSERT_TRUE(nobody && daemonUser);
    const uid_t other = *nobody, third = *daemonUser;
    SetSessionLimitsForTest(2, 5);
    UseNode(kNodeTypeSocks5, DeadPort());

    std::vector<UniqueFd> others = ConnectAs(other, 3);
    ASSERT_TRUE(WaitForUserCount(other, 3, 30000));
    std::vector<UniqueFd> refused = ConnectAs(other, 1);
    EXPECT_EQ(Greet(refused[0].get()), "") << "a fourth session of one user";

    std::vector<UniqueFd> roots;
    for (int i = 0; i < 3; ++i) roots.push_back(Open());
    ASSERT_TRUE(WaitForUserCount(0, 3, 30000)) << "root's sessions are refused for another user's";
    UniqueFd fourthOfRoot = Open();
    EXPECT_EQ(Greet(fourthOfRoot.get()), "") << "a fourth session of root";

    std::vector<UniqueFd> thirdUser = ConnectAs(third, 1);
    EXPECT_EQ(Greet(thirdUser[0].get()), "") << "a seventh session in all";
    roots.front().reset();
    ASSERT_TRUE(WaitForUserCount(0, 2, 30000));
    thirdUser = ConnectAs(third, 1);
    SendBytes(thirdUser[0].get(), Bytes({5, 1, 0}));
    EXPECT_EQ(Hex(RecvN(thirdUser[0].get(), 2, testsupport::ScaledMs(10000))), "05 00") << "once one has ended";
}

// The state letter of /proc/<pid>/stat ('T' while stopped); 0 when it cannot be read.
char ProcessState(pid_t pid) {
    const std::string stat = testsupport::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
}

// A client that closes its connection before the service takes it leaves a socket no one owns any
// more, which the kernel's tables show as root's.  One user's clients that do so, more of them
// than one user may have sessions, count against no user: root's connections, taken right after
// them, are served, and so are those of the user who made them and of a third user.  The service
// (proxy-runner) is held stopped while they connect and close, so every one of them is gone
// before it is taken.
TEST(SocksClientsGoneTest, ClientsThatCloseBeforeTheyAreTakenCountAgainstNoUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make sockets as another user";
    const std::optional<uid_t> nobody = UidOf("nobody"), daemonUser = UidOf("daemon");
    ASSERT_TRUE(nobody && daemonUser);
    const uid_t other = *nobody, third = *daemonUser;
    testsupport::TempDir dir;
    // A node that never answers holds every session that reaches it.
    UniqueFd node(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in nodeAddress = Address("127.0.0.1", 0);
    ASSERT_EQ(::bind(node.get(), reinterpret_cast<const sockaddr*>(&nodeAddress), sizeof nodeAddress), 0);
    ASSERT_EQ(::listen(node.get(), 4096), 0);
    testsupport::RunnerNode runnerNode;
    runnerNode.type = kNodeTypeSocks5;
    runnerNode.port = ntohs(LocalAddress(node.get()).sin_port);
    testsupport::ProxyRunnerProcess service;
    ASSERT_TRUE(service.Start(ZORVANE_BUILD_DIR "/proxy-runner", runnerNode, dir.path()));
    const pid_t pid = service.process().pid();
    service.process().Signal(SIGSTOP);
    ASSERT_TRUE(testsupport::WaitFor([&] { return ProcessState(pid) == 'T'; }, 10000));

    const sockaddr_in address = Address("127.0.0.1", service.port());
    const std::string request = Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 80});
    std::vector<UniqueFd> gone = testsupport::SocketsAs(other, AF_INET, SOCK_STREAM, kMaxUserSessionThreads + 1);
    ASSERT_EQ(gone.size(), kMaxUserSessionThreads + 1);
    std::vector<sockaddr_in> goneFrom;
    for (size_t i = 0; i < gone.size(); ++i) {
        ASSERT_EQ(::connect(gone[i].get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << i;
        ASSERT_TRUE(SendBytes(gone[i].get(), request)) << i;
        goneFrom.push_back(LocalAddress(gone[i].get()));
    }
    gone.clear();
    // Once its close is acknowledged, each shows as root's in the kernel's tables (unless the
    // kernel, short of room for such sockets, forgot it at once).
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            return std::all_of(goneFrom.begin(), goneFrom.end(), [&](const sockaddr_in& from) {
                const std::optional<platform::SocketRecord> record = platform::TcpSocketReached(from, address);
                return !record || record->uid == 0;
            });
        },
        10000, 5));
    // Taken after them, in the order they came.
    struct Client {
        const char* name;
        uid_t uid;
        UniqueFd fd;
    } clients[] = {{"root", 0, {}}, {"the same user", other, {}}, {"a third user", third, {}}};
    for (Client& c : clients) {
        c.fd = testsupport::SocketAs(c.uid, AF_INET, SOCK_STREAM);
        ASSERT_TRUE(c.fd) << c.name;
        ASSERT_EQ(::connect(c.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << c.name;
    }
    service.process().Signal(SIGCONT);

    for (Client& c : clients) {
        SendBytes(c.fd.get(), Bytes({5, 1, 0}));
        EXPECT_EQ(Hex(RecvN(c.fd.get(), 2, testsupport::ScaledMs(10000))), "05 00") << c.name << "'s connection";
    }
    EXPECT_EQ(service.Stop(), 0);
    const std::string log = service.process().Log();
    EXPECT_EQ(log.find("sessions"), std::string::npos) << log.substr(0, 2000);
}

// A client may spread its handshake over TCP segments, but not over more time than the
// handshake's deadline: one that sends a byte now and then is cut off there, however short each
// pause, while a client that talks normally is served meanwhile.
TEST_F(SocksLimitTest, AHandshakeDribbledByteByByteIsCutAtItsDeadline) {
    struct RestoreDeadline {
        ~RestoreDeadline() { SetHandshakeDeadlineMsForTest(0); }
    } restore;
    constexpr int kDeadlineMs = 2000;
    SetHandshakeDeadlineMsForTest(kDeadlineMs);
    ScriptedUpstream upstream({ScriptedUpstream::Expect(Bytes({5, 1, 0})), ScriptedUpstream::Send(Bytes({5, 0})),
                               ScriptedUpstream::Expect(Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80})),
                               ScriptedUpstream::Send(Bytes({5, 0, 0, 1}) + Zeros(6)), ScriptedUpstream::Echo()});
    UseNode(kNodeTypeSocks5, upstream.port());

    // Greeting and the head of a CONNECT to a 255-byte name at once, then the name byte by byte,
    // each well within the 5 s a single read may wait and all together far longer than the
    // deadline.  Cut inside the name, the session ends without a reply.
    const std::string head = Bytes({5, 1, 0}) + Bytes({5, 1, 0, 3, 255});
    const std::string name = std::string(255, 'd') + Port(80);
    // Before the connection: the session's deadline starts when it is accepted.
    const auto started = std::chrono::steady_clock::now();
    UniqueFd dribbler = Open();
    const int64_t start = NowMs();
    ASSERT_TRUE(SendBytes(dribbler.get(), head));
    Outcome seen;
    size_t sent = 0;
    while (!seen.closed && sent < name.size() && NowMs() - start < 30000) {
        if (send(dribbler.get(), name.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
        ++sent;
        // The next byte goes when the service has not closed within 200 ms.
        const Outcome round = ReadUntilClose(dribbler.get(), 200);
        seen.bytes += round.bytes;
        seen.closed = round.closed;

        if (sent == 2) {
            UniqueFd normal = Open();
            SendBytes(normal.get(), Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
            EXPECT_EQ(Hex(RecvN(normal.get(), 12)), Hex(Bytes({5, 0}) + Success5()));
            SendBytes(normal.get(), "served");
            EXPECT_EQ(RecvN(normal.get(), 6), "served");
        }
    }
    const int64_t elapsed = NowMs() - start;
    EXPECT_TRUE(seen.closed) << "the handshake ran on for " << elapsed << " ms, " << sent << " name bytes";
    EXPECT_EQ(Hex(seen.bytes), "05 00");
    EXPECT_TRUE(
        testsupport::TookAtLeast(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kDeadlineMs)));
    EXPECT_LT(sent, name.size());
    EXPECT_EQ(upstream.Finish(), "");
}

// Hundreds of streams starting together (none ended yet) hold about the node receive budget,
// not the sum of every share as each saw the count when it started; a stream alone gets the
// ceiling, and the budget that ended streams hand back goes to those that start next.
TEST(NodeReceiveBudget, StreamsStartingTogetherHoldAboutTheBudget) {
    EXPECT_EQ(NodeReceiveShare(1, 0), kNodeReceiveCeiling);
    constexpr int kStreams = 500;
    std::vector<int> shares;
    int64_t taken = 0;
    for (int i = 1; i <= kStreams; i++) {
        const int share = NodeReceiveShare(i, taken);
        EXPECT_GE(share, kNodeReceiveFloor);
        EXPECT_LE(share, kNodeReceiveCeiling);
        shares.push_back(share);
        taken += share;
    }
    EXPECT_LE(taken, int64_t(kNodeReceiveBudget) + int64_t(kStreams) * kNodeReceiveFloor);
    // All but the last 10 end: what they held goes to the next one.
    for (int i = 0; i < kStreams - 10; i++) taken -= shares[size_t(i)];
    EXPECT_EQ(NodeReceiveShare(11, taken), std::min<int64_t>(kNodeReceiveBudget / 11, kNodeReceiveCeiling));
}

TEST(ProxyServiceStopTest, AfterStopProxyCoreNoConnectionIsAccepted) {
    platform::InitSockets();
    testsupport::TempDir dir;
    SetProxyProgramDir(Utf8ToWide(dir.path()));
    CNodeInfo node;
    node.SetType(kNodeTypeSocks5);
    node.SetHost("127.0.0.1");
    node.SetPort(DeadPort());
    ASSERT_EQ(SetCurrentNode(&node), 1);
    ASSERT_EQ(StartProxyCore(nullptr, nullptr, testsupport::PickFreeTcpPort()), 1);
    EXPECT_TRUE(IsProxyCoreRunning());
    const uint16_t port = GetProxyCorePort();
    {
        UniqueFd client = ConnectTcp(port);
        SendBytes(client.get(), Bytes({5, 1, 0}));
        EXPECT_EQ(Hex(RecvN(client.get(), 2)), "05 00");
    }
    StopProxyCore();
    EXPECT_FALSE(IsProxyCoreRunning());
    EXPECT_EQ(g_bRelayRunning.load(), 0);
    EXPECT_FALSE(ConnectTcp(port).valid());
    EXPECT_TRUE(WaitForSessionThreads(3000));
    g_pCurrentNode = nullptr;
}

}  // namespace
}  // namespace socks_test
