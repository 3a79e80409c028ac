// The server half of the ShadowsocksR auth protocols, written from their wire layouts for the
// tests (no public server exists here).  It checks everything the client sends and frames what
// the server sends back; primitives come straight from Crypto++, not from the code under test.
#pragma once

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/aes.h>
#include <cryptopp/arc4.h>
#include <cryptopp/hmac.h>
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace server_side {

using Bytes = std::vector<uint8_t>;

inline Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}
inline Bytes ToBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

inline uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Le64(const uint8_t* p) {
    return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}
inline void PutLe16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutBe16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline void PutLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// ---- Primitives ----

inline Bytes Md5(const Bytes& data) {
    Bytes out(16);
    CryptoPP::Weak::MD5().CalculateDigest(out.data(), data.data(), data.size());
    return out;
}
inline Bytes Sha1(const Bytes& data) {
    Bytes out(20);
    CryptoPP::SHA1().CalculateDigest(out.data(), data.data(), data.size());
    return out;
}
inline Bytes HmacMd5Of(const Bytes& key, const uint8_t* data, size_t length) {
    Bytes out(16);
    CryptoPP::HMAC<CryptoPP::Weak::MD5> mac(key.data(), key.size());
    mac.CalculateDigest(out.data(), data, length);
    return out;
}
inline Bytes HmacSha1Of(const Bytes& key, const uint8_t* data, size_t length) {
    Bytes out(20);
    CryptoPP::HMAC<CryptoPP::SHA1> mac(key.data(), key.size());
    mac.CalculateDigest(out.data(), data, length);
    return out;
}
// Bitwise CRC-32 (reflected 0xEDB88320) and Adler-32, to stay apart from the table-driven ones.
inline uint32_t Crc32Of(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}
inline uint32_t Adler32Of(const uint8_t* p, size_t n) {
    uint64_t a = 1, b = 0;
    for (size_t i = 0; i < n; ++i) {
        a = (a + p[i]) % 65521;
        b = (b + a) % 65521;
    }
    return static_cast<uint32_t>((b << 16) | a);
}
inline std::string Base64(const Bytes& data) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
        uint32_t v = data[i] << 16;
        if (i + 1 < data.size()) v |= data[i + 1] << 8;
        if (i + 2 < data.size()) v |= data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}
inline Bytes AesDecryptBlock(const Bytes& key16, const uint8_t* in) {
    Bytes out(16);
    CryptoPP::AES::Decryption aes(key16.data(), 16);
    aes.ProcessBlock(in, out.data());
    return out;
}

struct XorShift {
    uint64_t s0 = 0, s1 = 0;
    uint64_t Next() {
        uint64_t x = s0;
        const uint64_t y = s1;
        s0 = y;
        x ^= x << 23;
        x ^= y ^ (x >> 17) ^ (y >> 26);
        s1 = x;
        return x + y;
    }
    void FromHash(const uint8_t* hash16) {
        s0 = Le64(hash16);
        s1 = Le64(hash16 + 8);
    }
    void FromHashAndLength(const uint8_t* hash16, int length) {
        uint8_t copy[16];
        std::memcpy(copy, hash16, 16);
        copy[0] = static_cast<uint8_t>(length);
        copy[1] = static_cast<uint8_t>(length >> 8);
        FromHash(copy);
        for (int i = 0; i < 4; ++i) Next();
    }
};

// What the node gave the client's plug-ins: the cipher's IV and key.
struct NodeSecrets {
    Bytes iv;
    Bytes key;
    Bytes IvKey() const { return Concat(iv, key); }
};

// What the server learnt from the authentication header.
struct HeaderFields {
    bool seen = false;
    uint32_t time = 0;
    Bytes clientId;
    uint32_t connectionId = 0;
    uint32_t userId = 0;
    uint16_t overhead = 0;
};

class ProtocolServer {
public:
    virtual ~ProtocolServer() = default;
    // Takes bytes the client sent (any split); appends completed data to plain.  False when a
    // check fails.
    virtual bool Receive(const Bytes& wire, Bytes& plain) = 0;
    // Frames data the server sends back.
    virtual Bytes Send(const Bytes& data) = 0;
    // One datagram each way; the default is the pass-through of protocols without a UDP form.
    virtual bool ReceiveDatagram(const Bytes& wire, Bytes& plain) {
        plain = wire;
        return true;
    }
    virtual Bytes SendDatagram(const Bytes& data) { return data; }

