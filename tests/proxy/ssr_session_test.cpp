// Shadowsocks sessions against test-side nodes on 127.0.0.1: raw TCP servers that check every
// byte, and fake Shadowsocks servers that answer with the project's own ciphers (reverse
// direction), including damaged and forged input.  Some cases drive one session object directly.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/cipher.h"
#include "proxy/cipher_aead.h"
#include "proxy/obfs.h"
#include "proxy/obfs_factory.h"
#include "proxy/proxy_service.h"
#include "proxy/socks_service_fixture.h"
#include "proxy/ssr_client.h"
#include "support/netns.h"

namespace socks_test {
namespace {

constexpr char kPassword[] = "ss-test-password";
const std::string kGreeting = Bytes({5, 1, 0});
const std::string kMethodNoAuth = Bytes({5, 0});

// 01 A A A A P P for 127.0.0.1:port.
std::string Ipv4Header(uint16_t port) {
    return Bytes({1, 127, 0, 0, 1}) + Port(port);
}
std::string Connect5(const std::string& addressPart) {
    return Bytes({5, 1, 0}) + addressPart;
}

std::unique_ptr<CCryptor> Cipher(const std::string& method, const std::string& password = kPassword) {
    return std::unique_ptr<CCryptor>(CreateCryptor(method.c_str(), password.c_str()));
}

// IV or salt length: what precedes the first ciphertext of a stream or datagram.
int LeadLength(CCryptor& cipher) {
    if (auto* aead = dynamic_cast<AEADCryptor*>(&cipher)) return aead->SaltLength();
    return cipher.IvLength();
}

std::string EncryptStream(CCryptor& cipher, const std::string& plain) {
    uint8_t* out = nullptr;
    int length = 0;
    EXPECT_EQ(cipher.Encrypt(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()), &out,
                             &length, 0),
              1);
    std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(length));
    PrivateHeapFree(out);
    return result;
}

// One datagram with a fresh IV, as the sessions do it.
std::string EncryptDatagram(CCryptor& cipher, const std::string& plain) {
    cipher.Reset();
    uint8_t* out = nullptr;
    int length = 0;
    EXPECT_EQ(cipher.Encrypt(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()), &out,
                             &length, 1),
              1);
    std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(length));
    PrivateHeapFree(out);
    return result;
}

std::optional<std::string> DecryptDatagram(CCryptor& cipher, const std::string& sealed) {
    cipher.Reset();
    uint8_t* out = nullptr;
    int length = 0, needMore = 0;
    if (!cipher.Decrypt(reinterpret_cast<const uint8_t*>(sealed.data()), static_cast<int>(sealed.size()), &out, &length,
                        &needMore, 1)) {
        return std::nullopt;
    }
    std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(length));
    PrivateHeapFree(out);
    return result;
}

// Reads and decrypts the incoming stream until `count` plaintext bytes came (fewer on time-out,
// close or a decryption failure).
std::string ReadPlain(int fd, CCryptor& cipher, size_t count, int timeoutMs = 5000) {
    std::string plain;
    const int64_t deadline = NowMs() + timeoutMs;
    while (plain.size() < count) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        uint8_t buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        uint8_t* out = nullptr;
        int length = 0, needMore = 0;
        if (!cipher.Decrypt(buffer, static_cast<int>(n), &out, &length, &needMore, 0)) break;
        plain.append(reinterpret_cast<char*>(out), static_cast<size_t>(length));
        PrivateHeapFree(out);
    }
    return plain;
}

UniqueFd AcceptOne(int listener, int timeoutMs = 5000) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return UniqueFd();
    UniqueFd conn(accept(listener, nullptr, nullptr));
    const int one = 1;
    setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return conn;
}

// Two ends of one loopback TCP connection.
std::pair<UniqueFd, UniqueFd> TcpPair() {
    UniqueFd listener = ListenTcp();
    UniqueFd a = ConnectTcp(LocalPort(listener.get()));
    UniqueFd b = AcceptOne(listener.get());
    return {std::move(a), std::move(b)};
}

