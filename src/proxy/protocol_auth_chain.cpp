#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include "proxy/protocol_auth_chain.h"

#include <cryptopp/arc4.h>

#include <algorithm>
#include <cstring>

#include "foundation/text.h"
#include "proxy/protocol_auth_util.h"

using protocol_auth::Append;
using protocol_auth::AppendRandom;

namespace {

constexpr uint64_t kStartModulus = 8589934609ull;
// A packet's payload and padding together stay below this; more is a broken stream.
constexpr int kMaxPacketBody = 4096;

// The padding limit shared by both variants once no size list decides.
int TailRandLen(int length, Xorshift128PlusState& random) {
    const uint64_t next = random.Next();
    if (length > 1300) return static_cast<int>(next % 31);
    if (length > 900) return static_cast<int>(next % 127);
    if (length > 400) return static_cast<int>(next % 521);
    return static_cast<int>(next % 1021);
}

void HmacMd5Of(const void* key, size_t keyLength, const void* data, size_t length, uint8_t out[16]) {
    HmacMd5(key, data, keyLength, length, out);
}

}  // namespace

struct CProtocolAuthChainA::Rc4Pair {
    CryptoPP::Weak::ARC4 send;
    CryptoPP::Weak::ARC4 recv;
    bool keyed = false;
};

// ---- Random state ----

void CProtocolAuthChainA::InitFromHashAndLength(Xorshift128PlusState& random, const uint8_t hash[16], int length) {
    uint8_t bytes[16];
    std::memcpy(bytes, hash, sizeof bytes);
    StoreLe16(bytes, static_cast<uint16_t>(length));
    random.s0 = LoadLe64(bytes);
    random.s1 = LoadLe64(bytes + 8);
    for (int i = 0; i < 4; ++i) random.Next();
}

void CProtocolAuthChainA::InitFromHash(Xorshift128PlusState& random, const uint8_t hash[16]) {
    random.s0 = LoadLe64(hash);
    random.s1 = LoadLe64(hash + 8);
}

int CProtocolAuthChainA::StartPosition(int randomLength, Xorshift128PlusState& random) {
    if (randomLength <= 0) return 0;
    return static_cast<int>(random.Next() % kStartModulus % static_cast<uint64_t>(randomLength));
}

// ---- auth_chain_a ----

CProtocolAuthChainA::CProtocolAuthChainA(const std::string& name, const std::string& parameter)
    : CProtocolAuth(name, parameter), rc4_(std::make_unique<Rc4Pair>()) {
    SetIvKey(nullptr, 0, nullptr, 0);
}

CProtocolAuthChainA::~CProtocolAuthChainA() = default;

void CProtocolAuthChainA::SetIvKey(const uint8_t* iv, int ivLength, const uint8_t* key, int keyLength) {
    CProtocolAuth::SetIvKey(iv, ivLength, key, keyLength);
    lastPieceLength_ = 0;
    std::memset(lastClientHash_, 0, sizeof lastClientHash_);
    std::memset(lastServerHash_, 0, sizeof lastServerHash_);
    userKey_.clear();
    userEstablished_ = false;
    std::memset(userId_, 0, sizeof userId_);
    clientRandom_ = Xorshift128PlusState{};
    serverRandom_ = Xorshift128PlusState{};
    std::memset(connectionKey_, 0, sizeof connectionKey_);
    rc4KeyLength_ = 16;
    packId_ = 1;
    recvId_ = 1;
    ownOverhead_ = kOwnOverhead;
    rc4_ = std::make_unique<Rc4Pair>();
}

int CProtocolAuthChainA::GetRandLen(int length, Xorshift128PlusState& random, const uint8_t lastHash[16]) {
    if (length > 1440) return 0;
    InitFromHashAndLength(random, lastHash, length);
    return TailRandLen(length, random);
}

int CProtocolAuthChainA::UnitLength() const {
    const ServerInfo& info = GetServerInfo();
    return std::max(static_cast<int>(info.tcpMss) - static_cast<int>(info.overhead), kMinUnitLength);
}