    HeaderFields header;
    // Payload and padding-area sizes of every packet received, the header's packet first.
    std::vector<size_t> payloads;
    std::vector<size_t> paddings;
    // Bytes received but not yet a complete packet.
    size_t Pending() const { return buffer_.size(); }

protected:
    Bytes buffer_;
    std::mt19937 random_{20240607};
    Bytes RandomBytes(size_t n) {
        Bytes out(n);
        for (auto& b : out) b = static_cast<uint8_t>(random_());
        return out;
    }
    // Padding lengths across the interesting ranges (short, long, announced in 3 bytes).
    int PickPadding(int limit) {
        static const int kChoices[] = {1, 2, 127, 128, 129, 300, 1023};
        const int v = kChoices[random_() % 7];
        return std::min(v, limit);
    }
};

// ---- auth_sha1_v4 ----

class Sha1V4Server : public ProtocolServer {
public:
    explicit Sha1V4Server(NodeSecrets node) : node_(std::move(node)) {}

    bool Receive(const Bytes& wire, Bytes& plain) override {
        buffer_.insert(buffer_.end(), wire.begin(), wire.end());
        if (!header.seen) {
            if (buffer_.size() < 2) return true;
            const size_t size = Be16(buffer_.data());
            if (size < 29 + 1) return false;
            if (buffer_.size() < size) return true;
            Bytes crcInput(buffer_.begin(), buffer_.begin() + 2);
            for (char c : std::string("auth_sha1_v4")) crcInput.push_back(static_cast<uint8_t>(c));
            crcInput.insert(crcInput.end(), node_.key.begin(), node_.key.end());
            if (Crc32Of(crcInput.data(), crcInput.size()) != Le32(buffer_.data() + 2)) return false;
            const Bytes mac = HmacSha1Of(node_.IvKey(), buffer_.data(), size - 10);
            if (!std::equal(mac.begin(), mac.begin() + 10, buffer_.begin() + size - 10)) return false;
            const size_t area = buffer_[6] < 128 ? buffer_[6] : Be16(buffer_.data() + 7);
            if (buffer_[6] >= 128 && (buffer_[6] != 0xFF || area < 128)) return false;
            if (6 + area + 12 > size - 10) return false;
            const uint8_t* f = buffer_.data() + 6 + area;
            header.seen = true;
            header.time = Le32(f);
            header.clientId.assign(f + 4, f + 8);
            header.connectionId = Le32(f + 8);
            const uint8_t* end = buffer_.data() + size - 10;
            plain.insert(plain.end(), f + 12, end);
            payloads.push_back(static_cast<size_t>(end - (f + 12)));
            paddings.push_back(area);
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(size));
        }
        while (buffer_.size() >= 4) {
            const uint8_t* p = buffer_.data();
            if ((Crc32Of(p, 2) & 0xFFFF) != Le16(p + 2)) return false;
            const size_t size = Be16(p);
            if (size < 9 || size >= 8192) return false;
            if (buffer_.size() < size) return true;
            if (Adler32Of(p, size - 4) != Le32(p + size - 4)) return false;
            const size_t area = p[4] < 128 ? p[4] : Be16(p + 5);
            if (p[4] >= 128 && (p[4] != 0xFF || area < 128)) return false;
            if (4 + area > size - 4) return false;
            plain.insert(plain.end(), p + 4 + area, p + size - 4);
            payloads.push_back(size - 8 - area);
            paddings.push_back(area);
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(size));
        }
        return true;
    }

    Bytes Send(const Bytes& data) override {
        Bytes out;
        for (size_t pos = 0; pos < data.size(); pos += 2000) {
            const size_t n = std::min<size_t>(2000, data.size() - pos);
            out = Concat(out, Packet(data.data() + pos, n, PickPadding(1023)));
        }
        return out;
    }

    // A data packet with a chosen padding area (also for forging packets).
    static Bytes Packet(const uint8_t* data, size_t n, int area) {
        Bytes out;
        PutBe16(out, static_cast<uint32_t>(area + n + 8));
        PutLe16(out, Crc32Of(out.data(), 2) & 0xFFFF);
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(area), 0x5C);
        if (area < 128) {
            out[at] = static_cast<uint8_t>(area);
        } else {
            out[at] = 0xFF;
            out[at + 1] = static_cast<uint8_t>(area >> 8);
            out[at + 2] = static_cast<uint8_t>(area);
        }
        out.insert(out.end(), data, data + n);
        PutLe32(out, Adler32Of(out.data(), out.size()));
        return out;
    }

