// The auth protocols against known answers computed from the wire layouts (protocol_vectors.h,
// made by tests/proxy/vectors/protocol_vectors.py) and against a server half written from the
// same layouts (protocol_server_side.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "proxy/engine_state.h"
#include "proxy/obfs.h"
#include "proxy/obfs_factory.h"
#include "proxy/protocol_auth_aes128.h"
#include "proxy/protocol_auth_chain.h"
#include "proxy/protocol_auth_sha1_v4.h"
#include "proxy/protocol_origin.h"
#include "proxy/protocol_server_side.h"
#include "proxy/protocol_vectors.h"

namespace {

using server_side::Bytes;

Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const Bytes& data) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : data) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

Bytes Pattern(int length, int seed) {
    Bytes out(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 8));
    return out;
}

Bytes RandomData(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

// The randomness, clock and xorshift the vectors were computed with.
class VectorHooks : public CObfsHooks {
public:
    size_t counter = 0;
    size_t scriptAt = 0;
    Xorshift128PlusState state = kXorshift128PlusStart;
    void RandomBytes(void* buffer, size_t count) override {
        auto* out = static_cast<uint8_t*>(buffer);
        for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>((counter + i) * 29 + 7);
        counter += count;
    }
    int RandomInRange(int n) override {
        static const int kScript[] = {700, 100, 300, 1000, 5, 511, 90};
        if (n <= 0) return 0;
        return kScript[scriptAt++ % 7] % (n + 1);
    }
    uint32_t UnixTime() override { return 0x5F5E1000u; }
    uint64_t Xorshift128PlusNext() override { return state.Next(); }
};

const uint8_t kClientId[4] = {0x11, 0x22, 0x33, 0x44};
constexpr uint32_t kConnectionIdBefore = 0x00102030u;

server_side::NodeSecrets VectorNode() {
    server_side::NodeSecrets node;
    for (int i = 0; i < 16; ++i) node.iv.push_back(static_cast<uint8_t>(0xA0 + i));
    for (int i = 0; i < 32; ++i) node.key.push_back(static_cast<uint8_t>(0x40 + i));
    return node;
}

ServerInfo MakeInfo(const server_side::NodeSecrets& node, CAuthData* ids, int overhead) {
    ServerInfo info;
    info.host = "127.0.0.1";
    info.port = 8388;
    info.sharedData = ids;
    std::memcpy(info.iv, node.iv.data(), node.iv.size());
    info.ivLength = static_cast<int32_t>(node.iv.size());
    std::memcpy(info.key, node.key.data(), node.key.size());
    info.keyLength = static_cast<int32_t>(node.key.size());
    info.tcpMss = 1452;
    info.headLength = 30;
    info.overhead = static_cast<uint16_t>(overhead);
    info.bufferSize = 65507;
    return info;
}

// A client plug-in as a session holds it, with its own ids.
struct Client {
    CAuthData ids;
    std::unique_ptr<CObfs> plugin;
    server_side::NodeSecrets node = VectorNode();

    Client(const std::string& protocol, const std::string& parameter, int overhead) {
        ids.SetIds(kClientId, kConnectionIdBefore);
        plugin.reset(CreateObfsOrProtocol(protocol.c_str(), parameter.c_str()));
        if (plugin) plugin->SetServerInfo(MakeInfo(node, &ids, overhead));
    }

    enum Op { kSend, kReceive, kUdpSend, kUdpReceive };
    int Run(Op op, const Bytes& input, Bytes& output) {
        uint8_t* buffer = static_cast<uint8_t*>(PrivateHeapAlloc(input.empty() ? 1 : input.size()));
        if (!input.empty()) std::memcpy(buffer, input.data(), input.size());
        const int length = static_cast<int>(input.size());
        int out = -1;
        int result = -1;
        switch (op) {
        case kSend: result = plugin->ClientPreEncrypt(buffer, length, out); break;
        case kReceive: result = plugin->ClientPostDecrypt(buffer, length, out); break;
        case kUdpSend: result = plugin->ClientUdpPreEncrypt(buffer, length, out); break;
        case kUdpReceive: result = plugin->ClientUdpPostDecrypt(buffer, length, out); break;
        }
        output.assign(buffer, buffer + (result != kObfsFailed && out > 0 ? out : 0));
        PrivateHeapFree(buffer);
        return result;
    }
    Bytes Send(const Bytes& piece) {
        Bytes wire;
        EXPECT_EQ(Run(kSend, piece, wire), kObfsOk);
        return wire;
    }
    uint16_t TcpMss() const { return plugin->GetServerInfo().tcpMss; }
};

// ---- Known answers ----

TEST(ProtocolVectors, ClientMatchesLayoutsComputedIndependently) {
    for (const auto& c : protocol_vectors::kCases) {
        SCOPED_TRACE(c.title);
        VectorHooks hooks;
        ScopedObfsHooks installed(&hooks);
        Client client(c.protocol, c.parameter, c.overhead);
        ASSERT_NE(client.plugin, nullptr);
        for (int i = 0; i < c.stepCount; ++i) {
            const auto& step = c.steps[i];
            SCOPED_TRACE(std::string(step.op) + " step " + std::to_string(i));
            const Bytes plain =
                server_side::Concat(FromHex(step.prefixHex), Pattern(step.patternLength, step.patternSeed));
            const std::string op = step.op;
            Bytes out;
            if (op == "tcp_send" || op == "udp_send") {
                ASSERT_EQ(client.Run(op == "tcp_send" ? Client::kSend : Client::kUdpSend, plain, out), kObfsOk);
                EXPECT_EQ(ToHex(out), step.wireHex);
            } else {
                ASSERT_EQ(
                    client.Run(op == "tcp_recv" ? Client::kReceive : Client::kUdpReceive, FromHex(step.wireHex), out),
                    kObfsOk);
                EXPECT_EQ(ToHex(out), ToHex(plain));
            }
            if (step.tcpMssAfter != 0) {
                EXPECT_EQ(client.TcpMss(), step.tcpMssAfter);
            }
        }
    }
}

TEST(ProtocolVectors, ChainPaddingLengthsAndSizeLists) {
    const Bytes hash = FromHex(protocol_vectors::kRandLenHashHex);
    CAuthData ids;
    CProtocolAuthChainA chainA("auth_chain_a", "");
    CProtocolAuthChainB chainB("auth_chain_b", "");
    chainA.SetServerInfo(MakeInfo(VectorNode(), &ids, 9));
    chainB.SetServerInfo(MakeInfo(VectorNode(), &ids, 9));
    for (const auto& row : protocol_vectors::kRandLen) {
        SCOPED_TRACE(std::string(row.protocol) + " " + std::to_string(row.length));
        Xorshift128PlusState state;
        CProtocolAuthChainA& plugin = std::string(row.protocol) == "auth_chain_a" ? chainA : chainB;
        EXPECT_EQ(plugin.GetRandLen(row.length, state, hash.data()), row.padding);
    }
    EXPECT_EQ(chainB.FirstSizes(), std::vector<uint32_t>(std::begin(protocol_vectors::kChainBFirstSizes),
                                                         std::end(protocol_vectors::kChainBFirstSizes)));
    EXPECT_EQ(chainB.SecondSizes(), std::vector<uint32_t>(std::begin(protocol_vectors::kChainBSecondSizes),
                                                          std::end(protocol_vectors::kChainBSecondSizes)));
}

// ---- Against the server half ----

struct Config {
    const char* title;
    const char* protocol;
    std::string parameter;
    std::optional<std::string> keyText;  // what the server knows the user by
    uint32_t uid;
    int overhead;
};

std::ostream& operator<<(std::ostream& os, const Config& c) {
    return os << c.title;
}

bool IsChain(const std::string& protocol) {
    return protocol.rfind("auth_chain", 0) == 0;
}
bool HasUdpForm(const std::string& protocol) {
    return protocol != "auth_sha1_v4";
}

std::unique_ptr<server_side::ProtocolServer> MakeServer(const Config& c) {
    return server_side::MakeProtocolServer(c.protocol, VectorNode(), c.keyText, c.uid);
}

const std::string kLongKey40(40, 'K');
const std::string kLongKey300 = std::string(127, 'L') + std::string(173, 'M');

const Config kConfigs[] = {
    {"sha1_v4", "auth_sha1_v4", "", {}, 0, 9},
    {"aes128_md5_node_key", "auth_aes128_md5", "", {}, 0, 9},
    {"aes128_sha1_user", "auth_aes128_sha1", "1234:secret key", "secret key", 1234, 9},
    {"aes128_md5_long_user_key", "auth_aes128_md5", "7:" + kLongKey40, kLongKey40, 7, 9},
    {"chain_a_node_key", "auth_chain_a", "", {}, 0, 4},
    // The key text is bounded to 127 characters; the server knows the user by the same text.
    {"chain_a_oversized_user_key", "auth_chain_a", "99:" + kLongKey300, std::string(127, 'L'), 99, 4},
    {"chain_b_node_key_tls_overhead", "auth_chain_b", "", {}, 0, 9},
    {"chain_b_long_user_key", "auth_chain_b", "77:" + kLongKey40, kLongKey40, 77, 4},
};

class ProtocolRoundTrip : public ::testing::TestWithParam<Config> {
protected:
    void SetUp() override {
        const Config& c = GetParam();
        client = std::make_unique<Client>(c.protocol, c.parameter, c.overhead);
        ASSERT_NE(client->plugin, nullptr);
        server = MakeServer(c);
    }

    // Client to server; the server must accept and return exactly the piece.
    void SendThrough(const Bytes& piece) {
        const Bytes wire = client->Send(piece);
        Bytes plain;
        ASSERT_TRUE(server->Receive(wire, plain));
        ASSERT_EQ(plain.size(), piece.size());
        ASSERT_TRUE(plain == piece);
        ASSERT_EQ(server->Pending(), 0u);  // every byte sent belonged to a complete packet
    }

    // Feeds wire to the client in the given chunk sizes (cycled); checks "kept" against "ok".
    // drained: the wire ends with a packet, so nothing may stay buffered.
    Bytes ReceiveInChunks(const Bytes& wire, const std::vector<size_t>& chunks, bool drained) {
        Bytes plain;
        size_t pos = 0, at = 0;
        while (pos < wire.size()) {
            const size_t n = std::min(chunks[at++ % chunks.size()], wire.size() - pos);
            Bytes out;
            const int result = client->Run(Client::kReceive, Bytes(wire.begin() + pos, wire.begin() + pos + n), out);
            EXPECT_EQ(result, out.empty() ? kObfsKept : kObfsOk) << "at " << pos;
            if (result == kObfsFailed) break;
            plain.insert(plain.end(), out.begin(), out.end());
            pos += n;
        }
        Bytes rest;
        EXPECT_EQ(client->Run(Client::kReceive, {}, rest), drained ? kObfsOk : kObfsKept);
        EXPECT_TRUE(rest.empty());
        return plain;
    }

    std::unique_ptr<Client> client;
    std::unique_ptr<server_side::ProtocolServer> server;
};

TEST_P(ProtocolRoundTrip, TcpBothDirectionsAcrossPacketBoundaries) {
    const Config& c = GetParam();
    // A first piece as the session sends it: the SOCKS address header, then data.
    Bytes first = {0x03, 0x0B};
    for (char ch : std::string("example.com")) first.push_back(static_cast<uint8_t>(ch));
    first.push_back(0x01);
    first.push_back(0xBB);
    const Bytes body = RandomData(5000, 1);
    first.insert(first.end(), body.begin(), body.end());
    SendThrough(first);

    ASSERT_TRUE(server->header.seen);
    EXPECT_EQ(server->header.clientId, Bytes(kClientId, kClientId + 4));
    EXPECT_EQ(server->header.connectionId, kConnectionIdBefore + 1);
    if (c.keyText) {
        EXPECT_EQ(server->header.userId, c.uid);
    }
    if (IsChain(c.protocol)) {
        EXPECT_EQ(server->header.overhead, c.overhead);
    }

    // Large and awkward pieces, including the session's largest and empty ones.
    uint32_t seed = 2;
    for (size_t n : {size_t{1}, size_t{0}, size_t{2000}, size_t{2001}, size_t{4500}, size_t{65507}, size_t{333},
                     size_t{1440}, size_t{1441}})
        SendThrough(RandomData(n, seed++));

    // The server's reply: the first part byte by byte, the rest in uneven chunks.
    const Bytes reply = RandomData(200000, 99);
    const Bytes wire = server->Send(reply);
    const size_t split = 6000;
    Bytes plain = ReceiveInChunks(Bytes(wire.begin(), wire.begin() + split), {1}, false);
    const Bytes more = ReceiveInChunks(Bytes(wire.begin() + split, wire.end()), {1, 7000, 13, 4096, 65507}, true);
    plain.insert(plain.end(), more.begin(), more.end());
    ASSERT_EQ(plain.size(), reply.size());
    EXPECT_TRUE(plain == reply);
    if (IsChain(c.protocol)) {
        EXPECT_EQ(client->TcpMss(), 1452);
    }

    // And the stream goes on in both directions.
    SendThrough(RandomData(70000 - 7, 7));
    const Bytes again = RandomData(3000, 8);
    Bytes out;
    ASSERT_EQ(client->Run(Client::kReceive, server->Send(again), out), kObfsOk);
    EXPECT_TRUE(out == again);
}

TEST_P(ProtocolRoundTrip, TamperedPacketFailsWhileIncompleteOneWaits) {
    // Offsets into the packet: its check bytes and a byte of its body.
    for (int where : {0, 1, 2}) {
        SCOPED_TRACE(where);
        auto fresh = std::make_unique<Client>(GetParam().protocol, GetParam().parameter, GetParam().overhead);
        auto freshServer = MakeServer(GetParam());
        Bytes plain;
        ASSERT_TRUE(freshServer->Receive(fresh->Send(RandomData(100, 3)), plain));
        Bytes wire = freshServer->Send(RandomData(500, 4));
        const size_t at = where == 0 ? wire.size() - 1 : where == 1 ? wire.size() / 2 : 3;
        wire[at] ^= 0x01;
        Bytes out;
        // All but the last byte: still incomplete (unless the check of the size already fails).
        const int partial = fresh->Run(Client::kReceive, Bytes(wire.begin(), wire.end() - 1), out);
        if (where != 2) {
            EXPECT_EQ(partial, kObfsKept);
        }
        if (partial != kObfsFailed) {
            EXPECT_EQ(fresh->Run(Client::kReceive, Bytes(wire.end() - 1, wire.end()), out), kObfsFailed);
        }
        EXPECT_TRUE(out.empty());
        // The receive buffer was cleared: an empty piece finds nothing waiting.
        EXPECT_EQ(fresh->Run(Client::kReceive, {}, out), kObfsOk);
    }
}

TEST_P(ProtocolRoundTrip, DatagramsRoundTripAndForgeriesFail) {
    const Config& c = GetParam();
    // A TCP header first: the same object's datagrams must still carry the user's own id.
    SendThrough(RandomData(100, 20));
    if (!HasUdpForm(c.protocol)) {
        // auth_sha1_v4 passes datagrams unchanged.
        const Bytes data = RandomData(100, 5);
        Bytes out;
        EXPECT_EQ(client->Run(Client::kUdpSend, data, out), kObfsOk);
        EXPECT_TRUE(out == data);
        EXPECT_EQ(client->Run(Client::kUdpReceive, data, out), kObfsOk);
        EXPECT_TRUE(out == data);
        return;
    }
    for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{1400}, size_t{65000}}) {
        SCOPED_TRACE(n);
        const Bytes data = RandomData(n, static_cast<uint32_t>(n) + 10);
        Bytes wire, plain;
        ASSERT_EQ(client->Run(Client::kUdpSend, data, wire), kObfsOk);
        ASSERT_TRUE(server->ReceiveDatagram(wire, plain));
        EXPECT_TRUE(plain == data);
        if (c.keyText) {
            EXPECT_EQ(server->header.userId, c.uid);
        }
        if (IsChain(c.protocol)) {
            const size_t padding = static_cast<server_side::ChainServer&>(*server).padding;
            EXPECT_LT(padding, 127u);
            EXPECT_EQ(wire.size(), n + 8 + padding);
        } else {
            EXPECT_EQ(wire.size(), n + 8);
        }

        const Bytes reply = server->SendDatagram(data);
        Bytes out;
        if (!IsChain(c.protocol) && n == 0) {
            // Four bytes are all check: auth_aes128 refuses a datagram of 4 bytes or fewer.
            EXPECT_EQ(client->Run(Client::kUdpReceive, reply, out), kObfsFailed);
            continue;
        }
        if (IsChain(c.protocol) && reply.size() == 8) {
            // No payload and no padding (1 in 127): the chain protocols refuse 8 bytes or fewer.
            EXPECT_EQ(client->Run(Client::kUdpReceive, reply, out), kObfsFailed);
            continue;
        }
        ASSERT_EQ(client->Run(Client::kUdpReceive, reply, out), kObfsOk);
        EXPECT_TRUE(out == data);
        for (size_t at : {size_t{0}, reply.size() - 1, reply.size() / 2}) {
            Bytes forged = reply;
            forged[at] ^= 0x80;
            EXPECT_EQ(client->Run(Client::kUdpReceive, forged, out), kObfsFailed) << "byte " << at;
        }
    }
    Bytes out;
    const size_t minimum = IsChain(c.protocol) ? 8 : 4;
    for (size_t n = 0; n <= minimum; ++n)
        EXPECT_EQ(client->Run(Client::kUdpReceive, Bytes(n, 0x42), out), kObfsFailed) << n;
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolRoundTrip, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return std::string(info.param.title); });

