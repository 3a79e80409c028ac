#include "system/flow/PacketStreamSender.h"

namespace {

void InputSend(void* user, uint8_t* data, int data_len) {
    PacketStreamSender* o = static_cast<PacketStreamSender*>(user);
    o->data = data;
    o->data_len = data_len;
    o->sent = 0;
    if (data_len == 0) {
        PacketSink_Done(&o->iface);
        return;
    }
    ByteStream_Start(o->output, data, data_len);
}

void OutputDone(void* user, int n) {
    PacketStreamSender* o = static_cast<PacketStreamSender*>(user);
    o->sent += n;
    if (o->sent < o->data_len) {
        ByteStream_Start(o->output, o->data + o->sent, o->data_len - o->sent);
        return;
    }
    PacketSink_Done(&o->iface);
}

}  // namespace

void PacketStreamSender_Init(PacketStreamSender* o, StreamSink* output, int mtu, BReactor* reactor) {
    o->output = output;
    o->data = nullptr;
    o->data_len = 0;
    o->sent = 0;
    PacketSink_Init(&o->iface, mtu, InputSend, o, reactor);
    FlowIface_SetUser(output, OutputDone, o);
    DebugObject_Init(&o->d_obj);
}