private:
    NodeSecrets node_;
};

// ---- auth_aes128_md5 / auth_aes128_sha1 ----

class Aes128Server : public ProtocolServer {
public:
    // keyText: the user's key text when the client uses "uid:key" (then uid must match), else
    // the node key is the user key.
    Aes128Server(std::string name, NodeSecrets node, std::optional<std::string> keyText = {}, uint32_t uid = 0)
        : name_(std::move(name)), node_(std::move(node)), uid_(uid), keyed_(keyText.has_value()) {
        sha1_ = name_ == "auth_aes128_sha1";
        userKey_ = keyText ? (sha1_ ? Sha1(ToBytes(*keyText)) : Md5(ToBytes(*keyText))) : node_.key;
    }

    Bytes Mac(const Bytes& key, const uint8_t* data, size_t n) const {
        return sha1_ ? HmacSha1Of(key, data, n) : HmacMd5Of(key, data, n);
    }
    Bytes MacKey(uint32_t id) const {
        Bytes key(userKey_);
        PutLe32(key, id);
        return key;
    }
    const Bytes& UserKey() const { return userKey_; }

    bool Receive(const Bytes& wire, Bytes& plain) override {
        buffer_.insert(buffer_.end(), wire.begin(), wire.end());
        if (!header.seen) {
            if (buffer_.size() < 31) return true;
            const uint8_t* p = buffer_.data();
            Bytes mac = Mac(node_.IvKey(), p, 1);
            if (!std::equal(mac.begin(), mac.begin() + 6, p + 1)) return false;
            mac = Mac(node_.IvKey(), p + 7, 20);
            if (!std::equal(mac.begin(), mac.begin() + 4, p + 27)) return false;
            const uint32_t uid = Le32(p + 7);
            if (keyed_ && uid != uid_) return false;
            const Bytes aesKey = Md5(ToBytes(Base64(userKey_) + name_));
            const Bytes block = AesDecryptBlock(aesKey, p + 11);
            const size_t size = Le16(block.data() + 12);
            const size_t r = Le16(block.data() + 14);
            if (size < 35 + r) return false;
            if (buffer_.size() < size) return true;
            p = buffer_.data();
            mac = Mac(userKey_, p, size - 4);
            if (!std::equal(mac.begin(), mac.begin() + 4, p + size - 4)) return false;
            header.seen = true;
            header.userId = uid;
            header.time = Le32(block.data());
            header.clientId.assign(block.begin() + 4, block.begin() + 8);
            header.connectionId = Le32(block.data() + 8);
            plain.insert(plain.end(), p + 31 + r, p + size - 4);
            payloads.push_back(size - 35 - r);
            paddings.push_back(r);
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(size));
        }
        while (buffer_.size() >= 4) {
            const uint8_t* p = buffer_.data();
            const Bytes key = MacKey(recvId_);
            Bytes mac = Mac(key, p, 2);
            if (!std::equal(mac.begin(), mac.begin() + 2, p + 2)) return false;
            const size_t size = Le16(p);
            if (size < 9 || size >= 8192) return false;
            if (buffer_.size() < size) return true;
            mac = Mac(key, p, size - 4);
            if (!std::equal(mac.begin(), mac.begin() + 4, p + size - 4)) return false;
            const size_t area = p[4] < 128 ? p[4] : Le16(p + 5);
            if (p[4] >= 128 && (p[4] != 0xFF || area < 128)) return false;
            if (4 + area > size - 4) return false;
            plain.insert(plain.end(), p + 4 + area, p + size - 4);
            payloads.push_back(size - 8 - area);
            paddings.push_back(area);
            ++recvId_;
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(size));
        }
        return true;
    }

    Bytes Send(const Bytes& data) override {
        Bytes out;
        for (size_t pos = 0; pos < data.size(); pos += 2000) {
            const size_t n = std::min<size_t>(2000, data.size() - pos);
            out = Concat(out, Packet(data.data() + pos, n, PickPadding(1023), packId_++));
        }
        return out;
    }

    // A server packet with a chosen padding area and packet id; sizeOverride forges the size.
    Bytes Packet(const uint8_t* data, size_t n, int area, uint32_t id, int sizeOverride = -1) {
        const Bytes key = MacKey(id);
        Bytes out;
        PutLe16(out, sizeOverride >= 0 ? static_cast<uint32_t>(sizeOverride) : static_cast<uint32_t>(area + n + 8));
        const Bytes sizeMac = Mac(key, out.data(), 2);
        out.insert(out.end(), sizeMac.begin(), sizeMac.begin() + 2);
        const Bytes padding = RandomBytes(static_cast<size_t>(area));
        const size_t at = out.size();
        out.insert(out.end(), padding.begin(), padding.end());
        if (area < 128) {
            out[at] = static_cast<uint8_t>(area);
        } else {
            out[at] = 0xFF;
            out[at + 1] = static_cast<uint8_t>(area);
            out[at + 2] = static_cast<uint8_t>(area >> 8);
        }
        out.insert(out.end(), data, data + n);
        const Bytes mac = Mac(key, out.data(), out.size());
        out.insert(out.end(), mac.begin(), mac.begin() + 4);
        return out;
    }

    // A packet of the given body (padding area and data) with the right size and MACs.
    Bytes RawPacket(const Bytes& body, uint32_t id) const {
        const Bytes key = MacKey(id);
        Bytes out;
        PutLe16(out, static_cast<uint32_t>(body.size() + 8));
        const Bytes sizeMac = Mac(key, out.data(), 2);
        out.insert(out.end(), sizeMac.begin(), sizeMac.begin() + 2);
        out.insert(out.end(), body.begin(), body.end());
        const Bytes mac = Mac(key, out.data(), out.size());
        out.insert(out.end(), mac.begin(), mac.begin() + 4);
        return out;
    }

    bool ReceiveDatagram(const Bytes& wire, Bytes& plain) override {
        if (wire.size() < 8) return false;
        const Bytes mac = Mac(userKey_, wire.data(), wire.size() - 4);
        if (!std::equal(mac.begin(), mac.begin() + 4, wire.end() - 4)) return false;
        header.userId = Le32(wire.data() + wire.size() - 8);
        if (keyed_ && header.userId != uid_) return false;
        plain.assign(wire.begin(), wire.end() - 8);
        return true;
    }
    Bytes SendDatagram(const Bytes& data) override {
        const Bytes mac = Mac(node_.key, data.data(), data.size());
        Bytes out(data);
        out.insert(out.end(), mac.begin(), mac.begin() + 4);
        return out;
    }

