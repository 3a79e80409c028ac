#include "system/flow/PacketSource.h"

#include "base/BAssert.h"

namespace {

void OperationJob(void* user) {
    PacketSource* i = static_cast<PacketSource*>(user);
    BASSERT(i->state == PACKETSOURCE_STATE_OPERATION);
    i->state = PACKETSOURCE_STATE_BUSY;
    i->handler_recv(i->user_provider, i->op_data);
}

void DoneJob(void* user) {
    PacketSource* i = static_cast<PacketSource*>(user);
    BASSERT(i->state == PACKETSOURCE_STATE_DONE);
    i->state = PACKETSOURCE_STATE_NONE;
    i->handler_done(i->user_user, i->done_len);
}

}  // namespace

void PacketSource_Init(PacketSource* i, int mtu, PacketSource_handler_recv handler_recv, void* user,
                       BReactor* reactor) {
    BASSERT(mtu >= 0);
    i->mtu = mtu;
    i->handler_recv = handler_recv;
    i->user_provider = user;
    i->handler_done = nullptr;
    i->user_user = nullptr;
    BJob_Init(&i->job_operation, reactor, OperationJob, i);
    BJob_Init(&i->job_done, reactor, DoneJob, i);
    i->op_data = nullptr;
    i->done_len = 0;
    i->state = PACKETSOURCE_STATE_NONE;
    DebugObject_Init(&i->d_obj);
}

void PacketSource_Free(PacketSource* i) {
    DebugObject_Free(&i->d_obj);
    BJob_Free(&i->job_done);
    BJob_Free(&i->job_operation);
}

void PacketSource_Done(PacketSource* i, int data_len) {
    DebugObject_Access(&i->d_obj);
    BASSERT(i->state == PACKETSOURCE_STATE_BUSY);
    BASSERT(data_len >= 0 && data_len <= i->mtu);
    i->done_len = data_len;
    i->state = PACKETSOURCE_STATE_DONE;
    BJob_Set(&i->job_done);
}

void PacketSource_Receiver_Init(PacketSource* i, PacketSource_handler_done handler_done, void* user) {
    DebugObject_Access(&i->d_obj);
    i->handler_done = handler_done;
    i->user_user = user;
}

void PacketSource_Receiver_Recv(PacketSource* i, uint8_t* data) {
    DebugObject_Access(&i->d_obj);
    BASSERT(i->state == PACKETSOURCE_STATE_NONE);
    BASSERT(i->handler_done);
    i->op_data = data;
    i->state = PACKETSOURCE_STATE_OPERATION;
    BJob_Set(&i->job_operation);
}

int PacketSource_GetMTU(const PacketSource* i) {
    return i->mtu;
}

int PacketSource_IsIdle(const PacketSource* i) {
    return i->state == PACKETSOURCE_STATE_NONE;
}
