#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proxy/engine_state.h"
#include "proxy/obfs.h"
#include "proxy/obfs_factory.h"
#include "proxy/obfs_plain.h"
#include "proxy/protocol_origin.h"
#include "support/child.h"

namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const uint8_t* data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

std::vector<uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// A private-heap buffer as a session holds it: the data operations may replace it.
struct HeapBuffer {
    uint8_t* p = nullptr;
    explicit HeapBuffer(const std::vector<uint8_t>& data) {
        p = static_cast<uint8_t*>(PrivateHeapAlloc(data.empty() ? 1 : data.size()));
        if (!data.empty()) std::memcpy(p, data.data(), data.size());
    }
    ~HeapBuffer() { PrivateHeapFree(p); }
    HeapBuffer(const HeapBuffer&) = delete;
    HeapBuffer& operator=(const HeapBuffer&) = delete;
    std::vector<uint8_t> Take(int length) const { return {p, p + length}; }
};

// Known randomness and time: random bytes come from a script (repeated when used up).
class ScriptedHooks : public CObfsHooks {
public:
    std::vector<uint8_t> script = {0x5A};
    size_t next = 0;
    uint32_t now = 0x5F5E1000;
    void RandomBytes(void* buffer, size_t count) override {
        auto* out = static_cast<uint8_t*>(buffer);
        for (size_t i = 0; i < count; ++i) out[i] = script[next++ % script.size()];
    }
    int RandomInRange(int n) override { return n / 2; }
    uint32_t UnixTime() override { return now; }
    uint64_t Xorshift128PlusNext() override { return state.Next(); }
    Xorshift128PlusState state = kXorshift128PlusStart;
};

// ---- Checksums and digests against published reference values ----

TEST(ObfsHelpers, Crc32ReferenceValues) {
    const struct {
        std::string text;
        uint32_t crc;
    } kCases[] = {
        {"123456789", 0xCBF43926u},
        {"", 0x00000000u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Crc32(c.text.data(), c.text.size()), c.crc);
    }
    uint8_t le[4];
    Crc32("123456789", 9, le);
    EXPECT_EQ(ToHex(le, 4), "2639f4cb");
}

TEST(ObfsHelpers, Adler32ReferenceValuesAndFolding) {
    const std::string wikipedia = "Wikipedia";
    EXPECT_EQ(Adler32(wikipedia.data(), wikipedia.size()), 0x11E60398u);
    EXPECT_EQ(Adler32(nullptr, 0), 1u);
    // Long inputs need the sums folded every 5552 bytes; 0xFF bytes overflow 32 bits otherwise.
    const std::vector<uint8_t> many(100000, 'a');
    EXPECT_EQ(Adler32(many.data(), many.size()), 0x79660B4Du);
    const std::vector<uint8_t> high(6000, 0xFF);
    EXPECT_EQ(Adler32(high.data(), high.size()), 0xA49759EAu);
}

struct HmacCase {
    std::string key;  // hex
    std::string data;
    std::string md5;
    std::string sha1;
};

