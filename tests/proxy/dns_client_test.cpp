// The DNS client through its two transports.  A fake SOCKS5 UDP relay and a fake Shadowsocks UDP
// relay (our own cipher on the server side) forward to the test DNS server, which answers from
// its table or with canned bytes; the relays can also dress the reply in other address headers.
#include "proxy/dns_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "proxy/cipher.h"
#include "proxy/engine_state.h"
#include "proxy/testing.h"
#include "support/dns_test_server.h"
#include "support/peers.h"

namespace {

using namespace testsupport;

constexpr char kMethod[] = "aes-256-cfb";
constexpr char kPassword[] = "dns-test-password";

// Shortens the client sockets' send and receive limit while it lives.
class DnsTimeoutFor {
public:
    explicit DnsTimeoutFor(int ms) : old_(SetDnsSocketTimeoutMsForTest(ms)) {}
    ~DnsTimeoutFor() { SetDnsSocketTimeoutMsForTest(old_); }

private:
    int old_;
};

std::string IPv4Bytes(const sockaddr_in& a) {
    return std::string(reinterpret_cast<const char*>(&a.sin_addr.s_addr), 4) +
           std::string(reinterpret_cast<const char*>(&a.sin_port), 2);
}

// A UDP relay on 127.0.0.1 that unwraps a datagram (SOCKS5 UDP request header, or a Shadowsocks
// datagram), forwards the DNS message to the address it names and wraps the answer.
class FakeRelay {
public:
    enum class Kind { kSocks5, kShadowsocks };

    explicit FakeRelay(Kind kind) : kind_(kind) {}
    ~FakeRelay() { Stop(); }

    bool Start() {
        if (kind_ == Kind::kShadowsocks) {
            cipher_.reset(CreateCryptor(kMethod, kPassword));
            if (!cipher_) return false;
        }
        fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!fd_ || bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        socklen_t len = sizeof a;
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Loop(); });
        return true;
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        fd_.reset();
    }
    uint16_t port() const { return port_; }
    int forwarded() const { return forwarded_.load(); }
    sockaddr_in lastTarget() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastTarget_;
    }

    // The bytes put in front of the reply; default: the form naming the DNS server.
    void SetReplyHeader(std::string header) {
        std::lock_guard<std::mutex> lock(mutex_);
        replyHeader_ = std::move(header);
        customHeader_ = true;
    }
    // Answers nothing.
    void SetSilent(bool silent) { silent_ = silent; }

