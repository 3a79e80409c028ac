#include "system/udpgw_proto.h"

#include <cstring>

namespace {

uint16_t ReadLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void WriteLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

size_t UdpGw_HeaderSize(uint8_t flags) {
    return (flags & UDPGW_FLAG_IPV6) ? UDPGW_IPV6_HEADER : UDPGW_IPV4_HEADER;
}

UdpGwDecodeStatus UdpGw_DecodeBody(const uint8_t* body, size_t n, UdpGwFrame* out) {
    if (body == nullptr || n < UDPGW_BASE_HEADER) return UDPGW_DECODE_MISSING_HEADER;
    const uint8_t flags = body[0];
    UdpGwFrame f;
    f.flags = flags;
    f.conid = ReadLe16(body + 1);
    if (flags & UDPGW_FLAG_IPV6) {
        if (n < UDPGW_IPV6_HEADER) return UDPGW_DECODE_MISSING_IPV6;
        uint16_t port;
        std::memcpy(&port, body + 19, 2);
        f.addr = BAddr_MakeIPv6(body + 3, port);
        f.data = body + UDPGW_IPV6_HEADER;
        f.dataLen = n - UDPGW_IPV6_HEADER;
    } else {
        if (n < UDPGW_IPV4_HEADER) return UDPGW_DECODE_MISSING_IPV4;
        uint32_t ip;
        uint16_t port;
        std::memcpy(&ip, body + 3, 4);
        std::memcpy(&port, body + 7, 2);
        f.addr = BAddr_MakeIPv4(ip, port);
        f.data = body + UDPGW_IPV4_HEADER;
        f.dataLen = n - UDPGW_IPV4_HEADER;
    }
    if (out) *out = f;
    return UDPGW_DECODE_OK;
}

size_t UdpGw_EncodeBody(uint8_t flags, uint16_t conid, const BAddr& addr, const uint8_t* data, size_t dataLen,
                        uint8_t* out, size_t cap) {
    size_t header;
    if (addr.type == BADDR_TYPE_IPV4) {
        flags &= static_cast<uint8_t>(~UDPGW_FLAG_IPV6);
        header = UDPGW_IPV4_HEADER;
    } else if (addr.type == BADDR_TYPE_IPV6) {
        flags |= UDPGW_FLAG_IPV6;
        header = UDPGW_IPV6_HEADER;
    } else {
        return 0;
    }
    if (dataLen > UDPGW_MAX_BODY - header) return 0;
    if (dataLen > 0 && data == nullptr) return 0;
    const size_t total = header + dataLen;
    if (out == nullptr || cap < total) return 0;
    out[0] = flags;
    WriteLe16(out + 1, conid);
    if (addr.type == BADDR_TYPE_IPV4) {
        std::memcpy(out + 3, &addr.ipv4.ip, 4);
        std::memcpy(out + 7, &addr.ipv4.port, 2);
    } else {
        std::memcpy(out + 3, addr.ipv6.ip, 16);
        std::memcpy(out + 19, &addr.ipv6.port, 2);
    }
    if (dataLen > 0) std::memmove(out + header, data, dataLen);
    return total;
}

size_t UdpGw_EncodeFrame(uint8_t flags, uint16_t conid, const BAddr& addr, const uint8_t* data, size_t dataLen,
                         uint8_t* out, size_t cap) {
    if (out == nullptr || cap < UDPGW_LENGTH_PREFIX) return 0;
    const size_t body =
        UdpGw_EncodeBody(flags, conid, addr, data, dataLen, out + UDPGW_LENGTH_PREFIX, cap - UDPGW_LENGTH_PREFIX);
    if (body == 0) return 0;
    WriteLe16(out, static_cast<uint16_t>(body));
    return body + UDPGW_LENGTH_PREFIX;
}

size_t UdpGw_EncodeKeepAlive(uint8_t* out, size_t cap) {
    if (out == nullptr || cap < UDPGW_KEEPALIVE_FRAME_LEN) return 0;
    static const uint8_t kFrame[UDPGW_KEEPALIVE_FRAME_LEN] = {0x03, 0x00, UDPGW_FLAG_KEEPALIVE, 0x00, 0x00};
    std::memcpy(out, kFrame, sizeof(kFrame));
    return sizeof(kFrame);
}

size_t UdpGw_FrameSpan(const uint8_t* buf, size_t n) {
    if (buf == nullptr || n < UDPGW_LENGTH_PREFIX) return 0;
    const size_t total = static_cast<size_t>(ReadLe16(buf)) + UDPGW_LENGTH_PREFIX;
    return n >= total ? total : 0;
}

bool UdpGw_ServerTakesFrame(const uint8_t* frame, size_t frameLen, UdpGwFrame* out) {
    if (frame == nullptr || frameLen < UDPGW_LENGTH_PREFIX) return false;
    const size_t l = ReadLe16(frame);
    if (frameLen < l + UDPGW_LENGTH_PREFIX) return false;
    if (l <= 2) return false;
    const uint8_t* body = frame + UDPGW_LENGTH_PREFIX;
    if (body[0] & UDPGW_FLAG_KEEPALIVE) return false;
    return UdpGw_DecodeBody(body, l, out) == UDPGW_DECODE_OK;
}

size_t UdpGw_FrameToAddrForm(const uint8_t* frame, size_t frameLen, uint8_t* out, size_t cap) {
    if (frame == nullptr || out == nullptr || frameLen < UDPGW_LENGTH_PREFIX) return 0;
    const size_t l = ReadLe16(frame);
    if (frameLen < l + UDPGW_LENGTH_PREFIX) return 0;
    UdpGwFrame f;
    if (UdpGw_DecodeBody(frame + UDPGW_LENGTH_PREFIX, l, &f) != UDPGW_DECODE_OK) return 0;
    const size_t n = l - 2;  // one type byte replaces flags and id
    if (cap < n) return 0;
    const uint8_t atyp = (f.flags & UDPGW_FLAG_IPV6) ? UDPGW_ATYP_IPV6 : UDPGW_ATYP_IPV4;
    // Address, port and payload start at offset 5 and move to offset 1.
    std::memmove(out + 1, frame + 5, n - 1);
    out[0] = atyp;
    return n;
}

size_t UdpGw_ReplyFrameInPlace(uint8_t* buf, size_t n, uint16_t conid) {
    if (buf == nullptr || n < 1) return 0;
    const uint8_t atyp = buf[4];
    const size_t rest = n - 1;
    const bool v6 = atyp == UDPGW_ATYP_IPV6;
    if (rest < (v6 ? 18u : 6u)) return 0;
    const size_t total = n + 4;
    if (total - UDPGW_LENGTH_PREFIX > UDPGW_MAX_BODY) return 0;
    WriteLe16(buf, static_cast<uint16_t>(total - UDPGW_LENGTH_PREFIX));
    buf[2] = v6 ? UDPGW_FLAG_IPV6 : 0;
    WriteLe16(buf + 3, conid);
    return total;
}
