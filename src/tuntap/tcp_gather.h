// Consecutive data segments of one IPv4 TCP connection, gathered into one large segment that a
// TUN device opened with the virtio-net header takes in one write and hands to the kernel's TCP
// whole (a GSO packet).  Under load the device's cost is per packet, not per byte: each write
// wakes the receiving application and draws an acknowledgement, so a round's segments of a
// connection go together.  The bytes the application gets are the same; only the packets differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class TcpGather {
public:
    // The virtio-net header in front of every packet read from or written to such a device.
    static constexpr size_t kHeaderSize = 10;

    TcpGather();

    // Takes the packet when it continues the gathered segment (same connection, acknowledgement
    // and window, the next sequence number, and every earlier piece of full size).
    bool Extend(const uint8_t* packet, size_t length);
    // Starts a gathered segment with the packet when it is a plain IPv4 TCP data segment (ACK,
    // perhaps PSH; no IP or TCP options, not a fragment).  Only when nothing is gathered.
    bool Begin(const uint8_t* packet, size_t length);
    bool Empty() const { return segments_ == 0; }
    // The header and packet to write for what was gathered (one piece goes as it came), valid
    // until the next call; then empty again.
    const uint8_t* Finish(size_t* length);

    // A virtio-net header that asks nothing of the kernel, for a packet written as it is.
    static void PlainHeader(uint8_t out[kHeaderSize]);

private:
    std::vector<uint8_t> frame_;  // header, then the first piece's IP and TCP headers, then payload
    size_t length_ = 0;           // of frame_ in use
    int segments_ = 0;
    uint16_t pieceSize_ = 0;  // payload of the first piece: every piece but the last has it
    uint16_t lastSize_ = 0;
    uint32_t nextSeq_ = 0;
    bool push_ = false;
};

// A packet read behind the virtio-net header, made ready for the stack: a checksum the kernel left
// to the reader (checksum offload) is completed.  False for a packet the stack cannot take: a large
// segment, or a checksum place outside the packet.
bool CompleteReadPacket(const uint8_t header[TcpGather::kHeaderSize], uint8_t* packet, size_t length);
