// The Shadowsocks cipher decoders as a session drives them: a node's stream in pieces of any size,
// with any output capacity and the rest drained afterwards, or one datagram.  The bytes are either
// the input itself or what a cipher of the same method made of the input's plaintext, with up to
// three bytes damaged.  A stream or datagram made by the cipher decrypts to its plaintext; under an
// AEAD cipher a damaged one gives at most the plaintext before the damage, never forged bytes.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "proxy/cipher.h"
#include "proxy/engine_state.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

struct CipherDeleter {
    void operator()(CCryptor* c) const { delete c; }
};
using CipherPtr = std::unique_ptr<CCryptor, CipherDeleter>;

// Appends what one call gave and frees it.
inline void Take(uint8_t* out, int outLength, Bytes& into) {
    Check((out == nullptr) == (outLength == 0) || out != nullptr);
    if (out != nullptr && outLength > 0) into.insert(into.end(), out, out + outLength);
    PrivateHeapFree(out);
}

inline Bytes Seal(CCryptor& encoder, const Bytes& plain, bool datagram, size_t piece) {
    Bytes wire;
    if (datagram) {
        uint8_t* out = nullptr;
        int outLength = 0;
        Check(encoder.Encrypt(plain.data(), static_cast<int>(plain.size()), &out, &outLength, 1) == 1);
        Take(out, outLength, wire);
        return wire;
    }
    size_t at = 0;
    do {
        const size_t n = std::min(piece, plain.size() - at);
        uint8_t* out = nullptr;
        int outLength = 0;
        Check(encoder.Encrypt(plain.data() + at, static_cast<int>(n), &out, &outLength, 0) == 1);
        Take(out, outLength, wire);
        at += n;
    } while (at < plain.size());
    return wire;
}

inline bool IsPrefix(const Bytes& part, const Bytes& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

inline void RunCipher(const std::vector<const char*>& methods, bool aead, const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const char* method = methods[in.ConsumeIntegral<uint8_t>() % methods.size()];
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    const bool sealed = mode & 1;  // made by the cipher, else the input as it is
    const bool datagram = mode & 2;
    const bool limited = mode & 4;  // a small output capacity
    const int capacity = limited ? in.ConsumeIntegralInRange<int>(1, 20000) : CCryptor::kNoLimit;
    const size_t piece = in.ConsumeIntegralInRange<size_t>(1, 5000);
    struct Damage {
        size_t at;
        uint8_t mask;
    };
    std::vector<Damage> damage;
    const int damages = sealed ? in.ConsumeIntegralInRange<int>(0, 3) : 0;
    for (int i = 0; i < damages; ++i) {
        const size_t at = in.ConsumeIntegral<uint16_t>();
        const uint8_t mask = in.ConsumeIntegral<uint8_t>();
        if (mask != 0) damage.push_back({at, mask});
    }
    const Bytes payload = in.ConsumeRemainingBytes<uint8_t>();

    CipherPtr decoder(CreateCryptor(method, "fuzz password"));
    Check(decoder != nullptr && decoder->IsValid());
    Bytes wire = payload;
    bool damaged = false;
    if (sealed) {
        CipherPtr encoder(CreateCryptor(method, "fuzz password"));
        Check(encoder != nullptr);
        wire = Seal(*encoder, payload, datagram, piece);
        const Bytes intact = wire;
        for (const Damage& d : damage) {
            if (d.at < wire.size()) wire[d.at] ^= d.mask;
        }
        // Two damages to one byte can cancel out.
        damaged = wire != intact;
    }

    Bytes plain;
    if (datagram) {
        uint8_t* out = nullptr;
        int outLength = 0;
        int needMore = 0;
        const int ok =
            decoder->Decrypt(wire.data(), static_cast<int>(wire.size()), &out, &outLength, &needMore, 1, capacity);
        Check(ok == 0 || ok == 1);
        if (ok) Check(outLength <= capacity);
        Take(out, outLength, plain);
        if (sealed && !damaged && static_cast<size_t>(capacity) >= payload.size() && (payload.size() > 0 || !aead)) {
            Check(ok == 1 && plain == payload);
        }
        if (sealed && damaged && aead) Check(ok == 0);
        return;
    }

    // At most a few thousand calls an input: tiny pieces of a long stream only slow the search.
    const size_t step = std::max(piece, wire.size() / 2048);
    bool failed = false;
    for (size_t at = 0; at < wire.size() && !failed; at += step) {
        const size_t n = std::min(step, wire.size() - at);
        int length = static_cast<int>(n);
        const uint8_t* input = wire.data() + at;
        // One call with the piece, then calls without input while output is held back.
        do {
            uint8_t* out = nullptr;
            int outLength = 0;
            int needMore = 0;
            const int ok = decoder->Decrypt(input, length, &out, &outLength, &needMore, 0, capacity);
            Check(ok == 0 || ok == 1);
            Check(outLength <= capacity);
            Take(out, outLength, plain);
            if (!ok) {
                failed = true;
                break;
            }
            input = nullptr;
            length = 0;
        } while (decoder->HasPendingOutput());
    }
    if (sealed && !damaged) {
        Check(!failed && plain == payload);
    } else if (sealed && aead) {
        Check(IsPrefix(plain, payload));
        if (failed) {
            // A stream that failed stays failed.
            uint8_t* out = nullptr;
            int outLength = 0;
            int needMore = 0;
            const uint8_t more[64] = {};
            Check(decoder->Decrypt(more, sizeof(more), &out, &outLength, &needMore, 0, capacity) == 0);
            Check(out == nullptr);
        }
    } else if (sealed) {
        Check(!failed && plain.size() == payload.size());
    }
}

}  // namespace fuzz