// ---- auth_sha1_v4 layout details ----

TEST(AuthSha1V4, AddressHeaderAloneInTheAuthPacketThenUnitsOf2000) {
    Client client("auth_sha1_v4", "", 9);
    server_side::Sha1V4Server server(VectorNode());
    Bytes piece = {0x01, 127, 0, 0, 1, 0x1F, 0x90};
    const Bytes data = RandomData(4500, 11);
    piece.insert(piece.end(), data.begin(), data.end());
    Bytes plain;
    ASSERT_TRUE(server.Receive(client.Send(piece), plain));
    EXPECT_TRUE(plain == piece);
    EXPECT_EQ(server.payloads, (std::vector<size_t>{7, 2000, 2000, 500}));
    // Packets of more than 1300 bytes carry a padding area of one byte.
    EXPECT_EQ(server.paddings[1], 1u);
    EXPECT_EQ(server.paddings[2], 1u);
    // An empty piece produces nothing.
    Bytes out;
    EXPECT_EQ(client.Run(Client::kSend, {}, out), kObfsOk);
    EXPECT_TRUE(out.empty());
}

class MaxRangeHooks : public CObfsHooks {
public:
    int RandomInRange(int n) override { return n - 1; }
    uint64_t Xorshift128PlusNext() override { return ~0ull; }
};

