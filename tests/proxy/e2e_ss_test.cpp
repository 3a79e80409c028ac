// End to end with shadowsocks-libev: curl and a hand-written SOCKS5 UDP client talk to
// proxy-runner with a Shadowsocks node, which is a real ss-server on loopback, which reaches our
// own HTTP and UDP echo servers.  One ss-server per cipher; several ciphers run side by side.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "proxy/cipher.h"
#include "proxy/engine_state.h"
#include "proxy/obfs_server_side.h"
#include "support/child.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;

const std::string kRunner = ZORVANE_BUILD_DIR "/proxy-runner";
constexpr char kPassword[] = "e2e-ss-password";

// Sizes around the 16383-byte AEAD chunk, and several MB.
const struct {
    const char* name;
    size_t size;
} kFiles[] = {
    {"one.bin", 1},         {"chunk-1.bin", 16383},           {"chunk.bin", 16384},
    {"chunk+1.bin", 16385}, {"big.bin", 4 * 1024 * 1024 + 7},
};

// Every method ss-server offers that the service knows; "rc4" is not in ss-server's list but it
// takes it (TCP only: without an IV every datagram would reuse one keystream).
const struct Method {
    const char* name;
    bool udp;
} kMethods[] = {
    {"aes-128-cfb", true},
    {"aes-192-cfb", true},
    {"aes-256-cfb", true},
    {"aes-128-ctr", true},
    {"aes-192-ctr", true},
    {"aes-256-ctr", true},
    {"camellia-128-cfb", true},
    {"camellia-192-cfb", true},
    {"camellia-256-cfb", true},
    {"salsa20", true},
    {"chacha20", true},
    {"chacha20-ietf", true},
    {"rc4-md5", true},
    {"rc4", false},
    {"aes-128-gcm", true},
    {"aes-192-gcm", true},
    {"aes-256-gcm", true},
    {"chacha20-ietf-poly1305", true},
    {"xchacha20-ietf-poly1305", true},
};

std::string Tail(const std::string& text, size_t n = 2000) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

std::string PortBytes(uint16_t port) {
    return Bytes({port >> 8, port & 0xff});
}

// SOCKS5 greeting on a fresh connection; true when the service chose "no authentication".
bool Greet(int fd) {
    const std::string greeting = Bytes({5, 1, 0});
    unsigned char method[2];
    return SendAllTimed(fd, greeting.data(), greeting.size(), 5000) && RecvExactTimed(fd, method, 2, 10000) &&
           method[0] == 5 && method[1] == 0;
}

// UDP ASSOCIATE on a fresh control connection; the relay address, or an empty string saying why not.
std::string OpenUdpAssociation(uint16_t socksPort, UniqueFd& control, sockaddr_in& relay) {
    control.reset(ConnectLoopback(socksPort, 5000));
    if (!control) return "cannot connect";
    if (!Greet(control.get())) return "greeting refused";
    const std::string request = Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    unsigned char reply[10];
    if (!SendAllTimed(control.get(), request.data(), request.size(), 5000) ||
        !RecvExactTimed(control.get(), reply, 10, 30000))
        return "no reply to UDP ASSOCIATE";
    if (reply[0] != 5 || reply[1] != 0 || reply[3] != 1) return "UDP ASSOCIATE refused";
    relay = {};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, reply + 4, 4);
    std::memcpy(&relay.sin_port, reply + 8, 2);
    return "";
}

// Sends the datagram (a few times: UDP may drop) and waits for exactly `expected`.
bool EchoArrives(int udp, const sockaddr_in& relay, const std::string& datagram, const std::string& expected) {
    std::vector<char> buf(70000);
    for (int t = 0; t < 3; ++t) {
        if (::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&relay),
                     sizeof relay) != static_cast<ssize_t>(datagram.size()))
            return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd pfd{udp, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::recv(udp, buf.data(), buf.size(), 0);
            if (n >= 0 && std::string(buf.data(), static_cast<size_t>(n)) == expected) return true;
        }
    }
    return false;
}

