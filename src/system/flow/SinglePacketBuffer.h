// PacketSource -> PacketSink through one buffer: reads a packet, passes it on, and asks for the
// next one only when the output reported done.
#pragma once

#include "base/DebugObject.h"
#include "system/flow/PacketSink.h"
#include "system/flow/PacketSource.h"

struct SinglePacketBuffer {
    PacketSource* input;
    PacketSink* output;
    uint8_t* buf;
    DebugObject d_obj;
};

// The output's MTU must be at least the input's.  Allocates the buffer (0 on failure) and asks
// for the first packet at once.
int SinglePacketBuffer_Init(SinglePacketBuffer* o, PacketSource* input, PacketSink* output, BReactor* reactor);
void SinglePacketBuffer_Free(SinglePacketBuffer* o);