// RFC 2202: the MD5 cases use 16-byte keys where the SHA-1 cases use 20-byte keys (1, 3, 5).
TEST(ObfsHelpers, HmacRfc2202Vectors) {
    const std::string aa80(160, 'a');
    const HmacCase kCases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There", "9294727a3638bb1c13f48ef8158bfc9d", ""},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There", "", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"4a656665", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6", ""},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::string(50, '\xdd'), "",
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"0102030405060708090a0b0c0d0e0f10111213141516171819", std::string(50, '\xcd'),
         "697eaf0aca3a3aea3a75164746ffaa79", "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "Test With Truncation", "56461ef2342edc00f9bab995690efd4c", ""},
        {"0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "Test With Truncation", "",
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {aa80, "Test Using Larger Than Block-Size Key - Hash Key First", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {aa80, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e", "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.key + " / " + c.data);
        const auto key = FromHex(c.key);
        if (!c.md5.empty()) {
            uint8_t out[16];
            HmacMd5(key.data(), c.data.data(), key.size(), c.data.size(), out);
            EXPECT_EQ(ToHex(out, 16), c.md5);
        }
        if (!c.sha1.empty()) {
            uint8_t out[20];
            HmacSha1(key.data(), c.data.data(), key.size(), c.data.size(), out);
            EXPECT_EQ(ToHex(out, 20), c.sha1);
            // The two-part key form is the same HMAC over the concatenated key, wherever it
            // is cut (also with an empty part).
            for (size_t cut : {size_t{0}, size_t{1}, key.size() / 2, key.size()}) {
                uint8_t split[20];
                HmacSha1(key.data(), cut, key.data() + cut, key.size() - cut, c.data.data(), c.data.size(), split);
                EXPECT_EQ(ToHex(split, 20), c.sha1) << "cut " << cut;
            }
        }
    }
}

TEST(ObfsHelpers, DigestsOfKnownTexts) {
    uint8_t md5[16], sha1[20];
    Md5Digest(md5, "abc", 3);
    EXPECT_EQ(ToHex(md5, 16), "900150983cd24fb0d6963f7d28e17f72");
    Sha1Digest(sha1, "abc", 3);
    EXPECT_EQ(ToHex(sha1, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    Md5Digest(md5, nullptr, 0);
    EXPECT_EQ(ToHex(md5, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(ObfsHelpers, AesOneBlockFips197) {
    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } kCases[] = {
        // Appendix C.1 and Appendix B.
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.key);
        const auto key = FromHex(c.key), plain = FromHex(c.plain);
        uint8_t out[16];
        Aes128CbcEncryptBlock(key.data(), plain.data(), out);
        EXPECT_EQ(ToHex(out, 16), c.cipher);
    }
}

// ---- xorshift128+ ----

// Computed independently from the published step, starting at (0x10000000, 0xFFFFFFFF).
const uint64_t kFirstOutputs[] = {0x00080005EFFFF7BFull, 0x007FFFC9027F80FBull, 0x028000C911FF913Bull,
                                  0xE27EB14091FF8FFBull};

TEST(ObfsHelpers, Xorshift128PlusStepFromStart) {
    Xorshift128PlusState state = kXorshift128PlusStart;
    for (uint64_t expected : kFirstOutputs) EXPECT_EQ(state.Next(), expected);
}

TEST(ObfsHelpers, ProcessWideXorshiftStartsTheSameInEveryRun) {
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        std::string output;
        ASSERT_EQ(testsupport::RunProgram({ZORVANE_TEST_HELPER_DIR "/xorshift_first"}, {}, "", 30000, &output), 0);
        EXPECT_EQ(output, "00080005effff7bf\n007fffc9027f80fb\n028000c911ff913b\n");
    }
}

TEST(ObfsHelpers, ProcessWideXorshiftStepsAreNotLostAcrossThreads) {
    // Each step must follow the rule on a shared state: replaying as many steps from the
    // state before gives the same multiset of values.
    std::vector<std::vector<uint64_t>> perThread(4);
    std::vector<std::thread> threads;
    for (auto& values : perThread)
        threads.emplace_back([&values] {
            for (int i = 0; i < 500; ++i) values.push_back(Xorshift128PlusNext());
        });
    for (auto& t : threads) t.join();
    std::multiset<uint64_t> seen;
    for (auto& values : perThread) seen.insert(values.begin(), values.end());
    EXPECT_EQ(seen.size(), 2000u);
    // All 2000 distinct would be violated by two threads reading the same state.
    EXPECT_EQ(std::set<uint64_t>(seen.begin(), seen.end()).size(), 2000u);
}

// ---- Small helpers ----

TEST(ObfsHelpers, HeadSizeBySocksAddressType) {
    const struct {
        std::vector<uint8_t> data;
        int size;
    } kCases[] = {
        {{0x01, 0x7F, 0, 0, 1, 0, 80}, 7},
        {{0x04, 0x20}, 19},
        {{0x03, 20}, 24},
        {{0x03, 0}, 4},
        {{0x02, 255}, 259},
        {{0x0B, 9}, 13},  // low three bits 3
        {{0x09, 9}, 7},   // low three bits 1
        {{0x00, 9}, 30},
        {{0x05, 9}, 30},
        {{0x01}, 30},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(ToHex(c.data.data(), c.data.size()));
        EXPECT_EQ(GetHeadSize(c.data.data(), static_cast<int>(c.data.size())), c.size);
    }
    EXPECT_EQ(GetHeadSize(nullptr, 7), 30);
}

TEST(ObfsHelpers, OutsideTextIsCutAtLineBreaksNulAndLength) {
    EXPECT_EQ(SanitizePluginText("a.example#Accept: x\\r\\n", 100), "a.example#Accept: x\\r\\n");
    EXPECT_EQ(SanitizePluginText("host\r\nX-Injected: 1", 100), "host");
    EXPECT_EQ(SanitizePluginText("host\nX", 100), "host");
    EXPECT_EQ(SanitizePluginText(std::string("ho\0st", 5), 100), "ho");
    EXPECT_EQ(SanitizePluginText(std::string(5000, 'h'), kMaxPluginParameterLength).size(), kMaxPluginParameterLength);
    // A cut never splits a UTF-8 sequence ("é" is two bytes).
    EXPECT_EQ(SanitizePluginText("ab\xC3\xA9", 3), "ab");
    EXPECT_EQ(SanitizePluginText("ab\xC3\xA9", 4), "ab\xC3\xA9");
}

// ---- The "uid:key" parameter ----

TEST(ObfsHelpers, ProtocolUserFromParameter) {
    ScriptedHooks hooks;
    hooks.script = {0xA1, 0xB2, 0xC3, 0xD4};
    ScopedObfsHooks installed(&hooks);
    ServerInfo info;
    info.keyLength = 16;
    for (int i = 0; i < 16; ++i) info.key[i] = static_cast<uint8_t>(0x40 + i);
    const std::string nodeKey(reinterpret_cast<const char*>(info.key), 16);

    const std::string key40(40, 'k');
    const struct {
        std::string parameter;
        bool fromParameter;
        std::string userId;  // hex
        std::string key;
    } kCases[] = {
        {"15:secret", true, "0f000000", "secret"},
        {"65536:a:b", true, "00000100", "a:b"},  // only the first colon separates
        {"15abc:k", true, "0f000000", "k"},      // strtol stops at the first non-digit
        {"abc:k", true, "00000000", "k"},
        {":k", true, "00000000", "k"},
        {"15:", true, "0f000000", ""},
        {"-1:k", true, "ffffffff", "k"},
        {"99999999999:k", true, "ffffff7f", "k"},         // saturates as a 32-bit strtol
        {"000000000000000123:k", true, "00000000", "k"},  // only 15 characters are read
        {"7:" + key40, true, "07000000", key40},          // longer than 32: kept whole
        {"7:" + std::string(200, 'z'), true, "07000000", std::string(127, 'z')},
        {"15:key\r\n16:other", true, "0f000000", "key"},
        {std::string("15\0:key", 7), false, "a1b2c3d4", nodeKey},  // NUL ends the text
        {"\n15:key", false, "a1b2c3d4", nodeKey},
        {"", false, "a1b2c3d4", nodeKey},
        {"no colon here", false, "a1b2c3d4", nodeKey},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.parameter);
        hooks.next = 0;
        const ProtocolUser user = ParseProtocolUser(c.parameter, info);
        EXPECT_EQ(user.fromParameter, c.fromParameter);
        EXPECT_EQ(ToHex(user.userId, 4), c.userId);
        EXPECT_EQ(user.key, c.key);
    }
}

// ---- Plain and origin ----

enum class Op { PreEncrypt, Encode, Decode, PostDecrypt, UdpPreEncrypt, UdpPostDecrypt };

int RunOp(CObfs& plugin, Op op, uint8_t*& buffer, int length, int& out, int& sendBack) {
    sendBack = 0;
    switch (op) {
    case Op::PreEncrypt: return plugin.ClientPreEncrypt(buffer, length, out);
    case Op::Encode: return plugin.ClientEncode(buffer, length, length, out);
    case Op::Decode: return plugin.ClientDecode(buffer, length, 65507, out, sendBack);
    case Op::PostDecrypt: return plugin.ClientPostDecrypt(buffer, length, out);
    case Op::UdpPreEncrypt: return plugin.ClientUdpPreEncrypt(buffer, length, out);
    case Op::UdpPostDecrypt: return plugin.ClientUdpPostDecrypt(buffer, length, out);
    }
    return -1;
}

TEST(PassThroughPlugins, PlainAndOriginLeaveEveryPieceUnchanged) {
    CObfsPlain plain;
    CProtocolOrigin origin;
    std::vector<uint8_t> large(70000);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
    const std::vector<std::vector<uint8_t>> pieces = {{}, {0x00}, Bytes("\x01\x7f\0\0\x01\x00P"), large};
    for (CObfs* plugin : {static_cast<CObfs*>(&plain), static_cast<CObfs*>(&origin)}) {
        for (Op op : {Op::PreEncrypt, Op::Encode, Op::Decode, Op::PostDecrypt, Op::UdpPreEncrypt, Op::UdpPostDecrypt}) {
            for (const auto& piece : pieces) {
                SCOPED_TRACE(std::string(plugin->GetName()) + " op " + std::to_string(static_cast<int>(op)) +
                             " length " + std::to_string(piece.size()));
                if (op == Op::Decode && piece.size() > 65507) continue;  // beyond capacity
                HeapBuffer buffer(piece);
                uint8_t* const before = buffer.p;
                int out = -1, sendBack = -1;
                EXPECT_EQ(RunOp(*plugin, op, buffer.p, static_cast<int>(piece.size()), out, sendBack), kObfsOk);
                EXPECT_EQ(out, static_cast<int>(piece.size()));
                EXPECT_EQ(sendBack, 0);
                EXPECT_EQ(buffer.p, before);  // nothing reallocated
                EXPECT_EQ(buffer.Take(out), piece);
            }
        }
        EXPECT_EQ(plugin->GetOverhead(), 0);
        EXPECT_EQ(plugin->GetParameter(), "");
        EXPECT_FALSE(plugin->HasPendingDecoded());
    }
    EXPECT_STREQ(plain.GetName(), "plain");
    EXPECT_STREQ(origin.GetName(), "origin");
}

// ---- ClientDecode never hands back more than the caller's capacity ----

TEST(DecodeCapacity, ExcessIsQueuedAndComesFirstLater) {
    CObfsPlain plain;
    HeapBuffer buffer(Bytes("0123456789"));
    int out = 0, sendBack = 0;
    ASSERT_EQ(plain.ClientDecode(buffer.p, 10, 4, out, sendBack), kObfsOk);
    EXPECT_EQ(buffer.Take(out), Bytes("0123"));
    EXPECT_TRUE(plain.HasPendingDecoded());

    // A new piece is decoded, but queued bytes go out first.
    PrivateHeapFree(buffer.p);
    buffer.p = static_cast<uint8_t*>(PrivateHeapAlloc(4));
    std::memcpy(buffer.p, "ABCD", 4);
    ASSERT_EQ(plain.ClientDecode(buffer.p, 4, 4, out, sendBack), kObfsOk);
    EXPECT_EQ(buffer.Take(out), Bytes("4567"));

    // Empty pieces drain the queue.
    std::string rest;
    while (plain.HasPendingDecoded()) {
        ASSERT_EQ(plain.ClientDecode(buffer.p, 0, 4, out, sendBack), kObfsOk);
        ASSERT_LE(out, 4);
        ASSERT_GT(out, 0);
        rest.append(reinterpret_cast<char*>(buffer.p), static_cast<size_t>(out));
    }
    EXPECT_EQ(rest, "89ABCD");
    ASSERT_EQ(plain.ClientDecode(buffer.p, 0, 4, out, sendBack), kObfsOk);
    EXPECT_EQ(out, 0);
}

TEST(DecodeCapacity, InvalidArgumentsFailWithoutConsuming) {
    CObfsPlain plain;
    HeapBuffer buffer(Bytes("abc"));
    int out = 7, sendBack = 7;
    EXPECT_EQ(plain.ClientDecode(buffer.p, 3, 0, out, sendBack), kObfsFailed);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(plain.ClientDecode(buffer.p, -1, 10, out, sendBack), kObfsFailed);
    uint8_t* none = nullptr;
    EXPECT_EQ(plain.ClientDecode(none, 3, 10, out, sendBack), kObfsFailed);
    EXPECT_FALSE(plain.HasPendingDecoded());
    EXPECT_EQ(plain.ClientDecode(buffer.p, 3, 10, out, sendBack), kObfsOk);
    EXPECT_EQ(buffer.Take(out), Bytes("abc"));
}

// ---- The session's steps with a plug-in that keeps data for a handshake ----

// Like the handshake obfs plug-ins: the first piece goes out behind a greeting, later pieces are
// held until the server answered and an empty piece comes through; the answer may arrive in
// parts ("wait for more") and a wrong one fails.
class HandshakeObfs : public CObfs {
public:
    HandshakeObfs() : CObfs("handshake_test", "") {}
    std::vector<uint8_t> kept;
    bool greeted = false, answered = false;

    int ClientEncode(uint8_t*& buffer, int length, int capacity, int& outLength) override {
        outLength = 0;
        kept.insert(kept.end(), buffer, buffer + length);
        if (!greeted) {
            greeted = true;
            const std::string hello = "HELLO";
            if (!ReplaceBuffer(buffer, reinterpret_cast<const uint8_t*>(hello.data()), 5)) return kObfsFailed;
            outLength = 5;
            return kObfsOk;
        }
        if (!answered || length > 0) return kObfsKept;
        if (!ReplaceBuffer(buffer, kept.data(), kept.size())) return kObfsFailed;
        outLength = static_cast<int>(kept.size());
        kept.clear();
        return kObfsOk;
    }

protected:
    int DecodePiece(uint8_t*& buffer, int length, int& outLength, int& sendBack) override {
        outLength = 0;
        if (answered) {
            outLength = length;
            return kObfsOk;
        }
        reply.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
        if (reply.size() < 3) return kObfsKept;
        if (reply != "ACK") return kObfsFailed;
        answered = true;
        sendBack = 1;
        return kObfsOk;
    }

private:
    std::string reply;
};

struct Pipeline {
    CProtocolOrigin protocol;
    HandshakeObfs obfs;
    int encryptCalls = 0;
    ObfsCipherStep encrypt = [this](uint8_t*& buffer, int& length) {
        ++encryptCalls;
        for (int i = 0; i < length; ++i) buffer[i] ^= 0x55;
        return true;
    };
    ObfsCipherStep decrypt = [](uint8_t*& buffer, int& length) {
        for (int i = 0; i < length; ++i) buffer[i] ^= 0x55;
        return true;
    };

    int Send(const std::string& text, std::string& wire) {
        HeapBuffer buffer(Bytes(text));
        int length = static_cast<int>(text.size());
        const int r = RunClientSendSteps(protocol, encrypt, obfs, buffer.p, length);
        wire.assign(reinterpret_cast<char*>(buffer.p), static_cast<size_t>(length));
        return r;
    }
    int Receive(const std::string& text, std::string& plain, int& sendBack) {
        HeapBuffer buffer(Bytes(text));
        int length = static_cast<int>(text.size());
        const int r = RunClientRecvSteps(obfs, decrypt, protocol, buffer.p, length, 65507, sendBack);
        plain.assign(reinterpret_cast<char*>(buffer.p), static_cast<size_t>(length));
        return r;
    }
};

std::string Xor55(const std::string& text) {
    std::string out = text;
    for (char& ch : out) ch = static_cast<char>(ch ^ 0x55);
    return out;
}

TEST(SessionSteps, EmptyPieceReleasesWhatTheObfsPluginKept) {
    Pipeline p;
    std::string wire, plain;
    int sendBack = 0;

    ASSERT_EQ(p.Send("abc", wire), kObfsOk);
    EXPECT_EQ(wire, "HELLO");
    EXPECT_EQ(p.Send("def", wire), kObfsKept);  // held, not failed
    EXPECT_EQ(wire, "");

    // The answer in two parts: the first part waits, the second completes it.
    EXPECT_EQ(p.Receive("AC", plain, sendBack), kObfsKept);
    EXPECT_EQ(sendBack, 0);
    EXPECT_EQ(p.Receive("K", plain, sendBack), kObfsOk);
    EXPECT_EQ(plain, "");
    EXPECT_EQ(sendBack, 1);

    // The session answers the send-back with an empty piece; the cipher is skipped for it.
    const int callsBefore = p.encryptCalls;
    ASSERT_EQ(p.Send("", wire), kObfsOk);
    EXPECT_EQ(p.encryptCalls, callsBefore);
    EXPECT_EQ(wire, Xor55("abcdef"));

    // Data from the server now passes all steps.
    ASSERT_EQ(p.Receive(Xor55("reply"), plain, sendBack), kObfsOk);
    EXPECT_EQ(plain, "reply");
    EXPECT_EQ(sendBack, 0);
}

TEST(SessionSteps, WrongAnswerFailsInsteadOfWaiting) {
    Pipeline p;
    std::string wire, plain;
    int sendBack = 0;
    ASSERT_EQ(p.Send("abc", wire), kObfsOk);
    EXPECT_EQ(p.Receive("NA", plain, sendBack), kObfsKept);
    EXPECT_EQ(p.Receive("K", plain, sendBack), kObfsFailed);
    EXPECT_EQ(plain, "");
    EXPECT_EQ(sendBack, 0);
}

TEST(SessionSteps, FailingCipherFailsThePiece) {
    CProtocolOrigin protocol;
    CObfsPlain obfs;
    const ObfsCipherStep refuse = [](uint8_t*&, int&) { return false; };
    HeapBuffer buffer(Bytes("data"));
    int length = 4;
    EXPECT_EQ(RunClientSendSteps(protocol, refuse, obfs, buffer.p, length), kObfsFailed);
    EXPECT_EQ(length, 0);
    length = 4;
    int sendBack = 0;
    EXPECT_EQ(RunClientRecvSteps(obfs, refuse, protocol, buffer.p, length, 100, sendBack), kObfsFailed);
    EXPECT_EQ(length, 0);
}

// ---- Server information and the plug-in bases ----

class ProbeAuth : public CProtocolAuth {
public:
    ProbeAuth() : CProtocolAuth("probe_auth", "p") {}
    void Receive(const std::string& text) {
        AppendReceived(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        headerSent_ = 1;
    }
    void Drop(size_t n) { DropReceived(n); }
    std::string Buffered() const { return {recvBuffer_.begin(), recvBuffer_.end()}; }
    int HeaderSent() const { return headerSent_; }
};

TEST(PluginBase, SetServerInfoCopiesBoundedFields) {
    CObfsPlain plugin;
    CAuthData shared;
    ServerInfo info;
    info.host = "node.example\r\nX: y";
    info.port = 8388;
    info.parameter = std::string("p1,p2\0tail", 10);
    info.sharedData = &shared;
    info.ivLength = 100;  // more than the 32 bytes the record holds
    std::memset(info.iv, 0x11, sizeof info.iv);
    info.keyLength = 16;
    std::memset(info.key, 0x22, sizeof info.key);
    info.tcpMss = 1400;
    info.headLength = 30;
    info.overhead = 5;
    info.bufferSize = 65507;
    plugin.SetServerInfo(info);

    const ServerInfo& got = plugin.GetServerInfo();
    EXPECT_EQ(got.host, "node.example");
    EXPECT_EQ(got.port, 8388);
    EXPECT_EQ(got.parameter, "p1,p2");
    EXPECT_EQ(got.sharedData, &shared);
    EXPECT_EQ(got.ivLength, 32);
    EXPECT_EQ(got.iv[31], 0x11);
    EXPECT_EQ(got.keyLength, 16);
    EXPECT_EQ(got.key[0], 0x22);
    EXPECT_EQ(got.recvIvLength, 0);
    EXPECT_EQ(got.tcpMss, 1400);
    EXPECT_EQ(got.headLength, 30);
    EXPECT_EQ(got.overhead, 5);
    EXPECT_EQ(got.bufferSize, 65507);

    // A received IV is copied only when given; a later record without one keeps it.
    info.recvIvLength = 16;
    std::memset(info.recvIv, 0x33, sizeof info.recvIv);
    plugin.SetServerInfo(&info);
    EXPECT_EQ(plugin.GetServerInfo().recvIvLength, 16);
    info.recvIvLength = 0;
    std::memset(info.recvIv, 0, sizeof info.recvIv);
    plugin.SetServerInfo(info);
    EXPECT_EQ(plugin.GetServerInfo().recvIvLength, 16);
    EXPECT_EQ(plugin.GetServerInfo().recvIv[0], 0x33);
    plugin.SetServerInfo(static_cast<const ServerInfo*>(nullptr));  // nothing happens
    EXPECT_EQ(plugin.GetServerInfo().port, 8388);

    plugin.SetHeadLength(24);
    EXPECT_EQ(plugin.GetServerInfo().headLength, 24);
}

TEST(PluginBase, SetIvKeyAndAuthBaseReset) {
    ProbeAuth auth;
    EXPECT_EQ(auth.GetOverhead(), 9);
    EXPECT_EQ(auth.GetParameter(), "p");
    auth.Receive("partial packet");
    auth.Drop(8);
    EXPECT_EQ(auth.Buffered(), "packet");
    auth.Drop(100);
    EXPECT_EQ(auth.Buffered(), "");
    auth.Receive("more");

    const std::vector<uint8_t> iv(40, 0xA0), key(16, 0xB0);
    auth.SetIvKey(iv.data(), static_cast<int>(iv.size()), key.data(), 16);
    EXPECT_EQ(auth.GetOverhead(), 0);
    EXPECT_EQ(auth.Buffered(), "");
    EXPECT_EQ(auth.HeaderSent(), 0);
    EXPECT_EQ(auth.GetServerInfo().ivLength, 32);
    EXPECT_EQ(auth.GetServerInfo().keyLength, 16);
    EXPECT_EQ(auth.GetServerInfo().key[15], 0xB0);

    // Missing or empty values keep what is there.
    auth.SetIvKey(nullptr, 16, key.data(), 0);
    EXPECT_EQ(auth.GetServerInfo().ivLength, 32);
    EXPECT_EQ(auth.GetServerInfo().keyLength, 16);
}

// ---- Authentication data ----

TEST(AuthData, RegenerationRule) {
    ScriptedHooks hooks;
    ScopedObfsHooks installed(&hooks);
    CAuthData data;
    const struct {
        std::vector<uint8_t> random;
        uint32_t connectionId;
    } kCases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0x00FFFFFDu},
        {{0x11, 0x22, 0x33, 0x44}, 0x00332211u},
        {{0x02, 0x00, 0x00, 0x80}, 0x00000000u},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(ToHex(c.random.data(), 4));
        hooks.script = c.random;
        hooks.next = 0;
        data.Regenerate();
        uint8_t client[4];
        data.GetClientId(client);
        EXPECT_EQ(std::vector<uint8_t>(client, client + 4), c.random);
        EXPECT_EQ(data.GetConnectionId(), c.connectionId);
    }
}

TEST(AuthData, RealRegenerationKeepsTheInvariants) {
    CAuthData data;
    for (int i = 0; i < 200; ++i) {
        data.Regenerate();
        uint8_t client[4];
        data.GetClientId(client);
        const uint32_t id = data.GetConnectionId();
        ASSERT_LT(id, 0x01000000u);
        ASSERT_EQ(id & 2u, 0u);
        ASSERT_EQ(LoadLe32(client) & 0x00FFFFFDu, id);
    }
}

TEST(AuthData, RenewedOnlyAboveTheLimit) {
    ScriptedHooks hooks;
    hooks.script = {0x10, 0x20, 0x30, 0x40};
    ScopedObfsHooks installed(&hooks);
    const uint8_t client[4] = {1, 2, 3, 4};
    CAuthData data;

    data.SetIds(client, 0xFF000000u);
    EXPECT_EQ(data.TakeConnectionId(), 0xFF000001u);
    // Now above the limit: the next header renews the ids first.
    EXPECT_EQ(data.TakeConnectionId(), 0x00302010u + 1);
    uint8_t now[4];
    data.GetClientId(now);
    EXPECT_EQ(ToHex(now, 4), "10203040");
}

TEST(AuthData, ConcurrentHeadersGetDistinctConnectionIds) {
    CAuthData data;
    const uint8_t client[4] = {9, 9, 9, 9};
    data.SetIds(client, 100);
    std::vector<std::vector<uint32_t>> perThread(8);
    std::vector<std::thread> threads;
    for (auto& ids : perThread)
        threads.emplace_back([&data, &ids] {
            for (int i = 0; i < 1000; ++i) ids.push_back(data.TakeConnectionId());
        });
    for (auto& t : threads) t.join();
    std::set<uint32_t> all;
    for (auto& ids : perThread) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), 8000u);
    EXPECT_EQ(*all.begin(), 101u);
    EXPECT_EQ(*all.rbegin(), 8100u);
}

