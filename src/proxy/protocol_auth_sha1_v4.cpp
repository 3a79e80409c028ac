#include "proxy/protocol_auth_sha1_v4.h"

#include <algorithm>
#include <cstring>

#include "proxy/protocol_auth_util.h"

using protocol_auth::Append;
using protocol_auth::AppendRandom;

namespace {

constexpr char kSalt[] = "auth_sha1_v4";

}  // namespace

CProtocol_auth_sha1_v4::CProtocol_auth_sha1_v4(const std::string& parameter)
    : CProtocolAuth("auth_sha1_v4", parameter) {
}

void CProtocol_auth_sha1_v4::PackAuthPacket(const uint8_t* data, int length, std::vector<uint8_t>& out) {
    const int p = length <= 400 ? static_cast<int>(static_cast<unsigned>(ObfsRandomInRange(1024)) % 1024)
                                : static_cast<int>(static_cast<unsigned>(ObfsRandomInRange(128)) % 128);
    const int area = p + 1;
    const int size = p + length + 29;
    const size_t start = out.size();

    uint8_t sizeBe[2];
    StoreBe16(sizeBe, static_cast<uint16_t>(size));
    Append(out, sizeBe, 2);
    std::vector<uint8_t> crcInput(sizeBe, sizeBe + 2);
    Append(crcInput, kSalt, sizeof kSalt - 1);
    const ServerInfo& info = GetServerInfo();
    Append(crcInput, info.key, protocol_auth::KeyLength(info));
    uint8_t crc[4];
    Crc32(crcInput.data(), crcInput.size(), crc);
    Append(out, crc, 4);

    const size_t areaAt = out.size();
    AppendRandom(out, static_cast<size_t>(area));
    protocol_auth::MarkPaddingArea(out.data() + areaAt, area, true);

    uint8_t ids[12];
    StoreLe32(ids, ObfsUnixTime());
    CAuthData& shared = protocol_auth::SharedIds(*this);
    shared.GetClientId(ids + 4);
    StoreLe32(ids + 8, shared.TakeConnectionId());
    Append(out, ids, sizeof ids);
    Append(out, data, static_cast<size_t>(length));

    const std::vector<uint8_t> macKey = protocol_auth::IvAndKey(info);
    uint8_t mac[20];
    HmacSha1(macKey.data(), out.data() + start, macKey.size(), out.size() - start, mac);
    Append(out, mac, 10);
}

void CProtocol_auth_sha1_v4::PackDataPacket(const uint8_t* data, int length, std::vector<uint8_t>& out) {
    int p = 0;
    if (length <= 400) p = static_cast<int>(static_cast<unsigned>(ObfsRandomInRange(512)) % 512);
    else if (length <= 1300) p = static_cast<int>(static_cast<unsigned>(ObfsRandomInRange(256)) % 256);
    const int area = p + 1;
    const int size = p + length + 9;
    const size_t start = out.size();

    uint8_t head[4];
    StoreBe16(head, static_cast<uint16_t>(size));
    StoreLe16(head + 2, static_cast<uint16_t>(Crc32(head, 2)));
    Append(out, head, 4);
    const size_t areaAt = out.size();
    out.resize(areaAt + static_cast<size_t>(area), 0);
    protocol_auth::MarkPaddingArea(out.data() + areaAt, area, true);
    Append(out, data, static_cast<size_t>(length));
    uint8_t adler[4];
    StoreLe32(adler, Adler32(out.data() + start, out.size() - start));
    Append(out, adler, 4);
}

int CProtocol_auth_sha1_v4::ClientPreEncrypt(uint8_t*& buffer, int length, int& outLength) {
    return PackPiece(
        buffer, length, outLength, kDataUnit, static_cast<size_t>(std::max(length, 0)) * 2 + 4096,
        [&] { return std::min(GetHeadSize(buffer, length), length); },
        [&](const uint8_t* data, int n, std::vector<uint8_t>& out) { PackAuthPacket(data, n, out); },
        [&](const uint8_t* data, int n, std::vector<uint8_t>& out) { PackDataPacket(data, n, out); });
}

int CProtocol_auth_sha1_v4::ClientPostDecrypt(uint8_t*& buffer, int length, int& outLength) {
    const auto unframe = [](const uint8_t* p, size_t available, std::vector<uint8_t>& out) -> long {
        if ((Crc32(p, 2) & 0xFFFF) != LoadLe16(p + 2)) return -1;
        const size_t size = LoadBe16(p);
        if (size < 7 || size > 8191) return -1;
        if (available < size) return 0;
        if (Adler32(p, size - 4) != LoadLe32(p + size - 4)) return -1;
        const size_t area = p[4] == 0xFF ? LoadBe16(p + 5) : p[4];
        // A padding area reaching into the checksum leaves no data: a forged packet.
        if (4 + area > size - 4) return -1;
        Append(out, p + 4 + area, size - 8 - area);
        return static_cast<long>(size);
    };
    return ReceivePackets(buffer, length, outLength, false, unframe);
}