private:
    std::string name_;
    NodeSecrets node_;
    uint32_t uid_;
    bool keyed_;
    bool sha1_ = false;
    Bytes userKey_;
    uint32_t recvId_ = 1;
    uint32_t packId_ = 1;
};

// ---- auth_chain_a / auth_chain_b ----

class ChainServer : public ProtocolServer {
public:
    // keyText as for Aes128Server, but the chain protocols key with the text itself.  mss is
    // what the server's first packet announces.
    ChainServer(std::string name, NodeSecrets node, std::optional<std::string> keyText = {}, uint32_t uid = 0,
                uint16_t mss = 1452)
        : name_(std::move(name)), node_(std::move(node)), uid_(uid), keyed_(keyText.has_value()), mss_(mss) {
        userKey_ = keyText ? ToBytes(*keyText) : node_.key;
        chainB_ = name_ == "auth_chain_b";
        if (chainB_) BuildLists();
    }

    const std::vector<uint32_t>& FirstSizes() const { return list1_; }
    const std::vector<uint32_t>& SecondSizes() const { return list2_; }
    const Bytes& UserKey() const { return userKey_; }
    // The overhead the padding choice adds (known from the header; settable for direct use).
    uint16_t overhead = 0;
    // For forging: the first packet's payload without the MSS in front.
    bool omitMss = false;

    int RandLen(int n, XorShift& random, const uint8_t* lastHash) const {
        if (!chainB_) {
            if (n > 1440) return 0;
            random.FromHashAndLength(lastHash, n);
            return Tail(n, random);
        }
        if (n >= 1440) return 0;
        random.FromHashAndLength(lastHash, n);
        const uint32_t t = static_cast<uint32_t>(n) + overhead;
        size_t pos = std::lower_bound(list1_.begin(), list1_.end(), t) - list1_.begin();
        size_t final = pos + random.Next() % list1_.size();
        if (final < list1_.size()) return static_cast<int>(list1_[final] - t);
        pos = std::lower_bound(list2_.begin(), list2_.end(), t) - list2_.begin();
        final = pos + random.Next() % list2_.size();
        if (final < list2_.size()) return static_cast<int>(list2_[final] - t);
        if (final < pos + list2_.size() - 1) return 0;
        return Tail(n, random);
    }

