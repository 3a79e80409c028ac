// The Shadowsocks ciphers: key derivation and its cache, stream and AEAD wire forms against known
// answers computed outside this code, splitting, capacity limits, failures, and the factory.
#include <cryptopp/sha.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "proxy/cipher.h"
#include "proxy/cipher_aead.h"
#include "proxy/cipher_kat_data.h"
#include "proxy/cipher_registry.h"
#include "proxy/cipher_stream.h"
#include "proxy/engine_state.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const char* text) {
    Bytes out;
    for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
    }
    return out;
}

std::string ToHex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string Sha256Hex(const Bytes& bytes) {
    Bytes digest(32);
    CryptoPP::SHA256().CalculateDigest(digest.data(), bytes.data(), bytes.size());
    return ToHex(digest);
}

Bytes Pattern(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
    return out;
}

Bytes RandomData(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

// Random cut points of a stream, pieces of 1..maxPiece bytes.
std::vector<size_t> RandomSplits(size_t total, size_t maxPiece, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<size_t> pieces;
    for (size_t done = 0; done < total;) {
        size_t piece = std::min<size_t>(total - done, 1 + gen() % maxPiece);
        pieces.push_back(piece);
        done += piece;
    }
    return pieces;
}

std::unique_ptr<CCryptor> Create(const std::string& method, const std::string& password = kat::kPassword) {
    return std::unique_ptr<CCryptor>(CreateCryptor(method.c_str(), password.c_str()));
}

// Encrypt that hands back a vector; fails the test when the cipher fails.
Bytes Enc(CCryptor& c, const Bytes& in, int udp = 0) {
    uint8_t* out = nullptr;
    int n = -1;
    EXPECT_EQ(c.Encrypt(in.data(), static_cast<int>(in.size()), &out, &n, udp), 1);
    Bytes result(out, out + (out != nullptr ? n : 0));
    PrivateHeapFree(out);
    return result;
}

struct DecResult {
    int ok = 0;
    int needMore = -1;
    Bytes plain;
    bool outNull = true;
};

DecResult Dec(CCryptor& c, const uint8_t* in, size_t length, int udp = 0, int capacity = CCryptor::kNoLimit) {
    DecResult r;
    uint8_t* out = reinterpret_cast<uint8_t*>(1);  // must be overwritten
    int n = -1;
    r.ok = c.Decrypt(in, static_cast<int>(length), &out, &n, &r.needMore, udp, capacity);
    r.outNull = out == nullptr;
    if (out != nullptr) r.plain.assign(out, out + n);
    PrivateHeapFree(out);
    return r;
}

DecResult Dec(CCryptor& c, const Bytes& in, int udp = 0, int capacity = CCryptor::kNoLimit) {
    return Dec(c, in.data(), in.size(), udp, capacity);
}

// Feeds `wire` in the given pieces and collects the plaintext; every call must succeed.
Bytes DecryptPieces(CCryptor& c, const Bytes& wire, const std::vector<size_t>& pieces,
                    int capacity = CCryptor::kNoLimit) {
    Bytes plain;
    size_t done = 0;
    for (size_t piece : pieces) {
        DecResult r = Dec(c, wire.data() + done, piece, 0, capacity);
        EXPECT_EQ(r.ok, 1) << "at " << done;
        EXPECT_LE(r.plain.size(), static_cast<size_t>(capacity));
        plain.insert(plain.end(), r.plain.begin(), r.plain.end());
        while (c.HasPendingOutput()) {
            DecResult more = Dec(c, nullptr, 0, 0, capacity);
            EXPECT_EQ(more.ok, 1);
            EXPECT_LE(more.plain.size(), static_cast<size_t>(capacity));
            if (more.plain.empty()) break;
            plain.insert(plain.end(), more.plain.begin(), more.plain.end());
        }
        done += piece;
    }
    return plain;
}

// Counts the draws of random bytes of a Seeded cipher.
class DrawCount {
public:
    virtual ~DrawCount() = default;
    int draws = 0;
};

// A cipher whose random bytes are 01 02 03 ... (or a given pattern), so IVs and salts are known.
template <typename T>
class Seeded : public T, public DrawCount {
public:
    template <typename... Args>
    explicit Seeded(Args&&... args) : T(std::forward<Args>(args)...) {
        this->Reset();
    }
    void RandomBytes(uint8_t* buffer, int count) override {
        if (count > 0) ++draws;
        for (int i = 0; i < count; ++i) {
            buffer[i] = fixed_.empty() ? static_cast<uint8_t>(i + 1) : fixed_[i % fixed_.size()];
        }
    }
    void Reseed(const Bytes& fixed) {
        fixed_ = fixed;
        this->Reset();
    }
    // AEAD only.
    Bytes EncNonce() const { return Bytes(this->m_encNonce, this->m_encNonce + this->m_nNonceLength); }
    Bytes EncSubkey() const { return Bytes(this->m_encSubkey, this->m_encSubkey + this->m_nKeyLength); }

private:
    Bytes fixed_;
};

int BitsOf(const std::string& method) {
    return std::stoi(method.substr(method.find('-') + 1, 3));
}

std::unique_ptr<CCryptor> MakeSeeded(const std::string& m) {
    const char* pw = kat::kPassword;
    if (m == "none") return std::make_unique<Seeded<CNoneCryptor>>(pw);
    if (m == "rc4") return std::make_unique<Seeded<CRC4Cryptor>>(pw, 0, 0);
    if (m == "rc4-md5") return std::make_unique<Seeded<CRC4Cryptor>>(pw, 1, 16);
    if (m == "rc4-md5-6") return std::make_unique<Seeded<CRC4Cryptor>>(pw, 1, 6);
    if (m == "salsa20") return std::make_unique<Seeded<CSalsa20Criptor>>(pw);
    if (m == "chacha20") return std::make_unique<Seeded<CChaCha20Cryptor>>(pw);
    if (m == "chacha20-ietf") return std::make_unique<Seeded<CChaCha20IetfCryptor>>(pw);
    if (m.rfind("aes-", 0) == 0 && m.size() == 11 && m.substr(8) == "cfb")
        return std::make_unique<Seeded<CAESCfbCryptor>>(pw, BitsOf(m));
    if (m.rfind("aes-", 0) == 0 && m.substr(8) == "ctr") return std::make_unique<Seeded<CAESCtrCryptor>>(pw, BitsOf(m));
    if (m.rfind("camellia-", 0) == 0) return std::make_unique<Seeded<CCamelliaCfbCryptor>>(pw, BitsOf(m));
    if (m.rfind("aes-", 0) == 0 && m.substr(8) == "gcm")
        return std::make_unique<Seeded<CAEADAesGcmCryptor>>(m.c_str(), pw, BitsOf(m) / 8, 12, 16);
    if (m == "chacha20-ietf-poly1305") return std::make_unique<Seeded<CAEADChaCha20IetfPoly1305>>(m.c_str(), pw);
    if (m == "xchacha20-ietf-poly1305") return std::make_unique<Seeded<CAEADXChaCha20IetfPoly1305>>(m.c_str(), pw);
    return nullptr;
}

std::string UniquePassword(const char* tag) {
    static int counter = 0;
    return std::string("unique-") + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// --- key derivation ---

TEST(CipherKeyDerivation, MatchesBytesToKeyAndEachClassUsesItsLeadingBytes) {
    for (const auto& c : kat::kKeyCases) {
        SCOPED_TRACE(c.password);
        const Bytes expected = Hex(c.key);
        uint8_t key[32];
        ASSERT_TRUE(DeriveKeyBytesToKey("kat-direct", c.password, key));
        EXPECT_EQ(Bytes(key, key + 32), expected);

        auto aes256 = Create("aes-256-cfb", c.password);
        auto aes128 = Create("aes-128-cfb", c.password);
        auto gcm192 = Create("aes-192-gcm", c.password);
        ASSERT_TRUE(aes256 && aes128 && gcm192);
        EXPECT_EQ(Bytes(aes256->Key(), aes256->Key() + aes256->KeyLength()), expected);
        EXPECT_EQ(Bytes(aes128->Key(), aes128->Key() + aes128->KeyLength()),
                  Bytes(expected.begin(), expected.begin() + 16));
        EXPECT_EQ(gcm192->KeyLength(), 24);

        // The MD5 of the password is the first half.
        uint8_t md5[16];
        aes256->PasswordMd5(md5);
        EXPECT_EQ(Bytes(md5, md5 + 16), Bytes(expected.begin(), expected.begin() + 16));
    }
}

TEST(CipherKeyDerivation, SecondCipherWithSameMethodAndPasswordTakesTheCachedKey) {
    const std::string password = UniquePassword("cache");
    EXPECT_FALSE(IsKeyCached("aes-256-cfb", password));
    const uint64_t before = KeyDerivationCount();
    auto first = Create("aes-256-cfb", password);
    auto second = Create("aes-256-cfb", password);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(KeyDerivationCount(), before + 1);
    EXPECT_TRUE(IsKeyCached("aes-256-cfb", password));
    EXPECT_EQ(0, std::memcmp(first->Key(), second->Key(), 32));
    EXPECT_NE(first->InstanceNumber(), second->InstanceNumber());
    // Another method has its own entry, with the same bytes.
    auto other = Create("chacha20-ietf-poly1305", password);
    ASSERT_TRUE(other);
    EXPECT_EQ(KeyDerivationCount(), before + 2);
    EXPECT_EQ(0, std::memcmp(first->Key(), other->Key(), 32));
}

class CipherAllocationFailure : public ::testing::Test {
protected:
    void TearDown() override { FailCryptorAllocationAfter(-1); }
};

TEST_F(CipherAllocationFailure, FailedDerivationFailsTheCipherAndCachesNothing) {
    const std::string password = UniquePassword("nomem");
    FailCryptorAllocationAfter(0);
    EXPECT_EQ(CreateCryptor("aes-256-cfb", password.c_str()), nullptr);
    EXPECT_FALSE(IsKeyCached("aes-256-cfb", password));

    FailCryptorAllocationAfter(0);
    CAESCfbCryptor direct(password.c_str(), 256);
    EXPECT_FALSE(direct.IsValid());
    FailCryptorAllocationAfter(-1);
    uint8_t* out = nullptr;
    int n = 0;
    const uint8_t byte = 1;
    EXPECT_EQ(direct.Encrypt(&byte, 1, &out, &n, 0), 0);
    EXPECT_EQ(out, nullptr);
    int needMore = 0;
    EXPECT_EQ(direct.Decrypt(&byte, 1, &out, &n, &needMore, 0), 0);

    // Once memory is back the same method and password derive and cache the right key.
    auto later = Create("aes-256-cfb", password);
    ASSERT_TRUE(later);
    EXPECT_TRUE(IsKeyCached("aes-256-cfb", password));
    uint8_t reference[32];
    ASSERT_TRUE(DeriveKeyBytesToKey("reference", password, reference));
    EXPECT_EQ(0, std::memcmp(later->Key(), reference, 32));
}

TEST_F(CipherAllocationFailure, FailedOutputBufferLosesNoInput) {
    for (const char* method : {"aes-128-cfb", "chacha20", "aes-128-gcm"}) {
        SCOPED_TRACE(method);
        auto sender = Create(method);
        auto receiver = Create(method);
        ASSERT_TRUE(sender && receiver);
        const Bytes plain = Pattern(500);

        FailCryptorAllocationAfter(0);
        uint8_t* out = nullptr;
        int n = 0;
        EXPECT_EQ(sender->Encrypt(plain.data(), 500, &out, &n, 0), 0);
        EXPECT_EQ(out, nullptr);
        FailCryptorAllocationAfter(-1);
        const Bytes wire = Enc(*sender, plain);  // the IV still leads

        FailCryptorAllocationAfter(0);
        DecResult failed = Dec(*receiver, wire);
        EXPECT_EQ(failed.ok, 0);
        EXPECT_TRUE(failed.outNull);
        FailCryptorAllocationAfter(-1);
        DecResult retried = Dec(*receiver, nullptr, 0);
        EXPECT_EQ(retried.ok, 1);
        EXPECT_EQ(retried.plain, plain);
    }
}

// --- stream ciphers ---

const char* const kStreamMethods[] = {"none",
                                      "rc4",
                                      "rc4-md5",
                                      "rc4-md5-6",
                                      "aes-128-cfb",
                                      "aes-192-cfb",
                                      "aes-256-cfb",
                                      "aes-128-ctr",
                                      "aes-192-ctr",
                                      "aes-256-ctr",
                                      "camellia-128-cfb",
                                      "camellia-192-cfb",
                                      "camellia-256-cfb",
                                      "salsa20",
                                      "chacha20",
                                      "chacha20-ietf"};

const char* StreamKat(const std::string& method) {
    for (const auto& c : kat::kStreamCases) {
        if (method == c.method) return c.output;
    }
    return nullptr;
}

class StreamCipher : public ::testing::TestWithParam<const char*> {};

TEST_P(StreamCipher, EncryptsToTheKnownAnswerWhateverThePieces) {
    const std::string method = GetParam();
    const Bytes expected = Hex(StreamKat(method));
    const Bytes plain = Pattern(300);
    auto whole = MakeSeeded(method);
    ASSERT_TRUE(whole);
    const int iv = whole->IvLength();
    EXPECT_EQ(expected.size(), plain.size() + iv);
    EXPECT_EQ(Enc(*whole, plain), expected);

    // Pieces of 1, 63, 64 and 200 bytes, then random ones: later pieces add nothing.
    for (uint32_t seed : {0u, 1u, 2u}) {
        auto pieces = seed == 0 ? std::vector<size_t>{1, 63, 64, 172} : RandomSplits(plain.size(), 90, seed);
        auto split = MakeSeeded(method);
        Bytes wire;
        size_t done = 0;
        for (size_t piece : pieces) {
            Bytes part = Enc(*split, Bytes(plain.begin() + done, plain.begin() + done + piece));
            EXPECT_EQ(part.size(), piece + (done == 0 ? iv : 0));
            wire.insert(wire.end(), part.begin(), part.end());
            done += piece;
        }
        EXPECT_EQ(wire, expected) << "seed " << seed;
    }
}

TEST_P(StreamCipher, DecryptsTheKnownAnswerFedOneByteAtATimeAndInRandomPieces) {
    const std::string method = GetParam();
    const Bytes wire = Hex(StreamKat(method));
    const Bytes plain = Pattern(300);

    auto bytewise = Create(method);
    ASSERT_TRUE(bytewise);
    const size_t iv = bytewise->IvLength();
    Bytes got;
    for (size_t i = 0; i < wire.size(); ++i) {
        DecResult r = Dec(*bytewise, &wire[i], 1);
        ASSERT_EQ(r.ok, 1);
        if (i + 1 < iv) {
            EXPECT_EQ(r.needMore, 1) << "byte " << i;
            EXPECT_TRUE(r.outNull);
        } else {
            EXPECT_EQ(r.needMore, 0) << "byte " << i;
        }
        got.insert(got.end(), r.plain.begin(), r.plain.end());
    }
    EXPECT_EQ(got, plain);

    for (uint32_t seed : {3u, 4u, 5u}) {
        auto receiver = Create(method);
        EXPECT_EQ(DecryptPieces(*receiver, wire, RandomSplits(wire.size(), 23, seed)), plain) << "seed " << seed;
    }
}

TEST_P(StreamCipher, OutputNeverExceedsTheCapacityAndTheRestFollows) {
    const std::string method = GetParam();
    auto sender = Create(method);
    ASSERT_TRUE(sender);
    const Bytes plain = RandomData(5000, 7);
    const Bytes wire = Enc(*sender, plain);
    for (int capacity : {1, 7, 64, 4999}) {
        SCOPED_TRACE(capacity);
        auto receiver = Create(method);
        EXPECT_EQ(DecryptPieces(*receiver, wire, RandomSplits(wire.size(), 700, capacity), capacity), plain);
        EXPECT_FALSE(receiver->HasPendingOutput());
    }
}

TEST_P(StreamCipher, ResetStartsANewIvAndKeystream) {
    const std::string method = GetParam();
    auto c = MakeSeeded(method);
    const Bytes plain = Pattern(300);
    const Bytes first = Enc(*c, plain);
    const Bytes more = Enc(*c, plain);
    EXPECT_EQ(more.size(), plain.size());
    // Same (seeded) IV after Reset: the keystream restarts from its beginning.
    c->Reset();
    EXPECT_EQ(Enc(*c, plain), first);

    // With real randomness every Reset draws a new IV.
    auto random = Create(method);
    if (random->IvLength() > 0) {
        const Bytes a = Enc(*random, plain);
        random->Reset();
        const Bytes b = Enc(*random, plain);
        EXPECT_NE(Bytes(a.begin(), a.begin() + random->IvLength()), Bytes(b.begin(), b.begin() + random->IvLength()));
        EXPECT_EQ(0, std::memcmp(random->SendIv(), b.data(), random->IvLength()));
    }
}

TEST_P(StreamCipher, DatagramsEachCarryTheirOwnIv) {
    const std::string method = GetParam();
    auto sender = Create(method);
    auto receiver = Create(method);
    ASSERT_TRUE(sender && receiver);
    for (int i = 0; i < 3; ++i) {
        const Bytes datagram = RandomData(100 + i, i);
        sender->Reset();
        const Bytes wire = Enc(*sender, datagram, 1);
        ASSERT_EQ(wire.size(), datagram.size() + sender->IvLength());
        receiver->Reset();
        DecResult r = Dec(*receiver, wire, 1);
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.plain, datagram);

        // Too small a buffer for the datagram fails rather than cutting it.
        receiver->Reset();
        EXPECT_EQ(Dec(*receiver, wire, 1, static_cast<int>(datagram.size()) - 1).ok, 0);
        if (sender->IvLength() > 0) {
            receiver->Reset();
            EXPECT_EQ(Dec(*receiver, wire.data(), sender->IvLength() - 1, 1).ok, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllMethods, StreamCipher, ::testing::ValuesIn(kStreamMethods), [](const auto& info) {
    std::string name = info.param;
    for (auto& ch : name)
        if (ch == '-') ch = '_';
    return name;
});

TEST(StreamCipherKnownAnswer, AesCtrCountsOverTheWholeBlock) {
    Seeded<CAESCtrCryptor> c(kat::kPassword, 128);
    c.Reseed(Hex(kat::kCtrCarryIv));
    EXPECT_EQ(ToHex(Enc(c, Pattern(80))), ToHex(Hex(kat::kCtrCarryOutput)));
}

TEST(StreamCipherKnownAnswer, Rc4KeysAndIvs) {
    // "rc4" has no IV; "rc4-md5-6" a 6-byte one, "rc4-md5" 16; the MD5 session key differs by IV.
    auto rc4 = Create("rc4");
    auto six = Create("rc4-md5-6");
    auto sixteen = Create("rc4-md5");
    EXPECT_EQ(rc4->IvLength(), 0);
    EXPECT_EQ(six->IvLength(), 6);
    EXPECT_EQ(sixteen->IvLength(), 16);
    EXPECT_EQ(Enc(*rc4, Pattern(10)).size(), 10u);
    EXPECT_EQ(Enc(*six, Pattern(10)).size(), 16u);

    Seeded<CRC4Cryptor> a(kat::kPassword, 1, 6), b(kat::kPassword, 1, 6);
    b.Reseed({9, 8, 7, 6, 5, 4});
    const Bytes wa = Enc(a, Pattern(32)), wb = Enc(b, Pattern(32));
    EXPECT_NE(Bytes(wa.begin() + 6, wa.end()), Bytes(wb.begin() + 6, wb.end()));
}

// ChaCha20 positions are 64-bit: seek far into the stream and compare with libsodium's keystream
// taken at the same place.
template <typename T>
class SeekableChaCha : public T {
public:
    using T::T;
    void SeekEncrypt(uint64_t position) { this->m_nEncrypted = position; }
    void SeekDecrypt(uint64_t position) { this->m_nDecrypted = position; }
};

Bytes Keystream(bool ietf, const uint8_t* key, const uint8_t* iv, uint64_t position, size_t length) {
    const size_t offset = position % 64;
    Bytes zero(offset + length, 0), stream(offset + length);
    if (ietf) {
        crypto_stream_chacha20_ietf_xor_ic(stream.data(), zero.data(), zero.size(), iv,
                                           static_cast<uint32_t>(position / 64), key);
    } else {
        crypto_stream_chacha20_xor_ic(stream.data(), zero.data(), zero.size(), iv, position / 64, key);
    }
    return Bytes(stream.begin() + offset, stream.end());
}

template <typename T>
void CheckFarPositions(bool ietf, const std::vector<uint64_t>& positions) {
    for (uint64_t position : positions) {
        SCOPED_TRACE(position);
        SeekableChaCha<T> sender(kat::kPassword);
        SeekableChaCha<T> receiver(kat::kPassword);
        const Bytes head = Enc(sender, Pattern(10));
        ASSERT_EQ(Dec(receiver, head).plain, Pattern(10));

        sender.SeekEncrypt(position);
        const Bytes zeros(150, 0);
        const Bytes stream = Enc(sender, zeros);
        EXPECT_EQ(stream, Keystream(ietf, sender.Key(), sender.SendIv(), position, zeros.size()));
        // A second piece goes on where the first ended.
        EXPECT_EQ(Enc(sender, Bytes(33, 0)), Keystream(ietf, sender.Key(), sender.SendIv(), position + 150, 33));

        receiver.SeekDecrypt(position);
        DecResult r = Dec(receiver, stream);
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.plain, zeros);
    }
}

TEST(ChaCha20LongStream, KeystreamPositionsBeyondTwoAndFourGiB) {
    const uint64_t gib2 = 1ULL << 31, gib4 = 1ULL << 32;
    // Block counters past 2^32 exist only in the 64-bit-counter form.
    CheckFarPositions<CChaCha20Cryptor>(false, {gib2 - 3, gib2 + 61, gib4 + 17, (64ULL << 32) + 100, (1ULL << 50) + 5});
    CheckFarPositions<CChaCha20IetfCryptor>(true, {gib2 - 3, gib4 + 17, (64ULL << 32) - 183});
}

TEST(ChaCha20LongStream, IetfStreamEndsCleanlyAfterItsLastBlock) {
    // 2^32 blocks per IV: the piece that would run past them fails instead of repeating keystream.
    SeekableChaCha<CChaCha20IetfCryptor> c(kat::kPassword);
    Enc(c, Pattern(1));
    const uint64_t end = 64ULL << 32;
    c.SeekEncrypt(end - 64);
    EXPECT_EQ(Enc(c, Bytes(64, 0)).size(), 64u);  // exactly up to the end
    uint8_t* out = nullptr;
    int n = 0;
    const uint8_t byte = 0;
    EXPECT_EQ(c.Encrypt(&byte, 1, &out, &n, 0), 0);
    EXPECT_EQ(out, nullptr);
}

// --- AEAD ---

const char* const kAeadMethods[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                    "xchacha20-ietf-poly1305"};

const kat::AeadCase& AeadKat(const std::string& method) {
    for (const auto& c : kat::kAeadCases) {
        if (method == c.method) return c;
    }
    throw std::runtime_error("no known answer");
}

class AeadCipher : public ::testing::TestWithParam<const char*> {};

TEST_P(AeadCipher, SizesFollowTheMethod) {
    const std::string method = GetParam();
    auto c = Create(method);
    ASSERT_TRUE(c);
    auto* aead = dynamic_cast<AEADCryptor*>(c.get());
    ASSERT_NE(aead, nullptr);
    const int key = method.rfind("aes-", 0) == 0 ? BitsOf(method) / 8 : 32;
    EXPECT_EQ(aead->KeyLength(), key);
    EXPECT_EQ(aead->SaltLength(), key);
    EXPECT_EQ(aead->TagLength(), 16);
    EXPECT_EQ(aead->NonceLength(), method == "xchacha20-ietf-poly1305" ? 24 : 12);
}

TEST_P(AeadCipher, StreamMatchesTheKnownAnswer) {
    const std::string method = GetParam();
    const auto& k = AeadKat(method);
    auto c = MakeSeeded(method);
    auto* seeded = static_cast<AEADCryptor*>(c.get());
    const int salt = seeded->SaltLength();

    // 40000 bytes: salt and three chunks of 16383, 16383 and 7234 bytes; the nonce moves by 6.
    const Bytes wire = Enc(*c, Pattern(40000));
    EXPECT_EQ(static_cast<int>(wire.size()), k.wholeLength);
    EXPECT_EQ(wire.size(), static_cast<size_t>(salt + 3 * 18 + 16383 + 16 + 16383 + 16 + 7234 + 16));
    EXPECT_EQ(Sha256Hex(wire), k.wholeSha256);
    Bytes six(seeded->NonceLength(), 0);
    six[0] = 6;
    if (method == "chacha20-ietf-poly1305") {
        EXPECT_EQ(static_cast<Seeded<CAEADChaCha20IetfPoly1305>*>(c.get())->EncNonce(), six);
    }

    // One-byte pieces: 260 nonces, so the count carries into the second byte (little-endian).
    auto bytewise = MakeSeeded(method);
    Bytes all;
    for (int i = 0; i < 130; ++i) {
        Bytes part = Enc(*bytewise, Bytes{static_cast<uint8_t>(i)});
        EXPECT_EQ(part.size(), static_cast<size_t>((i == 0 ? salt : 0) + 18 + 1 + 16));
        all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_EQ(Sha256Hex(all), k.bytewiseSha256);

    // The same stream decrypts back, fed whole.
    auto receiver = Create(method);
    DecResult r = Dec(*receiver, wire);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.plain, Pattern(40000));
}

TEST_P(AeadCipher, DatagramMatchesTheKnownAnswerAndEachResetDrawsANewSalt) {
    const std::string method = GetParam();
    const auto& k = AeadKat(method);
    const Bytes payload = Hex(kat::kPacketPayload);
    auto c = MakeSeeded(method);
    EXPECT_EQ(ToHex(Enc(*c, payload, 1)), ToHex(Hex(k.packet)));

    auto sender = Create(method);
    auto receiver = Create(method);
    const int salt = static_cast<AEADCryptor*>(sender.get())->SaltLength();
    Bytes previousSalt;
    for (int i = 0; i < 2; ++i) {
        sender->Reset();
        const Bytes wire = Enc(*sender, payload, 1);
        ASSERT_EQ(wire.size(), payload.size() + salt + 16);
        const Bytes saltBytes(wire.begin(), wire.begin() + salt);
        EXPECT_NE(saltBytes, previousSalt);
        previousSalt = saltBytes;
        receiver->Reset();
        DecResult r = Dec(*receiver, wire, 1);
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.needMore, 0);
        EXPECT_EQ(r.plain, payload);
        receiver->Reset();
        EXPECT_EQ(Dec(*receiver, wire, 1, static_cast<int>(payload.size()) - 1).ok, 0);  // does not fit
    }

    // Exactly salt + tag is too short; one byte more carries a one-byte payload.
    sender->Reset();
    const Bytes one = Enc(*sender, Bytes{0x42}, 1);
    ASSERT_EQ(one.size(), static_cast<size_t>(salt + 17));
    receiver->Reset();
    EXPECT_EQ(Dec(*receiver, one.data(), one.size() - 1, 1).ok, 0);
    receiver->Reset();
    DecResult r = Dec(*receiver, one, 1);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.plain, Bytes{0x42});
    Bytes forged = one;
    forged.back() ^= 1;
    receiver->Reset();
    EXPECT_EQ(Dec(*receiver, forged, 1).ok, 0);
}

TEST_P(AeadCipher, StreamSplitAnywhereGivesOnlyWholeChunks) {
    const std::string method = GetParam();
    auto sender = Create(method);
    const int salt = static_cast<AEADCryptor*>(sender.get())->SaltLength();
    const Bytes first = RandomData(20000, 11), second = RandomData(300, 12);
    Bytes wire = Enc(*sender, first);
    const size_t firstChunkEnd = salt + 18 + 16383 + 16;
    const Bytes tail = Enc(*sender, second);
    wire.insert(wire.end(), tail.begin(), tail.end());
    Bytes plain = first;
    plain.insert(plain.end(), second.begin(), second.end());

    // One byte at a time: nothing until a chunk is whole, then exactly that chunk.
    auto receiver = Create(method);
    Bytes got;
    for (size_t i = 0; i < wire.size(); ++i) {
        DecResult r = Dec(*receiver, &wire[i], 1);
        ASSERT_EQ(r.ok, 1) << "byte " << i;
        if (i + 1 == firstChunkEnd) {
            EXPECT_EQ(r.plain.size(), 16383u);
        } else if (i + 1 < firstChunkEnd) {
            ASSERT_TRUE(r.plain.empty()) << "byte " << i;
            EXPECT_EQ(r.needMore, 1);
        }
        got.insert(got.end(), r.plain.begin(), r.plain.end());
    }
    EXPECT_EQ(got, plain);

    for (uint32_t seed : {21u, 22u, 23u}) {
        auto again = Create(method);
        EXPECT_EQ(DecryptPieces(*again, wire, RandomSplits(wire.size(), 5000, seed)), plain) << "seed " << seed;
    }
}

TEST_P(AeadCipher, OutputNeverExceedsTheCapacityAndTheRestFollows) {
    const std::string method = GetParam();
    auto sender = Create(method);
    const Bytes plain = RandomData(40000, 5);
    const Bytes wire = Enc(*sender, plain);
    for (int capacity : {1, 1000, 16383, 16384, 39999}) {
        SCOPED_TRACE(capacity);
        auto whole = Create(method);
        EXPECT_EQ(DecryptPieces(*whole, wire, {wire.size()}, capacity), plain);
        auto pieces = Create(method);
        EXPECT_EQ(DecryptPieces(*pieces, wire, RandomSplits(wire.size(), 9000, capacity), capacity), plain);
        EXPECT_FALSE(pieces->HasPendingOutput());
    }
}

TEST_P(AeadCipher, TrimmingAnIdleStreamGivesItsBuffersBackAndLosesNothing) {
    const std::string method = GetParam();
    auto sender = Create(method);
    const Bytes plain = RandomData(300000, 8);
    const Bytes wire = Enc(*sender, plain);
    // Reads as the relay makes them, most ending mid-chunk, some with room for less than a chunk.
    for (int capacity : {CCryptor::kNoLimit, 10000}) {
        SCOPED_TRACE(capacity);
        auto receiver = Create(method);
        Bytes got;
        size_t heldWhileFlowing = 0;
        for (size_t done = 0; done < wire.size();) {
            const size_t read = std::min<size_t>(wire.size() - done, 65536);
            DecResult r = Dec(*receiver, wire.data() + done, read, 0, capacity);
            ASSERT_EQ(r.ok, 1);
            got.insert(got.end(), r.plain.begin(), r.plain.end());
            done += read;
            heldWhileFlowing = std::max(heldWhileFlowing, receiver->HeldBytes());
            // Idle between every second read: a partial chunk or untaken plaintext must survive.
            if (done / 65536 % 2 == 0) receiver->TrimKeptBuffers();
            while (receiver->HasPendingOutput()) {
                DecResult more = Dec(*receiver, nullptr, 0, 0, capacity);
                ASSERT_EQ(more.ok, 1);
                if (more.plain.empty()) break;
                got.insert(got.end(), more.plain.begin(), more.plain.end());
            }
        }
        EXPECT_EQ(got, plain);
        EXPECT_GT(heldWhileFlowing, 16384u);
        // The stream stopped at a chunk's end, as an idle keep-alive connection does.
        receiver->TrimKeptBuffers();
        EXPECT_EQ(receiver->HeldBytes(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(AllMethods, AeadCipher, ::testing::ValuesIn(kAeadMethods), [](const auto& info) {
    std::string name = info.param;
    for (auto& ch : name)
        if (ch == '-') ch = '_';
    return name;
});

TEST(AeadSubkey, HkdfSha1MatchesTheKnownAnswers) {
    for (const auto& k : kat::kSubkeyCases) {
        SCOPED_TRACE(k.keyLength);
        Seeded<CAEADAesGcmCryptor> c("aes-gcm", kat::kPassword, k.keyLength, 12, 16);
        EXPECT_EQ(0, std::memcmp(c.Key(), Hex(k.masterKey).data(), k.keyLength));
        EXPECT_EQ(Bytes(c.EncryptionSalt(), c.EncryptionSalt() + k.keyLength), Hex(k.salt));
        EXPECT_EQ(ToHex(c.EncSubkey()), ToHex(Hex(k.subkey)));
    }
}

// Forged or damaged streams: the call fails (distinct from "need more"), and the stream stays
// failed until Reset.
TEST(AeadFailure, DamagedOrForgedChunksFailTheStream) {
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes& wire, int salt)> damage;
    };
    auto flipAt = [](size_t offset) {
        return [offset](const Bytes& wire, int salt) {
            Bytes w = wire;
            w[salt + offset] ^= 0x01;
            return w;
        };
    };
    const Case cases[] = {
        {"sealed length", flipAt(0)},
        {"length tag", flipAt(17)},
        {"payload", flipAt(18 + 5)},
        {"payload tag", flipAt(18 + 100 + 15)},
        {"second chunk swapped with first",
         [](const Bytes& wire, int salt) {
             // Chunks in the wrong order open with the wrong nonce.
             const size_t chunk = 18 + 100 + 16;
             Bytes w(wire.begin(), wire.begin() + salt);
             w.insert(w.end(), wire.begin() + salt + chunk, wire.begin() + salt + 2 * chunk);
             w.insert(w.end(), wire.begin() + salt, wire.begin() + salt + chunk);
             return w;
         }},
    };
    for (const char* method : kAeadMethods) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(method) + ": " + c.name);
            auto sender = Create(method);
            const int salt = static_cast<AEADCryptor*>(sender.get())->SaltLength();
            Bytes wire = Enc(*sender, Pattern(100));
            const Bytes second = Enc(*sender, Pattern(100));
            wire.insert(wire.end(), second.begin(), second.end());
            const Bytes bad = c.damage(wire, salt);

            auto receiver = Create(method);
            DecResult r = Dec(*receiver, bad);
            EXPECT_EQ(r.ok, 0);
            EXPECT_EQ(r.needMore, 0);
            EXPECT_TRUE(r.outNull);
            // Also when the damage arrives a byte at a time.
            auto bytewise = Create(method);
            int failures = 0;
            for (uint8_t b : bad) failures += Dec(*bytewise, &b, 1).ok == 0;
            EXPECT_GT(failures, 0);
            // Stays failed, even for the rest of a good stream, until Reset.
            EXPECT_EQ(Dec(*receiver, second).ok, 0);
            receiver->Reset();
            auto fresh = Create(method);
            const Bytes good = Enc(*fresh, Pattern(10));
            EXPECT_EQ(Dec(*receiver, good).plain, Pattern(10));
        }
    }
}

