#include "system/flow/PacketProtoEncoder.h"

#include "base/BAssert.h"

namespace {

void OutputRecv(void* user, uint8_t* data) {
    PacketProtoEncoder* o = static_cast<PacketProtoEncoder*>(user);
    o->out_buf = data;
    PacketSource_Receiver_Recv(o->input, data + PACKETPROTO_HEADER_LEN);
}

void InputDone(void* user, int len) {
    PacketProtoEncoder* o = static_cast<PacketProtoEncoder*>(user);
    o->out_buf[0] = static_cast<uint8_t>(len & 0xff);
    o->out_buf[1] = static_cast<uint8_t>((len >> 8) & 0xff);
    PacketSource_Done(&o->iface, len + PACKETPROTO_HEADER_LEN);
}

}  // namespace

void PacketProtoEncoder_Init(PacketProtoEncoder* o, PacketSource* input, BReactor* reactor) {
    BASSERT(PacketSource_GetMTU(input) <= 65535);
    o->input = input;
    o->out_buf = nullptr;
    PacketSource_Init(&o->iface, PacketSource_GetMTU(input) + PACKETPROTO_HEADER_LEN, OutputRecv, o, reactor);
    FlowIface_SetUser(input, InputDone, o);
    DebugObject_Init(&o->d_obj);
}
