// The owner of a socket as the kernel's socket tables tell it, for sockets of two users on the
// loopback address: a socket belongs to the user it was made as (the file-system uid of the
// thread that made it, which a test thread can change for itself alone).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_owner.h"
#include "platform/unique_fd.h"
#include "support/deadline.h"
#include "support/peers.h"

namespace {

constexpr uid_t kOther = 65534;

using testsupport::SocketAs;

sockaddr_in NameOf(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return a;
}

TEST(SocketOwner, TheKernelNamesTheUserEachSocketWasMadeAs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make sockets as another user";
    // The receiving end the datagrams are addressed to.
    UniqueFd relay(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in any = testsupport::Loopback(0);
    ASSERT_EQ(::bind(relay.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    const sockaddr_in relayName = NameOf(relay.get());

    struct UdpCase {
        const char* name;
        uid_t uid;
        int family;
        bool connectFirst;  // connected to the relay rather than only bound
    } udpCases[] = {
        {"ours, bound to 127.0.0.1", 0, AF_INET, false},
        {"another user's, bound to 127.0.0.1", kOther, AF_INET, false},
        {"another user's, connected to the relay", kOther, AF_INET, true},
        {"another user's IPv6 socket that takes IPv4 too", kOther, AF_INET6, false},
    };
    for (const UdpCase& c : udpCases) {
        SCOPED_TRACE(c.name);
        UniqueFd sender = SocketAs(c.uid, c.family, SOCK_DGRAM);
        ASSERT_TRUE(sender);
        if (c.family == AF_INET6) {
            sockaddr_in6 anywhere{};
            anywhere.sin6_family = AF_INET6;
            ASSERT_EQ(::bind(sender.get(), reinterpret_cast<sockaddr*>(&anywhere), sizeof anywhere), 0);
        } else if (c.connectFirst) {
            ASSERT_EQ(::connect(sender.get(), reinterpret_cast<const sockaddr*>(&relayName), sizeof relayName), 0);
        } else {
            ASSERT_EQ(::bind(sender.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
        }
        // What the relay sees as the sender: the address the datagram came from.
        if (c.family == AF_INET6) {
            sockaddr_in6 mapped{};
            mapped.sin6_family = AF_INET6;
            mapped.sin6_port = relayName.sin_port;
            ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
            ASSERT_EQ(::sendto(sender.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 1);
        } else {
            ASSERT_EQ(
                ::sendto(sender.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&relayName), sizeof relayName), 1);
        }
        sockaddr_in from{};
        socklen_t length = sizeof from;
        char byte;
        ASSERT_EQ(::recvfrom(relay.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &length), 1);
        EXPECT_EQ(platform::UdpSocketOwner(from, relayName), std::optional<uid_t>(c.uid));
    }

    // TCP: the client's socket is the user's who made it, the accepted one the server's.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    const sockaddr_in service = NameOf(listener.get());
    UniqueFd client = SocketAs(kOther, AF_INET, SOCK_STREAM);
    ASSERT_TRUE(client);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&service), sizeof service), 0);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    UniqueFd accepted(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(platform::TcpSocketOwner(peer, service), std::optional<uid_t>(kOther));
    EXPECT_EQ(platform::TcpSocketOwner(service, peer), std::optional<uid_t>(0));

    // Nobody there.
    errno = 0;
    const sockaddr_in nowhere = testsupport::Loopback(ntohs(peer.sin_port) == 9 ? 10 : 9);
    EXPECT_EQ(platform::TcpSocketOwner(nowhere, service), std::nullopt);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(platform::UdpSocketOwner(nowhere, relayName), std::nullopt);
}

// A listener is what a connection to its address reaches, and its record names the socket as the
// descriptors that hold it show it; once it is closed, nothing is reached.
TEST(SocketOwner, TheListenerAConnectionReachesIsKnownByItsDescriptor) {
    const uid_t uid = geteuid() == 0 ? kOther : geteuid();
    UniqueFd listener = SocketAs(uid, AF_INET, SOCK_STREAM);
    ASSERT_TRUE(listener);
    const sockaddr_in any = testsupport::Loopback(0);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    const sockaddr_in service = NameOf(listener.get());
    sockaddr_in anyone{};
    anyone.sin_family = AF_INET;
    struct stat st {};
    ASSERT_EQ(::fstat(listener.get(), &st), 0);

    const std::optional<platform::SocketRecord> found = platform::TcpSocketReached(service, anyone);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uid, uid);
    EXPECT_EQ(found->inode, st.st_ino);
    EXPECT_TRUE(platform::ProcessHoldsSocket(::getpid(), found->inode));
    EXPECT_FALSE(platform::ProcessHoldsSocket(::getppid(), found->inode));
    EXPECT_FALSE(platform::ProcessHoldsSocket(::getpid(), found->inode + 1));

    listener.reset();
    errno = 0;
    EXPECT_FALSE(platform::TcpSocketReached(service, anyone));
    EXPECT_EQ(errno, ENOENT);
}

// A listening socket of ours on 127.0.0.1, its port chosen by the kernel.
UniqueFd LoopbackListener() {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in any = testsupport::Loopback(0);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        ::listen(listener.get(), 4) != 0)
        return UniqueFd();
    return listener;
}

// A client socket its process has closed lingers in the kernel's tables a while, owned by no one:
// until its close is acknowledged it may still show the user who made it, and after that root.
// It is no one's client any more, least of all root's.
TEST(SocketOwner, AClientSocketItsProcessClosedHasNoOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make sockets as another user";
    const UniqueFd listener = LoopbackListener();
    ASSERT_TRUE(listener);
    const sockaddr_in service = NameOf(listener.get());
    const struct {
        const char* name;
        bool accepted;  // by the server before the client closed
    } cases[] = {{"waiting to be accepted", false}, {"accepted", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd client = SocketAs(kOther, AF_INET, SOCK_STREAM);
        ASSERT_TRUE(client);
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&service), sizeof service), 0);
        ASSERT_EQ(::send(client.get(), "\x05\x01\x00", 3, MSG_NOSIGNAL), 3);
        const sockaddr_in peer = NameOf(client.get());
        UniqueFd accepted;
        if (c.accepted) accepted.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_EQ(platform::TcpSocketOwner(peer, service), std::optional<uid_t>(kOther));

        client.reset();
        errno = 0;
        EXPECT_EQ(platform::TcpSocketOwner(peer, service), std::nullopt) << "just closed";
        EXPECT_EQ(errno, ENOENT);
        std::optional<platform::SocketRecord> lingering;
        ASSERT_TRUE(testsupport::WaitFor(
            [&] {
                lingering = platform::TcpSocketReached(peer, service);
                return lingering && lingering->uid == 0;
            },
            10000, 5))
            << "the closed socket never showed as root's";
        EXPECT_EQ(lingering->inode, 0u);
        errno = 0;
        EXPECT_EQ(platform::TcpSocketOwner(peer, service), std::nullopt) << "its close acknowledged";
        EXPECT_EQ(errno, ENOENT);
        if (!c.accepted) accepted.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(accepted);
    }
}