TEST(AuthSha1V4, LongPaddingAreaIsAnnouncedBigEndian) {
    MaxRangeHooks hooks;
    ScopedObfsHooks installed(&hooks);
    Client client("auth_sha1_v4", "", 9);
    client.Send({0x01, 127, 0, 0, 1, 0, 80});
    const Bytes wire = client.Send(RandomData(400, 12));
    // 511 random plus one: an area of 512 bytes, 0xFF then 0x0200.
    ASSERT_EQ(wire.size(), 4u + 512 + 400 + 4);
    EXPECT_EQ(wire[4], 0xFF);
    EXPECT_EQ(wire[5], 0x02);
    EXPECT_EQ(wire[6], 0x00);
    server_side::Sha1V4Server server(VectorNode());
    server.header.seen = true;  // only the data packet is checked here
    Bytes plain;
    ASSERT_TRUE(server.Receive(wire, plain));
    EXPECT_EQ(plain.size(), 400u);
}

// Packets a server could not have made: wrong sizes and padding areas beyond the data.
TEST(AuthSha1V4, ForgedSizesAndAreasFail) {
    const struct {
        const char* what;
        Bytes wire;
    } kCases[] = {
        // 1 + 8183 + 8 bytes.
        {"size 8192", server_side::Sha1V4Server::Packet(RandomData(8183, 1).data(), 8183, 1)},
        {"size 6",
         [] {
             Bytes w = {0x00, 0x06};
             const uint32_t crc = server_side::Crc32Of(w.data(), 2);
             w.push_back(static_cast<uint8_t>(crc));
             w.push_back(static_cast<uint8_t>(crc >> 8));
             w.resize(6, 0);
             return w;
         }()},
        {"area past the data",
         [] {
             Bytes w = server_side::Sha1V4Server::Packet(RandomData(10, 2).data(), 10, 5);
             w[4] = 0xFF;  // announces 0x.... far beyond the packet
             w[5] = 0x10;
             w[6] = 0x00;
             // Keep the Adler-32 right, so only the area is wrong.
             const uint32_t adler = server_side::Adler32Of(w.data(), w.size() - 4);
             for (int i = 0; i < 4; ++i) w[w.size() - 4 + i] = static_cast<uint8_t>(adler >> (8 * i));
             return w;
         }()},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Client client("auth_sha1_v4", "", 9);
        Bytes out;
        EXPECT_EQ(client.Run(Client::kReceive, c.wire, out), kObfsFailed);
        EXPECT_TRUE(out.empty());
    }
}

