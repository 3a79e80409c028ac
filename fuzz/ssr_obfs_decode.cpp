// Every ShadowsocksR obfs plug-in's decoder on the node's replies, in pieces of any size and
// with any output capacity, after the plug-in sent its request.  The replies are the input itself,
// or the server half's reply (handshake and wrapped data) carrying the input's bytes with up to
// three bytes damaged; an undamaged reply gives back exactly those bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

#include "plugin_support.h"
#include "proxy/obfs_server_side.h"

namespace {

using fuzz::Bytes;
using fuzz::Check;
using fuzz::HeapPiece;

const char* const kPlugins[] = {"plain",       "http_simple",        "http_post",
                                "random_head", "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"};

// One outgoing piece through the plug-in, as the session sends it.
Bytes Encode(CObfs& plugin, const Bytes& piece) {
    HeapPiece p(piece);
    int outLength = 0;
    const int result = plugin.ClientEncode(p.buffer, p.length, std::max(p.length, 1), outLength);
    Check(result == kObfsFailed || result == kObfsOk || result == kObfsKept);
    return p.Out(result, outLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    fuzz::Hooks().Restart();
    FuzzedDataProvider in(data, size);
    const std::string name = kPlugins[in.ConsumeIntegral<uint8_t>() % std::size(kPlugins)];
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    const bool sealed = mode & 1;
    const int capacity = mode & 2 ? in.ConsumeIntegralInRange<int>(1, 4000) : 65536;
    const size_t piece = in.ConsumeIntegralInRange<size_t>(1, 3000);
    const int damages = sealed ? in.ConsumeIntegralInRange<int>(0, 3) : 0;
    std::vector<std::pair<size_t, uint8_t>> damage;
    for (int i = 0; i < damages; ++i) {
        const size_t at = in.ConsumeIntegral<uint16_t>();
        const uint8_t mask = in.ConsumeIntegral<uint8_t>();
        if (mask != 0) damage.push_back({at, mask});
    }
    const Bytes payload = in.ConsumeRemainingBytes<uint8_t>();

    const Bytes nodeKey = fuzz::NodeKey();
    const Bytes key(nodeKey.begin(), nodeKey.begin() + 16);
    std::unique_ptr<CObfs> plugin(CreateObfsOrProtocol(name.c_str(), "cdn.example"));
    Check(plugin != nullptr);
    ServerInfo info = fuzz::MakeInfo("cdn.example", nullptr, 0);
    info.keyLength = 16;
    plugin->SetServerInfo(info);

    // The request goes out first; the server half reads it.
    const Bytes request = {0x03, 0x0B, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xBB};
    auto server = obfs_server::MakeServerHalf(name, key);
    Bytes first = Encode(*plugin, request);
    Bytes handshake, wire = payload;
    bool damaged = false;
    if (sealed) {
        Check(server->Feed(first.data(), first.size()));
        handshake = server->TakeHandshake();
        wire = payload.empty() ? Bytes{} : server->Wrap(payload);
        for (const auto& [at, mask] : damage) {
            Bytes& target = at < handshake.size() ? handshake : wire;
            const size_t where = at < handshake.size() ? at : at - handshake.size();
            if (where >= target.size()) continue;
            target[where] ^= mask;
            damaged = true;
        }
    }

    // The handshake reply comes as one piece (random_head has no framing for it), the rest in
    // pieces; each piece is decoded, then drained while output is queued.
    std::vector<Bytes> pieces;
    if (!handshake.empty()) pieces.push_back(handshake);
    for (size_t at = 0; at < wire.size(); at += piece)
        pieces.emplace_back(wire.begin() + at, wire.begin() + std::min(wire.size(), at + piece));
    Bytes plain;
    bool failed = false;
    for (const Bytes& p : pieces) {
        Bytes next = p;
        do {
            HeapPiece h(next, static_cast<size_t>(capacity));
            int outLength = 0, sendBack = 0;
            const int result = plugin->ClientDecode(h.buffer, h.length, capacity, outLength, sendBack);
            Check(result == kObfsFailed || result == kObfsOk || result == kObfsKept);
            if (result == kObfsFailed) {
                failed = true;
                break;
            }
            Check(outLength >= 0 && outLength <= capacity);
            const Bytes out = h.Out(result, outLength);
            plain.insert(plain.end(), out.begin(), out.end());
            if (sendBack) {
                const Bytes answer = Encode(*plugin, {});
                if (sealed && !damaged) Check(server->Feed(answer.data(), answer.size()));
            }
            next.clear();
        } while (plugin->HasPendingDecoded());
        if (failed) break;
    }
    if (sealed && !damaged) Check(!failed && plain == payload);
    return 0;
}
