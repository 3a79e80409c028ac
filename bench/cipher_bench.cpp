// Throughput of every Shadowsocks cipher on 16 KiB pieces, encrypting and decrypting a TCP stream,
// beside the bare library calls that make the same wire bytes from the same pieces (same key, IV or
// salt, and for the AEAD methods the same sealed lengths and payloads); and the cost of sealing and
// opening one datagram as the UDP path does (Reset, then one call), beside the library calls making
// a datagram of the same form from the same message (a fresh IV or salt drawn, the direction keyed,
// the message sealed; or keyed from the datagram's IV or salt and opened).  Usage:
//   cipher_bench [--mib N] [--method NAME] [--repeat R] [--datagram BYTES]
// N MiB per measurement (default 64), datagrams of BYTES (default 1200); each figure is the median of
// R runs (default 3), ours and the raw calls taking turns.  Times are the thread's CPU time.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/aes.h>
#include <cryptopp/arc4.h>
#include <cryptopp/camellia.h>
#include <cryptopp/gcm.h>
#include <cryptopp/hkdf.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>
#include <cryptopp/salsa.h>
#include <cryptopp/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/tool_args.h"
#include "proxy/cipher.h"
#include "proxy/cipher_aead.h"
#include "proxy/cipher_registry.h"
#include "proxy/engine_state.h"

namespace {

constexpr size_t kPiece = 16 * 1024;

// The thread's CPU time: on a busy machine the figures show what the work costs, not the share of
// the processors the benchmark happened to get.
struct Clock {
    using time_point = double;
    static double now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }
};

double Seconds(double since) {
    return Clock::now() - since;
}
double MBps(size_t bytes, double seconds) {
    return seconds > 0 ? bytes / seconds / 1e6 : 0;
}

// The bare library calls of one direction of a cipher, keyed as our stream is keyed (the derived
// key and the stream's IV or salt), so that they turn the same plaintext into the same wire bytes:
// for the AEAD methods a sealed length and a sealed payload per chunk of at most 16383 bytes.
class Raw {
public:
    virtual ~Raw() = default;
    virtual void Begin(const uint8_t* key, const uint8_t* iv) = 0;
    // One piece: plaintext to its wire form (without the IV or salt), or wire form back.  Bytes out.
    virtual size_t Seal(const uint8_t* in, size_t n, uint8_t* out) = 0;
    virtual size_t Open(const uint8_t* in, size_t n, uint8_t* out) = 0;
    // One datagram: a fresh IV or salt of `head` bytes, then the sealed message.  Bytes out.
    virtual size_t SealDatagram(const uint8_t* key, size_t head, const uint8_t* in, size_t n, uint8_t* out) {
        randombytes_buf(out, head);
        Begin(key, out);
        return head + Seal(in, n, out + head);
    }
    // A datagram back to its message.  Bytes out.
    virtual size_t OpenDatagram(const uint8_t* key, size_t head, const uint8_t* in, size_t n, uint8_t* out) {
        Begin(key, in);
        return Open(in + head, n - head, out);
    }
};

class CopyRaw : public Raw {
public:
    void Begin(const uint8_t*, const uint8_t*) override {}
    size_t Seal(const uint8_t* in, size_t n, uint8_t* out) override { return std::memcpy(out, in, n), n; }
    size_t Open(const uint8_t* in, size_t n, uint8_t* out) override { return std::memcpy(out, in, n), n; }
};

// A Crypto++ stream cipher or mode; Direction is its encryption or decryption object.
template <typename Direction>
class CryptoppRaw : public Raw {
public:
    CryptoppRaw(size_t keyLength, size_t ivLength) : keyLength_(keyLength), ivLength_(ivLength) {}
    void Begin(const uint8_t* key, const uint8_t* iv) override { cipher_.SetKeyWithIV(key, keyLength_, iv, ivLength_); }
    size_t Seal(const uint8_t* in, size_t n, uint8_t* out) override { return cipher_.ProcessData(out, in, n), n; }
    size_t Open(const uint8_t* in, size_t n, uint8_t* out) override { return cipher_.ProcessData(out, in, n), n; }

private:
    Direction cipher_;
    size_t keyLength_, ivLength_;
};

