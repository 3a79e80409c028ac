// Throughput of every Shadowsocks cipher on 16 KiB pieces, encrypting and decrypting a TCP stream,
// beside the bare library primitive on the same pieces in the same run, and the cost of Reset
// (paid for every datagram).  Usage:
//   cipher_bench [--mib N] [--method NAME]
// N MiB per measurement (default 64).
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/aes.h>
#include <cryptopp/arc4.h>
#include <cryptopp/camellia.h>
#include <cryptopp/gcm.h>
#include <cryptopp/modes.h>
#include <cryptopp/salsa.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proxy/cipher_registry.h"
#include "proxy/cipher.h"
#include "proxy/engine_state.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPiece = 16 * 1024;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }
double MBps(size_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

// One raw primitive: `encrypt` and `decrypt` turn one piece into the output buffer.
struct Raw {
    std::function<void(const uint8_t* in, uint8_t* out, size_t n)> encrypt;
    std::function<void(const uint8_t* in, uint8_t* out, size_t n)> decrypt;
    size_t overhead = 0;  // bytes the sealed piece carries beyond the input
};

template <typename Enc, typename Dec>
Raw CryptoppStream(size_t keyLength, size_t ivLength) {
    auto enc = std::make_shared<Enc>();
    auto dec = std::make_shared<Dec>();
    std::vector<uint8_t> key(keyLength, 7), iv(ivLength, 9);
    enc->SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
    dec->SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
    return {[enc](const uint8_t* in, uint8_t* out, size_t n) { enc->ProcessData(out, in, n); },
            [dec](const uint8_t* in, uint8_t* out, size_t n) { dec->ProcessData(out, in, n); }, 0};
}

Raw Rc4() {
    auto enc = std::make_shared<CryptoPP::Weak::ARC4>();
    auto dec = std::make_shared<CryptoPP::Weak::ARC4>();
    uint8_t key[16] = {7};
    enc->SetKey(key, 16);
    dec->SetKey(key, 16);
    return {[enc](const uint8_t* in, uint8_t* out, size_t n) { enc->ProcessData(out, in, n); },
            [dec](const uint8_t* in, uint8_t* out, size_t n) { dec->ProcessData(out, in, n); }, 0};
}

Raw ChaChaStream(bool ietf) {
    auto position = std::make_shared<uint64_t>(0);
    auto positionDec = std::make_shared<uint64_t>(0);
    static const uint8_t key[32] = {7}, nonce[12] = {9};
    auto run = [ietf](uint64_t& pos, const uint8_t* in, uint8_t* out, size_t n) {
        if (ietf) {
            crypto_stream_chacha20_ietf_xor_ic(out, in, n, nonce, static_cast<uint32_t>(pos / 64), key);
        } else {
            crypto_stream_chacha20_xor_ic(out, in, n, nonce, pos / 64, key);
        }
        pos += n;
    };
    return {[=](const uint8_t* in, uint8_t* out, size_t n) { run(*position, in, out, n); },
            [=](const uint8_t* in, uint8_t* out, size_t n) { run(*positionDec, in, out, n); }, 0};
}

Raw Gcm(size_t keyLength) {
    auto enc = std::make_shared<CryptoPP::GCM<CryptoPP::AES>::Encryption>();
    auto dec = std::make_shared<CryptoPP::GCM<CryptoPP::AES>::Decryption>();
    std::vector<uint8_t> key(keyLength, 7);
    static const uint8_t nonce[12] = {9};
    enc->SetKeyWithIV(key.data(), key.size(), nonce, 12);
    dec->SetKeyWithIV(key.data(), key.size(), nonce, 12);
    return {[enc](const uint8_t* in, uint8_t* out, size_t n) {
                enc->EncryptAndAuthenticate(out, out + n, 16, nonce, 12, nullptr, 0, in, n);
            },
            [dec](const uint8_t* in, uint8_t* out, size_t n) {
                if (!dec->DecryptAndVerify(out, in + n - 16, 16, nonce, 12, nullptr, 0, in, n - 16)) std::abort();
            },
            16};
}

Raw ChaChaPoly(bool extended) {
    static const uint8_t key[32] = {7}, nonce[24] = {9};
    return {[extended](const uint8_t* in, uint8_t* out, size_t n) {
                unsigned long long written = 0;
                if (extended) {
                    crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, in, n, nullptr, 0, nullptr, nonce, key);
                } else {
                    crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, in, n, nullptr, 0, nullptr, nonce, key);
                }
            },
            [extended](const uint8_t* in, uint8_t* out, size_t n) {
                unsigned long long written = 0;
                int r = extended
                            ? crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, in, n, nullptr, 0, nonce, key)
                            : crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, in, n, nullptr, 0, nonce, key);
                if (r != 0) std::abort();
            },
            16};
}

Raw RawFor(const std::string& m) {
    using namespace CryptoPP;
    auto bits = [&] { return static_cast<size_t>(std::stoi(m.substr(m.find('-') + 1, 3)) / 8); };
    if (m == "none") {
        auto copy = [](const uint8_t* in, uint8_t* out, size_t n) { std::memcpy(out, in, n); };
        return {copy, copy, 0};
    }
    if (m.rfind("rc4", 0) == 0) return Rc4();
    if (m == "salsa20") return CryptoppStream<Salsa20::Encryption, Salsa20::Encryption>(32, 8);
    if (m == "chacha20") return ChaChaStream(false);
    if (m == "chacha20-ietf") return ChaChaStream(true);
    if (m == "chacha20-ietf-poly1305") return ChaChaPoly(false);
    if (m == "xchacha20-ietf-poly1305") return ChaChaPoly(true);
    if (m.find("gcm") != std::string::npos) return Gcm(bits());
    if (m.rfind("camellia", 0) == 0) return CryptoppStream<CFB_Mode<Camellia>::Encryption, CFB_Mode<Camellia>::Decryption>(bits(), 16);
    if (m.find("ctr") != std::string::npos) return CryptoppStream<CTR_Mode<AES>::Encryption, CTR_Mode<AES>::Decryption>(bits(), 16);
    return CryptoppStream<CFB_Mode<AES>::Encryption, CFB_Mode<AES>::Decryption>(bits(), 16);
}