    bool Receive(const Bytes& wire, Bytes& plain) override {
        buffer_.insert(buffer_.end(), wire.begin(), wire.end());
        if (!header.seen) {
            if (buffer_.size() < 36) return true;
            const uint8_t* p = buffer_.data();
            const Bytes clientHash = HmacMd5Of(node_.IvKey(), p, 4);
            if (!std::equal(clientHash.begin(), clientHash.begin() + 8, p + 4)) return false;
            const uint32_t uid = Le32(p + 12) ^ Le32(clientHash.data() + 8);
            if (keyed_ && uid != uid_) return false;
            const Bytes serverHash = HmacMd5Of(userKey_, p + 12, 20);
            if (!std::equal(serverHash.begin(), serverHash.begin() + 4, p + 32)) return false;
            const Bytes block = AesDecryptBlock(Md5(ToBytes(Base64(userKey_) + name_)), p + 16);
            header.seen = true;
            header.userId = uid;
            header.time = Le32(block.data());
            header.clientId.assign(block.begin() + 4, block.begin() + 8);
            header.connectionId = Le32(block.data() + 8);
            header.overhead = Le16(block.data() + 12);
            if (block[14] != 0 || block[15] != 0) return false;
            overhead = header.overhead;
            std::memcpy(lastClientHash_, clientHash.data(), 16);
            std::memcpy(lastServerHash_, serverHash.data(), 16);
            const Bytes connectionKey =
                Md5(ToBytes(Base64(userKey_) + Base64(Bytes(lastClientHash_, lastClientHash_ + 16))));
            recvRc4_.SetKey(connectionKey.data(), 16);
            sendRc4_.SetKey(connectionKey.data(), 16);
            buffer_.erase(buffer_.begin(), buffer_.begin() + 36);
        }
        while (buffer_.size() > 4) {
            const uint8_t* p = buffer_.data();
            const int d = Le16(p) ^ Le16(lastClientHash_ + 14);
            const int r = RandLen(d, clientRandom_, lastClientHash_);
            if (d + r >= 4096) return false;
            if (buffer_.size() < static_cast<size_t>(d + r + 4)) return true;
            Bytes key(userKey_);
            PutLe32(key, recvId_);
            const Bytes mac = HmacMd5Of(key, p, static_cast<size_t>(d + r + 2));
            if (!std::equal(mac.begin(), mac.begin() + 2, p + d + r + 2)) return false;
            const int at = 2 + (d > 0 && r > 0 ? StartPos(r, clientRandom_) : 0);
            Bytes out(static_cast<size_t>(d));
            recvRc4_.ProcessString(out.data(), p + at, out.size());
            plain.insert(plain.end(), out.begin(), out.end());
            payloads.push_back(static_cast<size_t>(d));
            paddings.push_back(static_cast<size_t>(r));
            std::memcpy(lastClientHash_, mac.data(), 16);
            ++recvId_;
            buffer_.erase(buffer_.begin(), buffer_.begin() + d + r + 4);
        }
        return true;
    }