// ---- auth_aes128 layout details ----

TEST(AuthAes128, FirstPieceSplitsAt1200AndPacketIdsCount) {
    for (const char* name : {"auth_aes128_md5", "auth_aes128_sha1"}) {
        SCOPED_TRACE(name);
        Client client(name, "", 9);
        server_side::Aes128Server server(name, VectorNode());
        const Bytes piece = RandomData(3000, 13);
        Bytes plain;
        ASSERT_TRUE(server.Receive(client.Send(piece), plain));
        EXPECT_TRUE(plain == piece);
        EXPECT_EQ(server.payloads, (std::vector<size_t>{1200, 1800}));
        // The server checks packet 1 with id 1 and the next one with id 2.
        ASSERT_TRUE(server.Receive(client.Send(RandomData(10, 14)), plain));
        EXPECT_EQ(server.payloads.size(), 3u);
        // Without a parameter the node key is the user key.
        auto* plugin = dynamic_cast<CProtocol_auth_aes128_md5*>(client.plugin.get());
        ASSERT_NE(plugin, nullptr);
        EXPECT_EQ(plugin->UserKey(), VectorNode().key);
        EXPECT_EQ(plugin->DigestLength(), std::string(name) == "auth_aes128_sha1" ? 20 : 16);
    }
}