class E2eSsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        for (const char* program : {"ss-server", "curl"})
            if (FindProgram(program).empty()) missing += std::string(missing.empty() ? "" : ", ") + program;
        if (!missing.empty()) GTEST_SKIP() << "peer program not installed: " << missing;
        if (!std::filesystem::exists(kRunner)) GTEST_SKIP() << kRunner << " is not built";
        curl_ = FindProgram("curl");
        std::filesystem::create_directories(dir_ / "www");
        std::mt19937_64 random(20241212);
        for (const auto& file : kFiles) {
            std::string bytes(file.size, '\0');
            for (auto& b : bytes) b = static_cast<char>(random());
            ASSERT_TRUE(WriteWholeFile(dir_ / ("www/" + std::string(file.name)), bytes));
            contents_.push_back(std::move(bytes));
        }
        ASSERT_TRUE(http_.Start(dir_ / "www"));
        ASSERT_TRUE(echo_.Start());
    }

    // curl fetching every file through the SOCKS5 service with names resolved at the far end:
    // the odd files by name (address type 3), the even ones by address (type 1).
    // count: how many of the files, from the first.  said: receives curl's error messages.
    int Curl(uint16_t proxyPort, const std::string& tag, int maxSeconds = 60, size_t count = std::size(kFiles),
             std::string* said = nullptr) {
        std::vector<std::string> argv{curl_,
                                      "-q",
                                      "-sS",
                                      "--fail",
                                      "--max-time",
                                      std::to_string(maxSeconds),
                                      "--socks5-hostname",
                                      "127.0.0.1:" + std::to_string(proxyPort)};
        if (said != nullptr) argv.insert(argv.end(), {"--stderr", "-"});
        for (size_t i = 0; i < count; ++i) {
            std::string out = OutPath(tag, kFiles[i].name);
            std::filesystem::remove(out);
            const char* host = i % 2 ? "localhost" : "127.0.0.1";
            argv.insert(
                argv.end(),
                {"-o", out, "http://" + std::string(host) + ":" + std::to_string(http_.port()) + "/" + kFiles[i].name});
        }
        return RunProgram(argv, {{"NO_PROXY", ""}, {"no_proxy", ""}}, "", (maxSeconds + 30) * 1000, said);
    }

    std::string OutPath(const std::string& tag, const std::string& name) { return dir_ / ("out-" + tag + "-" + name); }

    void ExpectDownloadsIntact(const std::string& tag) {
        for (size_t i = 0; i < std::size(kFiles); ++i) {
            std::string got = ReadWholeFile(OutPath(tag, kFiles[i].name));
            EXPECT_EQ(got.size(), contents_[i].size()) << kFiles[i].name;
            EXPECT_TRUE(got == contents_[i]) << kFiles[i].name << " differs from what was served";
        }
    }

    RunnerNode SsNode(uint16_t port, const std::string& method, const std::string& password) {
        RunnerNode node;
        node.type = 6;
        node.port = port;
        node.password = password;
        node.method = method;
        node.protocol = "origin";
        node.obfs = "plain";
        return node;
    }

    // TCP downloads and UDP echoes through one ss-server with this method.
    void RunMethod(const Method& method) {
        SCOPED_TRACE(method.name);
        SsServerPeer server;
        ASSERT_TRUE(server.Start(dir_.path(), method.name, kPassword, method.udp)) << Tail(server.process().Log());
        ProxyRunnerProcess runner;
        ASSERT_TRUE(runner.Start(kRunner, SsNode(server.port(), method.name, kPassword), dir_.path()))
            << Tail(runner.process().Log());

        // Workers run side by side: everything that tells what went wrong goes into this failure.
        std::string curlSaid;
        EXPECT_EQ(Curl(runner.port(), method.name, 60, std::size(kFiles), &curlSaid), 0)
            << "curl:\n"
            << curlSaid << "\nproxy-runner on " << runner.port() << ":\n"
            << Tail(runner.process().Log()) << "\nss-server on " << server.port() << ":\n"
            << Tail(server.process().Log(), 6000);
        ExpectDownloadsIntact(method.name);

        if (method.udp) {
            UniqueFd control, udp;
            sockaddr_in relay{};
            const std::string problem = OpenUdpAssociation(runner.port(), control, relay);
            ASSERT_EQ(problem, "");
            EXPECT_EQ(relay.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
            udp.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in self{};
            self.sin_family = AF_INET;
            self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
            const std::string echoHeader = Bytes({0, 0, 0, 1, 127, 0, 0, 1}) + PortBytes(echo_.port());
            std::mt19937 random(11);
            int n = 0;
            // ss-server takes datagrams of about 2800 bytes at most.
            for (size_t size : {size_t{1}, size_t{100}, size_t{1400}, size_t{2500}}) {
                SCOPED_TRACE("payload " + std::to_string(size));
                std::string payload(size, '\0');
                for (auto& b : payload) b = static_cast<char>(random());
                payload[0] = static_cast<char>(n++);
                EXPECT_TRUE(EchoArrives(udp.get(), relay, echoHeader + payload, echoHeader + payload))
                    << Tail(server.process().Log());
            }
        }
        EXPECT_EQ(runner.Stop(), 0) << Tail(runner.process().Log());
        server.Stop();
    }

    TempDir dir_;
    std::string curl_;
    std::vector<std::string> contents_;
    HttpFileServer http_;
    UdpEchoServer echo_;
};