void CProtocolAuthChainA::EstablishUser() {
    if (userEstablished_) return;
    const ProtocolUser user = ParseProtocolUser(GetParameter(), GetServerInfo());
    std::memcpy(userId_, user.userId, sizeof userId_);
    // The key text is used whole (it is bounded by the parser): the server keys with it so.
    userKey_.assign(user.key.begin(), user.key.end());
    userEstablished_ = true;
}

void CProtocolAuthChainA::DeriveRc4Key(const uint8_t hash[16], uint8_t key[16]) const {
    // The first block of the "rc4" password derivation; one-off keys stay out of the key cache.
    const std::string source = Base64Encode(userKey_.data(), userKey_.size()) + Base64Encode(hash, 16);
    Md5Digest(key, source.data(), source.size());
}

void CProtocolAuthChainA::PackAuthHeader(std::vector<uint8_t>& out) {
    EstablishUser();
    const ServerInfo& info = GetServerInfo();
    uint8_t header[36];
    RandomBytes(header, 4);
    const std::vector<uint8_t> ivKey = protocol_auth::IvAndKey(info);
    HmacMd5Of(ivKey.data(), ivKey.size(), header, 4, lastClientHash_);
    std::memcpy(header + 4, lastClientHash_, 8);
    // The id on the wire is masked by the hash; the stored one stays for later datagrams.
    StoreLe32(header + 12, LoadLe32(userId_) ^ LoadLe32(lastClientHash_ + 8));

    uint8_t block[16];
    StoreLe32(block, ObfsUnixTime());
    CAuthData& shared = protocol_auth::SharedIds(*this);
    shared.GetClientId(block + 4);
    StoreLe32(block + 8, shared.TakeConnectionId());
    StoreLe16(block + 12, info.overhead);
    block[14] = 0;
    block[15] = 0;
    const std::string aesKeySource = Base64Encode(userKey_.data(), userKey_.size()) + GetName();
    uint8_t aesKey[16];
    Md5Digest(aesKey, aesKeySource.data(), aesKeySource.size());
    Aes128CbcEncryptBlock(aesKey, block, header + 16);

    HmacMd5Of(userKey_.data(), userKey_.size(), header + 12, 20, lastServerHash_);
    std::memcpy(header + 32, lastServerHash_, 4);
    Append(out, header, sizeof header);

    DeriveRc4Key(lastClientHash_, connectionKey_);
    rc4_->send.SetKey(connectionKey_, static_cast<size_t>(rc4KeyLength_));
    rc4_->recv.SetKey(connectionKey_, static_cast<size_t>(rc4KeyLength_));
    rc4_->keyed = true;
}

void CProtocolAuthChainA::PackDataPacket(const uint8_t* data, int length, std::vector<uint8_t>& out) {
    const int r = GetRandLen(length, clientRandom_, lastClientHash_);
    const size_t start = out.size();
    uint8_t head[2];
    StoreLe16(head, static_cast<uint16_t>(length ^ LoadLe16(lastClientHash_ + 14)));
    Append(out, head, 2);

    std::vector<uint8_t> payload(static_cast<size_t>(length));
    if (length > 0) rc4_->send.ProcessString(payload.data(), data, payload.size());
    if (length == 0 || r == 0) {
        Append(out, payload.data(), payload.size());
        AppendRandom(out, static_cast<size_t>(r));
    } else {
        const int s = StartPosition(r, clientRandom_);
        std::vector<uint8_t> padding(static_cast<size_t>(r));
        RandomBytes(padding.data(), padding.size());
        Append(out, padding.data(), static_cast<size_t>(s));
        Append(out, payload.data(), payload.size());
        Append(out, padding.data() + s, static_cast<size_t>(r - s));
    }

    const std::vector<uint8_t> macKey = protocol_auth::PacketMacKey(userKey_, packId_);
    ++packId_;
    HmacMd5Of(macKey.data(), macKey.size(), out.data() + start, out.size() - start, lastClientHash_);
    Append(out, lastClientHash_, 2);
}

