// PacketSink -> StreamSink: writes each packet's bytes onto the stream until all are taken, then
// reports done.
#pragma once

#include "base/DebugObject.h"
#include "system/flow/ByteStream.h"
#include "system/flow/PacketSink.h"

// Provides its input; freed with FlowProvider_Free.
struct PacketStreamSender : FlowProvider<PacketSink> {
    StreamSink* output;
    uint8_t* data;
    int data_len;
    int sent;
};

void PacketStreamSender_Init(PacketStreamSender* o, StreamSink* output, int mtu, BReactor* reactor);
