// The ciphers against shadowsocks-libev on loopback, one method at a time:
// - as a client of ss-server (TCP and UDP) in front of local echo servers;
// - as the server behind ss-local, which a SOCKS5 client drives.
// Skipped when the shadowsocks-libev programs are not installed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proxy/cipher.h"
#include "proxy/engine_state.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::ConnectLoopback;
using testsupport::Loopback;
using testsupport::PeerProcess;
using testsupport::RecvExactTimed;
using testsupport::SendAllTimed;

constexpr const char* kPassword = "interop-secret";
constexpr int kTimeoutMs = 10000;

// Every method shadowsocks-libev 3.3 offers that this client has too.
const char* const kPeerMethods[] = {"rc4-md5",
                                    "aes-128-gcm",
                                    "aes-192-gcm",
                                    "aes-256-gcm",
                                    "aes-128-cfb",
                                    "aes-192-cfb",
                                    "aes-256-cfb",
                                    "aes-128-ctr",
                                    "aes-192-ctr",
                                    "aes-256-ctr",
                                    "camellia-128-cfb",
                                    "camellia-192-cfb",
                                    "camellia-256-cfb",
                                    "chacha20-ietf-poly1305",
                                    "xchacha20-ietf-poly1305",
                                    "salsa20",
                                    "chacha20",
                                    "chacha20-ietf"};

Bytes RandomData(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

// The Shadowsocks address header of 127.0.0.1:port.
Bytes LoopbackHeader(uint16_t port) {
    return {1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
}

bool PollIn(int fd, int timeoutMs) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, timeoutMs) == 1;
}

// Owns a buffer handed out by a cipher.
struct HeapBytes {
    uint8_t* data = nullptr;
    int length = 0;
    ~HeapBytes() { PrivateHeapFree(data); }
    Bytes ToBytes() const { return data != nullptr ? Bytes(data, data + length) : Bytes(); }
};

bool EncryptAndSend(CCryptor& cipher, int fd, const uint8_t* data, size_t length) {
    HeapBytes wire;
    if (cipher.Encrypt(data, static_cast<int>(length), &wire.data, &wire.length, 0) != 1) return false;
    return SendAllTimed(fd, wire.data, wire.length, kTimeoutMs);
}

// Reads what arrives within `waitMs` in random-sized pieces and decrypts it with small random
// capacities; false on a cipher failure or end of stream.
bool ReadAndDecrypt(CCryptor& cipher, int fd, int waitMs, Bytes& plain, std::mt19937& gen) {
    std::vector<uint8_t> buffer(8192);
    while (PollIn(fd, waitMs)) {
        const ssize_t n = ::recv(fd, buffer.data(), 1 + gen() % buffer.size(), 0);
        if (n <= 0) return false;
        const int capacity = 1 + static_cast<int>(gen() % 3000);
        const uint8_t* input = buffer.data();
        int length = static_cast<int>(n);
        do {
            HeapBytes out;
            int needMore = 0;
            if (cipher.Decrypt(input, length, &out.data, &out.length, &needMore, 0, capacity) != 1) return false;
            if (out.length > capacity) return false;
            if (out.data != nullptr) plain.insert(plain.end(), out.data, out.data + out.length);
            input = nullptr;
            length = 0;
        } while (cipher.HasPendingOutput());
        waitMs = 0;
    }
    return true;
}

// Echoes every TCP connection on 127.0.0.1 until it ends.
class TcpEchoServer {
public:
    ~TcpEchoServer() { Stop(); }

    bool Start() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = Loopback(0);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return false;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { AcceptLoop(); });
        return true;
    }

    void Stop() {
        if (fd_ < 0) return;
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        fd_ = -1;
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto& t : workers_) t.join();
        workers_.clear();
    }

    uint16_t port() const { return port_; }