TEST(AuthAes128, UserFromParameterOrRandom) {
    VectorHooks hooks;
    ScopedObfsHooks installed(&hooks);
    Client keyed("auth_aes128_md5", "15:text", 9);
    keyed.Send(RandomData(10, 1));
    auto* plugin = dynamic_cast<CProtocol_auth_aes128_md5*>(keyed.plugin.get());
    EXPECT_EQ(plugin->UserKey(), server_side::Md5(server_side::ToBytes("text")));
    EXPECT_EQ(Bytes(plugin->UserId(), plugin->UserId() + 4), (Bytes{15, 0, 0, 0}));

    hooks.counter = 0;
    Client plain("auth_aes128_sha1", "", 9);
    Bytes out;
    ASSERT_EQ(plain.Run(Client::kUdpSend, Bytes(3, 0), out), kObfsOk);  // a datagram comes first
    plugin = dynamic_cast<CProtocol_auth_aes128_md5*>(plain.plugin.get());
    EXPECT_EQ(plugin->UserKey(), VectorNode().key);
    EXPECT_EQ(Bytes(plugin->UserId(), plugin->UserId() + 4), (Bytes{7, 36, 65, 94}));  // hooks' bytes
}

TEST(AuthAes128, LongPaddingAreaIsAnnouncedLittleEndian) {
    MaxRangeHooks hooks;  // every xorshift value all ones: q = 1023, area 1024
    ScopedObfsHooks installed(&hooks);
    Client client("auth_aes128_md5", "", 9);
    client.Send(RandomData(5, 1));
    const Bytes wire = client.Send(RandomData(100, 2));
    ASSERT_EQ(wire.size(), 4u + 1024 + 100 + 4);
    EXPECT_EQ(wire[4], 0xFF);
    EXPECT_EQ(wire[5], 0x00);
    EXPECT_EQ(wire[6], 0x04);
}