TEST(AeadFailure, LengthAboveTheChunkLimitFails) {
    for (const char* method : kAeadMethods) {
        SCOPED_TRACE(method);
        auto sender = MakeSeeded(method);
        auto* aead = static_cast<AEADCryptor*>(sender.get());
        const int salt = aead->SaltLength();
        Bytes wire(aead->EncryptionSalt(), aead->EncryptionSalt() + salt);
        for (int length : {0x4000, 0xFFFF}) {
            const uint8_t prefix[2] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
            Bytes sealed(18);
            int n = 0;
            ASSERT_EQ(aead->SealMessage(prefix, 2, sealed.data(), &n), 1);  // with nonce 0
            Bytes forged = wire;
            forged.insert(forged.end(), sealed.begin(), sealed.end());
            forged.resize(forged.size() + 0x4000 + 16);
            auto receiver = Create(method);
            DecResult r = Dec(*receiver, forged);
            EXPECT_EQ(r.ok, 0) << length;
            EXPECT_EQ(r.needMore, 0);
        }
        // 0x3FFF itself is a chunk like any other: waits for its payload.
        const uint8_t limit[2] = {0x3F, 0xFF};
        Bytes sealed(18);
        int n = 0;
        ASSERT_EQ(aead->SealMessage(limit, 2, sealed.data(), &n), 1);
        Bytes ok = wire;
        ok.insert(ok.end(), sealed.begin(), sealed.end());
        auto receiver = Create(method);
        DecResult r = Dec(*receiver, ok);
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.needMore, 1);
    }
}