private:
    void AcceptLoop() {
        while (!stop_) {
            if (!PollIn(fd_, 100)) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::lock_guard<std::mutex> guard(mutex_);
            workers_.emplace_back([this, client] {
                char buffer[16384];
                while (!stop_) {
                    if (!PollIn(client, 100)) continue;
                    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                    if (n <= 0 || !SendAllTimed(client, buffer, static_cast<size_t>(n), kTimeoutMs)) break;
                }
                ::close(client);
            });
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

bool UdpPortFree(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(port);
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

class ShadowsocksInterop : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ssServer_ = testsupport::FindProgram("ss-server");
        ssLocal_ = testsupport::FindProgram("ss-local");
        if (ssServer_.empty() || ssLocal_.empty()) GTEST_SKIP() << "shadowsocks-libev is not installed";
    }

    // A program listening on a TCP port that is also free for UDP (with -u, its own UDP port too);
    // the port, 0 on failure.
    uint16_t StartPeer(PeerProcess& process, const std::vector<std::string>& argsBeforePort,
                       const std::vector<std::string>& argsAfterPort, const std::string& portFlag) {
        const bool udp = std::find(argsAfterPort.begin(), argsAfterPort.end(), "-u") != argsAfterPort.end();
        for (int attempt = 0; attempt < 5; ++attempt) {
            const uint16_t port = testsupport::PickFreeTcpPort();
            if (port == 0 || !UdpPortFree(port)) continue;
            std::vector<std::string> argv = argsBeforePort;
            argv.insert(argv.end(), {portFlag, std::to_string(port)});
            argv.insert(argv.end(), argsAfterPort.begin(), argsAfterPort.end());
            const std::string log = dir_ / (std::string(GetParam()) + "-" + std::to_string(port) + ".log");
            if (!process.Start(argv, log)) return 0;
            if (testsupport::WaitUntilListening(process, port, udp, 5000)) return port;
            process.Stop();
        }
        return 0;
    }

    std::string ssServer_;
    std::string ssLocal_;
    testsupport::TempDir dir_;
};

TEST_P(ShadowsocksInterop, TcpAndUdpThroughSsServer) {
    const std::string method = GetParam();
    TcpEchoServer tcpEcho;
    ASSERT_TRUE(tcpEcho.Start());
    testsupport::UdpEchoServer udpEcho;
    ASSERT_TRUE(udpEcho.Start());
    PeerProcess server;
    const uint16_t port =
        StartPeer(server, {ssServer_, "-s", "127.0.0.1"}, {"-k", kPassword, "-m", method, "-u", "-t", "30"}, "-p");
    ASSERT_NE(port, 0) << "ss-server did not start";

    std::unique_ptr<CCryptor> cipher(CreateCryptor(method.c_str(), kPassword));
    ASSERT_TRUE(cipher);

    // Two connections with one cipher object, Reset between them as the node tests do.
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        if (connection > 0) cipher->Reset();
        const int fd = ConnectLoopback(port, kTimeoutMs);
        ASSERT_GE(fd, 0);
        const Bytes payload = RandomData(70000 + connection, 100 + connection);
        std::mt19937 gen(connection);
        Bytes echoed;
        bool ok = true;

        // Header and the first bytes in one piece, the rest in random pieces; the echo is read
        // between pieces on the same thread, as a session does.
        Bytes first = LoopbackHeader(tcpEcho.port());
        first.insert(first.end(), payload.begin(), payload.begin() + 10);
        ok = EncryptAndSend(*cipher, fd, first.data(), first.size());
        for (size_t done = 10; ok && done < payload.size();) {
            const size_t piece = std::min<size_t>(payload.size() - done, 1 + gen() % 20000);
            ok = EncryptAndSend(*cipher, fd, payload.data() + done, piece) &&
                 ReadAndDecrypt(*cipher, fd, 0, echoed, gen);
            done += piece;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        while (ok && echoed.size() < payload.size() && std::chrono::steady_clock::now() < deadline) {
            ok = ReadAndDecrypt(*cipher, fd, 200, echoed, gen);
        }
        ::close(fd);
        EXPECT_TRUE(ok) << server.Log();
        EXPECT_EQ(echoed.size(), payload.size());
        EXPECT_TRUE(echoed == payload);
    }

    // UDP: a fresh IV or salt per datagram each way; the reply carries the echo's address.
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    const sockaddr_in serverAddr = Loopback(port);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Bytes datagram = LoopbackHeader(udpEcho.port());
        const Bytes payload = RandomData(200 + 500 * i, 50 + i);
        datagram.insert(datagram.end(), payload.begin(), payload.end());
        cipher->Reset();
        HeapBytes wire;
        ASSERT_EQ(cipher->Encrypt(datagram.data(), static_cast<int>(datagram.size()), &wire.data, &wire.length, 1), 1);
        ASSERT_EQ(
            ::sendto(udp, wire.data, wire.length, 0, reinterpret_cast<const sockaddr*>(&serverAddr), sizeof serverAddr),
            wire.length);
        ASSERT_TRUE(PollIn(udp, kTimeoutMs)) << "no UDP reply\n" << server.Log();
        std::vector<uint8_t> reply(65536);
        const ssize_t n = ::recv(udp, reply.data(), reply.size(), 0);
        ASSERT_GT(n, 0);
        cipher->Reset();
        HeapBytes plain;
        int needMore = -1;
        ASSERT_EQ(cipher->Decrypt(reply.data(), static_cast<int>(n), &plain.data, &plain.length, &needMore, 1), 1);
        EXPECT_EQ(needMore, 0);
        EXPECT_TRUE(plain.ToBytes() == datagram);
    }
    ::close(udp);
    server.Stop();
}

