// A stream that the local service gives up on ends in a reset on both sides, never in an orderly
// end that would pass a cut download (or upload) for a whole one, and proxy-runner says why.  The
// service gives up when a relay send waits longer than its time-out for either side to take data:
// every node kind (SOCKS4, SOCKS5, Shadowsocks, ShadowsocksR), against a node of the test's own
// that can flood the session or stop reading.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "proxy/cipher.h"
#include "proxy/engine_state.h"
#include "proxy/obfs_server_side.h"
#include "proxy/protocol_server_side.h"
#include "proxy/socks_peers.h"
#include "support/deadline.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

using socks_test::Pattern;
using testsupport::RecvExactTimed;
using testsupport::SendAllTimed;
using testsupport::WaitFor;
using Wire = obfs_server::Bytes;

const std::string kRunner = ZORVANE_BUILD_DIR "/proxy-runner";
constexpr char kPassword[] = "relay-cut-password";
// The shortened relay send time-out the runner is given: long enough that a reader who is only
// slow (on a busy machine, in a slower build) is never taken for one who stopped.
constexpr int kRelaySendMs = testsupport::ScaledMs(300);

enum class NodeWire { kSocks4, kSocks5, kShadowsocks };

struct NodeKind {
    const char* name;
    int type;
    NodeWire wire;
    const char* method;
    const char* protocol;
    const char* obfs;
};

void PrintTo(const NodeKind& kind, std::ostream* os) {
    *os << kind.name;
}

const NodeKind kNodeKinds[] = {
    {"Socks4", 4, NodeWire::kSocks4, "", "", ""},
    {"Socks5", 5, NodeWire::kSocks5, "", "", ""},
    {"Shadowsocks", 6, NodeWire::kShadowsocks, "aes-256-cfb", "origin", "plain"},
    {"ShadowsocksR", 6, NodeWire::kShadowsocks, "aes-256-cfb", "auth_sha1_v4", "http_simple"},
};

// How a connection ended where the test watched it.
constexpr char kReset[] = "reset";
constexpr char kEnd[] = "end";

// "reset", "end", or the error.
std::string EndOf(ssize_t result, int error) {
    if (result == 0) return kEnd;
    if (error == ECONNRESET || error == EPIPE) return kReset;
    return std::strerror(error);
}

// What the node does with the next connection once the session is up.
enum class NodePlay {
    kFlood,          // sends an endless stream and watches for the end
    kStallThenRead,  // reads nothing until released, then reads to the end
    kSendAndEnd,     // sends kWholeStream bytes, ends its stream, reads to the end
};
constexpr size_t kWholeStream = 1 << 20;
// What the node seals at a time.
constexpr size_t kChunk = 16384;

// The node: the SOCKS4 or SOCKS5 server's answers, or the Shadowsocks layers (the project's own
// cipher, the protocol's and the obfs plug-in's server halves) for what it sends.
class CutNode {
public:
    explicit CutNode(const NodeKind& kind) : kind_(kind) {}
    ~CutNode() {
        stop_ = true;
        if (acceptThread_.joinable()) acceptThread_.join();
        for (std::thread& t : workers_) t.join();
    }

    bool Start() {
        listener_ = socks_test::ListenTcp();
        if (!listener_) return false;
        port_ = socks_test::LocalPort(listener_.get());
        acceptThread_ = std::thread([this] { AcceptLoop(); });
        return true;
    }
    uint16_t port() const { return port_; }
    void Play(NodePlay play) {
        std::lock_guard<std::mutex> lock(mutex_);
        play_ = play;
        outcome_.clear();
        blocked_ = false;
        release_ = false;
    }
    void Release() { release_ = true; }
    // How the last connection ended at the node ("" when it did not within the time).
    std::string Outcome(int timeoutMs) {
        WaitFor(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                return !outcome_.empty();
            },
            timeoutMs, 5);
        std::lock_guard<std::mutex> lock(mutex_);
        return outcome_;
    }
    // A flood that can no longer send: everything on the way to the client is full.
    bool Blocked() const { return blocked_; }