    // Server packets: the first opens with the MSS; units of MSS less the client's overhead.
    Bytes Send(const Bytes& data) override {
        Bytes out;
        size_t pos = 0;
        const size_t unit = std::max<int>(static_cast<int>(mss_) - overhead, 64);
        if (packId_ == 1) {
            Bytes first;
            if (!omitMss) PutLe16(first, mss_);
            const size_t n = std::min<size_t>(data.size(), 1200);
            first.insert(first.end(), data.begin(), data.begin() + static_cast<long>(n));
            out = Packet(first);
            pos = n;
        }
        while (pos < data.size()) {
            const size_t n = std::min(unit, data.size() - pos);
            out = Concat(
                out, Packet(Bytes(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + n))));
            pos += n;
        }
        return out;
    }

    bool ReceiveDatagram(const Bytes& wire, Bytes& plain) override {
        // An empty datagram without padding is the 8 trailing bytes alone.
        if (wire.size() < 8) return false;
        const Bytes check = HmacMd5Of(userKey_, wire.data(), wire.size() - 1);
        if (check[0] != wire.back()) return false;
        const uint8_t* auth = wire.data() + wire.size() - 8;
        const Bytes h = HmacMd5Of(node_.key, auth, 3);
        header.userId = Le32(auth + 3) ^ Le32(h.data());
        if (keyed_ && header.userId != uid_) return false;
        XorShift random;
        random.FromHash(h.data());
        const size_t r = random.Next() % 127;
        if (wire.size() < 8 + r) return false;
        padding = r;
        plain.assign(wire.size() - 8 - r, 0);
        CryptoPP::Weak::ARC4 rc4(DatagramKey(h).data(), 16);
        rc4.ProcessString(plain.data(), wire.data(), plain.size());
        return true;
    }
    Bytes SendDatagram(const Bytes& data) override {
        const Bytes auth = RandomBytes(7);
        const Bytes h = HmacMd5Of(node_.key, auth.data(), auth.size());
        XorShift random;
        random.FromHash(h.data());
        const size_t r = random.Next() % 127;
        Bytes out(data.size());
        CryptoPP::Weak::ARC4 rc4(DatagramKey(h).data(), 16);
        rc4.ProcessString(out.data(), data.data(), data.size());
        out = Concat(Concat(out, RandomBytes(r)), auth);
        out.push_back(HmacMd5Of(userKey_, out.data(), out.size())[0]);
        return out;
    }
    size_t padding = 0;  // of the last datagram received

    Bytes Packet(const Bytes& data) {
        const int n = static_cast<int>(data.size());
        const int r = RandLen(n, serverRandom_, lastServerHash_);
        Bytes enc(data.size());
        if (n > 0) sendRc4_.ProcessString(enc.data(), data.data(), enc.size());
        Bytes out;
        PutLe16(out, static_cast<uint32_t>(n ^ Le16(lastServerHash_ + 14)));
        if (n > 0 && r > 0) {
            const int s = StartPos(r, serverRandom_);
            const Bytes pad = RandomBytes(static_cast<size_t>(r));
            out.insert(out.end(), pad.begin(), pad.begin() + s);
            out.insert(out.end(), enc.begin(), enc.end());
            out.insert(out.end(), pad.begin() + s, pad.end());
        } else {
            out = Concat(Concat(out, enc), RandomBytes(static_cast<size_t>(r)));
        }
        Bytes key(userKey_);
        PutLe32(key, packId_++);
        const Bytes mac = HmacMd5Of(key, out.data(), out.size());
        std::memcpy(lastServerHash_, mac.data(), 16);
        out.insert(out.end(), mac.begin(), mac.begin() + 2);
        return out;
    }

private:
    static int Tail(int n, XorShift& random) {
        const uint64_t v = random.Next();
        return static_cast<int>(n > 1300 ? v % 31 : n > 900 ? v % 127 : n > 400 ? v % 521 : v % 1021);
    }
    static int StartPos(int r, XorShift& random) {
        return static_cast<int>(random.Next() % 8589934609ull % static_cast<uint64_t>(r));
    }
    Bytes DatagramKey(const Bytes& h) const { return Md5(ToBytes(Base64(userKey_) + Base64(h))); }
    void BuildLists() {
        uint8_t seed[16] = {};
        std::memcpy(seed, node_.key.data(), std::min<size_t>(16, node_.key.size()));
        XorShift random;
        random.FromHash(seed);
        for (auto* list : {&list1_, &list2_}) {
            const size_t count = list == &list1_ ? random.Next() % 8 + 4 : random.Next() % 16 + 8;
            for (size_t i = 0; i < count; ++i)
                list->push_back(static_cast<uint32_t>(random.Next() % 2340 % 2040 % 1440));
            std::sort(list->begin(), list->end());
        }
    }

    std::string name_;
    NodeSecrets node_;
    uint32_t uid_;
    bool keyed_;
    uint16_t mss_;
    bool chainB_ = false;
    Bytes userKey_;
    std::vector<uint32_t> list1_, list2_;
    uint8_t lastClientHash_[16] = {};
    uint8_t lastServerHash_[16] = {};
    XorShift clientRandom_, serverRandom_;
    uint32_t recvId_ = 1;
    uint32_t packId_ = 1;
    CryptoPP::Weak::ARC4 recvRc4_, sendRc4_;
};

// The server half for a protocol name.
inline std::unique_ptr<ProtocolServer> MakeProtocolServer(const std::string& protocol, const NodeSecrets& node,
                                                          const std::optional<std::string>& keyText, uint32_t uid,
                                                          uint16_t mss = 1452) {
    if (protocol == "auth_sha1_v4") return std::make_unique<Sha1V4Server>(node);
    if (protocol.rfind("auth_chain", 0) == 0) return std::make_unique<ChainServer>(protocol, node, keyText, uid, mss);
    return std::make_unique<Aes128Server>(protocol, node, keyText, uid);
}

}  // namespace server_side