class Rc4Raw : public Raw {
public:
    Rc4Raw(bool md5, size_t ivLength) : md5_(md5), ivLength_(ivLength) {}
    void Begin(const uint8_t* key, const uint8_t* iv) override {
        uint8_t session[16];
        if (md5_) {
            uint8_t material[32];
            std::memcpy(material, key, 16);
            std::memcpy(material + 16, iv, ivLength_);
            CryptoPP::Weak::MD5().CalculateDigest(session, material, 16 + ivLength_);
        } else {
            std::memcpy(session, key, 16);
        }
        cipher_.SetKey(session, 16);
    }
    size_t Seal(const uint8_t* in, size_t n, uint8_t* out) override { return cipher_.ProcessData(out, in, n), n; }
    size_t Open(const uint8_t* in, size_t n, uint8_t* out) override { return cipher_.ProcessData(out, in, n), n; }

private:
    CryptoPP::Weak::ARC4 cipher_;
    bool md5_;
    size_t ivLength_;
};

// Pieces are whole 64-byte blocks, so each call starts at a block boundary.
class ChaChaRaw : public Raw {
public:
    explicit ChaChaRaw(bool ietf) : ietf_(ietf) {}
    void Begin(const uint8_t* key, const uint8_t* iv) override {
        std::memcpy(key_, key, 32);
        std::memcpy(iv_, iv, ietf_ ? 12 : 8);
        position_ = 0;
    }
    size_t Seal(const uint8_t* in, size_t n, uint8_t* out) override {
        if (ietf_) {
            crypto_stream_chacha20_ietf_xor_ic(out, in, n, iv_, static_cast<uint32_t>(position_ / 64), key_);
        } else {
            crypto_stream_chacha20_xor_ic(out, in, n, iv_, position_ / 64, key_);
        }
        position_ += n;
        return n;
    }
    size_t Open(const uint8_t* in, size_t n, uint8_t* out) override { return Seal(in, n, out); }

private:
    bool ietf_;
    uint8_t key_[32] = {}, iv_[12] = {};
    uint64_t position_ = 0;
};