private:
    void Loop() {
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t in[4096];
            sockaddr_in client{};
            socklen_t len = sizeof client;
            const ssize_t n = recvfrom(fd_.get(), in, sizeof in, 0, reinterpret_cast<sockaddr*>(&client), &len);
            if (n <= 0) continue;
            std::string plain;
            if (kind_ == Kind::kSocks5) {
                if (n < 10 || in[0] || in[1] || in[2] || in[3] != 1) continue;
                plain.assign(reinterpret_cast<char*>(in) + 3, static_cast<size_t>(n) - 3);
            } else {
                cipher_->Reset();
                uint8_t* out = nullptr;
                int outLength = 0;
                int more = 0;
                if (!cipher_->Decrypt(in, static_cast<int>(n), &out, &outLength, &more, 1)) continue;
                plain.assign(reinterpret_cast<char*>(out), static_cast<size_t>(outLength));
                PrivateHeapFree(out);
                if (plain.size() < 7 || plain[0] != 1) continue;
            }
            // plain: ATYP 1, address, port, message.
            sockaddr_in target{};
            target.sin_family = AF_INET;
            std::memcpy(&target.sin_addr.s_addr, plain.data() + 1, 4);
            std::memcpy(&target.sin_port, plain.data() + 5, 2);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lastTarget_ = target;
            }
            const std::string message = plain.substr(7);
            ++forwarded_;
            if (silent_) continue;
            const std::string reply = Forward(target, message);
            if (reply.empty()) continue;
            std::string header;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (customHeader_) header = replyHeader_;
            }
            if (!customHeader_) {
                header = kind_ == Kind::kSocks5 ? std::string("\0\0\0\x01", 4) + IPv4Bytes(target)
                                                : std::string("\x01", 1) + IPv4Bytes(target);
            }
            std::string datagram = header + reply;
            if (kind_ == Kind::kShadowsocks) {
                cipher_->Reset();
                uint8_t* out = nullptr;
                int outLength = 0;
                if (!cipher_->Encrypt(reinterpret_cast<const uint8_t*>(datagram.data()),
                                      static_cast<int>(datagram.size()), &out, &outLength, 1))
                    continue;
                datagram.assign(reinterpret_cast<char*>(out), static_cast<size_t>(outLength));
                PrivateHeapFree(out);
            }
            sendto(fd_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&client), len);
        }
    }

    static std::string Forward(const sockaddr_in& target, const std::string& message) {
        const UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!s) return {};
        std::string reply;
        if (sendto(s.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                   sizeof target) == static_cast<ssize_t>(message.size())) {
            pollfd p{s.get(), POLLIN, 0};
            char buf[4096];
            if (poll(&p, 1, 2000) > 0) {
                const ssize_t n = recv(s.get(), buf, sizeof buf, 0);
                if (n > 0) reply.assign(buf, static_cast<size_t>(n));
            }
        }
        return reply;
    }

    Kind kind_;
    std::unique_ptr<CCryptor> cipher_;
    UniqueFd fd_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::atomic<int> forwarded_{0};
    std::thread thread_;
    std::mutex mutex_;
    sockaddr_in lastTarget_{};
    std::string replyHeader_;
    std::atomic<bool> customHeader_{false};
};

// The question of a query as it was sent.
std::string QuestionOf(const std::string& query) {
    const DnsQueryInfo q = ParseDnsQuery(query);
    return q.ok ? query.substr(12, q.questionEnd - 12) : std::string();
}

// ---- Clients over either transport ----

class TransportFixture : public ::testing::TestWithParam<FakeRelay::Kind> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dns_.Start());
        relay_ = std::make_unique<FakeRelay>(GetParam());
        ASSERT_TRUE(relay_->Start());
        cipher_.reset(CreateCryptor(kMethod, kPassword));
        ASSERT_NE(cipher_, nullptr);
    }

    std::unique_ptr<CProxyDNSClient> MakeClient() {
        std::unique_ptr<CProxyDNSClient> client;
        if (GetParam() == FakeRelay::Kind::kSocks5) {
            client = std::make_unique<CProxyDNSClient>();
        } else {
            client = std::make_unique<CSSRDnsClient>(cipher_.get(), nullptr, nullptr);
        }
        client->SetServer("127.0.0.1", relay_->port());
        client->SetDnsPort(dns_.port());
        return client;
    }

    bool IsSocks5() const { return GetParam() == FakeRelay::Kind::kSocks5; }

    DnsTestServer dns_;
    std::unique_ptr<FakeRelay> relay_;
    std::unique_ptr<CCryptor> cipher_;
};

// Canned replies: each builds the reply from the query (id and question copied).
struct CannedCase {
    const char* name;
    std::function<std::string(const std::string& query)> reply;
    int queryResult;
    std::vector<std::string> addresses;
};

uint16_t IdOf(const std::string& q) {
    return ParseDnsQuery(q).id;
}

std::string OneA(const std::string& q, const char* address, uint16_t answerCount = 1) {
    return DnsHeaderBytes(IdOf(q), 0x8180, 1, answerCount) + QuestionOf(q) +
           DnsRecord(DnsPointer(12), 1, 60, DnsIPv4(address));
}

