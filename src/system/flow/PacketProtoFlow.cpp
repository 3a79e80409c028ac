#include "system/flow/PacketProtoFlow.h"

#include "base/BAssert.h"

int PacketProtoFlow_Init(PacketProtoFlow* o, int input_mtu, int num_packets, PacketSink* output, BReactor* reactor) {
    BASSERT(input_mtu >= 0 && input_mtu <= 65535);
    BASSERT(PacketSink_GetMTU(output) >= input_mtu + PACKETPROTO_HEADER_LEN);
    PacketWriter_Init(&o->writer, input_mtu, reactor);
    PacketProtoEncoder_Init(&o->encoder, FlowProvider_Iface(&o->writer), reactor);
    if (!PacketRingBuffer_Init(&o->ring, FlowProvider_Iface(&o->encoder), output, num_packets, reactor)) {
        FlowProvider_Free(&o->encoder);
        FlowProvider_Free(&o->writer);
        return 0;
    }
    DebugObject_Init(&o->d_obj);
    return 1;
}

void PacketProtoFlow_Free(PacketProtoFlow* o) {
    DebugObject_Free(&o->d_obj);
    PacketRingBuffer_Free(&o->ring);
    FlowProvider_Free(&o->encoder);
    FlowProvider_Free(&o->writer);
}

PacketWriter* PacketProtoFlow_GetInput(PacketProtoFlow* o) {
    return &o->writer;
}