// The Shadowsocks AEAD stream with the library's seal and open calls: subkey from HKDF-SHA1, then
// per chunk the 2-byte length and the payload, each sealed under the next little-endian nonce.
class AeadRaw : public Raw {
public:
    AeadRaw(size_t keyLength, size_t nonceLength) : keyLength_(keyLength), nonceLength_(nonceLength) {}
    void Begin(const uint8_t* key, const uint8_t* salt) override {
        Derive(key, salt);
        std::memset(nonce_, 0, sizeof nonce_);
        Keyed(true, true);
    }
    // A datagram is the salt and one message under nonce zero, keyed for its one direction.
    size_t SealDatagram(const uint8_t* key, size_t head, const uint8_t* in, size_t n, uint8_t* out) override {
        static const uint8_t zero[24] = {};
        randombytes_buf(out, head);
        Derive(key, out);
        Keyed(true, false);
        Seal(in, n, out + head, zero);
        return head + n + 16;
    }
    size_t OpenDatagram(const uint8_t* key, size_t head, const uint8_t* in, size_t n, uint8_t* out) override {
        static const uint8_t zero[24] = {};
        Derive(key, in);
        Keyed(false, true);
        Open(in + head, n - head, out, zero);
        return n - head - 16;
    }
    size_t Seal(const uint8_t* in, size_t n, uint8_t* out) override {
        size_t written = 0;
        for (size_t at = 0; at < n;) {
            const size_t chunk = std::min<size_t>(0x3FFF, n - at);
            const uint8_t length[2] = {static_cast<uint8_t>(chunk >> 8), static_cast<uint8_t>(chunk)};
            written += SealOne(length, 2, out + written);
            written += SealOne(in + at, chunk, out + written);
            at += chunk;
        }
        return written;
    }
    size_t Open(const uint8_t* in, size_t n, uint8_t* out) override {
        size_t produced = 0;
        for (size_t at = 0; at < n;) {
            uint8_t length[2];
            OpenOne(in + at, 2 + 16, length);
            at += 2 + 16;
            const size_t chunk = (size_t{length[0]} << 8) | length[1];
            OpenOne(in + at, chunk + 16, out + produced);
            at += chunk + 16;
            produced += chunk;
        }
        return produced;
    }

protected:
    void Derive(const uint8_t* key, const uint8_t* salt) {
        static const uint8_t info[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
        CryptoPP::HKDF<CryptoPP::SHA1>().DeriveKey(subkey_, keyLength_, key, keyLength_, salt, keyLength_, info,
                                                   sizeof info);
    }
    // Called with a new subkey, for the directions about to be used.
    virtual void Keyed(bool seal, bool open) {}
    virtual void Seal(const uint8_t* in, size_t n, uint8_t* out, const uint8_t* nonce) = 0;
    virtual void Open(const uint8_t* in, size_t n, uint8_t* out, const uint8_t* nonce) = 0;
    uint8_t subkey_[32] = {};
    size_t keyLength_, nonceLength_;

private:
    size_t SealOne(const uint8_t* in, size_t n, uint8_t* out) {
        Seal(in, n, out, nonce_);
        sodium_increment(nonce_, nonceLength_);
        return n + 16;
    }
    void OpenOne(const uint8_t* in, size_t n, uint8_t* out) {
        Open(in, n, out, nonce_);
        sodium_increment(nonce_, nonceLength_);
    }
    uint8_t nonce_[24] = {};
};

class GcmRaw : public AeadRaw {
public:
    explicit GcmRaw(size_t keyLength) : AeadRaw(keyLength, 12) {}

protected:
    void Keyed(bool seal, bool open) override {
        static const uint8_t zero[12] = {};
        if (seal) enc_.SetKeyWithIV(subkey_, keyLength_, zero, 12);
        if (open) dec_.SetKeyWithIV(subkey_, keyLength_, zero, 12);
    }
    void Seal(const uint8_t* in, size_t n, uint8_t* out, const uint8_t* nonce) override {
        enc_.EncryptAndAuthenticate(out, out + n, 16, nonce, 12, nullptr, 0, in, n);
    }
    void Open(const uint8_t* in, size_t n, uint8_t* out, const uint8_t* nonce) override {
        if (!dec_.DecryptAndVerify(out, in + n - 16, 16, nonce, 12, nullptr, 0, in, n - 16)) std::abort();
    }

private:
    CryptoPP::GCM<CryptoPP::AES>::Encryption enc_;
    CryptoPP::GCM<CryptoPP::AES>::Decryption dec_;
};

class ChaChaPolyRaw : public AeadRaw {
public:
    explicit ChaChaPolyRaw(bool extended) : AeadRaw(32, extended ? 24 : 12), extended_(extended) {}

protected:
    void Seal(const uint8_t* in, size_t n, uint8_t* out, const uint8_t* nonce) override {
        unsigned long long written = 0;
        if (extended_) {
            crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, in, n, nullptr, 0, nullptr, nonce, subkey_);
        } else {
            crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, in, n, nullptr, 0, nullptr, nonce, subkey_);
        }
    }
    void Open(const uint8_t* in, size_t n, uint8_t* out, const uint8_t* nonce) override {
        unsigned long long written = 0;
        const int r =
            extended_
                ? crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, in, n, nullptr, 0, nonce, subkey_)
                : crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, in, n, nullptr, 0, nonce, subkey_);
        if (r != 0) std::abort();
    }

private:
    bool extended_;
};

