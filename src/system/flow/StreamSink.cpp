#include "system/flow/StreamSink.h"

#include "base/BAssert.h"

namespace {

void OperationJob(void* user) {
    StreamSink* i = static_cast<StreamSink*>(user);
    BASSERT(i->state == STREAMSINK_STATE_OPERATION);
    i->state = STREAMSINK_STATE_BUSY;
    i->handler_send(i->user_provider, i->op_data, i->op_len);
}

void DoneJob(void* user) {
    StreamSink* i = static_cast<StreamSink*>(user);
    BASSERT(i->state == STREAMSINK_STATE_DONE);
    i->state = STREAMSINK_STATE_NONE;
    i->handler_done(i->user_user, i->done_len);
}

}  // namespace

void StreamSink_Init(StreamSink* i, StreamSink_handler_send handler_send, void* user, BReactor* reactor) {
    i->handler_send = handler_send;
    i->user_provider = user;
    i->handler_done = nullptr;
    i->user_user = nullptr;
    BJob_Init(&i->job_operation, reactor, OperationJob, i);
    BJob_Init(&i->job_done, reactor, DoneJob, i);
    i->op_data = nullptr;
    i->op_len = 0;
    i->done_len = 0;
    i->state = STREAMSINK_STATE_NONE;
    DebugObject_Init(&i->d_obj);
}

void StreamSink_Free(StreamSink* i) {
    DebugObject_Free(&i->d_obj);
    BJob_Free(&i->job_done);
    BJob_Free(&i->job_operation);
}

void StreamSink_Done(StreamSink* i, int data_len) {
    DebugObject_Access(&i->d_obj);
    BASSERT(i->state == STREAMSINK_STATE_BUSY);
    BASSERT(data_len >= 1 && data_len <= i->op_len);
    i->done_len = data_len;
    i->state = STREAMSINK_STATE_DONE;
    BJob_Set(&i->job_done);
}

void StreamSink_Sender_Init(StreamSink* i, StreamSink_handler_done handler_done, void* user) {
    DebugObject_Access(&i->d_obj);
    i->handler_done = handler_done;
    i->user_user = user;
}

void StreamSink_Sender_Send(StreamSink* i, const uint8_t* data, int data_len) {
    DebugObject_Access(&i->d_obj);
    BASSERT(i->state == STREAMSINK_STATE_NONE);
    BASSERT(i->handler_done);
    BASSERT(data_len >= 1);
    i->op_data = data;
    i->op_len = data_len;
    i->state = STREAMSINK_STATE_OPERATION;
    BJob_Set(&i->job_operation);
}

int StreamSink_IsIdle(const StreamSink* i) {
    return i->state == STREAMSINK_STATE_NONE;
}