// Drops CAP_SYS_PTRACE from the calling thread's effective set (each thread has its own; the
// threads it starts inherit it).
bool DropTheRightToTrace() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Another user's descriptors are hidden from root without CAP_SYS_PTRACE (a container's or a
// hardened service's root), and shown to that user: read as the process's own user, the socket it
// holds is found, and nothing it does not hold.
TEST(SocketOwner, AnotherUsersDescriptorsAreReadAsThatUserWithoutTheRightToTrace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    UniqueFd listener = LoopbackListener();
    ASSERT_TRUE(listener);
    struct stat st {};
    ASSERT_EQ(::fstat(listener.get(), &st), 0);
    // The holder: a program run as another user with the listener, until `hold` ends.  Only a
    // program it executes is its user's to read: changing users makes a process undumpable.
    int ready[2], hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        if (::fcntl(listener.get(), F_DUPFD, 100) < 0 || ::dup2(hold[0], STDIN_FILENO) < 0 ||
            ::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
            ::setresuid(kOther, kOther, kOther) != 0) {
            [[maybe_unused]] const ssize_t n = ::write(ready[1], "x", 1);
            ::_exit(1);
        }
        ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
        [[maybe_unused]] const ssize_t n = ::write(ready[1], "x", 1);
        ::_exit(1);
    }
    ASSERT_GT(holder, 0);
    ::close(ready[1]);
    ::close(hold[0]);
    // The end of the pipe, closed by the exec, without a byte.
    char byte = 0;
    ssize_t n;
    while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    const bool started = n == 0;
    ::close(ready[0]);
    listener.reset();

    struct Seen {
        bool capDropped = false, asRoot = true, asItsUser = false, otherInode = true;
    } seen;
    const platform::ProcessUser itsUser{kOther, kOther};
    std::thread([&] {
        seen.capDropped = DropTheRightToTrace();
        seen.asRoot = platform::ProcessHoldsSocket(holder, st.st_ino);
        seen.asItsUser = platform::ProcessHoldsSocket(holder, st.st_ino, itsUser);
        seen.otherInode = platform::ProcessHoldsSocket(holder, st.st_ino + 1, itsUser);
    }).join();
    ::close(hold[1]);
    int status = 0;
    ::waitpid(holder, &status, 0);
    ASSERT_TRUE(started) << "the holder did not run as the other user";
    ASSERT_TRUE(seen.capDropped);
    EXPECT_FALSE(seen.asRoot) << "root without CAP_SYS_PTRACE read another user's descriptors";
    EXPECT_TRUE(seen.asItsUser);
    EXPECT_FALSE(seen.otherInode);
}