int CProtocolAuthChainA::ClientPreEncrypt(uint8_t*& buffer, int length, int& outLength) {
    outLength = 0;
    if (!protocol_auth::ValidPiece(buffer, length)) return kObfsFailed;
    // Sized by what is produced: a small unit or large padding cannot outgrow it.
    std::vector<uint8_t> out;
    const auto packData = [&](const uint8_t* data, int n) { PackDataPacket(data, n, out); };
    CutIntoPackets(
        buffer, length, UnitLength(), [&] { return std::min(length, kAuthDataLimit); },
        [&](const uint8_t* data, int n) {
            PackAuthHeader(out);
            packData(data, n);
        },
        packData);
    lastPieceLength_ = length;
    return HandBack(out, buffer, outLength);
}

int CProtocolAuthChainA::ClientPostDecrypt(uint8_t*& buffer, int length, int& outLength) {
    const auto unframe = [this](const uint8_t* p, size_t available, std::vector<uint8_t>& out) -> long {
        const int d = LoadLe16(p) ^ LoadLe16(lastServerHash_ + 14);
        const int r = GetRandLen(d, serverRandom_, lastServerHash_);
        if (d + r >= kMaxPacketBody) return -1;
        const size_t body = static_cast<size_t>(d + r);
        if (available < body + 4) return 0;
        const std::vector<uint8_t> macKey = protocol_auth::PacketMacKey(userKey_, recvId_);
        uint8_t mac[16];
        HmacMd5Of(macKey.data(), macKey.size(), p, body + 2, mac);
        if (std::memcmp(mac, p + body + 2, 2) != 0) return -1;
        const size_t at = 2 + (d > 0 && r > 0 ? static_cast<size_t>(StartPosition(r, serverRandom_)) : 0);
        std::vector<uint8_t> plain(static_cast<size_t>(d));
        if (d > 0) rc4_->recv.ProcessString(plain.data(), p + at, plain.size());
        size_t skip = 0;
        if (recvId_ == 1) {
            // The server's first packet opens with its MSS.
            if (d < 2) return -1;
            const int floor = static_cast<int>(GetServerInfo().overhead) + kMinUnitLength;
            const int mss = std::clamp<int>(LoadLe16(plain.data()), floor, 0xFFFF);
            serverInfo_.tcpMss = static_cast<uint16_t>(mss);
            skip = 2;
        }
        Append(out, plain.data() + skip, plain.size() - skip);
        std::memcpy(lastServerHash_, mac, sizeof lastServerHash_);
        ++recvId_;
        return static_cast<long>(body + 4);
    };
    // Nothing from the server is valid before our header keyed the connection.
    return ReceivePackets(buffer, length, outLength, !rc4_->keyed, unframe);
}

int CProtocolAuthChainA::ClientUdpPreEncrypt(uint8_t*& buffer, int length, int& outLength) {
    outLength = 0;
    if (!protocol_auth::ValidPiece(buffer, length)) return kObfsFailed;
    EstablishUser();
    const ServerInfo& info = GetServerInfo();
    uint8_t authData[3];
    RandomBytes(authData, sizeof authData);
    uint8_t hash[16];
    HmacMd5Of(info.key, protocol_auth::KeyLength(info), authData, sizeof authData, hash);
    InitFromHash(clientRandom_, hash);
    const int r = static_cast<int>(clientRandom_.Next() % 127);

    std::vector<uint8_t> out(static_cast<size_t>(length));
    uint8_t key[16];
    DeriveRc4Key(hash, key);
    if (length > 0) {
        CryptoPP::Weak::ARC4 rc4(key, static_cast<size_t>(rc4KeyLength_));
        rc4.ProcessString(out.data(), buffer, out.size());
    }
    AppendRandom(out, static_cast<size_t>(r));
    Append(out, authData, sizeof authData);
    uint8_t uid[4];
    StoreLe32(uid, LoadLe32(userId_) ^ LoadLe32(hash));
    Append(out, uid, 4);
    uint8_t check[16];
    HmacMd5Of(userKey_.data(), userKey_.size(), out.data(), out.size(), check);
    out.push_back(check[0]);
    if (!ReplaceBuffer(buffer, out.data(), out.size())) return kObfsFailed;
    outLength = static_cast<int>(out.size());
    return kObfsOk;
}