TEST(AeadFailure, ShortStreamIsKeptNotFailed) {
    for (const char* method : kAeadMethods) {
        SCOPED_TRACE(method);
        auto sender = Create(method);
        const Bytes wire = Enc(*sender, Pattern(50));
        const int salt = static_cast<AEADCryptor*>(sender.get())->SaltLength();
        for (size_t cut : {size_t(1), size_t(salt), size_t(salt + 1), size_t(salt + 18), wire.size() - 1}) {
            auto receiver = Create(method);
            DecResult r = Dec(*receiver, wire.data(), cut);
            EXPECT_EQ(r.ok, 1) << cut;
            EXPECT_EQ(r.needMore, 1) << cut;
            EXPECT_TRUE(r.outNull);
            DecResult rest = Dec(*receiver, wire.data() + cut, wire.size() - cut);
            EXPECT_EQ(rest.plain, Pattern(50)) << cut;
        }
    }
}

// --- send IVs and salts ---

// Drawn at the first send of a cycle, not at Reset: a datagram cipher is reset for every message,
// and the replies' cipher never sends.  Plug-ins read the send IV before the first send, so the one
// read early must be the one the wire carries.
TEST(CipherSendIv, DrawnOnlyWhenSendingAndTheOneReadEarlyIsTheOneSent) {
    std::vector<std::string> methods;
    GetCipherNames(methods);
    const Bytes payload = Pattern(100);
    for (const std::string& method : methods) {
        SCOPED_TRACE(method);
        auto sender = Create(method);
        ASSERT_TRUE(sender);
        auto* aead = dynamic_cast<AEADCryptor*>(sender.get());
        const int head = aead != nullptr ? aead->SaltLength() : sender->IvLength();
        auto early = [&](CCryptor& c) {
            auto* a = dynamic_cast<AEADCryptor*>(&c);
            const uint8_t* p = a != nullptr ? a->EncryptionSalt() : c.SendIv();
            return Bytes(p, p + head);
        };

        Bytes previous;
        for (int udp : {1, 0, 1}) {
            sender->Reset();
            const Bytes read = early(*sender);
            EXPECT_EQ(early(*sender), read);  // reading again draws nothing new
            const Bytes wire = Enc(*sender, payload, udp);
            ASSERT_GE(wire.size(), static_cast<size_t>(head));
            EXPECT_EQ(Bytes(wire.begin(), wire.begin() + head), read);
            if (head > 0) {
                EXPECT_NE(read, previous);
            }
            previous = read;
        }

        auto receiver = MakeSeeded(method);
        auto* count = dynamic_cast<DrawCount*>(receiver.get());
        ASSERT_NE(count, nullptr);
        count->draws = 0;
        sender->Reset();
        const Bytes datagram = Enc(*sender, payload, 1);
        for (int i = 0; i < 3; ++i) {
            receiver->Reset();
            EXPECT_EQ(Dec(*receiver, datagram, 1).plain, payload);
        }
        EXPECT_EQ(count->draws, 0);
        for (int udp : {1, 0}) {
            receiver->Reset();
            Enc(*receiver, payload, udp);
            Enc(*receiver, payload, udp);
        }
        EXPECT_EQ(count->draws, head > 0 ? 2 : 0);
    }
}