TEST(AuthData, SharedInstanceIsRenewedOnEveryFetch) {
    ScriptedHooks hooks;
    ScopedObfsHooks installed(&hooks);
    hooks.script = {0x01, 0x02, 0x03, 0x04};
    CAuthData* first = GetSharedAuthData();
    ASSERT_NE(first, nullptr);
    uint8_t before[4];
    first->GetClientId(before);
    EXPECT_EQ(ToHex(before, 4), "01020304");

    hooks.script = {0xAA, 0xBB, 0xCC, 0xDC};
    hooks.next = 0;
    CAuthData* second = GetSharedAuthData();
    EXPECT_EQ(second, first);  // one instance for the process
    uint8_t after[4];
    second->GetClientId(after);
    EXPECT_EQ(ToHex(after, 4), "aabbccdc");
    EXPECT_EQ(second->GetConnectionId(), 0x00CCBBA8u);

    CObfsPlain plugin;
    EXPECT_EQ(plugin.GetSharedData(), first);
}

// ---- Factory ----

TEST(ObfsFactory, CreatesByNameWithoutRegardToCase) {
    const struct {
        const char* name;
        const char* canonical;
    } kKnown[] = {
        {"origin", "origin"}, {"ORIGIN", "origin"}, {"Origin", "origin"},
        {"plain", "plain"},   {"PLAIN", "plain"},   {"pLaIn", "plain"},
    };
    uint32_t lastInstance = 0;
    for (const auto& c : kKnown) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CObfs> plugin(CreateObfsOrProtocol(c.name, "ignored:parameter"));
        ASSERT_NE(plugin, nullptr);
        EXPECT_STREQ(plugin->GetName(), c.canonical);
        EXPECT_EQ(plugin->GetParameter(), "");
        EXPECT_GT(plugin->GetInstanceNumber(), lastInstance);
        lastInstance = plugin->GetInstanceNumber();
        if (std::string(c.canonical) == "plain") EXPECT_NE(dynamic_cast<CObfsPlain*>(plugin.get()), nullptr);
        else EXPECT_NE(dynamic_cast<CProtocolOrigin*>(plugin.get()), nullptr);
    }
    // The CRC-32 table is ready once the factory ran.
    EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
}

TEST(ObfsFactory, UnknownNamesGiveNull) {
    for (const char* name :
         {"", "none", "plain ", " origin", "auth_chain_c", "tls1.2_ticket", "http", "origin\n", "aes-256-cfb"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<CObfs> plugin(CreateObfsOrProtocol(name, ""));
        EXPECT_EQ(plugin, nullptr);
    }
    EXPECT_EQ(CreateObfsOrProtocol(nullptr, nullptr), nullptr);
}

}  // namespace