TEST(AuthAes128, ForgedSizesFailEvenWithValidMacs) {
    const Bytes data = RandomData(20, 2);
    const struct {
        const char* what;
        std::function<Bytes(server_side::Aes128Server&)> make;
        int result;
    } kCases[] = {
        {"size 8192", [&](auto& s) { return s.Packet(data.data(), 20, 1, 1, 8192); }, kObfsFailed},
        {"size 7", [&](auto& s) { return s.Packet(data.data(), 20, 1, 1, 7); }, kObfsFailed},
        // Size 9: one body byte announcing an area of 5, which would reach into the HMAC.
        {"area past the data", [](auto& s) { return s.RawPacket({5}, 1); }, kObfsFailed},
        {"empty packet", [](auto& s) { return s.RawPacket({1}, 1); }, kObfsOk},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Client client("auth_aes128_md5", "", 9);
        server_side::Aes128Server server("auth_aes128_md5", VectorNode());
        Bytes plain;
        ASSERT_TRUE(server.Receive(client.Send(RandomData(10, 1)), plain));
        Bytes out;
        EXPECT_EQ(client.Run(Client::kReceive, c.make(server), out), c.result);
        EXPECT_TRUE(out.empty());
    }
}

// ---- auth_chain details ----

TEST(AuthChain, FirstPieceAndUnitsFollowTheAnnouncedMss) {
    for (const char* name : {"auth_chain_a", "auth_chain_b"}) {
        SCOPED_TRACE(name);
        // With the TLS obfs the overhead is 5 + 4: units of 1452 - 9 = 1443.
        Client client(name, "", 9);
        server_side::ChainServer server(name, VectorNode(), {}, 0, 1000);
        Bytes plain;
        ASSERT_TRUE(server.Receive(client.Send(RandomData(1500, 1)), plain));
        EXPECT_EQ(server.payloads, (std::vector<size_t>{1200, 300}));
        ASSERT_TRUE(server.Receive(client.Send(RandomData(5000, 2)), plain));
        EXPECT_EQ(server.payloads, (std::vector<size_t>{1200, 300, 1443, 1443, 1443, 671}));
        auto* plugin = dynamic_cast<CProtocolAuthChainA*>(client.plugin.get());
        EXPECT_EQ(plugin->LastPieceLength(), 5000);

        // Empty pieces after the header produce no packet.
        Bytes out;
        EXPECT_EQ(client.Run(Client::kSend, {}, out), kObfsOk);
        EXPECT_TRUE(out.empty());

        // The server's first packet announces 1000; later units are 1000 - 9.
        ASSERT_EQ(client.Run(Client::kReceive, server.Send(RandomData(10, 3)), out), kObfsOk);
        EXPECT_EQ(out, RandomData(10, 3));
        EXPECT_EQ(client.TcpMss(), 1000);
        server.payloads.clear();
        ASSERT_TRUE(server.Receive(client.Send(RandomData(2000, 4)), plain));
        EXPECT_EQ(server.payloads, (std::vector<size_t>{991, 991, 18}));
    }
}