// The datagram calls on the caller's buffers: the same wire form as Encrypt with udp 1, exact room
// enough and one byte less not, opened apart or in place, and a damaged datagram leaves nothing.
TEST(CipherDatagramBuffers, SealAndOpenWithoutHeapBlocks) {
    std::vector<std::string> methods;
    GetCipherNames(methods);
    const Bytes payload = RandomData(300, 9);
    for (const std::string& method : methods) {
        SCOPED_TRACE(method);
        auto sender = MakeSeeded(method);
        auto seeded = MakeSeeded(method);
        auto receiver = Create(method);
        ASSERT_TRUE(sender && seeded && receiver);
        const bool aead = dynamic_cast<AEADCryptor*>(sender.get()) != nullptr;
        const int overhead = sender->DatagramOverhead();
        EXPECT_EQ(overhead, aead ? sender->KeyLength() + 16 : sender->IvLength());

        sender->Reset();
        Bytes wire(payload.size() + overhead - 1);
        EXPECT_EQ(sender->SealDatagram(payload.data(), 300, wire.data(), static_cast<int>(wire.size())), -1);
        wire.resize(payload.size() + overhead);
        ASSERT_EQ(sender->SealDatagram(payload.data(), 300, wire.data(), static_cast<int>(wire.size())),
                  static_cast<int>(wire.size()));
        seeded->Reset();
        EXPECT_EQ(wire, Enc(*seeded, payload, 1));

        Bytes plain(payload.size());
        receiver->Reset();
        EXPECT_EQ(receiver->OpenDatagram(wire.data(), static_cast<int>(wire.size()), plain.data(), 299), -1);
        receiver->Reset();
        EXPECT_EQ(receiver->OpenDatagram(wire.data(), static_cast<int>(wire.size()), plain.data(), 300), 300);
        EXPECT_EQ(plain, payload);
        Bytes inPlace = wire;
        receiver->Reset();
        ASSERT_EQ(receiver->OpenDatagram(inPlace.data(), static_cast<int>(inPlace.size()), inPlace.data(), 300), 300);
        EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + 300), payload);

        if (aead) {
            Bytes forged = wire;
            forged[overhead] ^= 1;
            receiver->Reset();
            EXPECT_EQ(receiver->OpenDatagram(forged.data(), static_cast<int>(forged.size()), forged.data(), 300), -1);
            const size_t salt = static_cast<size_t>(overhead - 16);
            EXPECT_EQ(Bytes(forged.begin() + salt, forged.begin() + salt + 300), Bytes(300, 0));
        }
    }
}