private:
    void AcceptLoop() {
        while (!stop_) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            NodePlay play;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                play = play_;
            }
            workers_.emplace_back([this, fd, play] {
                UniqueFd conn(fd);
                Record(Serve(conn.get(), play));
            });
        }
    }

    void Record(const std::string& outcome) {
        std::lock_guard<std::mutex> lock(mutex_);
        outcome_ = outcome;
    }

    bool SocksHandshake(int fd) {
        uint8_t head[10];
        if (kind_.wire == NodeWire::kSocks4) {
            if (!RecvExactTimed(fd, head, 8, 5000) || head[0] != 4 || head[1] != 1) return false;
            for (uint8_t b = 1; b != 0;)
                if (!RecvExactTimed(fd, &b, 1, 5000)) return false;
            const uint8_t granted[8] = {0, 0x5A};
            return SendAllTimed(fd, granted, sizeof granted, 5000);
        }
        const uint8_t chosen[2] = {5, 0};
        if (!RecvExactTimed(fd, head, 3, 5000) || !SendAllTimed(fd, chosen, 2, 5000) ||
            !RecvExactTimed(fd, head, 4, 5000) || head[3] != 1 || !RecvExactTimed(fd, head + 4, 6, 5000))
            return false;
        const uint8_t done[10] = {5, 0, 0, 1};
        return SendAllTimed(fd, done, sizeof done, 5000);
    }

    // Stream bytes as they go on the wire to the session.
    class Sealer {
    public:
        explicit Sealer(const NodeKind& kind) {
            if (kind.wire != NodeWire::kShadowsocks) return;
            cipher_.reset(CreateCryptor(kind.method, kPassword));
            if (std::string(kind.protocol) != "origin")
                protocol_ = server_side::MakeProtocolServer(kind.protocol, {}, {}, 0);
            half_ = obfs_server::MakeServerHalf(kind.obfs, Wire(cipher_->Key(), cipher_->Key() + cipher_->KeyLength()));
        }
        Wire Seal(const std::string& data) {
            Wire plain(data.begin(), data.end());
            if (!half_) return plain;
            if (protocol_) plain = protocol_->Send(plain);
            uint8_t* sealed = nullptr;
            int length = 0;
            if (!cipher_->Encrypt(plain.data(), static_cast<int>(plain.size()), &sealed, &length, 0)) return {};
            const Wire out = half_->Wrap(Wire(sealed, sealed + length));
            PrivateHeapFree(sealed);
            return out;
        }

    private:
        std::unique_ptr<CCryptor> cipher_;
        std::unique_ptr<server_side::ProtocolServer> protocol_;
        std::unique_ptr<obfs_server::ServerHalf> half_;
    };

    std::string Serve(int fd, NodePlay play) {
        if (kind_.wire != NodeWire::kShadowsocks && !SocksHandshake(fd)) return "SOCKS handshake failed";
        Sealer sealer(kind_);
        switch (play) {
        case NodePlay::kFlood: return Flood(fd, sealer);
        case NodePlay::kStallThenRead:
            if (!WaitFor([&] { return release_ || stop_; }, 30000, 5) || !release_) return "not released";
            return ReadToTheEnd(fd);
        case NodePlay::kSendAndEnd: {
            for (size_t offset = 0; offset < kWholeStream; offset += kChunk) {
                const Wire piece = sealer.Seal(Pattern(offset, std::min(kChunk, kWholeStream - offset)));
                if (!SendAllTimed(fd, piece.data(), piece.size(), 10000)) return "send";
            }
            ::shutdown(fd, SHUT_WR);
            return ReadToTheEnd(fd);
        }
        }
        return "no play";
    }

    // Sends the stream until the connection ends.  Whatever the session sends is read first, so
    // an orderly end shows as one before a send can fail on it.
    std::string Flood(int fd, Sealer& sealer) {
        size_t offset = 0;
        Wire wire;
        size_t at = 0;
        while (!stop_) {
            if (at == wire.size()) {
                wire = sealer.Seal(Pattern(offset, kChunk));
                offset += kChunk;
                at = 0;
            }
            pollfd p{fd, POLLIN | POLLOUT, 0};
            const int ready = ::poll(&p, 1, 100);
            if (ready == 0) {
                if (offset > kChunk) blocked_ = true;
                continue;
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) return EndOf(n, errno);
            }
            if (p.revents & POLLOUT) {
                const ssize_t n = ::send(fd, wire.data() + at, wire.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN) return EndOf(n, errno);
                if (n > 0) at += static_cast<size_t>(n);
            }
        }
        return "stopped";
    }

    std::string ReadToTheEnd(int fd) {
        const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(20));
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return EndOf(n, errno);
        }
        return "no end";
    }

    const NodeKind kind_;
    UniqueFd listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> release_{false};
    std::atomic<bool> blocked_{false};
    std::thread acceptThread_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    NodePlay play_ = NodePlay::kFlood;
    std::string outcome_;
};

