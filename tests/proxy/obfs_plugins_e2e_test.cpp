// End to end with every disguising obfs plug-in: a SOCKS5 client talks to proxy-runner with a
// type-6 node, which is a test-side node on loopback made of the plug-in's server half and a
// Shadowsocks layer of the project's own ciphers.  The node answers every byte XORed with 0x5A.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/cipher.h"
#include "proxy/engine_state.h"
#include "proxy/obfs_server_side.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

using obfs_server::Bytes;

const std::string kRunner = ZORVANE_BUILD_DIR "/proxy-runner";
constexpr char kPassword[] = "obfs-e2e-password";
const std::string kTargetName = "echo.test";
constexpr uint16_t kTargetPort = 7777;

Bytes XorAll(Bytes data) {
    for (auto& b : data) b ^= 0x5A;
    return data;
}

// A Shadowsocks node behind one obfs plug-in, for one connection.
class ObfsNode {
public:
    ObfsNode(const std::string& obfs, const std::string& method) : obfs_(obfs), method_(method) {}
    ~ObfsNode() {
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }

    bool Start() {
        cipher_.reset(CreateCryptor(method_.c_str(), kPassword));
        if (!cipher_) return false;
        const Bytes key(cipher_->Key(), cipher_->Key() + cipher_->KeyLength());
        if (obfs_.rfind("http", 0) == 0) half_ = std::make_unique<obfs_server::HttpServerHalf>();
        else if (obfs_ == "random_head") half_ = std::make_unique<obfs_server::RandomHeadServerHalf>();
        else half_ = std::make_unique<obfs_server::TlsServerHalf>(key);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return false;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
        return true;
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return port_; }
    obfs_server::ServerHalf& half() { return *half_; }

    std::string error;
    Bytes addressHeader;
    Bytes received;

private:
    void Serve() {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) {
            error = "no connection";
            return;
        }
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            error = "accept";
            return;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Bytes plain;
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 20000) <= 0) {
                error = "idle";
                break;
            }
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n == 0) break;
            if (n < 0) {
                error = "recv";
                break;
            }
            if (!half_->Feed(buffer.data(), static_cast<size_t>(n))) {
                error = "obfs: " + half_->error;
                break;
            }
            Bytes out = half_->TakeHandshake();
            const Bytes sealed = half_->TakeData();
            if (!sealed.empty()) {
                uint8_t* opened = nullptr;
                int length = 0, needMore = 0;
                if (!cipher_->Decrypt(sealed.data(), static_cast<int>(sealed.size()), &opened, &length, &needMore, 0)) {
                    error = "decrypt";
                    break;
                }
                plain.insert(plain.end(), opened, opened + length);
                PrivateHeapFree(opened);
            }
            if (addressHeader.empty() && plain.size() >= 2) {
                const size_t size = plain[0] == 3 ? plain[1] + 4u : plain[0] == 1 ? 7u : 0u;
                if (size == 0) {
                    error = "address type";
                    break;
                }
                if (plain.size() >= size) {
                    addressHeader.assign(plain.begin(), plain.begin() + size);
                    plain.erase(plain.begin(), plain.begin() + size);
                }
            }
            if (!addressHeader.empty() && !plain.empty()) {
                received.insert(received.end(), plain.begin(), plain.end());
                const Bytes answer = XorAll(plain);
                plain.clear();
                uint8_t* sealedAnswer = nullptr;
                int length = 0;
                if (!cipher_->Encrypt(answer.data(), static_cast<int>(answer.size()), &sealedAnswer, &length, 0)) {
                    error = "encrypt";
                    break;
                }
                const Bytes wrapped = half_->Wrap(Bytes(sealedAnswer, sealedAnswer + length));
                PrivateHeapFree(sealedAnswer);
                out.insert(out.end(), wrapped.begin(), wrapped.end());
            }
            if (!out.empty() && !testsupport::SendAllTimed(fd, out.data(), out.size(), 10000)) {
                error = "send";
                break;
            }
        }
        ::close(fd);
    }

    std::string obfs_;
    std::string method_;
    std::unique_ptr<CCryptor> cipher_;
    std::unique_ptr<obfs_server::ServerHalf> half_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

int ConnectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct E2eCase {
    const char* obfs;
    const char* method;
};

void PrintTo(const E2eCase& c, std::ostream* os) {
    *os << c.obfs << " over " << c.method;
}

class ObfsEndToEnd : public ::testing::TestWithParam<E2eCase> {};

TEST_P(ObfsEndToEnd, SocksClientThroughProxyRunnerAndTheObfsNode) {
    const E2eCase& c = GetParam();
    ASSERT_TRUE(std::filesystem::exists(kRunner)) << kRunner << " is not built";
    ObfsNode node(c.obfs, c.method);
    ASSERT_TRUE(node.Start());

    testsupport::TempDir dir;
    testsupport::RunnerNode runnerNode;
    runnerNode.type = 6;
    runnerNode.port = node.port();
    runnerNode.password = kPassword;
    runnerNode.method = c.method;
    runnerNode.protocol = "origin";
    runnerNode.obfs = c.obfs;
    runnerNode.obfsParam = "cdn.example";
    testsupport::ProxyRunnerProcess runner;
    ASSERT_TRUE(runner.Start(kRunner, runnerNode, dir.path())) << runner.process().Log();

    const int fd = ConnectLoopback(runner.port());
    ASSERT_GE(fd, 0);
    // SOCKS5: no authentication, CONNECT to a name.
    Bytes request = {5, 1, 0, 5, 1, 0, 3, static_cast<uint8_t>(kTargetName.size())};
    request.insert(request.end(), kTargetName.begin(), kTargetName.end());
    request.insert(request.end(), {kTargetPort >> 8, kTargetPort & 0xFF});
    ASSERT_TRUE(testsupport::SendAllTimed(fd, request.data(), request.size(), 5000));
    uint8_t replies[12];
    ASSERT_TRUE(testsupport::RecvExactTimed(fd, replies, sizeof replies, 10000)) << runner.process().Log();
    EXPECT_EQ(replies[0], 5);
    EXPECT_EQ(replies[1], 0);
    EXPECT_EQ(replies[3], 0);  // request accepted

    for (size_t size : {size_t{40}, size_t{300000}}) {
        SCOPED_TRACE(size);
        Bytes message(size);
        for (size_t i = 0; i < size; ++i) message[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
        ASSERT_TRUE(testsupport::SendAllTimed(fd, message.data(), message.size(), 10000));
        Bytes answer(size);
        ASSERT_TRUE(testsupport::RecvExactTimed(fd, answer.data(), answer.size(), 20000)) << node.error << "\n"
                                                                                          << runner.process().Log();
        EXPECT_EQ(answer, XorAll(message));
    }
    ::close(fd);
    node.Join();
    EXPECT_EQ(node.error, "");
    Bytes header = {3, static_cast<uint8_t>(kTargetName.size())};
    header.insert(header.end(), kTargetName.begin(), kTargetName.end());
    header.insert(header.end(), {kTargetPort >> 8, kTargetPort & 0xFF});
    EXPECT_EQ(node.addressHeader, header);
    EXPECT_EQ(node.received.size(), 40u + 300000u);
    if (auto* http = dynamic_cast<obfs_server::HttpServerHalf*>(&node.half())) {
        EXPECT_EQ(http->headers["Host"], "cdn.example:" + std::to_string(node.port()));
    }
    if (auto* tls = dynamic_cast<obfs_server::TlsServerHalf*>(&node.half())) {
        EXPECT_EQ(tls->serverName, "cdn.example");
    }
    EXPECT_EQ(runner.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Plugins, ObfsEndToEnd,
                         ::testing::Values(E2eCase{"http_simple", "aes-128-cfb"}, E2eCase{"http_post", "none"},
                                           E2eCase{"random_head", "aes-128-cfb"}, E2eCase{"random_head", "none"},
                                           E2eCase{"tls1.2_ticket_auth", "aes-128-cfb"},
                                           E2eCase{"tls1.2_ticket_auth", "none"},
                                           E2eCase{"tls1.2_ticket_fastauth", "aes-128-cfb"}),
                         [](const ::testing::TestParamInfo<E2eCase>& info) {
                             std::string name = std::string(info.param.obfs) + "_" + info.param.method;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