// --- factory ---

TEST(CreateCryptorTable, EveryListedNameGivesItsClassAndSizes) {
    struct Row {
        const char* name;
        int key;
        int iv;
    };
    const Row rows[] = {
        {"aes-128-cfb", 16, 16},
        {"aes-192-cfb", 24, 16},
        {"aes-256-cfb", 32, 16},
        {"aes-128-ctr", 16, 16},
        {"aes-192-ctr", 24, 16},
        {"aes-256-ctr", 32, 16},
        {"salsa20", 32, 8},
        {"chacha20", 32, 8},
        {"chacha20-ietf", 32, 12},
        {"camellia-128-cfb", 16, 16},
        {"camellia-192-cfb", 24, 16},
        {"camellia-256-cfb", 32, 16},
        {"aes-256-gcm", 32, 12},
        {"aes-192-gcm", 24, 12},
        {"aes-128-gcm", 16, 12},
        {"chacha20-ietf-poly1305", 32, 12},
        {"xchacha20-ietf-poly1305", 32, 24},
        {"rc4-md5-6", 16, 6},
        {"rc4-md5", 16, 16},
        {"rc4", 16, 0},
        {"none", 16, 0},
    };
    std::vector<std::string> names;
    GetCipherNames(names);
    ASSERT_EQ(names.size(), std::size(rows));
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(names[i], rows[i].name);
        auto c = Create(names[i]);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->KeyLength(), rows[i].key);
        EXPECT_EQ(c->IvLength(), rows[i].iv);
        EXPECT_EQ(c->Method(), names[i]);
        EXPECT_EQ(dynamic_cast<AEADCryptor*>(c.get()) != nullptr,
                  std::string(rows[i].name).find("gcm") != std::string::npos ||
                      std::string(rows[i].name).find("poly") != std::string::npos);
    }
}