// A node may announce any MSS; the client keeps a floor above its overhead, and its output is
// exactly the packets it made, however small the unit.
TEST(AuthChain, HostileMssIsRaisedToAFloor) {
    for (uint16_t announced : {0, 1, 4, 9, 100, 264, 265, 2000}) {
        SCOPED_TRACE(announced);
        Client client("auth_chain_b", "", 9);
        server_side::ChainServer server("auth_chain_b", VectorNode(), {}, 0, announced);
        Bytes plain;
        ASSERT_TRUE(server.Receive(client.Send(RandomData(100, 1)), plain));
        Bytes out;
        ASSERT_EQ(client.Run(Client::kReceive, server.Send(RandomData(50, 2)), out), kObfsOk);
        const int expectedMss = std::max<int>(announced, 9 + CProtocolAuthChainA::kMinUnitLength);
        EXPECT_EQ(client.TcpMss(), expectedMss);
        server.payloads.clear();
        const Bytes big = RandomData(65507, 3);
        ASSERT_TRUE(server.Receive(client.Send(big), plain));
        EXPECT_EQ(server.Pending(), 0u);
        for (size_t n : server.payloads) EXPECT_LE(n, static_cast<size_t>(expectedMss - 9));
    }
}

TEST(AuthChain, FirstServerPacketWithoutMssFails) {
    for (const char* name : {"auth_chain_a", "auth_chain_b"}) {
        SCOPED_TRACE(name);
        Client client(name, "", 4);
        server_side::ChainServer server(name, VectorNode());
        Bytes plain;
        ASSERT_TRUE(server.Receive(client.Send(RandomData(100, 1)), plain));
        Bytes out;
        EXPECT_EQ(client.Run(Client::kReceive, server.Packet({0x05}), out), kObfsFailed);
    }
    // Nothing the server sends is valid before the client's header.
    Client early("auth_chain_a", "", 4);
    Bytes out;
    EXPECT_EQ(early.Run(Client::kReceive, RandomData(40, 5), out), kObfsFailed);
}

TEST(AuthChain, PaddingLengthRules) {
    CAuthData ids;
    CProtocolAuthChainA chainA("auth_chain_a", "");
    CProtocolAuthChainB chainB("auth_chain_b", "");
    chainA.SetServerInfo(MakeInfo(VectorNode(), &ids, 4));
    chainB.SetServerInfo(MakeInfo(VectorNode(), &ids, 9));
    server_side::ChainServer referenceB("auth_chain_b", VectorNode());
    referenceB.overhead = 9;
    std::mt19937 gen(5);
    int fromList = 0;
    for (int i = 0; i < 2000; ++i) {
        uint8_t hash[16];
        for (auto& b : hash) b = static_cast<uint8_t>(gen());
        Xorshift128PlusState state;
        EXPECT_EQ(chainA.GetRandLen(1441, state, hash), 0);
        EXPECT_LT(chainA.GetRandLen(1400, state, hash), 31);
        EXPECT_EQ(chainB.GetRandLen(1440, state, hash), 0);
        const int n = static_cast<int>(gen() % 1440);
        const int r = chainB.GetRandLen(n, state, hash);
        server_side::XorShift other;
        ASSERT_EQ(r, referenceB.RandLen(n, other, hash)) << n;
        const uint32_t total = static_cast<uint32_t>(n + 9 + r);
        const auto& l1 = chainB.FirstSizes();
        const auto& l2 = chainB.SecondSizes();
        if (std::find(l1.begin(), l1.end(), total) != l1.end() || std::find(l2.begin(), l2.end(), total) != l2.end())
            ++fromList;
    }
    EXPECT_GT(fromList, 500);  // most paddings land a packet on a list entry
    // The same key always gives the same lists.
    CProtocolAuthChainB again("auth_chain_b", "x");
    again.SetServerInfo(MakeInfo(VectorNode(), &ids, 9));
    EXPECT_EQ(again.FirstSizes(), chainB.FirstSizes());
    EXPECT_EQ(again.SecondSizes(), chainB.SecondSizes());
    EXPECT_EQ(chainB.FirstSizes(), referenceB.FirstSizes());
    EXPECT_EQ(chainB.SecondSizes(), referenceB.SecondSizes());
    EXPECT_TRUE(std::is_sorted(chainB.FirstSizes().begin(), chainB.FirstSizes().end()));
}

