// UDP-gateway frames, shared by the tunnel engine's gateway client and the proxy engine's gateway
// server.
//
// On the stream every frame is a 2-byte little-endian length L followed by L bytes of "body":
//   flags (1) | connection id (2, little-endian) | address (4 or 16, network order) |
//   port (2, network order) | payload (the rest; may be empty)
// The IPv6 flag selects the 16-byte address. A keep-alive is sent as the bare 3-byte header.
//
// Every function checks every length it is given; none reads or writes beyond the sizes passed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/BAddr.h"

enum : uint8_t {
    UDPGW_FLAG_KEEPALIVE = 0x01,
    UDPGW_FLAG_REBIND = 0x02,
    UDPGW_FLAG_DNS = 0x04,
    UDPGW_FLAG_IPV6 = 0x08,
};

enum : size_t {
    UDPGW_LENGTH_PREFIX = 2,  // the length field in front of each body
    UDPGW_BASE_HEADER = 3,    // flags + connection id
    UDPGW_IPV4_HEADER = 9,    // 3 + 4 + 2
    UDPGW_IPV6_HEADER = 21,   // 3 + 16 + 2
    UDPGW_MAX_HEADER = 21,
    UDPGW_MAX_BODY = 65535,         // L is 16 bits
    UDPGW_KEEPALIVE_FRAME_LEN = 5,  // 03 00 01 00 00
};

// One decoded body. `data` points into the buffer that was decoded.
struct UdpGwFrame {
    uint8_t flags = 0;
    uint16_t conid = 0;
    BAddr addr;  // IPv4 or IPv6 per the IPv6 flag
    const uint8_t* data = nullptr;
    size_t dataLen = 0;
};

enum UdpGwDecodeStatus {
    UDPGW_DECODE_OK = 0,
    UDPGW_DECODE_MISSING_HEADER,  // fewer than 3 bytes
    UDPGW_DECODE_MISSING_IPV6,    // IPv6 flag set, fewer than 21 bytes
    UDPGW_DECODE_MISSING_IPV4,    // IPv6 flag clear, fewer than 9 bytes
};

// Header size for these flags: 21 with the IPv6 flag, else 9.
size_t UdpGw_HeaderSize(uint8_t flags);

// Decodes one body (no length prefix) of n bytes. Flags are reported as they are; keep-alive and
// rebind get no special treatment here. On failure `out` is left untouched.
UdpGwDecodeStatus UdpGw_DecodeBody(const uint8_t* body, size_t n, UdpGwFrame* out);

// Encodes a body (no length prefix) into out[0..cap). The IPv6 flag is set or cleared to match
// addr's type (which must be IPv4 or IPv6). Returns the body size, or 0 when the address type is
// none, the body would exceed 65535 bytes, or it does not fit in cap.
size_t UdpGw_EncodeBody(uint8_t flags, uint16_t conid, const BAddr& addr, const uint8_t* data, size_t dataLen,
                        uint8_t* out, size_t cap);

// As UdpGw_EncodeBody with the 2-byte length in front. Returns the whole frame size or 0.
size_t UdpGw_EncodeFrame(uint8_t flags, uint16_t conid, const BAddr& addr, const uint8_t* data, size_t dataLen,
                         uint8_t* out, size_t cap);

// Writes the 5-byte keep-alive frame (length 3, flags keep-alive, connection id 0). Returns 5, or
// 0 when cap is below 5.
size_t UdpGw_EncodeKeepAlive(uint8_t* out, size_t cap);

// Stream splitting: the size of the complete frame (length prefix included) at the front of
// buf[0..n), or 0 when the frame is not complete yet (fewer than 2 bytes, or fewer than L + 2).
size_t UdpGw_FrameSpan(const uint8_t* buf, size_t n);

// The gateway server's rule for a complete frame (length prefix included): taken when L > 2, the
// keep-alive flag is clear and L covers the address header for its family. Decodes into `out`
// when taken. A frame that is not taken is to be skipped whole.
bool UdpGw_ServerTakesFrame(const uint8_t* frame, size_t frameLen, UdpGwFrame* out);

// --- Conversions used by the gateway server -----------------------------------------------------

// Address-header form shared by Shadowsocks UDP and SOCKS5 UDP: address type (1 IPv4, 4 IPv6),
// address, port, payload.
enum : uint8_t { UDPGW_ATYP_IPV4 = 1, UDPGW_ATYP_IPV6 = 4 };

// Turns a taken frame (length prefix included, frameLen = L + 2) into the address-header form:
// the 5 bytes of length, flags and id become one address-type byte. Writes L - 2 bytes to out and
// returns that count, or 0 when the frame is not well formed or cap is too small. out may equal
// frame (the move is forward-safe).
size_t UdpGw_FrameToAddrForm(const uint8_t* frame, size_t frameLen, uint8_t* out, size_t cap);

// Builds a reply frame in place. buf holds 4 bytes of headroom followed by an address-header form
// of n bytes (so the address type stands at buf[4]); on success the bytes buf[0..5) are replaced
// by length, flags (IPv6 when the address type is 4, else 0) and conid, and the frame size
// (n + 4) is returned. An address type of 4 needs at least 18 bytes of address, port and payload
// after it, any other type at least 6; a shorter reply gives 0. A frame of more than 65537 bytes
// gives 0 too.
size_t UdpGw_ReplyFrameInPlace(uint8_t* buf, size_t n, uint16_t conid);
