// PacketWriter -> PacketProtoEncoder -> PacketRingBuffer (num_packets) -> the output PacketSink:
// packets of up to input_mtu bytes written by the user leave framed with their 2-byte length.
#pragma once

#include "base/DebugObject.h"
#include "system/flow/PacketProtoEncoder.h"
#include "system/flow/PacketRingBuffer.h"
#include "system/flow/PacketWriter.h"

struct PacketProtoFlow {
    PacketWriter writer;
    PacketProtoEncoder encoder;
    PacketRingBuffer ring;
    DebugObject d_obj;
};

// 0 <= input_mtu <= 65535; the output's MTU must be at least input_mtu + 2.  0 when the ring's
// memory cannot be allocated.
int PacketProtoFlow_Init(PacketProtoFlow* o, int input_mtu, int num_packets, PacketSink* output, BReactor* reactor);
void PacketProtoFlow_Free(PacketProtoFlow* o);
PacketWriter* PacketProtoFlow_GetInput(PacketProtoFlow* o);