TEST_F(E2eSsTest, EveryCipherCarriesDownloadsAndDatagramsThroughSsServer) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < std::size(kMethods); i = next++) RunMethod(kMethods[i]);
        });
    }
    for (auto& t : workers) t.join();
}

TEST_F(E2eSsTest, AWrongPasswordFailsCleanlyAndTheServiceKeepsServing) {
    // AEAD methods only: with a stream cipher the server would read a garbled target address and
    // might try to reach it.
    for (const char* method : {"chacha20-ietf-poly1305", "aes-128-gcm"}) {
        SCOPED_TRACE(method);
        SsServerPeer server;
        ASSERT_TRUE(server.Start(dir_.path(), method, kPassword, false)) << Tail(server.process().Log());
        ProxyRunnerProcess wrong, right;
        ASSERT_TRUE(wrong.Start(kRunner, SsNode(server.port(), method, "not-the-password"), dir_.path()));
        ASSERT_TRUE(right.Start(kRunner, SsNode(server.port(), method, kPassword), dir_.path()));

        // ss-server answers nothing to a stream that fails authentication and keeps it open, so
        // curl gives up after its own limit; no byte may arrive.
        const std::string tag = std::string("wrong-") + method;
        auto start = std::chrono::steady_clock::now();
        const int rc = Curl(wrong.port(), tag, 3, 1);
        EXPECT_NE(rc, 0) << "the transfer should have failed";
        EXPECT_NE(rc, -1) << "curl hung instead of failing";
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        std::error_code ec;
        EXPECT_FALSE(std::filesystem::file_size(OutPath(tag, kFiles[0].name), ec) > 0 && !ec);
        EXPECT_NE(server.process().Log().find("authentication error"), std::string::npos)
            << Tail(server.process().Log());

        // The service with the wrong password still answers...
        EXPECT_TRUE(wrong.process().Running()) << Tail(wrong.process().Log());
        UniqueFd probe;
        probe.reset(ConnectLoopback(wrong.port(), 5000));
        EXPECT_TRUE(probe.get() >= 0 && Greet(probe.get()));
        // ...and the server is fine: the right password gets through.
        EXPECT_EQ(Curl(right.port(), std::string("right-") + method), 0) << Tail(right.process().Log());
        ExpectDownloadsIntact(std::string("right-") + method);
        EXPECT_EQ(wrong.Stop(), 0);
        EXPECT_EQ(right.Stop(), 0);
    }
}

// ---- Half-close ----

using Wire = obfs_server::Bytes;

// A Shadowsocks node of the test's own (the project's ciphers behind an obfs server half) that
// answers like a target that replies only after the end of the stream: it reads the whole
// stream, sends all of it back and closes.  ss-server ends both directions at the client's end
// of stream, so it cannot show whether the half-close is carried.  Serves connections one after
// the other until it is destroyed.
class AnswerAtEndNode {
public:
    AnswerAtEndNode(std::string method, std::string obfs) : method_(std::move(method)), obfs_(std::move(obfs)) {}
    ~AnswerAtEndNode() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }

    bool Start() {
        std::unique_ptr<CCryptor> probe(CreateCryptor(method_.c_str(), kPassword));
        if (!probe) return false;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return false;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                Serve(fd);
                ::close(fd);
            }
        });
        return true;
    }
    uint16_t port() const { return port_; }
    // The first thing that went wrong, "" when nothing did.
    std::string error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

