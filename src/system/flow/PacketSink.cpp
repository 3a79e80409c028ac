#include "system/flow/PacketSink.h"

#include "base/BAssert.h"

namespace {

void Operation(void* owner) {
    PacketSink* i = static_cast<PacketSink*>(owner);
    i->handler_send(i->op.user_provider, i->op_data, i->op_len);
}

void Finished(void* owner) {
    PacketSink* i = static_cast<PacketSink*>(owner);
    i->handler_done(i->op.user_user);
}

}  // namespace

void PacketSink_Init(PacketSink* i, int mtu, PacketSink_handler_send handler_send, void* user, BReactor* reactor) {
    BASSERT(mtu >= 0);
    *i = PacketSink{};
    i->mtu = mtu;
    i->handler_send = handler_send;
    FlowOp_Init(&i->op, reactor, Operation, Finished, i, user);
}

void PacketSink_EnableCancel(PacketSink* i, PacketSink_handler_cancel handler_cancel) {
    i->handler_cancel = handler_cancel;
}

void PacketSink_Free(PacketSink* i) {
    FlowOp_Free(&i->op);
}

void PacketSink_Done(PacketSink* i) {
    FlowOp_Finish(&i->op);
}

void PacketSink_Sender_Init(PacketSink* i, PacketSink_handler_done handler_done, void* user) {
    FlowOp_SetUser(&i->op, user);
    i->handler_done = handler_done;
}

void PacketSink_Sender_Send(PacketSink* i, uint8_t* data, int data_len) {
    BASSERT(i->handler_done);
    BASSERT(data_len >= 0 && data_len <= i->mtu);
    i->op_data = data;
    i->op_len = data_len;
    FlowOp_Start(&i->op);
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

int PacketSink_IsIdle(const PacketSink* i) {
    return FlowOp_IsIdle(&i->op);
}
