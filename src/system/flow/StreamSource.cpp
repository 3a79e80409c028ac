#include "system/flow/StreamSource.h"

#include "base/BAssert.h"

namespace {

void Operation(void* owner) {
    StreamSource* i = static_cast<StreamSource*>(owner);
    i->handler_recv(i->op.user_provider, i->op_data, i->op_avail);
}

void Finished(void* owner) {
    StreamSource* i = static_cast<StreamSource*>(owner);
    i->handler_done(i->op.user_user, i->done_len);
}

}  // namespace

void StreamSource_Init(StreamSource* i, StreamSource_handler_recv handler_recv, void* user, BReactor* reactor) {
    *i = StreamSource{};
    i->handler_recv = handler_recv;
    FlowOp_Init(&i->op, reactor, Operation, Finished, i, user);
}

void StreamSource_Free(StreamSource* i) {
    FlowOp_Free(&i->op);
}

void StreamSource_Done(StreamSource* i, int data_len) {
    BASSERT(data_len >= 1 && data_len <= i->op_avail);
    i->done_len = data_len;
    FlowOp_Finish(&i->op);
}

void StreamSource_Receiver_Init(StreamSource* i, StreamSource_handler_done handler_done, void* user) {
    FlowOp_SetUser(&i->op, user);
    i->handler_done = handler_done;
}

void StreamSource_Receiver_Recv(StreamSource* i, uint8_t* data, int data_avail) {
    BASSERT(i->handler_done);
    BASSERT(data_avail >= 1);
    i->op_data = data;
    i->op_avail = data_avail;
    FlowOp_Start(&i->op);
}

int StreamSource_IsIdle(const StreamSource* i) {
    return FlowOp_IsIdle(&i->op);
}