// A Shadowsocks server made of one cipher: reads the address header and echoes the rest.
void ServeOneEcho(int listenFd, const std::string& method, std::atomic<bool>& ok, std::string& error) {
    if (!PollIn(listenFd, kTimeoutMs)) {
        error = "no connection from ss-local";
        return;
    }
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::unique_ptr<CCryptor> cipher(CreateCryptor(method.c_str(), kPassword));
    Bytes stream;
    bool headerSeen = false;
    std::vector<uint8_t> buffer(4096);
    while (PollIn(fd, kTimeoutMs)) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        HeapBytes plain;
        int needMore = 0;
        if (cipher->Decrypt(buffer.data(), static_cast<int>(n), &plain.data, &plain.length, &needMore, 0) != 1) {
            error = "decryption failed";
            break;
        }
        Bytes data = plain.ToBytes();
        if (!headerSeen) {
            stream.insert(stream.end(), data.begin(), data.end());
            if (stream.size() < 7) continue;
            if (stream[0] != 1 || stream[1] != 127 || stream[4] != 1) {
                error = "unexpected address header";
                break;
            }
            headerSeen = true;
            data.assign(stream.begin() + 7, stream.end());
        }
        if (!data.empty() && !EncryptAndSend(*cipher, fd, data.data(), data.size())) break;
        ok = true;
    }
    ::close(fd);
}

TEST_P(ShadowsocksInterop, ServesSsLocal) {
    const std::string method = GetParam();
    const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listenFd, 4), 0);
    ASSERT_EQ(::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const uint16_t serverPort = ntohs(addr.sin_port);

    PeerProcess local;
    const uint16_t socksPort =
        StartPeer(local, {ssLocal_, "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-b", "127.0.0.1"},
                  {"-k", kPassword, "-m", method, "-t", "30"}, "-l");
    ASSERT_NE(socksPort, 0) << "ss-local did not start";

    std::atomic<bool> served{false};
    std::string error;
    std::thread server([&] { ServeOneEcho(listenFd, method, served, error); });

    const int fd = ConnectLoopback(socksPort, kTimeoutMs);
    ASSERT_GE(fd, 0);
    // SOCKS5 without authentication, CONNECT 127.0.0.1:9 (the server above ignores the target).
    const uint8_t greeting[] = {5, 1, 0};
    uint8_t choice[2] = {};
    const uint8_t request[] = {5, 1, 0, 1, 127, 0, 0, 1, 0, 9};
    uint8_t reply[10] = {};
    bool handshake = SendAllTimed(fd, greeting, sizeof greeting, kTimeoutMs) &&
                     RecvExactTimed(fd, choice, sizeof choice, kTimeoutMs) && choice[1] == 0 &&
                     SendAllTimed(fd, request, sizeof request, kTimeoutMs) &&
                     RecvExactTimed(fd, reply, sizeof reply, kTimeoutMs) && reply[1] == 0;
    EXPECT_TRUE(handshake);
    const Bytes payload = RandomData(50000, 9);
    bool echoed = false;
    if (handshake) {
        Bytes back(payload.size());
        std::thread reader(
            [&] { echoed = RecvExactTimed(fd, back.data(), back.size(), kTimeoutMs) && back == payload; });
        EXPECT_TRUE(SendAllTimed(fd, payload.data(), payload.size(), kTimeoutMs));
        reader.join();
    }
    ::close(fd);
    local.Stop();
    server.join();
    ::close(listenFd);
    EXPECT_TRUE(echoed) << error << "\n" << local.Log();
    EXPECT_TRUE(served) << error;
}

INSTANTIATE_TEST_SUITE_P(PeerMethods, ShadowsocksInterop, ::testing::ValuesIn(kPeerMethods), [](const auto& info) {
    std::string name = info.param;
    for (auto& ch : name)
        if (ch == '-') ch = '_';
    return name;
});

}  // namespace
