// PacketSink -> StreamSink: writes each packet's bytes onto the stream until all are taken, then
// reports done.
#pragma once

#include "base/DebugObject.h"
#include "system/flow/ByteStream.h"
#include "system/flow/PacketSink.h"

struct PacketStreamSender {
    StreamSink* output;
    PacketSink input;
    uint8_t* data;
    int data_len;
    int sent;
    DebugObject d_obj;
};

void PacketStreamSender_Init(PacketStreamSender* o, StreamSink* output, int mtu, BReactor* reactor);
void PacketStreamSender_Free(PacketStreamSender* o);
PacketSink* PacketStreamSender_GetInput(PacketStreamSender* o);
