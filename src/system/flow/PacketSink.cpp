#include "system/flow/PacketSink.h"

#include "base/BAssert.h"

namespace {

void OperationJob(void* user) {
    PacketSink* i = static_cast<PacketSink*>(user);
    BASSERT(i->state == PACKETSINK_STATE_OPERATION);
    i->state = PACKETSINK_STATE_BUSY;
    i->handler_send(i->user_provider, i->op_data, i->op_len);
}

void DoneJob(void* user) {
    PacketSink* i = static_cast<PacketSink*>(user);
    BASSERT(i->state == PACKETSINK_STATE_DONE);
    i->state = PACKETSINK_STATE_NONE;
    i->handler_done(i->user_user);
}

}  // namespace

void PacketSink_Init(PacketSink* i, int mtu, PacketSink_handler_send handler_send, void* user, BReactor* reactor) {
    BASSERT(mtu >= 0);
    i->mtu = mtu;
    i->handler_send = handler_send;
    i->handler_cancel = nullptr;
    i->user_provider = user;
    i->handler_done = nullptr;
    i->user_user = nullptr;
    BJob_Init(&i->job_operation, reactor, OperationJob, i);
    BJob_Init(&i->job_done, reactor, DoneJob, i);
    i->op_data = nullptr;
    i->op_len = 0;
    i->state = PACKETSINK_STATE_NONE;
    DebugObject_Init(&i->d_obj);
}

void PacketSink_EnableCancel(PacketSink* i, PacketSink_handler_cancel handler_cancel) {
    i->handler_cancel = handler_cancel;
}

void PacketSink_Free(PacketSink* i) {
    DebugObject_Free(&i->d_obj);
    BJob_Free(&i->job_done);
    BJob_Free(&i->job_operation);
}

void PacketSink_Done(PacketSink* i) {
    DebugObject_Access(&i->d_obj);
    BASSERT(i->state == PACKETSINK_STATE_BUSY);
    i->state = PACKETSINK_STATE_DONE;
    BJob_Set(&i->job_done);
}

void PacketSink_Sender_Init(PacketSink* i, PacketSink_handler_done handler_done, void* user) {
    DebugObject_Access(&i->d_obj);
    i->handler_done = handler_done;
    i->user_user = user;
}

void PacketSink_Sender_Send(PacketSink* i, uint8_t* data, int data_len) {
    DebugObject_Access(&i->d_obj);
    BASSERT(i->state == PACKETSINK_STATE_NONE);
    BASSERT(i->handler_done);
    BASSERT(data_len >= 0 && data_len <= i->mtu);
    i->op_data = data;
    i->op_len = data_len;
    i->state = PACKETSINK_STATE_OPERATION;
    BJob_Set(&i->job_operation);
}

void PacketSink_Sender_RequestCancel(PacketSink* i) {
    DebugObject_Access(&i->d_obj);
    BASSERT(i->handler_cancel);
    if (i->state == PACKETSINK_STATE_OPERATION) {
        // the provider never saw the packet
        BJob_Unset(&i->job_operation);
        i->state = PACKETSINK_STATE_DONE;
        BJob_Set(&i->job_done);
    } else if (i->state == PACKETSINK_STATE_BUSY) {
        i->handler_cancel(i->user_provider);
    }
}

int PacketSink_GetMTU(const PacketSink* i) {
    return i->mtu;
}

int PacketSink_HasCancel(const PacketSink* i) {
    return i->handler_cancel != nullptr;
}

int PacketSink_IsIdle(const PacketSink* i) {
    return i->state == PACKETSINK_STATE_NONE;
}
