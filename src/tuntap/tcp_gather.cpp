#include "tuntap/tcp_gather.h"

#include <cstring>

namespace {

// linux/virtio_net.h (which C++ cannot include): the header's flag and large-segment kind.
constexpr uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr uint8_t kGsoTcpV4 = 1;       // VIRTIO_NET_HDR_GSO_TCPV4
constexpr uint8_t kGsoNone = 0;        // VIRTIO_NET_HDR_GSO_NONE

constexpr size_t kIpHeader = 20;
constexpr size_t kTcpHeader = 20;
constexpr size_t kHeaders = kIpHeader + kTcpHeader;
// The largest IPv4 packet.
constexpr size_t kMaxPacket = 65535;
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kPsh = 0x08;

uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The header's fields are in the host's own order (the device's default).
void PutHost16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, sizeof(v));
}

uint16_t GetHost16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

uint32_t SumWords(const uint8_t* p, size_t n, uint32_t sum) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += Get16(p + i);
    return sum;
}

uint16_t Fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

// A segment that may be gathered: its payload size, 0 when it is of another kind.
size_t DataPayload(const uint8_t* p, size_t length) {
    if (length <= kHeaders || length > kMaxPacket) return 0;
    if (p[0] != 0x45 || Get16(p + 2) != length) return 0;     // IPv4 without options, whole
    if ((Get16(p + 6) & 0x3fff) != 0 || p[9] != 6) return 0;  // no fragment; TCP
    const uint8_t* t = p + kIpHeader;
    if ((t[12] >> 4) != 5 || (t[13] & ~kPsh) != kAck) return 0;  // no options; ACK, perhaps PSH
    return length - kHeaders;
}

}  // namespace

TcpGather::TcpGather() : frame_(kHeaderSize + kMaxPacket) {
}

void TcpGather::PlainHeader(uint8_t out[kHeaderSize]) {
    std::memset(out, 0, kHeaderSize);
}

bool TcpGather::Begin(const uint8_t* packet, size_t length) {
    const size_t payload = DataPayload(packet, length);
    if (segments_ != 0 || payload == 0) return false;
    std::memcpy(frame_.data() + kHeaderSize, packet, length);
    length_ = kHeaderSize + length;
    segments_ = 1;
    pieceSize_ = lastSize_ = uint16_t(payload);
    nextSeq_ = Get32(packet + kIpHeader + 4) + uint32_t(payload);
    push_ = (packet[kIpHeader + 13] & kPsh) != 0;
    return true;
}

bool TcpGather::Extend(const uint8_t* packet, size_t length) {
    const size_t payload = DataPayload(packet, length);
    if (segments_ == 0 || payload == 0) return false;
    const uint8_t* first = frame_.data() + kHeaderSize;
    const uint8_t* t = packet + kIpHeader;
    const uint8_t* ft = first + kIpHeader;
    // Addresses, ports, the same acknowledgement and window; it starts where the last one ended.
    if (std::memcmp(packet + 12, first + 12, 8) != 0 || std::memcmp(t, ft, 4) != 0 ||
        std::memcmp(t + 8, ft + 8, 4) != 0 || std::memcmp(t + 14, ft + 14, 2) != 0 || Get32(t + 4) != nextSeq_)
        return false;
    // The kernel cuts a gathered segment at its piece size: only the last piece may be shorter.
    if (lastSize_ != pieceSize_ || payload > pieceSize_ || length_ - kHeaderSize + payload > kMaxPacket) return false;
    std::memcpy(frame_.data() + length_, packet + kHeaders, payload);
    length_ += payload;
    segments_++;
    lastSize_ = uint16_t(payload);
    nextSeq_ += uint32_t(payload);
    if (t[13] & kPsh) push_ = true;
    return true;
}

const uint8_t* TcpGather::Finish(size_t* length) {
    uint8_t* header = frame_.data();
    PlainHeader(header);
    if (segments_ > 1) {
        uint8_t* ip = header + kHeaderSize;
        uint8_t* tcp = ip + kIpHeader;
        const size_t packet = length_ - kHeaderSize;
        Put16(ip + 2, uint16_t(packet));
        Put16(ip + 10, 0);
        Put16(ip + 10, uint16_t(~Fold(SumWords(ip, kIpHeader, 0))));
        if (push_) tcp[13] |= kPsh;
        // The kernel completes the TCP checksum: it starts from the pseudo-header's sum.
        const uint32_t pseudo = SumWords(ip + 12, 8, 0) + 6 + uint32_t(packet - kIpHeader);
        Put16(tcp + 16, Fold(pseudo));
        header[0] = kNeedsChecksum;
        header[1] = kGsoTcpV4;
        PutHost16(header + 2, uint16_t(kHeaders));   // hdr_len
        PutHost16(header + 4, pieceSize_);           // gso_size
        PutHost16(header + 6, uint16_t(kIpHeader));  // csum_start
        PutHost16(header + 8, 16);                   // csum_offset
    }
    *length = length_;
    segments_ = 0;
    length_ = 0;
    return header;
}

bool CompleteReadPacket(const uint8_t header[TcpGather::kHeaderSize], uint8_t* packet, size_t length) {
    // We never offered to take large segments; the device hands them out only before the engine
    // turned its offloads off.  The sender sends them again as plain segments.
    if (header[1] != kGsoNone) return false;
    if (!(header[0] & kNeedsChecksum)) return true;
    const size_t start = GetHost16(header + 6);
    const size_t place = start + GetHost16(header + 8);
    if (start >= length || place + 2 > length) return false;
    // The place holds the pseudo-header's sum; the sum from start to the end completes it.
    uint32_t sum = 0;
    for (size_t i = start; i < length; i += 2) {
        sum += uint32_t(packet[i]) << 8;
        if (i + 1 < length) sum += packet[i + 1];
        // Folded as it goes, so a sum of any length stays within 32 bits.
        sum = (sum & 0xffff) + (sum >> 16);
    }
    const uint16_t checksum = uint16_t(~Fold(sum));
    // As the kernel writes it: a sum of 0 goes as 0xffff, which UDP reads as "none" otherwise.
    Put16(packet + place, checksum == 0 ? 0xffff : checksum);
    return true;
}
