#include "system/flow/StreamSink.h"

#include "base/BAssert.h"

namespace {

void Operation(void* owner) {
    StreamSink* i = static_cast<StreamSink*>(owner);
    i->handler_send(i->op.user_provider, i->op_data, i->op_len);
}

void Finished(void* owner) {
    StreamSink* i = static_cast<StreamSink*>(owner);
    i->handler_done(i->op.user_user, i->done_len);
}

}  // namespace

void StreamSink_Init(StreamSink* i, StreamSink_handler_send handler_send, void* user, BReactor* reactor) {
    *i = StreamSink{};
    i->handler_send = handler_send;
    FlowOp_Init(&i->op, reactor, Operation, Finished, i, user);
}

void StreamSink_Free(StreamSink* i) {
    FlowOp_Free(&i->op);
}

void StreamSink_Done(StreamSink* i, int data_len) {
    BASSERT(data_len >= 1 && data_len <= i->op_len);
    i->done_len = data_len;
    FlowOp_Finish(&i->op);
}

void StreamSink_Sender_Init(StreamSink* i, StreamSink_handler_done handler_done, void* user) {
    FlowOp_SetUser(&i->op, user);
    i->handler_done = handler_done;
}

void StreamSink_Sender_Send(StreamSink* i, const uint8_t* data, int data_len) {
    BASSERT(i->handler_done);
    BASSERT(data_len >= 1);
    i->op_data = data;
    i->op_len = data_len;
    FlowOp_Start(&i->op);
}

int StreamSink_IsIdle(const StreamSink* i) {
    return FlowOp_IsIdle(&i->op);
}