TEST(CreateCryptorTable, CaseIsIgnoredAndUnknownNamesAreRefused) {
    auto upper = Create("AES-256-CFB");
    ASSERT_TRUE(upper);
    EXPECT_NE(dynamic_cast<CAESCfbCryptor*>(upper.get()), nullptr);
    EXPECT_EQ(upper->KeyLength(), 32);
    EXPECT_TRUE(Create("ChaCha20-IETF-Poly1305"));
    EXPECT_TRUE(Create("Rc4-Md5-6"));
    for (const char* bad : {"aes-256-ofb", "", "aes-256", "aes-256-cfb ", "bf-cfb", "table"}) {
        EXPECT_EQ(CreateCryptor(bad, "x"), nullptr) << bad;
    }
    EXPECT_EQ(CreateCryptor(nullptr, "x"), nullptr);
    // A null password is an empty one.
    std::unique_ptr<CCryptor> empty(CreateCryptor("aes-128-cfb", nullptr));
    ASSERT_TRUE(empty);
    const Bytes emptyKey = Hex(kat::kKeyCases[0].key);
    EXPECT_EQ(Bytes(empty->Key(), empty->Key() + 16), Bytes(emptyKey.begin(), emptyKey.begin() + 16));
}

TEST(CreateCryptorTable, FailedLibsodiumStartDisablesOnlyTheChaChaStreamCiphers) {
    struct Restore {
        ~Restore() { g_bCryptoInitFailed = false; }
    } restore;
    g_bCryptoInitFailed = true;
    EXPECT_EQ(CreateCryptor("chacha20", "x"), nullptr);
    EXPECT_EQ(CreateCryptor("CHACHA20-IETF", "x"), nullptr);
    for (const char* still : {"chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "salsa20", "aes-256-gcm"}) {
        std::unique_ptr<CCryptor> c(CreateCryptor(still, "x"));
        ASSERT_TRUE(c) << still;
        auto peer = Create(still, "x");
        EXPECT_EQ(Dec(*peer, Enc(*c, Pattern(64))).plain, Pattern(64)) << still;
    }
}

TEST(NoneCipher, PassesDataUnchangedAndNeverWaits) {
    auto c = Create("none");
    const Bytes data = RandomData(77, 3);
    EXPECT_EQ(Enc(*c, data), data);
    DecResult r = Dec(*c, data);
    EXPECT_EQ(r.plain, data);
    EXPECT_EQ(r.needMore, 0);
    EXPECT_EQ(Dec(*c, data.data(), 1).needMore, 0);
}

// Ciphers without an IV key the direction at the first call, which may carry no data at all.
TEST(IvlessCipher, ACallWithoutDataBeforeAnyByteGivesNothingAndSpoilsNothing) {
    for (const char* method : {"none", "rc4"}) {
        for (int udp : {0, 1}) {
            SCOPED_TRACE(std::string(method) + (udp ? " datagram" : " stream"));
            auto c = Create(method);
            auto peer = Create(method);
            uint8_t* out = reinterpret_cast<uint8_t*>(1);
            int outLength = -1, needMore = -1;
            EXPECT_EQ(c->Decrypt(nullptr, 0, &out, &outLength, &needMore, udp), 1);
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(outLength, 0);
            if (!udp) {
                EXPECT_EQ(Dec(*c, Enc(*peer, Pattern(40))).plain, Pattern(40));
            }
        }
    }
}

}  // namespace

