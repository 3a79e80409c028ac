// Small pieces shared by the auth protocols (auth_sha1_v4, auth_aes128_*, auth_chain_*).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "proxy/obfs.h"

namespace protocol_auth {

// The server information's IV and key with their lengths bounded to the fields.
inline size_t IvLength(const ServerInfo& info) {
    return static_cast<size_t>(std::clamp<int32_t>(info.ivLength, 0, sizeof info.iv));
}
inline size_t KeyLength(const ServerInfo& info) {
    return static_cast<size_t>(std::clamp<int32_t>(info.keyLength, 0, sizeof info.key));
}

// IV ‖ key: the HMAC key of the authentication headers.
inline std::vector<uint8_t> IvAndKey(const ServerInfo& info) {
    std::vector<uint8_t> out(info.iv, info.iv + IvLength(info));
    out.insert(out.end(), info.key, info.key + KeyLength(info));
    return out;
}

// The ids come from the session's shared data; without one (a plug-in used on its own) from
// the process-wide instance, created when the engine has not done so yet.
inline CAuthData& SharedIds(const CObfs& plugin) {
    if (plugin.GetServerInfo().sharedData != nullptr) return *plugin.GetServerInfo().sharedData;
    if (CAuthData* shared = plugin.GetSharedData()) return *shared;
    return *GetSharedAuthData();
}

inline void Append(std::vector<uint8_t>& out, const void* data, size_t length) {
    if (length == 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + length);
}

inline void AppendRandom(std::vector<uint8_t>& out, size_t count) {
    const size_t at = out.size();
    out.resize(at + count);
    RandomBytes(out.data() + at, count);
}

// A data operation's arguments: a length not below 0 and a buffer behind any bytes.
inline bool ValidPiece(const uint8_t* buffer, int length) {
    return length >= 0 && (buffer != nullptr || length == 0);
}

// The padding area announces its own length: one byte below 128, else 0xFF and 16 bits, big- or
// little-endian as the protocol's other lengths.
inline void MarkPaddingArea(uint8_t* area, int length, bool bigEndian) {
    if (length < 128) {
        area[0] = static_cast<uint8_t>(length);
    } else {
        area[0] = 0xFF;
        if (bigEndian) StoreBe16(area + 1, static_cast<uint16_t>(length));
        else StoreLe16(area + 1, static_cast<uint16_t>(length));
    }
}

// The MAC key of a data packet: user key ‖ packet id LE.
inline std::vector<uint8_t> PacketMacKey(const std::vector<uint8_t>& userKey, uint32_t id) {
    std::vector<uint8_t> key(userKey);
    uint8_t le[4];
    StoreLe32(le, id);
    key.insert(key.end(), le, le + 4);
    return key;
}

}  // namespace protocol_auth