// A SOCKS5 CONNECT through the runner; the client's socket, none when it was refused.
UniqueFd ConnectThrough(uint16_t runnerPort) {
    UniqueFd fd(testsupport::ConnectLoopback(runnerPort, 5000));
    if (!fd) return fd;
    const uint8_t request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0x10, 0x92};
    uint8_t reply[12];
    if (!SendAllTimed(fd.get(), request, sizeof request, 5000) || !RecvExactTimed(fd.get(), reply, 12, 10000) ||
        reply[1] != 0 || reply[3] != 0)
        return UniqueFd();
    return fd;
}

// What the client reads until its stream ends: the bytes (checked against the node's stream) and
// how it ended.
struct ClientEnd {
    size_t bytes = 0;
    bool whole = true;  // every byte was the node's next one
    std::string end;    // "reset", "end", or what went wrong
};

ClientEnd ReadOn(int fd, size_t offset) {
    ClientEnd out;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(20));
    std::vector<char> buffer(65536);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            out.end = EndOf(n, errno);
            return out;
        }
        if (std::string(buffer.data(), static_cast<size_t>(n)) != Pattern(offset + out.bytes, static_cast<size_t>(n)))
            out.whole = false;
        out.bytes += static_cast<size_t>(n);
    }
    out.end = "no end";
    return out;
}

uint16_t LocalPortOf(int fd) {
    return socks_test::LocalPort(fd);
}

// proxy-runner's line about the connection from this client port, without its start.
std::string CloseLine(testsupport::PeerProcess& runner, uint16_t clientPort, int timeoutMs) {
    const auto rest = runner.WaitForLogLine(
        "proxy: connection from 127.0.0.1:" + std::to_string(clientPort) + " closed: ", timeoutMs);
    return rest.value_or("(no line)");
}

class RelayCutTest : public ::testing::TestWithParam<NodeKind> {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kRunner)) GTEST_SKIP() << kRunner << " is not built";
        ASSERT_TRUE(node_.Start());
    }

    bool StartRunner(int relaySendMs) {
        testsupport::RunnerNode n;
        n.type = GetParam().type;
        n.port = node_.port();
        if (GetParam().wire == NodeWire::kShadowsocks) {
            n.password = kPassword;
            n.method = GetParam().method;
            n.protocol = GetParam().protocol;
            n.obfs = GetParam().obfs;
            n.obfsParam = "cdn.example";
        }
        n.relaySendTimeoutMs = relaySendMs;
        return runner_.Start(kRunner, n, dir_.path());
    }

    std::string Log() { return runner_.process().Log(); }

    testsupport::TempDir dir_;
    CutNode node_{GetParam()};
    testsupport::ProxyRunnerProcess runner_;
};

INSTANTIATE_TEST_SUITE_P(NodeKinds, RelayCutTest, ::testing::ValuesIn(kNodeKinds),
                         [](const ::testing::TestParamInfo<NodeKind>& info) { return std::string(info.param.name); });