namespace {

// Leaves a freed block of this size full of 0xAB, so the next allocation of the size is likely to
// reuse dirty memory.
void DirtyHeap(size_t size) {
    void* block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xAB, size);
    std::free(block);
}

// A caller may grow an output with PrivateHeapRealloc: nothing past the output's bytes may show.
void ExpectZeroPast(uint8_t* out, int length) {
    ASSERT_NE(out, nullptr);
    auto* grown = static_cast<uint8_t*>(PrivateHeapRealloc(static_cast<size_t>(length) + 256, out));
    ASSERT_NE(grown, nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(grown[length + i], 0) << "byte " << i << " past the output";
    PrivateHeapFree(grown);
}

}  // namespace

// Outputs are written whole instead of being cleared first; a stream piece that ends inside an
// AEAD chunk gives back less than the ciphertext it was sized by, and that rest must be zero too.
TEST(CipherOutput, GrownOutputIsZeroPastItsBytesEvenInReusedMemory) {
    std::vector<std::string> names;
    GetCipherNames(names);
    const Bytes plain = Pattern(20000);  // two AEAD chunks
    for (const std::string& method : names) {
        SCOPED_TRACE(method);
        auto sender = Create(method);
        auto receiver = Create(method);
        ASSERT_TRUE(sender && receiver);
        auto* aead = dynamic_cast<AEADCryptor*>(sender.get());
        const size_t head =
            aead != nullptr ? static_cast<size_t>(aead->SaltLength()) : static_cast<size_t>(sender->IvLength());

        uint8_t* out = nullptr;
        int n = 0;
        DirtyHeap(head + plain.size() + (aead != nullptr ? 68 : 0));
        ASSERT_EQ(sender->Encrypt(plain.data(), static_cast<int>(plain.size()), &out, &n, 0), 1);
        const Bytes wire(out, out + n);
        ExpectZeroPast(out, n);

        // The first chunk and part of the second.
        const size_t part = wire.size() - 100;
        int needMore = 0;
        DirtyHeap(part - head);
        ASSERT_EQ(receiver->Decrypt(wire.data(), static_cast<int>(part), &out, &n, &needMore, 0), 1);
        ASSERT_GT(n, 0);
        EXPECT_EQ(0, std::memcmp(out, plain.data(), static_cast<size_t>(n)));
        ExpectZeroPast(out, n);

        sender->Reset();
        DirtyHeap(head + 1000 + (aead != nullptr ? 16 : 0));
        ASSERT_EQ(sender->Encrypt(plain.data(), 1000, &out, &n, 1), 1);
        const Bytes datagram(out, out + n);
        ExpectZeroPast(out, n);
        receiver->Reset();
        DirtyHeap(1000);
        ASSERT_EQ(receiver->Decrypt(datagram.data(), static_cast<int>(datagram.size()), &out, &n, &needMore, 1), 1);
        ASSERT_EQ(n, 1000);
        ExpectZeroPast(out, n);
    }
}
