// End to end with every auth protocol: a SOCKS5 client talks to proxy-runner with a type-6
// node, which is a test-side node on loopback made of the protocol's server half, a Shadowsocks
// layer of the project's own ciphers and (in one case) the TLS obfs server half.  The node
// answers every byte XORed with 0x5A, over TCP and over UDP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "proxy/cipher.h"
#include "proxy/engine_state.h"
#include "proxy/obfs_server_side.h"
#include "proxy/protocol_server_side.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

using server_side::Bytes;

const std::string kRunner = ZORVANE_BUILD_DIR "/proxy-runner";
constexpr char kPassword[] = "protocol-e2e-password";
const std::string kTargetName = "echo.test";
constexpr uint16_t kTargetPort = 7777;
// What the node's first packet announces to the auth_chain clients.
constexpr uint16_t kNodeMss = 1200;

Bytes XorAll(Bytes data) {
    for (auto& b : data) b ^= 0x5A;
    return data;
}

struct E2eCase {
    const char* title;
    const char* protocol;
    std::string protocolParam;
    std::optional<std::string> keyText;
    uint32_t uid;
    const char* method;
    const char* obfs;
};

void PrintTo(const E2eCase& c, std::ostream* os) {
    *os << c.title;
}

// Size of the SOCKS address at the start of plain, 0 while unknown, -1 when malformed.
int AddressSize(const Bytes& plain) {
    if (plain.size() < 2) return 0;
    switch (plain[0]) {
    case 1: return 7;
    case 3: return plain[1] + 4;
    case 4: return 19;
    default: return -1;
    }
}

// A ShadowsocksR node for one TCP connection and any number of datagrams.
class ProtocolNode {
public:
    explicit ProtocolNode(const E2eCase& c) : case_(c) {}
    ~ProtocolNode() {
        stop_ = true;
        if (tcpThread_.joinable()) tcpThread_.join();
        if (udpThread_.joinable()) udpThread_.join();
        if (listener_ >= 0) ::close(listener_);
        if (udp_ >= 0) ::close(udp_);
    }

    bool Start() {
        tcpCipher_.reset(CreateCryptor(case_.method, kPassword));
        udpCipher_.reset(CreateCryptor(case_.method, kPassword));
        if (!tcpCipher_ || !udpCipher_) return false;
        key_.assign(tcpCipher_->Key(), tcpCipher_->Key() + tcpCipher_->KeyLength());
        if (std::string(case_.obfs) == "tls1.2_ticket_auth") tls_ = std::make_unique<obfs_server::TlsServerHalf>(key_);
        // TCP and UDP on one port number, as a node serves them.
        for (int attempt = 0; attempt < 20 && udp_ < 0; ++attempt) {
            if (listener_ >= 0) ::close(listener_);
            listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof addr;
            if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
                return false;
            port_ = ntohs(addr.sin_port);
            const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) udp_ = udp;
            else ::close(udp);
        }
        if (udp_ < 0) return false;
        tcpThread_ = std::thread([this] { ServeTcp(); });
        udpThread_ = std::thread([this] { ServeUdp(); });
        return true;
    }
    void JoinTcp() {
        if (tcpThread_.joinable()) tcpThread_.join();
    }
    uint16_t port() const { return port_; }

    std::string error;
    std::string udpError;
    Bytes addressHeader;
    size_t received = 0;
    std::atomic<int> datagrams{0};
    std::unique_ptr<server_side::ProtocolServer> server;

