#include "system/flow/PacketSource.h"

#include "base/BAssert.h"

namespace {

void Operation(void* owner) {
    PacketSource* i = static_cast<PacketSource*>(owner);
    i->handler_recv(i->op.user_provider, i->op_data);
}

void Finished(void* owner) {
    PacketSource* i = static_cast<PacketSource*>(owner);
    i->handler_done(i->op.user_user, i->done_len);
}

}  // namespace

void PacketSource_Init(PacketSource* i, int mtu, PacketSource_handler_recv handler_recv, void* user,
                       BReactor* reactor) {
    BASSERT(mtu >= 0);
    *i = PacketSource{};
    i->mtu = mtu;
    i->handler_recv = handler_recv;
    FlowOp_Init(&i->op, reactor, Operation, Finished, i, user);
}

void PacketSource_Free(PacketSource* i) {
    FlowOp_Free(&i->op);
}

void PacketSource_Done(PacketSource* i, int data_len) {
    BASSERT(data_len >= 0 && data_len <= i->mtu);
    i->done_len = data_len;
    FlowOp_Finish(&i->op);
}

void PacketSource_Receiver_Init(PacketSource* i, PacketSource_handler_done handler_done, void* user) {
    FlowOp_SetUser(&i->op, user);
    i->handler_done = handler_done;
}

void PacketSource_Receiver_Recv(PacketSource* i, uint8_t* data) {
    BASSERT(i->handler_done);
    i->op_data = data;
    FlowOp_Start(&i->op);
}

int PacketSource_GetMTU(const PacketSource* i) {
    return i->mtu;
}

int PacketSource_IsIdle(const PacketSource* i) {
    return FlowOp_IsIdle(&i->op);
}
