#include "system/flow/SinkConnector.h"

#include "base/BAssert.h"

namespace {

void InputSend(void* user, uint8_t* data, int data_len) {
    SinkConnector* o = static_cast<SinkConnector*>(user);
    BASSERT(!o->have_packet);
    o->have_packet = 1;
    o->data = data;
    o->data_len = data_len;
    if (o->output) {
        o->packet_in_output = 1;
        PacketSink_Sender_Send(o->output, data, data_len);
    }
}

void OutputDone(void* user) {
    SinkConnector* o = static_cast<SinkConnector*>(user);
    BASSERT(o->have_packet && o->packet_in_output);
    o->have_packet = 0;
    o->packet_in_output = 0;
    PacketSink_Done(&o->iface);
}

}  // namespace

void SinkConnector_Init(SinkConnector* o, int mtu, BReactor* reactor) {
    o->have_packet = 0;
    o->packet_in_output = 0;
    o->data = nullptr;
    o->data_len = 0;
    o->output = nullptr;
    PacketSink_Init(&o->iface, mtu, InputSend, o, reactor);
    DebugObject_Init(&o->d_obj);
}

void SinkConnector_ConnectOutput(SinkConnector* o, PacketSink* output) {
    DebugObject_Access(&o->d_obj);
    BASSERT(!o->output);
    BASSERT(PacketSink_GetMTU(output) >= PacketSink_GetMTU(&o->iface));
    o->output = output;
    FlowIface_SetUser(output, OutputDone, o);
    if (o->have_packet && !o->packet_in_output) {
        o->packet_in_output = 1;
        PacketSink_Sender_Send(output, o->data, o->data_len);
    }
}

void SinkConnector_DisconnectOutput(SinkConnector* o) {
    DebugObject_Access(&o->d_obj);
    BASSERT(o->output);
    if (o->packet_in_output && o->output->op.state == FLOWOP_STATE_DONE) {
        // the old output took the packet already; only its done job was still pending
        o->have_packet = 0;
        o->packet_in_output = 0;
        PacketSink_Done(&o->iface);
    }
    o->packet_in_output = 0;
    o->output = nullptr;
}
