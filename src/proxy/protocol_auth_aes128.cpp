#include "proxy/protocol_auth_aes128.h"

#include <algorithm>
#include <cstring>

#include "foundation/text.h"
#include "proxy/protocol_auth_util.h"

using protocol_auth::Append;
using protocol_auth::AppendRandom;

namespace {

constexpr int kDefaultBufferSize = 65507;

}  // namespace

CProtocol_auth_aes128_md5::CProtocol_auth_aes128_md5(const std::string& name, const std::string& parameter)
    : CProtocolAuth(name, parameter) {
    sha1_ = name == "auth_aes128_sha1";
    digestLength_ = sha1_ ? 20 : 16;
    SetIvKey(nullptr, 0, nullptr, 0);
}

void CProtocol_auth_aes128_md5::SetIvKey(const uint8_t* iv, int ivLength, const uint8_t* key, int keyLength) {
    CProtocolAuth::SetIvKey(iv, ivLength, key, keyLength);
    userEstablished_ = false;
    userKey_.clear();
    std::memset(userId_, 0, sizeof userId_);
    packId_ = 1;
    recvId_ = 1;
}

void CProtocol_auth_aes128_md5::EstablishUser() {
    if (userEstablished_) return;
    const ProtocolUser user = ParseProtocolUser(GetParameter(), GetServerInfo());
    std::memcpy(userId_, user.userId, sizeof userId_);
    if (user.fromParameter) {
        userKey_.assign(20, 0);
        if (sha1_) Sha1Digest(userKey_.data(), user.key.data(), user.key.size());
        else Md5Digest(userKey_.data(), user.key.data(), user.key.size());
        userKey_.resize(static_cast<size_t>(digestLength_));
    } else {
        userKey_.assign(user.key.begin(), user.key.end());
    }
    userEstablished_ = true;
}

void CProtocol_auth_aes128_md5::Hmac(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t length,
                                     uint8_t* out) const {
    if (sha1_) HmacSha1(key, data, keyLength, length, out);
    else HmacMd5(key, data, keyLength, length, out);
}

void CProtocol_auth_aes128_md5::PackAuthPacket(const uint8_t* data, int length, std::vector<uint8_t>& out) {
    EstablishUser();
    const int r = static_cast<int>(Xorshift128PlusNext() & (length > 400 ? 0x1FF : 0x3FF));
    const int size = r + length + 35;
    const size_t start = out.size();

    uint8_t block[16];
    StoreLe32(block, ObfsUnixTime());
    CAuthData& shared = protocol_auth::SharedIds(*this);
    shared.GetClientId(block + 4);
    StoreLe32(block + 8, shared.TakeConnectionId());
    StoreLe16(block + 12, static_cast<uint16_t>(size));
    StoreLe16(block + 14, static_cast<uint16_t>(r));

    const std::string aesKeySource = Base64Encode(userKey_.data(), userKey_.size()) + GetName();
    uint8_t aesKey[16];
    Md5Digest(aesKey, aesKeySource.data(), aesKeySource.size());

    uint8_t check[24];
    std::memcpy(check, userId_, 4);
    Aes128CbcEncryptBlock(aesKey, block, check + 4);
    const std::vector<uint8_t> ivKey = protocol_auth::IvAndKey(GetServerInfo());
    uint8_t mac[20];
    Hmac(ivKey.data(), ivKey.size(), check, 20, mac);
    std::memcpy(check + 20, mac, 4);

    uint8_t head[7];
    RandomBytes(head, 1);
    Hmac(ivKey.data(), ivKey.size(), head, 1, mac);
    std::memcpy(head + 1, mac, 6);
    Append(out, head, sizeof head);
    Append(out, check, sizeof check);
    AppendRandom(out, static_cast<size_t>(r));
    Append(out, data, static_cast<size_t>(length));
    Hmac(userKey_.data(), userKey_.size(), out.data() + start, out.size() - start, mac);
    Append(out, mac, 4);
}

