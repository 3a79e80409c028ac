// What the ShadowsocksR plug-in targets share: fixed randomness and clock (so an input replays
// the same), the node secrets, and one data operation on a private-heap copy of the bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "proxy/engine_state.h"
#include "proxy/obfs.h"
#include "proxy/obfs_factory.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

class FixedHooks : public CObfsHooks {
public:
    void Restart() {
        counter_ = 0;
        draws_ = 0;
        state_ = kXorshift128PlusStart;
    }
    void RandomBytes(void* buffer, size_t count) override {
        auto* out = static_cast<uint8_t*>(buffer);
        for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>((counter_ + i) * 29 + 7);
        counter_ += count;
    }
    int RandomInRange(int n) override { return n <= 0 ? 0 : static_cast<int>((draws_++ * 7919u) % (n + 1u)); }
    uint32_t UnixTime() override { return 0x5F5E1000u; }
    uint64_t Xorshift128PlusNext() override { return state_.Next(); }

private:
    size_t counter_ = 0;
    unsigned draws_ = 0;
    Xorshift128PlusState state_ = kXorshift128PlusStart;
};

inline FixedHooks& Hooks() {
    static FixedHooks* hooks = [] {
        auto* h = new FixedHooks;
        SetObfsHooks(h);
        return h;
    }();
    return *hooks;
}

inline Bytes NodeIv() {
    Bytes iv;
    for (int i = 0; i < 16; ++i) iv.push_back(static_cast<uint8_t>(0xA0 + i));
    return iv;
}

inline Bytes NodeKey() {
    Bytes key;
    for (int i = 0; i < 32; ++i) key.push_back(static_cast<uint8_t>(0x40 + i));
    return key;
}

inline ServerInfo MakeInfo(const std::string& parameter, CAuthData* ids, int overhead) {
    ServerInfo info;
    info.host = "node.example";
    info.port = 8388;
    info.parameter = parameter;
    info.sharedData = ids;
    const Bytes iv = NodeIv(), key = NodeKey();
    std::memcpy(info.iv, iv.data(), iv.size());
    info.ivLength = static_cast<int32_t>(iv.size());
    std::memcpy(info.key, key.data(), key.size());
    info.keyLength = static_cast<int32_t>(key.size());
    info.tcpMss = 1452;
    info.headLength = 30;
    info.overhead = static_cast<uint16_t>(overhead);
    info.bufferSize = 65507;
    return info;
}

// The bytes in a private-heap buffer of at least `room` bytes, as a session hands them over.
class HeapPiece {
public:
    HeapPiece(const Bytes& bytes, size_t room = 0) {
        buffer = static_cast<uint8_t*>(PrivateHeapAlloc(std::max<size_t>({bytes.size(), room, 1})));
        Check(buffer != nullptr);
        if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
        length = static_cast<int>(bytes.size());
    }
    ~HeapPiece() { PrivateHeapFree(buffer); }
    HeapPiece(const HeapPiece&) = delete;
    HeapPiece& operator=(const HeapPiece&) = delete;
    Bytes Out(int result, int outLength) const {
        if (result == kObfsFailed || outLength <= 0) return {};
        return Bytes(buffer, buffer + outLength);
    }

    uint8_t* buffer = nullptr;
    int length = 0;
};

inline bool IsPrefix(const Bytes& part, const Bytes& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

}  // namespace fuzz