// The raw calls for one direction (encrypt or decrypt) of a method.
std::unique_ptr<Raw> RawFor(const std::string& m, bool encrypt) {
    using namespace CryptoPP;
    const auto bits = [&] { return static_cast<size_t>(std::stoi(m.substr(m.find('-') + 1, 3)) / 8); };
    if (m == "none") return std::make_unique<CopyRaw>();
    if (m == "rc4") return std::make_unique<Rc4Raw>(false, 0);
    if (m == "rc4-md5") return std::make_unique<Rc4Raw>(true, 16);
    if (m == "rc4-md5-6") return std::make_unique<Rc4Raw>(true, 6);
    if (m == "salsa20") return std::make_unique<CryptoppRaw<Salsa20::Encryption>>(32, 8);
    if (m == "chacha20") return std::make_unique<ChaChaRaw>(false);
    if (m == "chacha20-ietf") return std::make_unique<ChaChaRaw>(true);
    if (m == "chacha20-ietf-poly1305") return std::make_unique<ChaChaPolyRaw>(false);
    if (m == "xchacha20-ietf-poly1305") return std::make_unique<ChaChaPolyRaw>(true);
    if (m.find("gcm") != std::string::npos) return std::make_unique<GcmRaw>(bits());
    if (m.rfind("camellia", 0) == 0) {
        if (encrypt) return std::make_unique<CryptoppRaw<CFB_Mode<Camellia>::Encryption>>(bits(), 16);
        return std::make_unique<CryptoppRaw<CFB_Mode<Camellia>::Decryption>>(bits(), 16);
    }
    if (m.find("ctr") != std::string::npos) return std::make_unique<CryptoppRaw<CTR_Mode<AES>::Encryption>>(bits(), 16);
    if (encrypt) return std::make_unique<CryptoppRaw<CFB_Mode<AES>::Encryption>>(bits(), 16);
    return std::make_unique<CryptoppRaw<CFB_Mode<AES>::Decryption>>(bits(), 16);
}

// Bytes of IV or salt in front of a stream of this cipher.
size_t HeadLength(CCryptor& c) {
    if (auto* aead = dynamic_cast<AEADCryptor*>(&c)) return static_cast<size_t>(aead->SaltLength());
    return static_cast<size_t>(c.IvLength());
}

struct Figures {
    double enc = 0, rawEnc = 0, dec = 0, rawDec = 0;
    double sealMicros = 0, rawSealMicros = 0, openMicros = 0, rawOpenMicros = 0;  // per datagram
};