struct Figures {
    double enc = 0, rawEnc = 0, dec = 0, rawDec = 0, resetMicros = 0;
};

Figures Measure(const std::string& method, size_t totalBytes) {
    Figures f;
    const size_t pieces = std::max<size_t>(1, totalBytes / kPiece);
    std::vector<uint8_t> plain(kPiece);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31 + 7);

    std::unique_ptr<CCryptor> sender(CreateCryptor(method.c_str(), "bench-password"));
    std::unique_ptr<CCryptor> receiver(CreateCryptor(method.c_str(), "bench-password"));
    if (!sender || !receiver) return f;

    // Ours, encrypting; each output freed at once, as a session does after sending it.
    auto start = Clock::now();
    for (size_t i = 0; i < pieces; ++i) {
        uint8_t* out = nullptr;
        int n = 0;
        if (sender->Encrypt(plain.data(), static_cast<int>(kPiece), &out, &n, 0) != 1) std::abort();
        PrivateHeapFree(out);
    }
    f.enc = MBps(pieces * kPiece, Seconds(start));

    // A stream made beforehand by another sender, then decrypted piece by piece.
    std::unique_ptr<CCryptor> maker(CreateCryptor(method.c_str(), "bench-password"));
    std::vector<std::pair<uint8_t*, int>> wire;
    wire.reserve(pieces);
    for (size_t i = 0; i < pieces; ++i) {
        uint8_t* out = nullptr;
        int n = 0;
        if (maker->Encrypt(plain.data(), static_cast<int>(kPiece), &out, &n, 0) != 1) std::abort();
        wire.emplace_back(out, n);
    }
    start = Clock::now();
    size_t got = 0;
    for (auto& [data, length] : wire) {
        uint8_t* out = nullptr;
        int n = 0, needMore = 0;
        if (receiver->Decrypt(data, length, &out, &n, &needMore, 0) != 1) std::abort();
        got += n;
        PrivateHeapFree(out);
    }
    f.dec = MBps(got, Seconds(start));
    if (got != pieces * kPiece) std::fprintf(stderr, "%s: decrypted %zu of %zu bytes\n", method.c_str(), got, pieces * kPiece);
    for (auto& [data, length] : wire) PrivateHeapFree(data);

    // The bare primitive on the same pieces (one message per piece for the AEAD ones).
    Raw raw = RawFor(method);
    std::vector<uint8_t> sealed(kPiece + raw.overhead), opened(kPiece);
    std::vector<std::vector<uint8_t>> rawWire(pieces > 64 ? 64 : pieces, std::vector<uint8_t>(kPiece + raw.overhead));
    start = Clock::now();
    for (size_t i = 0; i < pieces; ++i) raw.encrypt(plain.data(), rawWire[i % rawWire.size()].data(), kPiece);
    f.rawEnc = MBps(pieces * kPiece, Seconds(start));
    // Stream primitives continue their keystream, so decrypt only checks speed; the AEAD ones open
    // the same sealed piece (same nonce) every time.
    raw.encrypt(plain.data(), sealed.data(), kPiece);
    start = Clock::now();
    for (size_t i = 0; i < pieces; ++i) raw.decrypt(raw.overhead ? sealed.data() : rawWire[i % rawWire.size()].data(), opened.data(), kPiece + raw.overhead);
    f.rawDec = MBps(pieces * kPiece, Seconds(start));

    const int resets = 2000;
    start = Clock::now();
    for (int i = 0; i < resets; ++i) sender->Reset();
    f.resetMicros = Seconds(start) * 1e6 / resets;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = 64;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--mib" && i + 1 < argc) {
            mib = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--method" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--mib N] [--method NAME]\n", argv[0]);
            return 2;
        }
    }
    if (sodium_init() < 0) return 1;
    std::vector<std::string> names;
    GetCipherNames(names);
    std::printf("%zu MiB per figure, %zu-byte pieces; MB/s = 10^6 bytes of plaintext per second\n", mib, kPiece);
    std::printf("raw: the library call on the same pieces (AEAD: one sealed message per piece, where the\n"
                "Shadowsocks stream seals a length and a payload per chunk of at most 16383 bytes)\n");
    std::printf("%-24s %9s %9s %6s   %9s %9s %6s   %9s\n", "method", "encrypt", "raw", "ratio", "decrypt", "raw", "ratio",
                "Reset us");
    for (const std::string& name : names) {
        if (!only.empty() && name != only) continue;
        Figures f = Measure(name, mib << 20);
        std::printf("%-24s %9.0f %9.0f %6.2f   %9.0f %9.0f %6.2f   %9.2f\n", name.c_str(), f.enc, f.rawEnc,
                    f.rawEnc > 0 ? f.enc / f.rawEnc : 0, f.dec, f.rawDec, f.rawDec > 0 ? f.dec / f.rawDec : 0,
                    f.resetMicros);
    }
    return 0;
}
