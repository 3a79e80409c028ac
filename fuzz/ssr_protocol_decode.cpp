// Every ShadowsocksR protocol plug-in's decoder on the node's replies, as a stream in pieces of
// any size and as datagrams, after the plug-in sent its authentication header.  The replies are the
// input itself, or the server half's framing of the input's bytes with up to three bytes damaged;
// an undamaged reply gives back exactly those bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "plugin_support.h"
#include "proxy/protocol_server_side.h"

namespace {

using fuzz::Bytes;
using fuzz::Check;
using fuzz::HeapPiece;

struct Config {
    const char* protocol;
    const char* parameter;
    std::optional<std::string> keyText;  // what the server knows the user by
    uint32_t uid;
    int overhead;
};

const Config kConfigs[] = {
    {"origin", "", {}, 0, 0},          {"auth_sha1_v4", "", {}, 0, 9},
    {"auth_aes128_md5", "", {}, 0, 9}, {"auth_aes128_sha1", "1234:secret key", "secret key", 1234, 9},
    {"auth_chain_a", "", {}, 0, 4},    {"auth_chain_b", "77:user key", "user key", 77, 9},
};

server_side::NodeSecrets Node() {
    server_side::NodeSecrets node;
    node.iv = fuzz::NodeIv();
    node.key = fuzz::NodeKey();
    return node;
}

int Run(CObfs& plugin, int (CObfs::*op)(uint8_t*&, int, int&), const Bytes& input, Bytes& output) {
    HeapPiece p(input);
    int outLength = 0;
    const int result = (plugin.*op)(p.buffer, p.length, outLength);
    Check(result == kObfsFailed || result == kObfsOk || result == kObfsKept);
    output = p.Out(result, outLength);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    fuzz::Hooks().Restart();
    FuzzedDataProvider in(data, size);
    const Config& c = kConfigs[in.ConsumeIntegral<uint8_t>() % std::size(kConfigs)];
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    const bool sealed = mode & 1;
    const bool datagram = mode & 2;
    const size_t piece = in.ConsumeIntegralInRange<size_t>(1, 3000);
    const int damages = sealed ? in.ConsumeIntegralInRange<int>(0, 3) : 0;
    std::vector<std::pair<size_t, uint8_t>> damage;
    for (int i = 0; i < damages; ++i) {
        const size_t at = in.ConsumeIntegral<uint16_t>();
        const uint8_t mask = in.ConsumeIntegral<uint8_t>();
        if (mask != 0) damage.push_back({at, mask});
    }
    const Bytes payload = in.ConsumeRemainingBytes<uint8_t>();

    CAuthData ids;
    const uint8_t clientId[4] = {0x11, 0x22, 0x33, 0x44};
    ids.SetIds(clientId, 0x00102030u);
    std::unique_ptr<CObfs> plugin(CreateObfsOrProtocol(c.protocol, c.parameter));
    Check(plugin != nullptr);
    plugin->SetServerInfo(fuzz::MakeInfo("", &ids, c.overhead));
    std::unique_ptr<server_side::ProtocolServer> server;
    if (std::string(c.protocol) != "origin")
        server = server_side::MakeProtocolServer(c.protocol, Node(), c.keyText, c.uid);

    Bytes wire = payload;
    bool damaged = false;
    if (datagram) {
        if (sealed && server) wire = server->SendDatagram(payload);
    } else {
        // The authentication header goes out with the first piece; the server half reads it.
        const Bytes request = {0x01, 127, 0, 0, 1, 0x00, 0x50, 'G', 'E', 'T'};
        Bytes header;
        Check(Run(*plugin, &CObfs::ClientPreEncrypt, request, header) == kObfsOk);
        if (sealed && server) {
            Bytes plain;
            Check(server->Receive(header, plain) && plain == request);
            wire = payload.empty() ? Bytes{} : server->Send(payload);
        }
    }
    if (sealed) {
        for (const auto& [at, mask] : damage) {
            if (at >= wire.size()) continue;
            wire[at] ^= mask;
            damaged = true;
        }
    }

    Bytes plain;
    bool failed = false;
    if (datagram) {
        const int result = Run(*plugin, &CObfs::ClientUdpPostDecrypt, wire, plain);
        failed = result == kObfsFailed;
        if (sealed && !damaged && !payload.empty()) Check(!failed && plain == payload);
        return 0;
    }
    for (size_t at = 0; at < wire.size() && !failed; at += piece) {
        Bytes out;
        const Bytes part(wire.begin() + at, wire.begin() + std::min(wire.size(), at + piece));
        const int result = Run(*plugin, &CObfs::ClientPostDecrypt, part, out);
        failed = result == kObfsFailed;
        if (result == kObfsKept) Check(out.empty());
        plain.insert(plain.end(), out.begin(), out.end());
    }
    if (sealed && !damaged) Check(!failed && plain == payload);
    return 0;
}