const std::vector<CannedCase>& CannedCases() {
    static const std::vector<CannedCase> cases = {
        {"one A record, owner compressed into the question",
         [](const std::string& q) { return OneA(q, "10.0.0.1"); },
         1,
         {"10.0.0.1"}},
        {"two A records",
         [](const std::string& q) {
             return DnsHeaderBytes(IdOf(q), 0x8180, 1, 2) + QuestionOf(q) +
                    DnsRecord(DnsPointer(12), 1, 60, DnsIPv4("10.0.0.1")) +
                    DnsRecord(DnsPointer(12), 1, 60, DnsIPv4("10.0.0.2"));
         },
         1,
         {"10.0.0.1", "10.0.0.2"}},
        {"CNAME then A, plain names",
         [](const std::string& q) {
             return DnsHeaderBytes(IdOf(q), 0x8180, 1, 2) + QuestionOf(q) +
                    DnsRecord(DnsWireName("www.example.test"), 5, 300, DnsWireName("alias.target.test")) +
                    DnsRecord(DnsWireName("alias.target.test"), 1, 60, DnsIPv4("10.0.0.3"));
         },
         1,
         {"alias.target.test", "10.0.0.3"}},
        {"CNAME data ends in a pointer into the question, A owner points at the CNAME data",
         [](const std::string& q) {
             // The question starts at 12: 03 www 07 example 04 test 00, so "example.test" is at 16.
             const std::string question = QuestionOf(q);
             const std::string cname = DnsRecord(DnsPointer(12), 5, 300,
                                                 std::string("\x03"
                                                             "cdn",
                                                             4) +
                                                     DnsPointer(16));
             const uint16_t cnameData = static_cast<uint16_t>(12 + question.size() + 12);
             return DnsHeaderBytes(IdOf(q), 0x8180, 1, 2) + question + cname +
                    DnsRecord(DnsPointer(cnameData), 1, 60, DnsIPv4("10.0.0.4"));
         },
         1,
         {"cdn.example.test", "10.0.0.4"}},
        {"owner is a pointer to itself",
         [](const std::string& q) {
             const std::string question = QuestionOf(q);
             const uint16_t self = static_cast<uint16_t>(12 + question.size());
             return DnsHeaderBytes(IdOf(q), 0x8180, 1, 1) + question +
                    DnsRecord(DnsPointer(self), 1, 60, DnsIPv4("10.0.0.5"));
         },
         1,
         {}},
        {"two pointers pointing at each other",
         [](const std::string& q) {
             const std::string question = QuestionOf(q);
             const uint16_t first = static_cast<uint16_t>(12 + question.size());
             // A: pointer to B; B (right after A's record) : pointer to A.
             const std::string a = DnsRecord(DnsPointer(static_cast<uint16_t>(first + 16)), 1, 60, DnsIPv4("10.0.0.6"));
             return DnsHeaderBytes(IdOf(q), 0x8180, 1, 1) + question + a + DnsPointer(first);
         },
         1,
         {}},
        {"pointer beyond the message",
         [](const std::string& q) {
             return DnsHeaderBytes(IdOf(q), 0x8180, 1, 1) + QuestionOf(q) +
                    DnsRecord(DnsPointer(0x3FF0), 1, 60, DnsIPv4("10.0.0.7"));
         },
         1,
         {}},
        {"reply cut inside the A data",
         [](const std::string& q) {
             const std::string full = OneA(q, "10.0.0.8");
             return full.substr(0, full.size() - 2);
         },
         1,
         {}},
        {"second record cut short",
         [](const std::string& q) {
             const std::string full = DnsHeaderBytes(IdOf(q), 0x8180, 1, 2) + QuestionOf(q) +
                                      DnsRecord(DnsPointer(12), 1, 60, DnsIPv4("10.0.0.9")) +
                                      DnsRecord(DnsPointer(12), 1, 60, DnsIPv4("10.0.0.10"));
             return full.substr(0, full.size() - 7);
         },
         1,
         {"10.0.0.9"}},
        {"answer count larger than the records present",
         [](const std::string& q) { return OneA(q, "10.0.0.11", 40); },
         1,
         {"10.0.0.11"}},
        {"header cut short", [](const std::string& q) { return q.substr(0, 6); }, 0, {}},
        {"question cut short",
         [](const std::string& q) { return DnsHeaderBytes(IdOf(q), 0x8180, 1, 1) + QuestionOf(q).substr(0, 5); },
         0,
         {}},
        {"A record with 3 data bytes",
         [](const std::string& q) {
             return DnsHeaderBytes(IdOf(q), 0x8180, 1, 1) + QuestionOf(q) +
                    DnsRecord(DnsPointer(12), 1, 60, "\x0a\x01\x02");
         },
         1,
         {}},
        {"MX answer adds no address",
         [](const std::string& q) {
             return DnsHeaderBytes(IdOf(q), 0x8180, 1, 1) + QuestionOf(q) +
                    DnsRecord(DnsPointer(12), 15, 60, DnsU16(10) + DnsWireName("mail.example.test"));
         },
         1,
         {}},
        {"unknown type then A",
         [](const std::string& q) {
             return DnsHeaderBytes(IdOf(q), 0x8180, 1, 2) + QuestionOf(q) + DnsRecord(DnsPointer(12), 99, 60, "xyz") +
                    DnsRecord(DnsPointer(12), 1, 60, DnsIPv4("10.0.0.12"));
         },
         1,
         {"10.0.0.12"}},
        {"no answers, not authoritative",
         [](const std::string& q) { return DnsHeaderBytes(IdOf(q), 0x8183, 1, 0) + QuestionOf(q); },
         1,
         {}},
    };
    return cases;
}