TEST(AuthChain, DatagramWithPaddingBeyondItsSizeFails) {
    // A 9-byte datagram leaves one byte for payload and padding; find authentication bytes whose
    // padding is longer, and make its check byte right.
    Client client("auth_chain_a", "", 4);
    Bytes out;
    ASSERT_EQ(client.Run(Client::kUdpSend, Bytes(1, 0), out), kObfsOk);
    const Bytes userKey = VectorNode().key;
    for (uint8_t seed = 0; seed < 50; ++seed) {
        Bytes wire = {0x00, seed, 1, 2, 3, 4, 5, 6};
        const Bytes h = server_side::HmacMd5Of(userKey, wire.data() + 1, 7);
        server_side::XorShift random;
        random.FromHash(h.data());
        if (random.Next() % 127 < 2) continue;
        wire.push_back(server_side::HmacMd5Of(userKey, wire.data(), wire.size())[0]);
        EXPECT_EQ(client.Run(Client::kUdpReceive, wire, out), kObfsFailed) << int(seed);
    }
}

// ---- Reset, factory ----

TEST(ProtocolReset, SetIvKeyStartsANewConnection) {
    for (const Config& c : kConfigs) {
        SCOPED_TRACE(c.title);
        Client client(c.protocol, c.parameter, c.overhead);
        auto first = MakeServer(c);
        Bytes plain;
        ASSERT_TRUE(first->Receive(client.Send(RandomData(3000, 1)), plain));
        ASSERT_TRUE(first->Receive(client.Send(RandomData(3000, 2)), plain));
        Bytes out;
        ASSERT_EQ(client.Run(Client::kReceive, first->Send(RandomData(100, 3)), out), kObfsOk);

        const server_side::NodeSecrets node = VectorNode();
        client.plugin->SetIvKey(node.iv.data(), static_cast<int>(node.iv.size()), node.key.data(),
                                static_cast<int>(node.key.size()));
        // The auth base clears its overhead on a reset; only auth_chain sets it again.
        EXPECT_EQ(client.plugin->GetOverhead(), IsChain(c.protocol) ? 4 : 0);
        auto second = MakeServer(c);
        plain.clear();
        ASSERT_TRUE(second->Receive(client.Send(RandomData(50, 4)), plain));
        EXPECT_TRUE(second->header.seen);
        EXPECT_EQ(second->header.connectionId, kConnectionIdBefore + 2);
        ASSERT_EQ(client.Run(Client::kReceive, second->Send(RandomData(100, 5)), out), kObfsOk);
        EXPECT_EQ(out, RandomData(100, 5));
    }
}

TEST(ProtocolFactory, CreatesTheAuthProtocols) {
    const struct {
        const char* name;
        const char* canonical;
        int overhead;
    } kCases[] = {
        {"auth_sha1_v4", "auth_sha1_v4", 9},
        {"AUTH_SHA1_V4", "auth_sha1_v4", 9},
        // auth_aes128 resets itself on construction, which clears the base's overhead.
        {"auth_aes128_md5", "auth_aes128_md5", 0},
        {"Auth_AES128_SHA1", "auth_aes128_sha1", 0},
        {"auth_chain_a", "auth_chain_a", 4},
        {"AUTH_CHAIN_B", "auth_chain_b", 4},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CObfs> plugin(CreateObfsOrProtocol(c.name, "5:key"));
        ASSERT_NE(plugin, nullptr);
        EXPECT_STREQ(plugin->GetName(), c.canonical);
        EXPECT_EQ(plugin->GetParameter(), "5:key");
        EXPECT_EQ(plugin->GetOverhead(), c.overhead);
    }
    std::unique_ptr<CObfs> b(CreateObfsOrProtocol("auth_chain_b", nullptr));
    EXPECT_NE(dynamic_cast<CProtocolAuthChainB*>(b.get()), nullptr);
    std::unique_ptr<CObfs> v4(CreateObfsOrProtocol("auth_sha1_v4", nullptr));
    EXPECT_NE(dynamic_cast<CProtocol_auth_sha1_v4*>(v4.get()), nullptr);
}

}  // namespace
