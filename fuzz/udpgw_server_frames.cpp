// The gateway server's side of the UDP-gateway codec.  The input is read twice: as the byte
// stream the tunnel engine sends (split into frames, the frames the server takes turned into the
// address-header form a node is sent), and as a node's reply in address-header form (framed for
// the engine, which must then decode it to the same address and payload).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "system/BAddr.h"
#include "system/udpgw_proto.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// The address and port of a frame in address-header form (network order, as on the wire).
bool SameAddress(const uint8_t* form, const BAddr& addr) {
    if (addr.type == BADDR_TYPE_IPV4)
        return form[0] == UDPGW_ATYP_IPV4 && std::memcmp(form + 1, &addr.ipv4.ip, 4) == 0 &&
               std::memcmp(form + 5, &addr.ipv4.port, 2) == 0;
    return addr.type == BADDR_TYPE_IPV6 && form[0] == UDPGW_ATYP_IPV6 && std::memcmp(form + 1, addr.ipv6.ip, 16) == 0 &&
           std::memcmp(form + 17, &addr.ipv6.port, 2) == 0;
}

void EngineStream(const uint8_t* data, size_t size) {
    size_t pos = 0;
    while (size - pos > 1) {
        const size_t span = UdpGw_FrameSpan(data + pos, size - pos);
        if (span == 0) break;
        Check(span >= UDPGW_LENGTH_PREFIX && span <= size - pos);
        // Exactly the frame, as the reader queues it for the session.
        std::vector<uint8_t> frame(data + pos, data + pos + span);
        UdpGwFrame f;
        if (UdpGw_ServerTakesFrame(frame.data(), frame.size(), &f)) {
            Check(!(f.flags & UDPGW_FLAG_KEEPALIVE));
            Check(f.data >= frame.data() && f.data + f.dataLen == frame.data() + frame.size());
            // Towards a Shadowsocks node: the form fills a buffer of the frame's size.
            std::vector<uint8_t> form(frame.size());
            const size_t n = UdpGw_FrameToAddrForm(frame.data(), frame.size(), form.data(), form.size());
            Check(n == frame.size() - 4);
            Check(SameAddress(form.data(), f.addr));
            const size_t header = f.addr.type == BADDR_TYPE_IPV6 ? 19 : 7;
            Check(n == header + f.dataLen && std::memcmp(form.data() + header, f.data, f.dataLen) == 0);
            // In place, as a SOCKS relay task may do it.
            std::vector<uint8_t> inPlace(frame);
            Check(UdpGw_FrameToAddrForm(inPlace.data(), inPlace.size(), inPlace.data(), inPlace.size()) == n);
            Check(std::memcmp(inPlace.data(), form.data(), n) == 0);
        }
        pos += span;
    }
}

void NodeReply(const uint8_t* data, size_t size, uint16_t conid) {
    // Four bytes of headroom in front of the form.
    std::vector<uint8_t> buffer(size + 4);
    if (size > 0) std::memcpy(buffer.data() + 4, data, size);
    const size_t total = UdpGw_ReplyFrameInPlace(buffer.data(), size, conid);
    if (total == 0) return;
    Check(total == size + 4);
    Check(UdpGw_FrameSpan(buffer.data(), total) == total);
    UdpGwFrame f;
    Check(UdpGw_DecodeBody(buffer.data() + UDPGW_LENGTH_PREFIX, total - UDPGW_LENGTH_PREFIX, &f) == UDPGW_DECODE_OK);
    Check(f.conid == conid);
    // Any address type but IPv6 is passed on as IPv4.
    std::vector<uint8_t> typed(data, data + size);
    if (typed[0] != UDPGW_ATYP_IPV6) typed[0] = UDPGW_ATYP_IPV4;
    Check(SameAddress(typed.data(), f.addr));
    const size_t header = f.addr.type == BADDR_TYPE_IPV6 ? 19 : 7;
    Check(f.dataLen == size - header && std::memcmp(f.data, data + header, f.dataLen) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200000) return 0;
    std::vector<uint8_t> copy(data, data + size);
    EngineStream(copy.data(), copy.size());
    const uint16_t conid = size >= 2 ? static_cast<uint16_t>(data[0] | data[1] << 8) : 0;
    NodeReply(copy.data(), copy.size(), conid);
    return 0;
}
