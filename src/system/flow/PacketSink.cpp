#include "system/flow/PacketSink.h"

#include "base/BAssert.h"

void PacketSink_Init(PacketSink* i, int mtu, PacketSink_handler_send handler_send, void* user, BReactor* reactor) {
    BASSERT(mtu >= 0);
    FlowIface_Init(i, handler_send, user, reactor);
    i->mtu = mtu;
    i->handler_cancel = nullptr;
}

void PacketSink_EnableCancel(PacketSink* i, PacketSink_handler_cancel handler_cancel) {
    i->handler_cancel = handler_cancel;
}

void PacketSink_Done(PacketSink* i) {
    FlowIface_Finish(i);
}

void PacketSink_Sender_Send(PacketSink* i, uint8_t* data, int data_len) {
    BASSERT(data_len >= 0 && data_len <= i->mtu);
    FlowIface_Start(i, data, data_len);
}

void PacketSink_Sender_RequestCancel(PacketSink* i) {
    DebugObject_Access(&i->op.d_obj);
    BASSERT(i->handler_cancel);
    // a packet the provider never saw is simply done; one it holds, it is asked to give up
    if (!FlowOp_Withdraw(&i->op) && i->op.state == FLOWOP_STATE_BUSY) {
        i->handler_cancel(i->op.user_provider);
    }
}

int PacketSink_GetMTU(const PacketSink* i) {
    return i->mtu;
}

int PacketSink_HasCancel(const PacketSink* i) {
    return i->handler_cancel != nullptr;
}
