// A PacketSink whose output comes and goes: a packet sent while no output is attached waits, and
// attaching an output passes it on at once; detaching with a packet in flight keeps it pending
// for the next output.
#pragma once

#include "base/DebugObject.h"
#include "system/flow/PacketSink.h"

// Provides its input; freed with FlowProvider_Free.
struct SinkConnector : FlowProvider<PacketSink> {
    int have_packet;       // the input gave a packet not yet reported done
    int packet_in_output;  // that packet is with the current output
    uint8_t* data;
    int data_len;
    PacketSink* output;
};

void SinkConnector_Init(SinkConnector* o, int mtu, BReactor* reactor);
// The output's MTU must be at least the connector's; no output may be attached.
void SinkConnector_ConnectOutput(SinkConnector* o, PacketSink* output);
// The old output must not be used with this connector again (free it).
void SinkConnector_DisconnectOutput(SinkConnector* o);
