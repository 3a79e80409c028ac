#include "system/flow/StreamSource.h"

#include "base/BAssert.h"

namespace {

void OperationJob(void* user) {
    StreamSource* i = static_cast<StreamSource*>(user);
    BASSERT(i->state == STREAMSOURCE_STATE_OPERATION);
    i->state = STREAMSOURCE_STATE_BUSY;
    i->handler_recv(i->user_provider, i->op_data, i->op_avail);
}

void DoneJob(void* user) {
    StreamSource* i = static_cast<StreamSource*>(user);
    BASSERT(i->state == STREAMSOURCE_STATE_DONE);
    i->state = STREAMSOURCE_STATE_NONE;
    i->handler_done(i->user_user, i->done_len);
}

}  // namespace

void StreamSource_Init(StreamSource* i, StreamSource_handler_recv handler_recv, void* user, BReactor* reactor) {
    i->handler_recv = handler_recv;
    i->user_provider = user;
    i->handler_done = nullptr;
    i->user_user = nullptr;
    BJob_Init(&i->job_operation, reactor, OperationJob, i);
    BJob_Init(&i->job_done, reactor, DoneJob, i);
    i->op_data = nullptr;
    i->op_avail = 0;
    i->done_len = 0;
    i->state = STREAMSOURCE_STATE_NONE;
    DebugObject_Init(&i->d_obj);
}

void StreamSource_Free(StreamSource* i) {
    DebugObject_Free(&i->d_obj);
    BJob_Free(&i->job_done);
    BJob_Free(&i->job_operation);
}

void StreamSource_Done(StreamSource* i, int data_len) {
    DebugObject_Access(&i->d_obj);
    BASSERT(i->state == STREAMSOURCE_STATE_BUSY);
    BASSERT(data_len >= 1 && data_len <= i->op_avail);
    i->done_len = data_len;
    i->state = STREAMSOURCE_STATE_DONE;
    BJob_Set(&i->job_done);
}

void StreamSource_Receiver_Init(StreamSource* i, StreamSource_handler_done handler_done, void* user) {
    DebugObject_Access(&i->d_obj);
    i->handler_done = handler_done;
    i->user_user = user;
}

void StreamSource_Receiver_Recv(StreamSource* i, uint8_t* data, int data_avail) {
    DebugObject_Access(&i->d_obj);
    BASSERT(i->state == STREAMSOURCE_STATE_NONE);
    BASSERT(i->handler_done);
    BASSERT(data_avail >= 1);
    i->op_data = data;
    i->op_avail = data_avail;
    i->state = STREAMSOURCE_STATE_OPERATION;
    BJob_Set(&i->job_operation);
}

int StreamSource_IsIdle(const StreamSource* i) {
    return i->state == STREAMSOURCE_STATE_NONE;
}