void CProtocol_auth_aes128_md5::PackDataPacket(const uint8_t* data, int length, int pieceLength,
                                               std::vector<uint8_t>& out) {
    const int bufferSize = GetServerInfo().bufferSize > 0 ? GetServerInfo().bufferSize : kDefaultBufferSize;
    uint64_t q = 0;
    if (length <= 1300 && pieceLength < bufferSize) {
        const uint64_t next = Xorshift128PlusNext();
        if (length > 1100) q = next & 0x7F;
        else if (length > 900) q = next & 0xFF;
        else if (length > 400) q = next & 0x1FF;
        else q = next & 0x3FF;
    }
    const int area = static_cast<int>(q) + 1;
    const int size = area + length + 8;
    const std::vector<uint8_t> macKey = protocol_auth::PacketMacKey(userKey_, packId_);
    ++packId_;
    const size_t start = out.size();

    uint8_t head[4];
    StoreLe16(head, static_cast<uint16_t>(size));
    uint8_t mac[20];
    Hmac(macKey.data(), macKey.size(), head, 2, mac);
    std::memcpy(head + 2, mac, 2);
    Append(out, head, 4);
    const size_t areaAt = out.size();
    AppendRandom(out, static_cast<size_t>(area));
    protocol_auth::MarkPaddingArea(out.data() + areaAt, area, false);
    Append(out, data, static_cast<size_t>(length));
    Hmac(macKey.data(), macKey.size(), out.data() + start, out.size() - start, mac);
    Append(out, mac, 4);
}

int CProtocol_auth_aes128_md5::ClientPreEncrypt(uint8_t*& buffer, int length, int& outLength) {
    return PackPiece(
        buffer, length, outLength, kDataUnit, static_cast<size_t>(std::max(length, 0)) * 2 + 4096,
        [&] { return std::min(length, kAuthDataLimit); },
        [&](const uint8_t* data, int n, std::vector<uint8_t>& out) { PackAuthPacket(data, n, out); },
        [&](const uint8_t* data, int n, std::vector<uint8_t>& out) { PackDataPacket(data, n, length, out); });
}

int CProtocol_auth_aes128_md5::ClientPostDecrypt(uint8_t*& buffer, int length, int& outLength) {
    const auto unframe = [this](const uint8_t* p, size_t available, std::vector<uint8_t>& out) -> long {
        uint8_t mac[20];
        const std::vector<uint8_t> macKey = protocol_auth::PacketMacKey(userKey_, recvId_);
        Hmac(macKey.data(), macKey.size(), p, 2, mac);
        if (std::memcmp(mac, p + 2, 2) != 0) return -1;
        const size_t size = LoadLe16(p);
        if (size < 8 || size > 8191) return -1;
        if (available < size) return 0;
        Hmac(macKey.data(), macKey.size(), p, size - 4, mac);
        if (std::memcmp(mac, p + size - 4, 4) != 0) return -1;
        ++recvId_;
        const size_t area = p[4] == 0xFF ? LoadLe16(p + 5) : p[4];
        // A padding area reaching into the HMAC leaves no data: a forged packet.
        if (4 + area > size - 4) return -1;
        Append(out, p + 4 + area, size - 8 - area);
        return static_cast<long>(size);
    };
    return ReceivePackets(buffer, length, outLength, false, unframe);
}

int CProtocol_auth_aes128_md5::ClientUdpPreEncrypt(uint8_t*& buffer, int length, int& outLength) {
    outLength = 0;
    if (!protocol_auth::ValidPiece(buffer, length)) return kObfsFailed;
    EstablishUser();
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(length) + 8);
    Append(out, buffer, static_cast<size_t>(length));
    Append(out, userId_, 4);
    uint8_t mac[20];
    Hmac(userKey_.data(), userKey_.size(), out.data(), out.size(), mac);
    Append(out, mac, 4);
    return HandBack(out, buffer, outLength);
}

int CProtocol_auth_aes128_md5::ClientUdpPostDecrypt(uint8_t*& buffer, int length, int& outLength) {
    outLength = 0;
    if (!protocol_auth::ValidPiece(buffer, length) || length <= 4) return kObfsFailed;
    const ServerInfo& info = GetServerInfo();
    uint8_t mac[20];
    Hmac(info.key, protocol_auth::KeyLength(info), buffer, static_cast<size_t>(length - 4), mac);
    if (std::memcmp(mac, buffer + length - 4, 4) != 0) return kObfsFailed;
    outLength = length - 4;
    return kObfsOk;
}
