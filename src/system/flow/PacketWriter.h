// Lets code write packets into a PacketSource: StartPacket gives the buffer the consumer is
// currently offering (or none: the caller must then drop its packet), EndPacket completes it.
#pragma once

#include "base/DebugObject.h"
#include "system/flow/PacketSource.h"

// Provides its output; freed with FlowProvider_Free.
struct PacketWriter : FlowProvider<PacketSource> {
    uint8_t* offered;  // buffer of the consumer's outstanding request, or null
    int writing;       // between StartPacket and EndPacket
};

void PacketWriter_Init(PacketWriter* o, int mtu, BReactor* reactor);
// 1 with *buf set to MTU bytes of space, or 0 when no buffer is offered now.
int PacketWriter_StartPacket(PacketWriter* o, uint8_t** buf);
// 0 <= len <= MTU.
void PacketWriter_EndPacket(PacketWriter* o, int len);