bool ListenerHasPending(int listener) {
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

class SsrSessionTest : public SocksServiceTest {
protected:
    // A current type-6 node at 127.0.0.1:port.
    static CNodeInfo* UseSsNode(uint16_t port, const std::string& method, const std::string& protocol = "origin",
                                const std::string& obfs = "plain") {
        CNodeInfo* node = Node(kNodeTypeShadowsocks, port, "", kPassword);
        node->SetMethod(method);
        node->SetProtocol(protocol);
        node->SetObfs(obfs);
        EXPECT_EQ(SetCurrentNode(node), 1);
        return node;
    }

    // Greeting and a SOCKS5 CONNECT; returns what came back within the time.
    static std::string Connect(int fd, const std::string& request, size_t replyLength = 10) {
        SendBytes(fd, kGreeting);
        if (RecvN(fd, 2) != kMethodNoAuth) return "no method choice";
        SendBytes(fd, request);
        return RecvN(fd, replyLength, 5000);
    }
};

// ---- Header, data and replies on the wire ----

TEST_F(SsrSessionTest, MethodNoneSendsTheAddressHeaderAndTheDataUnchanged) {
    const std::string name20 = "twenty-chars.example";
    ASSERT_EQ(name20.size(), 20u);
    const struct Case {
        const char* name;
        std::string request;  // after the greeting (SOCKS5) or alone (SOCKS4)
        bool socks4;
        std::string header;  // what the node must see first
    } cases[] = {
        {"SOCKS5 IPv4", Connect5(Ipv4Header(4660)), false, Ipv4Header(4660)},
        {"SOCKS5 name of 20 characters", Connect5(Bytes({3, 20}) + name20 + Port(80)), false,
         Bytes({3, 20}) + name20 + Port(80)},
        {"SOCKS4", Bytes({4, 1}) + Port(4660) + Bytes({127, 0, 0, 1}) + "user" + Zeros(1), true, Ipv4Header(4660)},
        {"SOCKS4a", Bytes({4, 1}) + Port(443) + Bytes({0, 0, 0, 9}) + Zeros(1) + "host.test" + Zeros(1), true,
         Bytes({3, 9}) + "host.test" + Port(443)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUpstream node({ScriptedUpstream::Expect(c.header), ScriptedUpstream::Expect("hello"),
                               ScriptedUpstream::Send("world"), ScriptedUpstream::ExpectEof()});
        UseSsNode(node.port(), "none");
        UniqueFd client = Open();
        std::string reply;
        if (c.socks4) {
            SendBytes(client.get(), c.request);
            reply = RecvN(client.get(), 8, 5000);
        } else {
            reply = Connect(client.get(), c.request);
        }
        SendBytes(client.get(), "hello");
        EXPECT_EQ(RecvN(client.get(), 5, 5000), "world");
        client.reset();
        EXPECT_EQ(node.Finish(), "");
        // The reply names the local end of the node connection.
        const sockaddr_in peer = node.peer();
        const std::string address(reinterpret_cast<const char*>(&peer.sin_addr.s_addr), 4);
        const std::string port(reinterpret_cast<const char*>(&peer.sin_port), 2);
        EXPECT_EQ(Hex(reply), Hex(c.socks4 ? Bytes({0, 0x5A}) + port + address : Bytes({5, 0, 0, 1}) + address + port));
    }
}

TEST_F(SsrSessionTest, BindIsServedLocallyAndItsPeerGetsPlainBytes) {
    UniqueFd nodeListener = ListenTcp();
    UseSsNode(LocalPort(nodeListener.get()), "aes-256-gcm");
    UniqueFd client = Open();
    const std::string first = Connect(client.get(), Bytes({5, 2, 0, 1}) + Zeros(6));
    ASSERT_EQ(first.size(), 10u);
    ASSERT_EQ(Hex(first.substr(0, 4)), "05 00 00 01");
    const uint16_t bound = static_cast<uint16_t>((uint8_t(first[8]) << 8) | uint8_t(first[9]));
    UniqueFd peer = ConnectTcp(bound);
    ASSERT_TRUE(peer.valid());
    EXPECT_EQ(Hex(RecvN(client.get(), 4, 5000)), "05 00 00 01");
    RecvN(client.get(), 6);
    SendBytes(client.get(), "to-peer");
    EXPECT_EQ(RecvN(peer.get(), 7, 5000), "to-peer");
    SendBytes(peer.get(), "to-client");
    EXPECT_EQ(RecvN(client.get(), 9, 5000), "to-client");
    EXPECT_FALSE(ListenerHasPending(nodeListener.get())) << "the node was contacted";
}

// A session object driven directly, so its plug-ins can be looked at while it sends.
class ObservedSession : public CSSRCLient {
public:
    using CSSRCLient::CSSRCLient;
    int Send(int sock, const void* data, int length, int seconds) override {
        if (sock == nodeSock.get() && !seen) {
            seen = true;
            protocolInfo = protocol->GetServerInfo();
            obfsInfo = obfs->GetServerInfo();
        }
        return CSSRCLient::Send(sock, data, length, seconds);
    }
    bool seen = false;
    ServerInfo protocolInfo;
    ServerInfo obfsInfo;
};

TEST_F(SsrSessionTest, PluginsGetTheServerInformationAndTheHeadLengthOfTheTarget) {
    const std::string name20 = "twenty-chars.example";
    const std::string header = Bytes({3, 20}) + name20 + Port(80);
    for (const char* method : {"none", "aes-256-cfb"}) {
        SCOPED_TRACE(method);
        UniqueFd nodeListener = ListenTcp();
        CNodeInfo* node = UseSsNode(LocalPort(nodeListener.get()), method);
        node->SetObfsParam("obfs.param");
        auto [client, served] = TcpPair();
        auto* session = new ObservedSession(served.release(), "", "", node);
        std::thread thread([session] { session->Serve(); });

        EXPECT_EQ(Hex(Connect(client.get(), Connect5(header)).substr(0, 2)), "05 00");
        UniqueFd nodeConn = AcceptOne(nodeListener.get());
        auto peerCipher = Cipher(method);
        const int lead = LeadLength(*peerCipher);
        const std::string wire = RecvN(nodeConn.get(), lead + header.size(), 5000);
        // The session ends once both the client and the node have ended.
        client.reset();
        nodeConn.reset();
        thread.join();

        ASSERT_TRUE(session->seen);
        const ServerInfo& p = session->protocolInfo;
        const ServerInfo& o = session->obfsInfo;
        EXPECT_EQ(p.headLength, 24);
        EXPECT_EQ(o.headLength, 24);
        for (const ServerInfo* info : {&p, &o}) {
            EXPECT_EQ(info->host, "127.0.0.1");
            EXPECT_EQ(info->port, node->GetPort());
            EXPECT_EQ(info->parameter, "obfs.param");
            EXPECT_EQ(info->tcpMss, 1452);
            EXPECT_EQ(info->bufferSize, 65507);
            EXPECT_EQ(info->overhead, 0);
            EXPECT_NE(info->sharedData, nullptr);
            EXPECT_EQ(info->ivLength, lead);
            EXPECT_EQ(info->keyLength, peerCipher->KeyLength());
            // The IV the plug-ins were given is the one the stream starts with.
            EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(info->iv), lead)), Hex(wire.substr(0, lead)));
            EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(info->key), info->keyLength)),
                      Hex(std::string(reinterpret_cast<const char*>(peerCipher->Key()), peerCipher->KeyLength())));
        }
        uint8_t* plain = nullptr;
        int plainLength = 0, needMore = 0;
        ASSERT_EQ(peerCipher->Decrypt(reinterpret_cast<const uint8_t*>(wire.data()), static_cast<int>(wire.size()),
                                      &plain, &plainLength, &needMore, 0),
                  1);
        EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(plain), plainLength)), Hex(header)) << "24-byte header";
        PrivateHeapFree(plain);
        delete session;
    }
}