private:
    void Fail(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error_.empty()) error_ = what;
    }

    void Serve(int fd) {
        std::unique_ptr<CCryptor> cipher(CreateCryptor(method_.c_str(), kPassword));
        const Wire key(cipher->Key(), cipher->Key() + cipher->KeyLength());
        const std::unique_ptr<obfs_server::ServerHalf> half = obfs_server::MakeServerHalf(obfs_, key);
        Wire plain;
        std::vector<uint8_t> buffer(65536);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            if (stop_ || std::chrono::steady_clock::now() > deadline) return Fail("no end of stream from the session");
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n == 0) break;
            if (n < 0) return Fail("recv");
            if (!half->Feed(buffer.data(), static_cast<size_t>(n))) return Fail("obfs: " + half->error);
            const Wire handshake = half->TakeHandshake();
            if (!handshake.empty() && !SendAllTimed(fd, handshake.data(), handshake.size(), 10000))
                return Fail("send handshake");
            const Wire sealed = half->TakeData();
            if (sealed.empty()) continue;
            uint8_t* opened = nullptr;
            int length = 0, needMore = 0;
            if (!cipher->Decrypt(sealed.data(), static_cast<int>(sealed.size()), &opened, &length, &needMore, 0))
                return Fail("decrypt");
            plain.insert(plain.end(), opened, opened + length);
            PrivateHeapFree(opened);
        }
        // 01 A A A A P P, then the stream.
        if (plain.size() < 7 || plain[0] != 1) return Fail("no address header");
        const Wire answer(plain.begin() + 7, plain.end());
        if (answer.empty()) return;
        uint8_t* sealed = nullptr;
        int length = 0;
        if (!cipher->Encrypt(answer.data(), static_cast<int>(answer.size()), &sealed, &length, 0))
            return Fail("encrypt");
        const Wire wire = half->Wrap(Wire(sealed, sealed + length));
        PrivateHeapFree(sealed);
        if (!SendAllTimed(fd, wire.data(), wire.size(), 30000)) Fail("send answer");
    }

    std::string method_;
    std::string obfs_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string error_;
};

// The application shuts its sending side and waits for the answer: the session sends what it
// holds, ends its stream towards the node and still brings the node's answer back.
TEST(E2eSsHalfCloseTest, AHalfClosedUploadGetsTheWholeAnswerFromTheNode) {
    if (!std::filesystem::exists(kRunner)) GTEST_SKIP() << kRunner << " is not built";
    const struct Case {
        const char* method;
        const char* obfs;
    } cases[] = {
        {"aes-256-gcm", "plain"},
        {"chacha20-ietf-poly1305", "plain"},
        {"aes-256-cfb", "plain"},
        // Both hold the stream back until the node answered their handshake.
        {"aes-128-gcm", "tls1.2_ticket_auth"},
        {"aes-256-cfb", "random_head"},
    };
    TempDir dir;
    std::mt19937 random(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " / " + c.obfs);
        AnswerAtEndNode node(c.method, c.obfs);
        ASSERT_TRUE(node.Start());
        RunnerNode runnerNode;
        runnerNode.type = 6;
        runnerNode.port = node.port();
        runnerNode.password = kPassword;
        runnerNode.method = c.method;
        runnerNode.protocol = "origin";
        runnerNode.obfs = c.obfs;
        runnerNode.obfsParam = "cdn.example";
        ProxyRunnerProcess runner;
        ASSERT_TRUE(runner.Start(kRunner, runnerNode, dir.path())) << Tail(runner.process().Log());
        for (size_t size : {size_t{1}, size_t{70000}, size_t{2 << 20}}) {
            SCOPED_TRACE("upload " + std::to_string(size));
            std::string upload(size, '\0');
            for (auto& b : upload) b = static_cast<char>(random());
            UniqueFd stream;
            stream.reset(ConnectLoopback(runner.port(), 5000));
            ASSERT_TRUE(stream.get() >= 0 && Greet(stream.get()));
            const std::string request = Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1E, 0x61});
            unsigned char reply[10];
            ASSERT_TRUE(SendAllTimed(stream.get(), request.data(), request.size(), 5000) &&
                        RecvExactTimed(stream.get(), reply, 10, 10000) && reply[1] == 0)
                << Tail(runner.process().Log());
            ASSERT_TRUE(SendAllTimed(stream.get(), upload.data(), upload.size(), 30000));
            ASSERT_EQ(::shutdown(stream.get(), SHUT_WR), 0);
            std::string answer;
            EXPECT_TRUE(ReadToEnd(stream.get(), answer, 30000)) << "no end of stream after the answer";
            EXPECT_EQ(answer.size(), upload.size());
            EXPECT_TRUE(answer == upload) << "the answer differs from the upload";
            EXPECT_EQ(node.error(), "") << Tail(runner.process().Log());
        }
        EXPECT_EQ(runner.Stop(), 0) << Tail(runner.process().Log());
    }
}

}  // namespace