private:
    server_side::NodeSecrets Secrets(const Bytes& iv) const { return {iv, key_}; }

    void ServeTcp() {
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
        const size_t ivLength = static_cast<size_t>(tcpCipher_->IvLength());
        Bytes iv;
        Bytes plain;
        std::vector<uint8_t> buffer(65536);
        int idle = 0;
        while (!stop_) {
            pollfd q{fd, POLLIN, 0};
            const int ready = ::poll(&q, 1, 200);
            if (ready == 0) {
                if (++idle > 150) {
                    error = "idle";
                    break;
                }
                continue;
            }
            idle = 0;
            if (ready < 0) {
                error = "poll";
                break;
            }
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n == 0) break;
            if (n < 0) {
                error = "recv";
                break;
            }
            Bytes sealed(buffer.begin(), buffer.begin() + n);
            Bytes out;
            if (tls_) {
                if (!tls_->Feed(sealed.data(), sealed.size())) {
                    error = "obfs: " + tls_->error;
                    break;
                }
                out = tls_->TakeHandshake();
                sealed = tls_->TakeData();
            }
            // The cipher's IV opens the stream; the protocol keys its header check with it.
            const size_t take = std::min(ivLength - iv.size(), sealed.size());
            iv.insert(iv.end(), sealed.begin(), sealed.begin() + static_cast<long>(take));
            if (!sealed.empty()) {
                uint8_t* opened = nullptr;
                int length = 0, needMore = 0;
                if (!tcpCipher_->Decrypt(sealed.data(), static_cast<int>(sealed.size()), &opened, &length, &needMore,
                                         0)) {
                    error = "decrypt";
                    break;
                }
                const Bytes wire(opened, opened + length);
                PrivateHeapFree(opened);
                if (!wire.empty()) {
                    if (!server)
                        server = server_side::MakeProtocolServer(case_.protocol, Secrets(iv), case_.keyText, case_.uid,
                                                                 kNodeMss);
                    if (!server->Receive(wire, plain)) {
                        error = "protocol check failed";
                        break;
                    }
                }
            }
            if (addressHeader.empty() && !plain.empty()) {
                const int size = AddressSize(plain);
                if (size < 0) {
                    error = "address type";
                    break;
                }
                if (size > 0 && plain.size() >= static_cast<size_t>(size)) {
                    addressHeader.assign(plain.begin(), plain.begin() + size);
                    plain.erase(plain.begin(), plain.begin() + size);
                }
            }
            if (!addressHeader.empty() && !plain.empty()) {
                received += plain.size();
                const Bytes framed = server->Send(XorAll(plain));
                plain.clear();
                uint8_t* sealedAnswer = nullptr;
                int length = 0;
                if (!tcpCipher_->Encrypt(framed.data(), static_cast<int>(framed.size()), &sealedAnswer, &length, 0)) {
                    error = "encrypt";
                    break;
                }
                Bytes answer(sealedAnswer, sealedAnswer + length);
                PrivateHeapFree(sealedAnswer);
                if (tls_) answer = tls_->Wrap(answer);
                out.insert(out.end(), answer.begin(), answer.end());
            }
            if (!out.empty() && !testsupport::SendAllTimed(fd, out.data(), out.size(), 10000)) {
                error = "send";
                break;
            }
        }
        ::close(fd);
    }

    void ServeUdp() {
        std::vector<uint8_t> buffer(70000);
        auto udpServer = server_side::MakeProtocolServer(case_.protocol, Secrets({}), case_.keyText, case_.uid);
        while (!stop_) {
            pollfd q{udp_, POLLIN, 0};
            if (::poll(&q, 1, 200) <= 0) continue;
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                ::recvfrom(udp_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) continue;
            udpCipher_->Reset();
            uint8_t* opened = nullptr;
            int length = 0, needMore = 0;
            if (!udpCipher_->Decrypt(buffer.data(), static_cast<int>(n), &opened, &length, &needMore, 1)) {
                udpError = "decrypt";
                continue;
            }
            const Bytes framed(opened, opened + length);
            PrivateHeapFree(opened);
            Bytes plain;
            if (!udpServer->ReceiveDatagram(framed, plain)) {
                udpError = "protocol check failed";
                continue;
            }
            const int size = AddressSize(plain);
            if (size <= 0 || plain.size() < static_cast<size_t>(size)) {
                udpError = "address";
                continue;
            }
            Bytes answer(plain.begin(), plain.begin() + size);
            const Bytes payload = XorAll(Bytes(plain.begin() + size, plain.end()));
            answer.insert(answer.end(), payload.begin(), payload.end());
            const Bytes reply = udpServer->SendDatagram(answer);
            udpCipher_->Reset();
            uint8_t* sealed = nullptr;
            if (!udpCipher_->Encrypt(reply.data(), static_cast<int>(reply.size()), &sealed, &length, 1)) {
                udpError = "encrypt";
                continue;
            }
            ::sendto(udp_, sealed, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            PrivateHeapFree(sealed);
            ++datagrams;
        }
    }

    E2eCase case_;
    std::unique_ptr<CCryptor> tcpCipher_, udpCipher_;
    std::unique_ptr<obfs_server::TlsServerHalf> tls_;
    Bytes key_;
    int listener_ = -1;
    int udp_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread tcpThread_, udpThread_;
};