// A host typed with spaces around it reaches the plug-ins (the host names in their handshakes)
// without them, as in the node test and the gateway's datagram sessions.
TEST_F(SsrSessionTest, PluginsGetTheNodesHostWithoutSurroundingSpaces) {
    UniqueFd nodeListener = ListenTcp();
    CNodeInfo* node = UseSsNode(LocalPort(nodeListener.get()), "none");
    node->SetHost("  127.0.0.1 ");
    node->SetResolvedAddress("127.0.0.1");
    auto [client, served] = TcpPair();
    auto* session = new ObservedSession(served.release(), "", "", node);
    std::thread thread([session] { session->Serve(); });
    const std::string header = Ipv4Header(80);
    EXPECT_EQ(Hex(Connect(client.get(), Connect5(header)).substr(0, 2)), "05 00");
    UniqueFd nodeConn = AcceptOne(nodeListener.get());
    RecvN(nodeConn.get(), header.size(), 5000);
    client.reset();
    nodeConn.reset();
    thread.join();
    ASSERT_TRUE(session->seen);
    EXPECT_EQ(session->protocolInfo.host, "127.0.0.1");
    EXPECT_EQ(session->obfsInfo.host, "127.0.0.1");
    delete session;
}

TEST_F(SsrSessionTest, AnUnreachableNodeIsTriedFourTimesAndTheClientGetsNoReply) {
    for (bool socks4 : {false, true}) {
        SCOPED_TRACE(socks4 ? "SOCKS4" : "SOCKS5");
        CNodeInfo* node = UseSsNode(DeadPort(), "aes-256-gcm");
        UniqueFd client = Open();
        if (socks4) {
            SendBytes(client.get(), Bytes({4, 1}) + Port(80) + Bytes({127, 0, 0, 1}) + Zeros(1));
        } else {
            SendBytes(client.get(), kGreeting);
            ASSERT_EQ(RecvN(client.get(), 2), kMethodNoAuth);
            SendBytes(client.get(), Connect5(Ipv4Header(80)));
        }
        const Outcome out = ReadUntilClose(client.get(), 8000);
        EXPECT_TRUE(out.closed);
        EXPECT_EQ(Hex(out.bytes), "");
        EXPECT_EQ(node->connectAttempts.load(), 4u);
        EXPECT_EQ(node->connectFailures.load(), 4u);
    }
}

TEST_F(SsrSessionTest, UnknownCipherOrPluginNamesCloseBeforeAnyReply) {
    const struct Case {
        const char* method;
        const char* protocol;
        const char* obfs;
    } cases[] = {{"aes-256-ofb", "origin", "plain"},
                 {"aes-256-gcm", "no_such_protocol", "plain"},
                 {"aes-256-gcm", "origin", "no_such_obfs"}};
    UniqueFd nodeListener = ListenTcp();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.protocol + " " + c.obfs);
        UseSsNode(LocalPort(nodeListener.get()), c.method, c.protocol, c.obfs);
        UniqueFd client = Open();
        SendBytes(client.get(), kGreeting);
        const Outcome out = ReadUntilClose(client.get(), 3000);
        EXPECT_TRUE(out.closed);
        EXPECT_EQ(Hex(out.bytes), "");
    }
    EXPECT_FALSE(ListenerHasPending(nodeListener.get())) << "the node was contacted";
}

