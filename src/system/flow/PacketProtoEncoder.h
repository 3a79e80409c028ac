// PacketSource of MTU m -> PacketSource of MTU m + 2: each packet gets its length in front as
// 2 bytes, little-endian.
#pragma once

#include "base/DebugObject.h"
#include "system/flow/PacketSource.h"

enum { PACKETPROTO_HEADER_LEN = 2 };

// Provides its output; freed with FlowProvider_Free.
struct PacketProtoEncoder : FlowProvider<PacketSource> {
    PacketSource* input;
    uint8_t* out_buf;
};

// The input's MTU must be at most 65535.
void PacketProtoEncoder_Init(PacketProtoEncoder* o, PacketSource* input, BReactor* reactor);