TEST_P(TransportFixture, CannedRepliesAreReadWithinTheirBounds) {
    for (const CannedCase& c : CannedCases()) {
        SCOPED_TRACE(c.name);
        dns_.SetResponder(c.reply);
        auto client = MakeClient();
        EXPECT_EQ(client->Query("127.0.0.1", "www.example.test", "A"), c.queryResult);
        auto lookup = MakeClient();
        std::string text;
        std::vector<std::string> addresses{"stale"};
        lookup->LookupA(text, "127.0.0.1", "www.example.test", addresses, 2);
        EXPECT_EQ(addresses, c.addresses);
    }
}

TEST_P(TransportFixture, TableAnswerAndQueryForm) {
    dns_.AddA("host.test", "192.0.2.7");
    auto client = MakeClient();
    std::string text;
    std::vector<std::string> addresses;
    client->LookupA(text, "127.0.0.1", "HOST.test", addresses, 2);
    EXPECT_EQ(addresses, std::vector<std::string>{"192.0.2.7"});
    EXPECT_NE(text.find("A Record:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("A=192.0.2.7\n"), std::string::npos) << text;

    // The relay was told to send the message to the DNS server's address and port.
    const sockaddr_in target = relay_->lastTarget();
    EXPECT_EQ(ntohl(target.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(target.sin_port), dns_.port());

    const std::string query = dns_.lastQuery();
    const DnsQueryInfo q = ParseDnsQuery(query);
    ASSERT_TRUE(q.ok);
    EXPECT_EQ(q.id, client->QueryHeader().id);
    EXPECT_EQ(q.flags, kDnsFlagRecursionDesired);
    EXPECT_EQ(q.questionCount, 1);
    EXPECT_EQ(q.name, "HOST.test");
    EXPECT_EQ(q.type, 1);
    EXPECT_EQ(q.questionClass, 1);
    EXPECT_EQ(query.size(), q.questionEnd);
}

TEST_P(TransportFixture, NameEndingInDotSendsAnEmptyLabel) {
    dns_.SetResponder([](const std::string&) { return std::string(); });
    relay_->SetSilent(true);
    auto client = MakeClient();
    ASSERT_TRUE(client->BuildQuery("mx.test.", "MX"));
    const CDnsBuffer& m = client->Message();
    const std::string sent(reinterpret_cast<const char*>(m.Data()) + 12, m.Length() - 12);
    EXPECT_EQ(sent, std::string("\x02mx\x04test\x00\x00\x00\x0f\x00\x01", 14));
}

TEST_P(TransportFixture, NamesAndTypesThatCannotBeSentFailWithoutSending) {
    std::string longName;
    for (int i = 0; i < 5; ++i) longName += std::string(60, 'b') + ".";
    longName += "test";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"host.test", "AAAA"},
        {"host.test", "bogus"},
        {std::string(64, 'a') + ".test", "A"},
        {longName, "A"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first.substr(0, 20) + " " + row.second);
        auto client = MakeClient();
        EXPECT_EQ(client->Query("127.0.0.1", row.first.c_str(), row.second.c_str()), 0);
    }
    EXPECT_EQ(relay_->forwarded(), 0);
    EXPECT_EQ(dns_.queries(), 0);
}

TEST_P(TransportFixture, ReplyIdIsComparedOnlyByTheShadowsocksTransport) {
    const struct {
        const char* name;
        uint16_t idDelta;
        uint16_t flags;
        bool ssAccepts;
    } cases[] = {
        {"matching reply", 0, 0x8180, true},
        {"other id", 1, 0x8180, false},
        {"response bit clear", 0, 0x0180, false},
        {"a Z bit set", 0, 0x81C0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dns_.SetResponder([&](const std::string& q) {
            return DnsHeaderBytes(static_cast<uint16_t>(IdOf(q) + c.idDelta), c.flags, 1, 1) + QuestionOf(q) +
                   DnsRecord(DnsPointer(12), 1, 60, DnsIPv4("10.1.1.1"));
        });
        auto client = MakeClient();
        const int expected = IsSocks5() || c.ssAccepts ? 1 : 0;
        EXPECT_EQ(client->Query("127.0.0.1", "id.test", "A"), expected);
    }
}

TEST_P(TransportFixture, ReplyAddressHeaders) {
    // Header forms in front of the reply, and whether the reply is read.
    const std::string v4 = std::string("\x7f\x00\x00\x01\x00\x35", 6);
    const std::string v6 = std::string(16, '\x01') + std::string("\x00\x35", 2);
    const std::string name = std::string("\x08resolver", 9) + std::string("\x00\x35", 2);
    const struct {
        const char* name;
        std::string header;
        bool cutReply;  // the datagram ends one byte after the header's start
        size_t addresses;
    } cases[] = {
        {"IPv4", std::string("\x01", 1) + v4, false, 1},
        {"domain name", std::string("\x03", 1) + name, false, 1},
        {"IPv6", std::string("\x04", 1) + v6, false, 1},
        {"unknown address type", std::string("\x02", 1) + v4, false, 0},
        {"IPv6 type, datagram too short for its address", std::string("\x04\x01\x01\x01", 4), true, 0},
    };
    dns_.AddA("hdr.test", "10.2.2.2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay_->SetReplyHeader(IsSocks5() ? std::string("\0\0\0", 3) + c.header : c.header);
        if (c.cutReply) {
            dns_.SetResponder([](const std::string&) { return std::string("\x01", 1); });
        } else {
            dns_.SetResponder(nullptr);
        }
        auto client = MakeClient();
        std::string text;
        std::vector<std::string> addresses;
        client->LookupA(text, "127.0.0.1", "hdr.test", addresses, 2);
        EXPECT_EQ(addresses.size(), c.addresses);
    }
}

TEST_P(TransportFixture, NoReplyFails) {
    relay_->SetSilent(true);
    auto client = MakeClient();
    EXPECT_EQ(client->Query("127.0.0.1", "quiet.test", "A"), 0);
    EXPECT_EQ(relay_->forwarded(), 1);
}

TEST_P(TransportFixture, ResolveDepthAndAuthority) {
    auto client = MakeClient();
    std::string text;
    EXPECT_EQ(client->Resolve("127.0.0.1", "deep.test", "A", text, 0), 0);
    EXPECT_EQ(text, "deep.test Domain Does not exist Probably\n");
    EXPECT_EQ(dns_.queries(), 0);

    // No answer: fails unless the server says it is authoritative.
    for (uint16_t flags : {uint16_t{0x8183}, uint16_t{0x8583}}) {
        SCOPED_TRACE(flags);
        dns_.SetResponder(
            [flags](const std::string& q) { return DnsHeaderBytes(IdOf(q), flags, 1, 0) + QuestionOf(q); });
        auto c = MakeClient();
        std::string t;
        EXPECT_EQ(c->Resolve("127.0.0.1", "none.test", "A", t, 2), (flags & kDnsFlagAuthoritative) ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportFixture,
                         ::testing::Values(FakeRelay::Kind::kSocks5, FakeRelay::Kind::kShadowsocks),
                         [](const auto& info) {
                             return info.param == FakeRelay::Kind::kSocks5 ? std::string("Socks5")
                                                                           : std::string("Shadowsocks");
                         });

TEST(DnsClientTransport, DeadRelayFails) {
    const uint16_t port = PickFreeUdpPort();
    CProxyDNSClient client;
    client.SetServer("127.0.0.1", port);
    client.SetDnsPort(53);
    EXPECT_EQ(client.Query("127.0.0.1", "dead.test", "A"), 0);

    std::unique_ptr<CCryptor> cipher(CreateCryptor(kMethod, kPassword));
    CSSRDnsClient ss(cipher.get(), nullptr, nullptr);
    ss.SetServer("127.0.0.1", port);
    EXPECT_EQ(ss.Query("127.0.0.1", "dead.test", "A"), 0);
}

TEST(DnsClientTransport, WrongCipherKeyFails) {
    DnsTimeoutFor shortWait(200);  // the relay cannot read the query: no reply comes
    DnsTestServer dns;
    ASSERT_TRUE(dns.Start());
    dns.AddA("key.test", "10.3.3.3");
    FakeRelay relay(FakeRelay::Kind::kShadowsocks);
    ASSERT_TRUE(relay.Start());
    std::unique_ptr<CCryptor> wrong(CreateCryptor(kMethod, "not-the-password"));
    CSSRDnsClient client(wrong.get(), nullptr, nullptr);
    client.SetServer("127.0.0.1", relay.port());
    client.SetDnsPort(dns.port());
    std::string text;
    std::vector<std::string> addresses;
    client.LookupA(text, "127.0.0.1", "key.test", addresses, 2);
    EXPECT_TRUE(addresses.empty());
}

TEST(DnsClientTcp, QueryOverTcpReadsTheLengthPrefixedReply) {
    DnsTestServer dns;
    ASSERT_TRUE(dns.Start());
    dns.AddCname("www.tcp.test", "edge.tcp.test");
    dns.AddA("edge.tcp.test", "10.4.4.4");
    CDnsClient client;
    client.SetDnsPort(dns.port());
    std::string text;
    std::vector<std::string> addresses;
    client.LookupA(text, "127.0.0.1", "www.tcp.test", addresses, 2);
    EXPECT_EQ(addresses, (std::vector<std::string>{"edge.tcp.test", "10.4.4.4"}));
    EXPECT_NE(text.find("CNAME Record:\n"), std::string::npos) << text;
}

// A server that accepts but never reads: the send gives up at the limit instead of waiting for
// ever.
TEST(DnsClientTcp, SendToAServerThatNeverReadsEndsAtTheLimit) {
    DnsTimeoutFor shortWait(200);
    const UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.valid());
    // Small buffers on both sides, so one message fills them.
    const int small = 4096;
    setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

    CSocketClient client;
    ASSERT_EQ(client.Connect(L"127.0.0.1", ntohs(address.sin_port)), 1);
    setsockopt(client.Socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    UniqueFd peer(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(peer.valid());

    const std::vector<uint8_t> message(0xFFFF, 0x5A);
    std::atomic<int> result{-1};
    std::thread sender([&] { result = client.SendMessage(message.data(), static_cast<int>(message.size())); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (result.load() < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool ended = result.load() >= 0;
    // Whatever happened, the peer's reset frees a send still blocked.
    const linger reset{1, 0};
    setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    peer.reset();
    sender.join();
    EXPECT_TRUE(ended) << "the send still waited 5 s after its 200 ms limit";
    EXPECT_EQ(result.load(), 0);
}

// ---- Message pieces ----

TEST(DnsBuffer, ReadNameBoundsAndPointers) {
    const struct {
        const char* name;
        std::string message;
        size_t start;
        bool ok;
        std::string expected;
        size_t positionAfter;
    } cases[] = {
        {"plain", std::string("\x03www\x04test\x00", 10), 0, true, "www.test", 10},
        {"label then pointer: position after the pointer",
         std::string("\x04test\x00", 6) + std::string("\x03www", 4) + DnsPointer(0) + "zz", 6, true, "www.test", 12},
        {"pointer to a pointer", std::string("\x04test\x00", 6) + DnsPointer(0) + DnsPointer(6), 8, true, "test", 10},
        {"pointer to itself", DnsPointer(0), 0, false, "", 0},
        {"label and pointer back to it: the name keeps growing",
         std::string("\x05"
                     "abcde",
                     6) +
             DnsPointer(0),
         0, false, "", 0},
        {"label runs past the end", std::string("\x09short", 6), 0, false, "", 0},
        {"no terminating zero", std::string("\x03www", 4), 0, false, "", 0},
        {"pointer missing its second byte", std::string("\x03www\xC0", 5), 0, false, "", 0},
        {"empty name", std::string("\x00", 1), 0, true, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDnsBuffer buffer;
        ASSERT_TRUE(buffer.Assign(c.message.data(), c.message.size()));
        ASSERT_TRUE(buffer.Seek(c.start));
        std::string name = "stale";
        EXPECT_EQ(buffer.ReadName(name), c.ok);
        EXPECT_EQ(name, c.expected);
        EXPECT_EQ(buffer.ReadPosition(), c.ok ? c.positionAfter : c.start);
    }

    // Without compression a pointer is refused.
    CDnsBuffer plain;
    const std::string withPointer = std::string("\x04test\x00", 6) + DnsPointer(0);
    plain.Assign(withPointer.data(), withPointer.size());
    plain.Seek(6);
    std::string name;
    EXPECT_FALSE(plain.ReadPlainName(name));
}

TEST(DnsBuffer, ShortHeaderKeepsTheFieldsItCannotRead) {
    CNeuroBuffer buffer;
    const std::string bytes("\x12\x34\x81\x80\x00", 5);
    buffer.Assign(bytes.data(), bytes.size());
    DnsHeader h;
    h.questionCount = 7;
    h.answerCount = 9;
    EXPECT_FALSE(ReadDnsHeader(buffer, h));
    EXPECT_EQ(h.id, 0x1234);
    EXPECT_EQ(h.flags, 0x8180);
    EXPECT_EQ(h.questionCount, 7);
    EXPECT_EQ(h.answerCount, 9);
}

TEST(DnsBuffer, GrowsInStepsAndRestoresTheStepWhenEmptied) {
    CNeuroBuffer buffer;
    ASSERT_TRUE(buffer.Append("x", 1));
    EXPECT_EQ(buffer.Capacity(), 64u);
    const std::string block(64, 'y');
    ASSERT_TRUE(buffer.Append(block.data(), block.size()));
    EXPECT_EQ(buffer.Capacity(), 128u);
    EXPECT_EQ(buffer.Length(), 65u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), 2), "xy");
    buffer.SetStep(1000);
    buffer.Clear();
    EXPECT_EQ(buffer.Step(), 64u);
    EXPECT_EQ(buffer.Length(), 0u);
    uint8_t v = 0;
    EXPECT_FALSE(buffer.ReadU8(v));
}

TEST(DnsTypes, WordsAndNumbers) {
    const struct {
        const char* word;
        int number;
    } cases[] = {{"A", 1},    {"a", 1},   {"NS", 2},   {"cname", 5}, {"Soa", 6}, {"NULL", 10},
                 {"ptr", 12}, {"MX", 15}, {"txt", 16}, {"AAAA", -1}, {"", -1},   {"MXX", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(DnsTypeFromName(c.word), c.number);
    }
    EXPECT_EQ(DnsTypeFromName(nullptr), -1);
}

}  // namespace