TEST_F(SsrSessionTest, TheGatewayAddressIsAnsweredWithoutContactingTheNode) {
    const std::string gateway4 = Bytes({4, 1}) + Port(7300) + Bytes({127, 0, 0, 1}) + Zeros(1);
    const struct Case {
        const char* name;
        bool socks4;
        bool resolvable;
    } cases[] = {{"SOCKS5", false, true},
                 {"SOCKS4", true, true},
                 {"SOCKS5, node host empty", false, false},
                 {"SOCKS4, node host empty", true, false}};
    UniqueFd nodeListener = ListenTcp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNodeInfo* node = UseSsNode(LocalPort(nodeListener.get()), "aes-256-gcm");
        if (!c.resolvable) node->SetHost("");
        UniqueFd client = Open();
        std::string reply;
        if (c.socks4) {
            SendBytes(client.get(), gateway4);
            reply = RecvN(client.get(), 8, 5000);
        } else {
            reply = Connect(client.get(), Connect5(Ipv4Header(7300)));
        }
        const std::string expected =
            c.socks4 ? (c.resolvable ? Success4() : Failure4()) : (c.resolvable ? Success5() : Failure5());
        EXPECT_EQ(Hex(reply), Hex(expected));
        // Answered: the gateway server holds the stream (until the client closes it); refused: the
        // stream ends after the answer.
        const Outcome rest = ReadUntilClose(client.get(), c.resolvable ? 1000 : 3000);
        EXPECT_EQ(rest.closed, !c.resolvable);
        EXPECT_EQ(Hex(rest.bytes), "");
        EXPECT_EQ(node->connectAttempts.load(), 0u);
    }
    EXPECT_FALSE(ListenerHasPending(nodeListener.get())) << "the node was contacted";
}

// ---- Damaged and forged input from the node ----

TEST_F(SsrSessionTest, DamagedOrForgedInputEndsTheSessionAndNothingOfItIsPassedOn) {
    enum class Damage { None, SaltSplit, FlipPayload, FlipLength, OverlongLength, TruncatedSalt, WrongKey };
    const struct Case {
        const char* name;
        const char* method;
        Damage damage;
    } cases[] = {
        {"intact, salt in two pieces", "aes-128-gcm", Damage::SaltSplit},
        {"intact, stream IV in two pieces", "aes-256-cfb", Damage::SaltSplit},
        {"intact, xchacha salt in two pieces", "xchacha20-ietf-poly1305", Damage::SaltSplit},
        {"flipped bit in a payload", "aes-256-gcm", Damage::FlipPayload},
        {"flipped bit in a payload", "chacha20-ietf-poly1305", Damage::FlipPayload},
        {"flipped bit in a sealed length", "aes-128-gcm", Damage::FlipLength},
        {"flipped bit in a sealed length", "xchacha20-ietf-poly1305", Damage::FlipLength},
        {"length field 0x4000", "aes-256-gcm", Damage::OverlongLength},
        {"length field 0x4000", "chacha20-ietf-poly1305", Damage::OverlongLength},
        {"truncated salt, then the node closes", "aes-256-gcm", Damage::TruncatedSalt},
        {"another password", "chacha20-ietf-poly1305", Damage::WrongKey},
    };
    const std::string good = "good-data";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.method);
        UniqueFd nodeListener = ListenTcp();
        UseSsNode(LocalPort(nodeListener.get()), c.method);
        std::atomic<bool> goodArrived{false};
        std::string nodeError;
        std::thread fakeNode([&] {
            UniqueFd conn = AcceptOne(nodeListener.get());
            auto in = Cipher(c.method);
            if (ReadPlain(conn.get(), *in, 7) != Ipv4Header(4660)) {
                nodeError = "no address header";
                return;
            }
            auto out = Cipher(c.method, c.damage == Damage::WrongKey ? "not-the-password" : kPassword);
            const std::string first = EncryptStream(*out, good);
            const int lead = LeadLength(*out);
            switch (c.damage) {
            case Damage::SaltSplit:
                SendBytes(conn.get(), first.substr(0, 5));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                SendBytes(conn.get(), first.substr(5));
                break;
            case Damage::TruncatedSalt:
                SendBytes(conn.get(), first.substr(0, lead / 2));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return;  // closes
            case Damage::WrongKey: SendBytes(conn.get(), first + EncryptStream(*out, "more-data")); break;
            default: {
                // An intact chunk, then the damaged one once the intact one was delivered.
                SendBytes(conn.get(), first);
                const int64_t deadline = NowMs() + 5000;
                while (!goodArrived && NowMs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::string bad;
                if (c.damage == Damage::OverlongLength) {
                    // A correctly sealed length of 0x4000 under the next nonce.
                    auto* aead = dynamic_cast<AEADCryptor*>(out.get());
                    uint8_t sealed[64];
                    int sealedLength = 0;
                    const uint8_t length[2] = {0x40, 0x00};
                    if (aead == nullptr || !aead->SealMessage(length, 2, sealed, &sealedLength)) {
                        nodeError = "cannot seal";
                        return;
                    }
                    bad.assign(reinterpret_cast<char*>(sealed), static_cast<size_t>(sealedLength));
                    bad += std::string(0x4000 + 16, 'x');
                } else {
                    bad = EncryptStream(*out, "evil-data");
                    // Sealed length: 2 + 16 bytes, then the payload.
                    bad[c.damage == Damage::FlipLength ? 0 : 18 + 3] ^= 0x04;
                    bad += EncryptStream(*out, "more-data");
                }
                SendBytes(conn.get(), bad);
                break;
            }
            }
            // Hold until the session closes.
            ReadUntilClose(conn.get(), 8000);
        });

        UniqueFd client = Open();
        EXPECT_EQ(Hex(Connect(client.get(), Connect5(Ipv4Header(4660))).substr(0, 2)), "05 00");
        const bool intact = c.damage == Damage::SaltSplit;
        const bool goodFirst =
            c.damage == Damage::FlipPayload || c.damage == Damage::FlipLength || c.damage == Damage::OverlongLength;
        if (intact || goodFirst) {
            EXPECT_EQ(RecvN(client.get(), good.size(), 5000), good);
            goodArrived = true;
        }
        if (intact) {
            client.reset();
        } else {
            const Outcome rest = ReadUntilClose(client.get(), 6000);
            EXPECT_TRUE(rest.closed) << "the session should end";
            EXPECT_EQ(Hex(rest.bytes), "") << "damaged data was passed on";
            client.reset();
        }
        fakeNode.join();
        EXPECT_EQ(nodeError, "");
    }
}