// Ours and the raw calls one after the other, the order swapped every round: whichever runs second
// finds the data it reads warmer in the caches.
template <typename Ours, typename Theirs>
void InTurns(int round, Ours ours, Theirs raw) {
    if (round % 2 == 0) {
        ours();
        raw();
    } else {
        raw();
        ours();
    }
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Datagrams as the UDP path makes and opens them: Reset, then one call on the whole message.
void MeasureDatagrams(const std::string& method, size_t count, size_t size, int repeat, Figures& f) {
    std::unique_ptr<CCryptor> maker(CreateCryptor(method.c_str(), "bench-password"));
    if (!maker) return;
    const size_t head = HeadLength(*maker);
    // A few different messages, taken in turn; the wire forms made beforehand for the opening sides.
    constexpr size_t kMessages = 64;
    std::vector<std::vector<uint8_t>> messages(kMessages, std::vector<uint8_t>(size));
    std::vector<std::vector<uint8_t>> wire;
    for (size_t m = 0; m < kMessages; ++m) {
        for (size_t i = 0; i < size; ++i) messages[m][i] = static_cast<uint8_t>(i * 13 + m * 101 + 5);
        maker->Reset();
        uint8_t* out = nullptr;
        int n = 0;
        if (maker->Encrypt(messages[m].data(), static_cast<int>(size), &out, &n, 1) != 1) std::abort();
        wire.emplace_back(out, out + n);
        PrivateHeapFree(out);
    }
    std::vector<uint8_t> rawOut(size + 128);

    // Both ways round: the raw calls open our datagrams, and we open theirs.
    {
        std::unique_ptr<Raw> opener = RawFor(method, false);
        const size_t n = opener->OpenDatagram(maker->Key(), head, wire[1].data(), wire[1].size(), rawOut.data());
        std::unique_ptr<Raw> sealer = RawFor(method, true);
        std::vector<uint8_t> theirs(size + 128);
        const size_t sealed = sealer->SealDatagram(maker->Key(), head, messages[2].data(), size, theirs.data());
        maker->Reset();
        uint8_t* out = nullptr;
        int opened = 0, needMore = 0;
        const bool ok = maker->Decrypt(theirs.data(), static_cast<int>(sealed), &out, &opened, &needMore, 1) == 1 &&
                        static_cast<size_t>(opened) == size && std::memcmp(out, messages[2].data(), size) == 0;
        PrivateHeapFree(out);
        if (n != size || std::memcmp(rawOut.data(), messages[1].data(), size) != 0 || sealed != wire[2].size() || !ok) {
            std::fprintf(stderr, "%s: the raw datagram calls do not match ours\n", method.c_str());
            std::abort();
        }
    }

    std::vector<double> seal, rawSeal, open, rawOpen;
    auto micros = [&](double since) { return Seconds(since) * 1e6 / static_cast<double>(count); };
    for (int round = 0; round < repeat; ++round) {
        InTurns(
            round,
            [&] {
                // Into the caller's buffer, as the UDP path seals.
                std::unique_ptr<CCryptor> sender(CreateCryptor(method.c_str(), "bench-password"));
                std::vector<uint8_t> sealed(size + sender->DatagramOverhead());
                const auto start = Clock::now();
                for (size_t i = 0; i < count; ++i) {
                    sender->Reset();
                    const uint8_t* message = messages[i % kMessages].data();
                    if (sender->SealDatagram(message, static_cast<int>(size), sealed.data(),
                                             static_cast<int>(sealed.size())) <= 0) {
                        std::abort();
                    }
                }
                seal.push_back(micros(start));
            },
            [&] {
                std::unique_ptr<Raw> sealer = RawFor(method, true);
                const auto start = Clock::now();
                for (size_t i = 0; i < count; ++i) {
                    sealer->SealDatagram(maker->Key(), head, messages[i % kMessages].data(), size, rawOut.data());
                }
                rawSeal.push_back(micros(start));
            });

        InTurns(
            round,
            [&] {
                // Into the caller's buffer without a heap block, as the UDP path opens (it opens in
                // place, which moves the plaintext once more).
                std::unique_ptr<CCryptor> receiver(CreateCryptor(method.c_str(), "bench-password"));
                std::vector<uint8_t> plain(size);
                const auto start = Clock::now();
                for (size_t i = 0; i < count; ++i) {
                    const std::vector<uint8_t>& d = wire[i % kMessages];
                    receiver->Reset();
                    if (receiver->OpenDatagram(d.data(), static_cast<int>(d.size()), plain.data(),
                                               static_cast<int>(size)) != static_cast<int>(size)) {
                        std::abort();
                    }
                }
                open.push_back(micros(start));
            },
            [&] {
                std::unique_ptr<Raw> opener = RawFor(method, false);
                const auto start = Clock::now();
                for (size_t i = 0; i < count; ++i) {
                    const std::vector<uint8_t>& d = wire[i % kMessages];
                    opener->OpenDatagram(maker->Key(), head, d.data(), d.size(), rawOut.data());
                }
                rawOpen.push_back(micros(start));
            });
    }
    f.sealMicros = Median(seal);
    f.rawSealMicros = Median(rawSeal);
    f.openMicros = Median(open);
    f.rawOpenMicros = Median(rawOpen);
}

// Each figure the median of `repeat` runs; ours and the raw calls take turns on the same pieces.
Figures Measure(const std::string& method, size_t totalBytes, int repeat) {
    Figures f;
    const size_t pieces = std::max<size_t>(1, totalBytes / kPiece);
    std::vector<uint8_t> plain(kPiece);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31 + 7);

    // The wire form of the stream, made beforehand; both decrypting sides read these same bytes.
    std::unique_ptr<CCryptor> maker(CreateCryptor(method.c_str(), "bench-password"));
    if (!maker) return f;
    const size_t head = HeadLength(*maker);
    std::vector<std::pair<uint8_t*, int>> wire;
    wire.reserve(pieces);
    for (size_t i = 0; i < pieces; ++i) {
        uint8_t* out = nullptr;
        int n = 0;
        if (maker->Encrypt(plain.data(), static_cast<int>(kPiece), &out, &n, 0) != 1) std::abort();
        wire.emplace_back(out, n);
    }
    const size_t wirePiece = static_cast<size_t>(wire.back().second);
    std::vector<uint8_t> rawOut(wirePiece + kPiece);

    // The raw calls must give our wire bytes and our plaintext, or the comparison is not fair.
    {
        std::unique_ptr<Raw> check = RawFor(method, true);
        check->Begin(maker->Key(), wire[0].first);
        const size_t n = check->Seal(plain.data(), kPiece, rawOut.data());
        if (n + head != static_cast<size_t>(wire[0].second) ||
            std::memcmp(rawOut.data(), wire[0].first + head, n) != 0) {
            std::fprintf(stderr, "%s: the raw calls do not give our wire form\n", method.c_str());
            std::abort();
        }
    }

    std::vector<double> enc, rawEnc, dec, rawDec;
    for (int round = 0; round < repeat; ++round) {
        std::unique_ptr<CCryptor> sender(CreateCryptor(method.c_str(), "bench-password"));
        InTurns(
            round,
            [&] {
                // Ours, encrypting; each output freed at once, as a session does after sending it.
                const auto start = Clock::now();
                for (size_t i = 0; i < pieces; ++i) {
                    uint8_t* out = nullptr;
                    int n = 0;
                    if (sender->Encrypt(plain.data(), static_cast<int>(kPiece), &out, &n, 0) != 1) std::abort();
                    PrivateHeapFree(out);
                }
                enc.push_back(MBps(pieces * kPiece, Seconds(start)));
            },
            [&] {
                // Raw, encrypting the same pieces into one buffer, keyed as the sender.
                std::unique_ptr<Raw> sealer = RawFor(method, true);
                const auto start = Clock::now();
                sealer->Begin(sender->Key(), wire[0].first);
                for (size_t i = 0; i < pieces; ++i) sealer->Seal(plain.data(), kPiece, rawOut.data());
                rawEnc.push_back(MBps(pieces * kPiece, Seconds(start)));
            });

        InTurns(
            round,
            [&] {
                // Ours, decrypting the wire piece by piece.
                std::unique_ptr<CCryptor> receiver(CreateCryptor(method.c_str(), "bench-password"));
                const auto start = Clock::now();
                size_t got = 0;
                for (auto& [data, length] : wire) {
                    uint8_t* out = nullptr;
                    int n = 0, needMore = 0;
                    if (receiver->Decrypt(data, length, &out, &n, &needMore, 0) != 1) std::abort();
                    got += n;
                    PrivateHeapFree(out);
                }
                dec.push_back(MBps(got, Seconds(start)));
                if (got != pieces * kPiece)
                    std::fprintf(stderr, "%s: decrypted %zu of %zu bytes\n", method.c_str(), got, pieces * kPiece);
            },
            [&] {
                // Raw, opening the same wire pieces into one buffer.
                std::unique_ptr<Raw> opener = RawFor(method, false);
                const auto start = Clock::now();
                size_t got = 0;
                opener->Begin(maker->Key(), wire[0].first);
                for (size_t i = 0; i < pieces; ++i) {
                    const size_t skip = i == 0 ? head : 0;
                    got +=
                        opener->Open(wire[i].first + skip, static_cast<size_t>(wire[i].second) - skip, rawOut.data());
                }
                rawDec.push_back(MBps(got, Seconds(start)));
                if (std::memcmp(rawOut.data(), plain.data(), kPiece) != 0) {
                    std::fprintf(stderr, "%s: the raw calls do not give the plaintext back\n", method.c_str());
                    std::abort();
                }
            });
    }
    for (auto& [data, length] : wire) PrivateHeapFree(data);
    f.enc = Median(enc);
    f.rawEnc = Median(rawEnc);
    f.dec = Median(dec);
    f.rawDec = Median(rawDec);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    platform::ToolArgs args("cipher_bench",
                            "usage: cipher_bench [--mib N] [--method NAME] [--repeat R] [--datagram BYTES]\n"
                            "Every Shadowsocks cipher beside the bare library calls, in CPU time.\n"
                            "  --mib N          MiB per measurement, 1 to 4096 (default 64)\n"
                            "  --method NAME    this cipher alone (default: all)\n"
                            "  --repeat R       each figure the median of R runs, 1 to 100 (default 3)\n"
                            "  --datagram BYTES the datagrams' size, 1 to 65000 (default 1200)\n",
                            {{"--mib"}, {"--method"}, {"--repeat"}, {"--datagram"}});
    if (const auto status = args.Parse(argc, argv)) return *status;
    long mibArg = 64, datagramArg = 1200, repeatArg = 3;
    if (!args.Number("--mib", 1, 4096, mibArg) || !args.Number("--datagram", 1, 65000, datagramArg) ||
        !args.Number("--repeat", 1, 100, repeatArg))
        return 2;
    const size_t mib = static_cast<size_t>(mibArg), datagram = static_cast<size_t>(datagramArg);
    const int repeat = static_cast<int>(repeatArg);
    const std::string only = args.Get("--method");
    if (sodium_init() < 0) return 1;
    std::vector<std::string> names;
    GetCipherNames(names);
    std::printf(
        "%zu MiB per figure, %zu-byte pieces, median of %d runs; MB/s = 10^6 bytes of plaintext per CPU second\n", mib,
        kPiece, repeat);
    std::printf(
        "raw: the library calls giving the same wire bytes from the same pieces (AEAD: a sealed length\n"
        "and a sealed payload per chunk of at most 16383 bytes, four messages per piece)\n"
        "datagrams of %zu bytes, us each: ours Reset then SealDatagram or OpenDatagram; raw draws the IV or\n"
        "salt, keys the one direction and seals the message, or keys from the datagram and opens it;\n"
        "ratio = raw us / ours\n",
        datagram);
    std::printf("%-24s %7s %7s %5s  %7s %7s %5s  %6s %6s %5s  %6s %6s %5s\n", "method", "encrypt", "raw", "ratio",
                "decrypt", "raw", "ratio", "seal", "raw", "ratio", "open", "raw", "ratio");
    const size_t datagrams = std::max<size_t>(1000, mib * 256);
    for (const std::string& name : names) {
        if (!only.empty() && name != only) continue;
        Figures f = Measure(name, mib << 20, repeat);
        MeasureDatagrams(name, datagrams, datagram, repeat, f);
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
        std::printf("%-24s %7.0f %7.0f %5.2f  %7.0f %7.0f %5.2f  %6.2f %6.2f %5.2f  %6.2f %6.2f %5.2f\n", name.c_str(),
                    f.enc, f.rawEnc, ratio(f.enc, f.rawEnc), f.dec, f.rawDec, ratio(f.dec, f.rawDec), f.sealMicros,
                    f.rawSealMicros, ratio(f.rawSealMicros, f.sealMicros), f.openMicros, f.rawOpenMicros,
                    ratio(f.rawOpenMicros, f.openMicros));
    }
    return 0;
}