bool Greet(int fd) {
    const uint8_t greeting[] = {5, 1, 0};
    uint8_t method[2];
    return testsupport::SendAllTimed(fd, greeting, sizeof greeting, 5000) &&
           testsupport::RecvExactTimed(fd, method, 2, 10000) && method[0] == 5 && method[1] == 0;
}

// Sends the datagram (a few times: UDP may drop) and waits for exactly expected.
bool EchoArrives(int udp, const sockaddr_in& relay, const Bytes& datagram, const Bytes& expected) {
    std::vector<uint8_t> buffer(70000);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&relay),
                     sizeof relay) != static_cast<ssize_t>(datagram.size()))
            return false;
        for (;;) {
            pollfd p{udp, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            const ssize_t n = ::recv(udp, buffer.data(), buffer.size(), 0);
            if (n >= 0 && Bytes(buffer.begin(), buffer.begin() + n) == expected) return true;
        }
    }
    return false;
}

class ProtocolEndToEnd : public ::testing::TestWithParam<E2eCase> {};

TEST_P(ProtocolEndToEnd, TcpAndUdpThroughProxyRunnerAndTheNode) {
    const E2eCase& c = GetParam();
    if (!std::filesystem::exists(kRunner)) GTEST_SKIP() << kRunner << " is not built";
    ProtocolNode node(c);
    ASSERT_TRUE(node.Start());

    testsupport::TempDir dir;
    testsupport::RunnerNode runnerNode;
    runnerNode.type = 6;
    runnerNode.port = node.port();
    runnerNode.password = kPassword;
    runnerNode.method = c.method;
    runnerNode.protocol = c.protocol;
    runnerNode.protocolParam = c.protocolParam;
    runnerNode.obfs = c.obfs;
    runnerNode.obfsParam = "cdn.example";
    testsupport::ProxyRunnerProcess runner;
    ASSERT_TRUE(runner.Start(kRunner, runnerNode, dir.path())) << runner.process().Log();

    {
        UniqueFd tcp;
        tcp.reset(testsupport::ConnectLoopback(runner.port(), 5000));
        ASSERT_TRUE(tcp);
        ASSERT_TRUE(Greet(tcp.get()));
        Bytes request = {5, 1, 0, 3, static_cast<uint8_t>(kTargetName.size())};
        request.insert(request.end(), kTargetName.begin(), kTargetName.end());
        request.insert(request.end(), {kTargetPort >> 8, kTargetPort & 0xFF});
        ASSERT_TRUE(testsupport::SendAllTimed(tcp.get(), request.data(), request.size(), 5000));
        uint8_t reply[10];
        ASSERT_TRUE(testsupport::RecvExactTimed(tcp.get(), reply, sizeof reply, 10000)) << runner.process().Log();
        EXPECT_EQ(reply[1], 0);  // request accepted

        // Small, then large enough to cross many packets each way.
        for (size_t size : {size_t{40}, size_t{300000}}) {
            SCOPED_TRACE(size);
            Bytes message(size);
            for (size_t i = 0; i < size; ++i) message[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
            ASSERT_TRUE(testsupport::SendAllTimed(tcp.get(), message.data(), message.size(), 10000));
            Bytes answer(size);
            ASSERT_TRUE(testsupport::RecvExactTimed(tcp.get(), answer.data(), answer.size(), 20000))
                << node.error << "\n"
                << runner.process().Log();
            EXPECT_TRUE(answer == XorAll(message));
        }
    }
    node.JoinTcp();
    EXPECT_EQ(node.error, "");
    Bytes header = {3, static_cast<uint8_t>(kTargetName.size())};
    header.insert(header.end(), kTargetName.begin(), kTargetName.end());
    header.insert(header.end(), {kTargetPort >> 8, kTargetPort & 0xFF});
    EXPECT_TRUE(node.addressHeader == header);
    EXPECT_EQ(node.received, 40u + 300000u);
    ASSERT_NE(node.server, nullptr);
    EXPECT_TRUE(node.server->header.seen);
    if (c.keyText) {
        EXPECT_EQ(node.server->header.userId, c.uid);
    }
    if (std::string(c.protocol).rfind("auth_chain", 0) == 0) {
        // The overhead the session gave the protocol: the obfs plug-in's and its own 4.
        EXPECT_EQ(node.server->header.overhead, std::string(c.obfs) == "plain" ? 4 : 9);
        // After the node announced its MSS, no packet carried more than MSS less the overhead.
        const size_t unit = kNodeMss - node.server->header.overhead;
        size_t larger = 0;
        for (size_t i = 2; i < node.server->payloads.size(); ++i) larger += node.server->payloads[i] > unit;
        EXPECT_EQ(larger, 0u);
        EXPECT_GT(node.server->payloads.size(), 250u);  // 300 KB went in many packets
    }

    // UDP through the same node.
    UniqueFd control, udp;
    control.reset(testsupport::ConnectLoopback(runner.port(), 5000));
    ASSERT_TRUE(control);
    ASSERT_TRUE(Greet(control.get()));
    const uint8_t associate[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    uint8_t reply[10];
    ASSERT_TRUE(testsupport::SendAllTimed(control.get(), associate, sizeof associate, 5000));
    ASSERT_TRUE(testsupport::RecvExactTimed(control.get(), reply, sizeof reply, 10000)) << runner.process().Log();
    ASSERT_EQ(reply[1], 0);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, reply + 4, 4);
    std::memcpy(&relay.sin_port, reply + 8, 2);
    udp.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
    const Bytes socksHeader = {0, 0, 0, 1, 127, 0, 0, 1, kTargetPort >> 8, kTargetPort & 0xFF};
    for (size_t size : {size_t{1}, size_t{100}, size_t{1400}}) {
        SCOPED_TRACE("datagram " + std::to_string(size));
        Bytes payload(size);
        for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7 + size);
        Bytes datagram = socksHeader, expected = socksHeader;
        datagram.insert(datagram.end(), payload.begin(), payload.end());
        const Bytes answered = XorAll(payload);
        expected.insert(expected.end(), answered.begin(), answered.end());
        EXPECT_TRUE(EchoArrives(udp.get(), relay, datagram, expected)) << node.udpError << "\n"
                                                                       << runner.process().Log();
    }
    EXPECT_EQ(node.udpError, "");
    EXPECT_EQ(runner.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, ProtocolEndToEnd,
    ::testing::Values(E2eCase{"sha1_v4_aes_256_cfb", "auth_sha1_v4", "", {}, 0, "aes-256-cfb", "plain"},
                      E2eCase{"aes128_md5_aes_128_ctr", "auth_aes128_md5", "", {}, 0, "aes-128-ctr", "plain"},
                      E2eCase{"aes128_sha1_user_chacha20_ietf", "auth_aes128_sha1", "1234:secret key", "secret key",
                              1234, "chacha20-ietf", "plain"},
                      E2eCase{"chain_a_none", "auth_chain_a", "", {}, 0, "none", "plain"},
                      E2eCase{"chain_a_user_rc4_md5", "auth_chain_a", "42:" + std::string(40, 'K'),
                              std::string(40, 'K'), 42, "rc4-md5", "plain"},
                      E2eCase{
                          "chain_b_tls_aes_128_cfb", "auth_chain_b", "", {}, 0, "aes-128-cfb", "tls1.2_ticket_auth"}),
    [](const ::testing::TestParamInfo<E2eCase>& info) { return std::string(info.param.title); });

}  // namespace