// ---- The session's Recv and Send, driven directly ----

// Holds a session object whose node socket is one end of a loopback connection.
struct DirectSession {
    explicit DirectSession(const std::string& method, CObfs* obfsPlugin = nullptr) {
        auto [local, localServed] = TcpPair();
        auto [nodeEnd, peerEnd] = TcpPair();
        client = std::move(local);
        peer = std::move(peerEnd);
        session = std::make_unique<CSSRCLient>(localServed.release(), "", "");
        session->nodeSock.reset(nodeEnd.release());
        session->cipher = CreateCryptor(method.c_str(), kPassword);
        session->protocol = CreateObfsOrProtocol("origin", "");
        session->obfs = obfsPlugin ? obfsPlugin : CreateObfsOrProtocol("plain", "");
    }
    UniqueFd client;  // the local client's end
    UniqueFd peer;    // the node's end
    std::unique_ptr<CSSRCLient> session;
};

// Polls the condition until it holds or the time runs out.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (!condition()) {
        if (NowMs() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

size_t Unread(int fd) {
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return static_cast<size_t>(n);
}

TEST(SsrSessionDirectTest, RecvNeverHandsOutMoreThanAskedAndKeepsTheRest) {
    for (const char* method : {"aes-256-gcm", "chacha20-ietf-poly1305", "aes-128-cfb", "chacha20", "rc4-md5", "none"}) {
        SCOPED_TRACE(method);
        DirectSession d(method);
        auto peerCipher = Cipher(method);
        const std::string plain = Pattern(0, 40000);
        const std::string wire = EncryptStream(*peerCipher, plain);
        const int lead = LeadLength(*peerCipher);
        // A first piece shorter than the IV or salt is kept until it is whole.
        if (lead > 0) {
            SendBytes(d.peer.get(), wire.substr(0, 3));
            uint8_t buffer[100];
            int sendBack = 0, needMore = 0;
            EXPECT_EQ(d.session->Recv(d.session->nodeSock.get(), buffer, sizeof(buffer), 5, &sendBack, &needMore), 0);
            EXPECT_EQ(needMore, 1);
        }
        const std::string rest = wire.substr(lead > 0 ? 3 : 0);
        SendBytes(d.peer.get(), rest);
        // Everything is in the session's socket before the reading starts.
        ASSERT_TRUE(WaitUntil([&] { return Unread(d.session->nodeSock.get()) == rest.size(); }, 5000));
        std::string got;
        bool sawPendingWithoutSocketData = false;
        for (int round = 0; round < 5000 && got.size() < plain.size(); ++round) {
            if (Unread(d.session->nodeSock.get()) == 0 && got.size() > 0) {
                // Nothing left on the socket: the rest must be waiting in the session.
                ASSERT_TRUE(d.session->HasPendingNodeInput()) << "lost after " << got.size() << " bytes";
                sawPendingWithoutSocketData = true;
            }
            uint8_t buffer[100];
            int sendBack = 0, needMore = 0;
            const int n = d.session->Recv(d.session->nodeSock.get(), buffer, sizeof(buffer), 5, &sendBack, &needMore);
            ASSERT_GE(n, 0);
            ASSERT_LE(n, 100);
            got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
        }
        EXPECT_TRUE(got == plain) << "got " << got.size() << " bytes";
        // A 16383-byte chunk opened for a 100-byte buffer leaves the rest waiting.
        if (dynamic_cast<AEADCryptor*>(peerCipher.get()) != nullptr) {
            EXPECT_TRUE(sawPendingWithoutSocketData);
        }
        EXPECT_FALSE(d.session->HasPendingNodeInput());
    }
}

TEST(SsrSessionDirectTest, RecvReportsAForgedChunkAsTheEndAndHandsOutNothing) {
    DirectSession d("aes-256-gcm");
    auto peerCipher = Cipher("aes-256-gcm");
    std::string wire = EncryptStream(*peerCipher, "first") + EncryptStream(*peerCipher, "second");
    wire[wire.size() - 1] ^= 0x80;  // the tag of the second payload
    SendBytes(d.peer.get(), wire);
    ASSERT_TRUE(WaitUntil([&] { return Unread(d.session->nodeSock.get()) == wire.size(); }, 5000));
    uint8_t buffer[256];
    int sendBack = 0, needMore = 0;
    // Both chunks came in one read: the failure takes the whole piece.
    EXPECT_EQ(d.session->Recv(d.session->nodeSock.get(), buffer, sizeof(buffer), 5, &sendBack, &needMore), -1);
    SendBytes(d.peer.get(), EncryptStream(*peerCipher, "third"));
    EXPECT_EQ(d.session->Recv(d.session->nodeSock.get(), buffer, sizeof(buffer), 5, &sendBack, &needMore), -1)
        << "a broken stream stays broken";
}

// An obfs plug-in that asks for a send-back on its first incoming piece and answers "HS" when it
// is given the empty piece.
class HandshakeObfs : public CObfs {
public:
    HandshakeObfs() : CObfs("test_handshake", "") {}
    int ClientEncode(uint8_t*& buffer, int length, int capacity, int& outLength) override {
        if (length == 0) {
            ++emptyPieces;
            if (ReplaceBuffer(buffer, reinterpret_cast<const uint8_t*>("HS"), 2)) {
                outLength = 2;
                return kObfsOk;
            }
        }
        outLength = length;
        return kObfsOk;
    }
    std::atomic<int> emptyPieces{0};

protected:
    int DecodePiece(uint8_t*& buffer, int length, int& outLength, int& sendBack) override {
        outLength = length;
        sendBack = first_ ? 1 : 0;
        first_ = false;
        return kObfsOk;
    }

private:
    bool first_ = true;
};

TEST(SsrSessionDirectTest, AnEmptyPieceReachesTheObfsPluginForItsHandshakeAnswer) {
    auto* obfs = new HandshakeObfs;
    DirectSession d("none", obfs);
    // Send with nothing to send still goes through the plug-ins.
    EXPECT_EQ(d.session->Send(d.session->nodeSock.get(), nullptr, 0, 5), 2);
    EXPECT_EQ(RecvN(d.peer.get(), 2), "HS");
    EXPECT_EQ(obfs->emptyPieces.load(), 1);

    // In the relay: the node's first piece asks for a send-back, which goes out at once.
    const int previous = g_bRelayRunning.exchange(1);
    std::thread relay([&] { d.session->RelayTcp(); });
    SendBytes(d.peer.get(), "server-hello");
    EXPECT_EQ(RecvN(d.client.get(), 12, 5000), "server-hello");
    EXPECT_EQ(RecvN(d.peer.get(), 2, 5000), "HS");
    EXPECT_EQ(obfs->emptyPieces.load(), 2);
    SendBytes(d.client.get(), "request");
    EXPECT_EQ(RecvN(d.peer.get(), 7, 5000), "request");
    // The client's end reaches the node; the relay ends once the node ended too.
    d.client.reset();
    EXPECT_TRUE(ReadUntilClose(d.peer.get(), 5000).closed);
    d.peer.reset();
    relay.join();
    g_bRelayRunning = previous;
}

// Holds every outgoing piece until the node's first piece came (which asks for a send-back), as
// the handshake obfs plug-ins do; counts the session's questions whether it holds anything.
class HoldUntilAnswerObfs : public CObfs {
public:
    HoldUntilAnswerObfs() : CObfs("test_hold", "") {}
    int ClientEncode(uint8_t*& buffer, int length, int capacity, int& outLength) override {
        outLength = 0;
        kept_.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
        if (!released_) return length > 0 ? kObfsKept : kObfsOk;
        if (!ReplaceBuffer(buffer, reinterpret_cast<const uint8_t*>(kept_.data()), kept_.size())) return kObfsFailed;
        outLength = static_cast<int>(kept_.size());
        kept_.clear();
        return kObfsOk;
    }
    bool HoldsOutgoing() const override {
        ++asked;
        return !kept_.empty();
    }
    mutable std::atomic<int> asked{0};

protected:
    int DecodePiece(uint8_t*& buffer, int length, int& outLength, int& sendBack) override {
        outLength = length;
        sendBack = released_ ? 0 : 1;
        released_ = true;
        return kObfsOk;
    }

private:
    std::string kept_;
    bool released_ = false;
};

// The client ends its stream while the obfs plug-in still holds its bytes: the node's stream
// ends only after the plug-in let them go, and the node's answer still reaches the client.
TEST(SsrSessionDirectTest, TheEndOfTheClientsStreamWaitsForWhatThePluginHolds) {
    auto* obfs = new HoldUntilAnswerObfs;
    DirectSession d("none", obfs);
    const int previous = g_bRelayRunning.exchange(1);
    std::thread relay([&] { d.session->RelayTcp(); });
    SendBytes(d.client.get(), "request");
    ASSERT_EQ(shutdown(d.client.get(), SHUT_WR), 0);
    // The relay saw the end and found the request still held.
    EXPECT_TRUE(WaitUntil([&] { return obfs->asked.load() > 0; }, 5000));
    pollfd p{d.peer.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the node got data or the end before the plug-in let go";

    SendBytes(d.peer.get(), "answer");
    EXPECT_EQ(RecvN(d.client.get(), 6, 5000), "answer");
    const Outcome atNode = ReadUntilClose(d.peer.get(), 5000);
    EXPECT_EQ(atNode.bytes, "request");
    EXPECT_TRUE(atNode.closed) << "the client's end did not reach the node";
    d.peer.reset();
    const Outcome atClient = ReadUntilClose(d.client.get(), 5000);
    EXPECT_EQ(atClient.bytes, "");
    EXPECT_TRUE(atClient.closed) << "the node's end did not reach the client";
    relay.join();
    g_bRelayRunning = previous;
}

// ---- UDP ASSOCIATE ----

TEST_F(SsrSessionTest, UdpDatagramsReachTheNodeWithAFreshIvAndRepliesComeBackWithTheirPrefix) {
    for (const char* method : {"aes-256-gcm", "chacha20-ietf-poly1305", "aes-128-cfb", "salsa20"}) {
        SCOPED_TRACE(method);
        UniqueFd fakeNode = BindUdp();
        UseSsNode(LocalPort(fakeNode.get()), method);
        UniqueFd udp = BindUdp();
        UniqueFd stranger = BindUdp();
        UniqueFd control = Open();
        // The request names the port the client will send from.
        const std::string reply =
            Connect(control.get(), Bytes({5, 3, 0, 1, 127, 0, 0, 1}) + Port(LocalPort(udp.get())));
        ASSERT_EQ(reply.size(), 10u);
        ASSERT_EQ(Hex(reply.substr(0, 8)), "05 00 00 01 7F 00 00 01") << "offered on the loopback address";
        const sockaddr_in relay =
            Address("127.0.0.1", static_cast<uint16_t>((uint8_t(reply[8]) << 8) | uint8_t(reply[9])));

        auto nodeCipher = Cipher(method);
        const int lead = LeadLength(*nodeCipher);
        const std::string target = Ipv4Header(4660);
        std::vector<std::string> leads;
        sockaddr_in sessionSide{};
        for (const char* payload : {"datagram-one", "datagram-two"}) {
            ASSERT_TRUE(SendDatagram(udp.get(), Zeros(3) + target + payload, relay));
            const std::string sealed = RecvDatagram(fakeNode.get(), 3000, &sessionSide);
            ASSERT_FALSE(sealed.empty()) << "nothing reached the node";
            leads.push_back(sealed.substr(0, lead));
            EXPECT_EQ(DecryptDatagram(*nodeCipher, sealed).value_or("undecryptable"), target + payload);
        }
        EXPECT_NE(Hex(leads[0]), Hex(leads[1])) << "each datagram needs its own IV";

        // Dropped: too short, a fragment, and anything from another port of the client's host.
        SendDatagram(udp.get(), Zeros(3), relay);
        SendDatagram(udp.get(), Bytes({0, 0, 1}) + target + "fragment", relay);
        SendDatagram(stranger.get(), Zeros(3) + target + "stranger", relay);
        EXPECT_EQ(RecvDatagram(fakeNode.get(), 500), "");

        // Replies: forged ones are dropped (what a stream cipher cannot tell from a reply is
        // left out), and the association goes on.
        if (dynamic_cast<AEADCryptor*>(nodeCipher.get()) != nullptr)
            SendDatagram(fakeNode.get(), "not a sealed datagram at all", sessionSide);
        SendDatagram(stranger.get(), EncryptDatagram(*nodeCipher, target + "intruder"), sessionSide);
        SendDatagram(fakeNode.get(), EncryptDatagram(*nodeCipher, target + "reply"), sessionSide);
        EXPECT_EQ(Hex(RecvDatagram(udp.get(), 3000)), Hex(Zeros(3) + target + "reply"));
        EXPECT_EQ(RecvDatagram(udp.get(), 300), "");
        EXPECT_EQ(RecvDatagram(stranger.get(), 100), "");
    }
}

// A request that names no port: the port of the first datagram is the client's, and another
// local program on the same address gets nothing through to the node.
TEST_F(SsrSessionTest, AUdpAssociationWithoutAPortKeepsToItsFirstSender) {
    const char* method = "aes-256-gcm";
    UniqueFd fakeNode = BindUdp();
    UseSsNode(LocalPort(fakeNode.get()), method);
    UniqueFd udp = BindUdp();
    UniqueFd other = BindUdp();
    UniqueFd control = Open();
    const std::string reply = Connect(control.get(), Bytes({5, 3, 0, 1}) + Zeros(6));
    ASSERT_EQ(Hex(reply.substr(0, 4)), "05 00 00 01");
    const sockaddr_in relay = Address("127.0.0.1", static_cast<uint16_t>((uint8_t(reply[8]) << 8) | uint8_t(reply[9])));
    auto nodeCipher = Cipher(method);
    const std::string target = Ipv4Header(4660);

    ASSERT_TRUE(SendDatagram(udp.get(), Zeros(3) + target + "first", relay));
    sockaddr_in sessionSide{};
    EXPECT_EQ(DecryptDatagram(*nodeCipher, RecvDatagram(fakeNode.get(), 3000, &sessionSide)).value_or("nothing"),
              target + "first");
    ASSERT_TRUE(SendDatagram(other.get(), Zeros(3) + target + "intruder", relay));
    ASSERT_TRUE(SendDatagram(udp.get(), Zeros(3) + target + "second", relay));
    // Taken in the order sent: the intruder's datagram would come first.
    EXPECT_EQ(DecryptDatagram(*nodeCipher, RecvDatagram(fakeNode.get(), 3000)).value_or("nothing"), target + "second");

    ASSERT_TRUE(SendDatagram(fakeNode.get(), EncryptDatagram(*nodeCipher, target + "answer"), sessionSide));
    EXPECT_EQ(Hex(RecvDatagram(udp.get(), 3000)), Hex(Zeros(3) + target + "answer"));
    EXPECT_EQ(RecvDatagram(other.get(), 0), "");
}

// Only TCP connects (and node tests) measure the node: a UDP socket "connects" at once and
// says nothing about the way to the node.
TEST_F(SsrSessionTest, AUdpAssociateLeavesTheNodesLatencyAlone) {
    UniqueFd fakeNode = BindUdp();
    CNodeInfo* node = UseSsNode(LocalPort(fakeNode.get()), "aes-256-gcm");
    node->latency = 4321;
    UniqueFd udp = BindUdp();
    UniqueFd control = Open();
    const std::string reply = Connect(control.get(), Bytes({5, 3, 0, 1, 127, 0, 0, 1}) + Port(LocalPort(udp.get())));
    ASSERT_EQ(Hex(reply.substr(0, 4)), "05 00 00 01");
    const sockaddr_in relay = Address("127.0.0.1", static_cast<uint16_t>((uint8_t(reply[8]) << 8) | uint8_t(reply[9])));
    // A datagram through the association shows it is up.
    ASSERT_TRUE(SendDatagram(udp.get(), Zeros(3) + Ipv4Header(4660) + "ping", relay));
    EXPECT_FALSE(RecvDatagram(fakeNode.get(), 3000).empty());
    EXPECT_EQ(node->connectAttempts.load(), 1u);
    EXPECT_EQ(node->latency.load(), 4321u);
}

// ---- Datagram prefixes ----

TEST(SsrSessionDirectTest, SocksUdpPrefixesAreStrippedAndPutBack) {
    const struct Case {
        const char* name;
        std::string in;
        bool gateway;
        int result;
        std::string stripped;
    } cases[] = {
        {"SOCKS5, shortest", Bytes({0, 0, 0, 1}), false, 1, Bytes({1})},
        {"SOCKS5, three bytes", Bytes({0, 0, 0}), false, 0, ""},
        {"SOCKS5, data", Bytes({0, 0, 0, 3, 1, 'h', 0, 80}) + "x", false, 1, Bytes({3, 1, 'h', 0, 80}) + "x"},
        {"gateway IPv4", Bytes({9, 0, 0, 7, 7, 1, 2, 3, 4, 0, 80}), true, 1, Bytes({1, 1, 2, 3, 4, 0, 80})},
        {"gateway IPv6 flag", Bytes({9, 0, 0x0C, 7, 7}) + Zeros(18), true, 1, Bytes({4}) + Zeros(18)},
        {"gateway, four bytes", Bytes({2, 0, 0, 7}), true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer(c.in.begin(), c.in.end());
        buffer.resize(buffer.size() + 8);
        int length = static_cast<int>(c.in.size());
        EXPECT_EQ(StripSocksUdpHeader(length, buffer.data(), c.gateway), c.result);
        if (c.result == 0) continue;
        EXPECT_EQ(Hex(std::string(buffer.begin(), buffer.begin() + length)), Hex(c.stripped));
        EXPECT_EQ(AddSocksUdpHeader(buffer.data(), length, c.gateway), 1);
        EXPECT_EQ(Hex(std::string(buffer.begin(), buffer.begin() + length)),
                  Hex(Zeros(c.gateway ? 4 : 3) + c.stripped));
    }
}

TEST(SsrSessionDirectTest, ResettingAGatewaySessionGivesThePluginsTheNewIv) {
    auto cipher = Cipher("aes-256-cfb");
    std::unique_ptr<CObfs> protocol(CreateObfsOrProtocol("origin", ""));
    std::unique_ptr<CObfs> obfs(CreateObfsOrProtocol("plain", ""));
    const std::string before(reinterpret_cast<const char*>(cipher->SendIv()), 16);
    ResetUdpSessionCiphers(cipher.get(), protocol.get(), obfs.get());
    const std::string after(reinterpret_cast<const char*>(cipher->SendIv()), 16);
    EXPECT_NE(Hex(before), Hex(after));
    for (CObfs* plugin : {protocol.get(), obfs.get()}) {
        const ServerInfo& info = plugin->GetServerInfo();
        EXPECT_EQ(info.ivLength, 16);
        EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(info.iv), 16)), Hex(after));
        EXPECT_EQ(info.keyLength, 32);
    }
    ResetUdpSessionCiphers(nullptr, protocol.get(), obfs.get());  // nothing to do, no crash
}

// ---- Start-up ----

TEST(SsrStartupTest, InitProxyCoreCreatesTheAuthDataAndEveryFetchRenewsIt) {
    REQUIRE_NETNS();
    testsupport::TempDir dir;
    const std::string path = dir.path();
    // In a namespace of its own: start-up resolves the machine's name.
    const int rc = testsupport::RunInNewNetns([&] {
        InitProxyCore(Utf8ToWide(path).c_str());
        std::unique_ptr<CObfs> plugin(CreateObfsOrProtocol("origin", ""));
        CAuthData* shared = plugin->GetSharedData();
        if (shared == nullptr) return 10;
        uint8_t before[4], after[4];
        // Four random bytes could repeat by chance; a few fetches cannot all repeat.
        bool renewed = false;
        for (int i = 0; i < 4 && !renewed; ++i) {
            shared->GetClientId(before);
            if (FetchSharedAuthData() != shared) return 11;
            shared->GetClientId(after);
            renewed = std::memcmp(before, after, 4) != 0;
        }
        return renewed ? 0 : 12;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace socks_test