int CProtocolAuthChainA::ClientUdpPostDecrypt(uint8_t*& buffer, int length, int& outLength) {
    outLength = 0;
    if (!protocol_auth::ValidPiece(buffer, length) || length <= 8) return kObfsFailed;
    EstablishUser();
    uint8_t check[16];
    HmacMd5Of(userKey_.data(), userKey_.size(), buffer, static_cast<size_t>(length - 1), check);
    if (check[0] != buffer[length - 1]) return kObfsFailed;
    const ServerInfo& info = GetServerInfo();
    uint8_t hash[16];
    HmacMd5Of(info.key, protocol_auth::KeyLength(info), buffer + length - 8, 7, hash);
    InitFromHash(serverRandom_, hash);
    const int r = static_cast<int>(serverRandom_.Next() % 127);
    // Padding that reaches past the start would leave a negative payload: a forged datagram.
    const int payload = length - r - 8;
    if (payload < 0) return kObfsFailed;
    if (payload > 0) {
        uint8_t key[16];
        DeriveRc4Key(hash, key);
        CryptoPP::Weak::ARC4 rc4(key, static_cast<size_t>(rc4KeyLength_));
        rc4.ProcessString(buffer, static_cast<size_t>(payload));
    }
    outLength = payload;
    return kObfsOk;
}

// ---- auth_chain_b ----

CProtocolAuthChainB::CProtocolAuthChainB(const std::string& name, const std::string& parameter)
    : CProtocolAuthChainA(name, parameter) {
    // Lists exist from the start, so a padding choice never divides by an empty list.
    BuildSizeLists();
}

void CProtocolAuthChainB::SetServerInfo(ServerInfo info) {
    CProtocolAuthChainA::SetServerInfo(std::move(info));
    BuildSizeLists();
}

void CProtocolAuthChainB::SetServerInfo(const ServerInfo* info) {
    if (info == nullptr) return;
    ServerInfo copy = *info;
    SetServerInfo(std::move(copy));
}

void CProtocolAuthChainB::BuildSizeLists() {
    // The first 16 key bytes, zero-filled when the key is shorter.
    const ServerInfo& info = GetServerInfo();
    uint8_t seed[16] = {};
    std::memcpy(seed, info.key, std::min<size_t>(protocol_auth::KeyLength(info), sizeof seed));
    Xorshift128PlusState random;
    InitFromHash(random, seed);
    const auto fill = [&random](std::vector<uint32_t>& list, uint64_t modulus, uint64_t base) {
        list.assign(static_cast<size_t>(random.Next() % modulus + base), 0);
        for (uint32_t& entry : list) entry = static_cast<uint32_t>(random.Next() % 2340 % 2040 % 1440);
        std::sort(list.begin(), list.end());
    };
    fill(firstSizes_, 8, 4);
    fill(secondSizes_, 16, 8);
}

int CProtocolAuthChainB::GetRandLen(int length, Xorshift128PlusState& random, const uint8_t lastHash[16]) {
    if (length >= 1440) return 0;
    InitFromHashAndLength(random, lastHash, length);
    const uint32_t target = static_cast<uint32_t>(length) + GetServerInfo().overhead;

    const size_t count = firstSizes_.size();
    const size_t p =
        static_cast<size_t>(std::lower_bound(firstSizes_.begin(), firstSizes_.end(), target) - firstSizes_.begin());
    const size_t f = p + static_cast<size_t>(random.Next() % count);
    if (f < count) return static_cast<int>(firstSizes_[f] - target);

    const size_t count2 = secondSizes_.size();
    const size_t p2 =
        static_cast<size_t>(std::lower_bound(secondSizes_.begin(), secondSizes_.end(), target) - secondSizes_.begin());
    const size_t f2 = p2 + static_cast<size_t>(random.Next() % count2);
    if (f2 < count2) return static_cast<int>(secondSizes_[f2] - target);
    if (f2 < p2 + count2 - 1) return 0;
    return TailRandLen(length, random);
}