// Sockets of two users bound to one UDP port with SO_REUSEADDR, as Linux allows across users:
// every one that can send from the client's address and port is listed with its user, whatever
// socket a reply would reach; sockets on that port that cannot send from there are not.
TEST(SocketOwner, EverySocketThatCanSendFromAnAddressAndPortIsListedWithItsUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make sockets as another user";
    const auto bindShared = [](int fd, const sockaddr* address, socklen_t length) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        return ::bind(fd, address, length) == 0;
    };
    // The client's socket: ours, connected to a relay.
    UniqueFd relay(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in any = testsupport::Loopback(0);
    ASSERT_EQ(::bind(relay.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    const sockaddr_in relayName = NameOf(relay.get());
    UniqueFd client = SocketAs(0, AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(bindShared(client.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&relayName), sizeof relayName), 0);
    const sockaddr_in from = NameOf(client.get());
    const uint16_t port = ntohs(from.sin_port);

    const auto v6 = [&](const char* text) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        inet_pton(AF_INET6, text, &a.sin6_addr);
        return a;
    };
    const auto v4 = [&](const char* text) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, text, &a.sin_addr);
        return a;
    };
    struct Case {
        const char* name;
        int family;
        sockaddr_in v4;
        sockaddr_in6 v6;
        bool listed;
        bool v6only = false;  // IPV6_V6ONLY set
    } cases[] = {
        {"the same address", AF_INET, v4("127.0.0.1"), {}, true},
        {"the wildcard address", AF_INET, v4("0.0.0.0"), {}, true},
        {"IPv6 ::, which sends from IPv4 too", AF_INET6, {}, v6("::"), true},
        {"the address mapped into IPv6", AF_INET6, {}, v6("::ffff:127.0.0.1"), true},
        {"another loopback address", AF_INET, v4("127.0.0.2"), {}, false},
        {"IPv6 ::1", AF_INET6, {}, v6("::1"), false},
        {"IPv6 :: taking IPv6 alone", AF_INET6, {}, v6("::"), false, true},
    };
    const auto listed = [&]() {
        std::vector<uid_t> users;
        EXPECT_TRUE(platform::VisitUdpSocketsOnPorts({from.sin_port}, [&](const platform::SockDiagSocket& s) {
            if (platform::CanSendFrom(s, from)) users.push_back(s.uid);
        })) << std::strerror(errno);
        return users;
    };
    EXPECT_EQ(listed(), std::vector<uid_t>({0}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd other = SocketAs(kOther, c.family, SOCK_DGRAM);
        ASSERT_TRUE(other);
        const int v6only = c.v6only ? 1 : 0;
        if (c.family == AF_INET6) {
            ASSERT_EQ(::setsockopt(other.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only), 0);
        }
        const bool bound = c.family == AF_INET
                               ? bindShared(other.get(), reinterpret_cast<const sockaddr*>(&c.v4), sizeof c.v4)
                               : bindShared(other.get(), reinterpret_cast<const sockaddr*>(&c.v6), sizeof c.v6);
        ASSERT_TRUE(bound) << std::strerror(errno);
        std::vector<uid_t> users = listed();
        std::sort(users.begin(), users.end());
        EXPECT_EQ(users, c.listed ? std::vector<uid_t>({0, kOther}) : std::vector<uid_t>({0}));
    }
    client.reset();
    EXPECT_EQ(listed(), std::vector<uid_t>());
}

// One dump for the ports of many associations at once: the kernel's filter takes the sockets on
// every port asked for and no other, however many ports there are (more than fit one filter too).
TEST(SocketOwner, OneDumpForManyPortsVisitsTheSocketsOnThosePortsAlone) {
    std::vector<UniqueFd> sockets;
    std::vector<uint16_t> ports;  // network order, each bound once on 127.0.0.1
    for (int i = 0; i < 1200; i++) {
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_in any = testsupport::Loopback(0);
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
        ports.push_back(NameOf(fd.get()).sin_port);
        sockets.push_back(std::move(fd));
    }
    std::sort(ports.begin(), ports.end(), [](uint16_t a, uint16_t b) { return ntohs(a) < ntohs(b); });
    for (const size_t count : {size_t{1}, size_t{7}, size_t{256}, size_t{257}, size_t{600}}) {
        SCOPED_TRACE(std::to_string(count) + " ports");
        // Every other port, so that each one asked for has neighbours that were not.
        std::vector<uint16_t> asked;
        for (size_t i = 0; i < count; i++) asked.push_back(ports[2 * i]);
        std::vector<uint16_t> ours, strangers;
        const bool visited = platform::VisitUdpSocketsOnPorts(asked, [&](const platform::SockDiagSocket& socket) {
            if (std::find(asked.begin(), asked.end(), socket.port) == asked.end()) strangers.push_back(socket.port);
            else if (socket.family == AF_INET && socket.address[0] == htonl(INADDR_LOOPBACK))
                ours.push_back(socket.port);
        });
        ASSERT_TRUE(visited) << std::strerror(errno);
        EXPECT_TRUE(strangers.empty()) << strangers.size() << " sockets on ports not asked for";
        std::sort(ours.begin(), ours.end());
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(ours, asked);
    }
}

}  // namespace