// The client stops reading a download, or the node stops reading an upload, for longer than the
// relay's time-out: the side that stopped finds a reset when it reads on, the other side a reset
// too, and the runner's line names the side that took nothing.  A stream that both sides end in
// order still ends in order, without a line.
TEST_P(RelayCutTest, AStreamGivenUpIsResetOnBothSidesAndTheCloseSaysWhy) {
    ASSERT_TRUE(StartRunner(kRelaySendMs)) << Log();
    const std::string limit = std::to_string(kRelaySendMs) + " ms";

    {
        SCOPED_TRACE("the client stops reading");
        node_.Play(NodePlay::kFlood);
        UniqueFd client = ConnectThrough(runner_.port());
        ASSERT_TRUE(client) << Log();
        constexpr size_t kFirst = 256 << 10;
        std::string first(kFirst, '\0');
        ASSERT_TRUE(RecvExactTimed(client.get(), first.data(), kFirst, 10000)) << Log();
        EXPECT_TRUE(first == Pattern(0, kFirst));
        // The pause lasts until the service has given the stream up.
        EXPECT_EQ(CloseLine(runner_.process(), LocalPortOf(client.get()), 10000),
                  "reset: the client took no data for " + limit);
        const ClientEnd rest = ReadOn(client.get(), kFirst);
        EXPECT_EQ(rest.end, kReset) << "after " << kFirst + rest.bytes << " bytes";
        EXPECT_TRUE(rest.whole) << "a byte of the stream was lost or changed";
        EXPECT_EQ(node_.Outcome(10000), kReset);
    }
    {
        SCOPED_TRACE("the node stops reading");
        node_.Play(NodePlay::kStallThenRead);
        UniqueFd client = ConnectThrough(runner_.port());
        ASSERT_TRUE(client) << Log();
        const uint16_t clientPort = LocalPortOf(client.get());
        // Uploads until the connection fails: the service has given up.
        const std::string chunk = Pattern(0, 65536);
        std::string clientEnd = "no end";
        const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(20));
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{client.get(), POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::send(client.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) {
                clientEnd = EndOf(n, errno);
                break;
            }
        }
        EXPECT_EQ(clientEnd, kReset);
        EXPECT_EQ(CloseLine(runner_.process(), clientPort, 10000), "reset: the node took no data for " + limit);
        node_.Release();
        EXPECT_EQ(node_.Outcome(10000), kReset) << "the node read the cut upload to an orderly end";
    }
    uint16_t wholePort = 0;
    {
        SCOPED_TRACE("both sides end in order");
        node_.Play(NodePlay::kSendAndEnd);
        UniqueFd client = ConnectThrough(runner_.port());
        ASSERT_TRUE(client) << Log();
        wholePort = LocalPortOf(client.get());
        const ClientEnd all = ReadOn(client.get(), 0);
        EXPECT_EQ(all.end, kEnd);
        EXPECT_EQ(all.bytes, kWholeStream);
        EXPECT_TRUE(all.whole);
        ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
        EXPECT_EQ(node_.Outcome(10000), kEnd);
    }
    // Stopping waits for the sessions: every line is written by then.
    EXPECT_EQ(runner_.Stop(), 0);
    EXPECT_EQ(Log().find("127.0.0.1:" + std::to_string(wholePort) + " closed"), std::string::npos) << Log();
}

// With the normal time-outs, a relay waiting for a client that reads nothing does not hold up
// SIGTERM: the runner ends within a second and the client finds the stream reset.
TEST_P(RelayCutTest, SigtermEndsAStalledRelayWithinASecond) {
    ASSERT_TRUE(StartRunner(0)) << Log();
    node_.Play(NodePlay::kFlood);
    UniqueFd client = ConnectThrough(runner_.port());
    ASSERT_TRUE(client) << Log();
    const uint16_t clientPort = LocalPortOf(client.get());
    ASSERT_TRUE(WaitFor([&] { return node_.Blocked(); }, 10000)) << "the flood never filled the way to the client";
    runner_.process().Signal(SIGTERM);
    const auto exit = runner_.process().WaitExit(testsupport::ScaledMs(1000));
    EXPECT_EQ(exit, std::optional<int>(0)) << "the runner outlived SIGTERM by more than a second";
    EXPECT_EQ(CloseLine(runner_.process(), clientPort, 1000), "reset: the service stopped relaying");
    EXPECT_EQ(ReadOn(client.get(), 0).end, kReset);
}

}  // namespace
