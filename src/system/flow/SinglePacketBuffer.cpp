#include "system/flow/SinglePacketBuffer.h"

#include "base/BAssert.h"

#include <cstdlib>

namespace {

void InputDone(void* user, int len) {
    SinglePacketBuffer* o = static_cast<SinglePacketBuffer*>(user);
    PacketSink_Sender_Send(o->output, o->buf, len);
}

void OutputDone(void* user) {
    SinglePacketBuffer* o = static_cast<SinglePacketBuffer*>(user);
    PacketSource_Receiver_Recv(o->input, o->buf);
}

}  // namespace

int SinglePacketBuffer_Init(SinglePacketBuffer* o, PacketSource* input, PacketSink* output, BReactor* reactor) {
    (void)reactor;
    BASSERT(PacketSink_GetMTU(output) >= PacketSource_GetMTU(input));
    const int mtu = PacketSource_GetMTU(input);
    o->buf = static_cast<uint8_t*>(std::malloc(mtu > 0 ? mtu : 1));
    if (!o->buf) return 0;
    o->input = input;
    o->output = output;
    FlowIface_SetUser(input, InputDone, o);
    FlowIface_SetUser(output, OutputDone, o);
    PacketSource_Receiver_Recv(input, o->buf);
    DebugObject_Init(&o->d_obj);
    return 1;
}

void SinglePacketBuffer_Free(SinglePacketBuffer* o) {
    DebugObject_Free(&o->d_obj);
    std::free(o->buf);
}
