#include "system/flow/FlowOp.h"

#include "base/BAssert.h"

namespace {

void OperationJob(void* user) {
    FlowOp* o = static_cast<FlowOp*>(user);
    BASSERT(o->state == FLOWOP_STATE_OPERATION);
    o->state = FLOWOP_STATE_BUSY;
    o->handler_operation(o->owner);
}

void DoneJob(void* user) {
    FlowOp* o = static_cast<FlowOp*>(user);
    BASSERT(o->state == FLOWOP_STATE_DONE);
    o->state = FLOWOP_STATE_NONE;
    o->handler_done(o->owner);
}

}  // namespace

void FlowOp_Init(FlowOp* o, BReactor* reactor, FlowOp_handler handler_operation, FlowOp_handler handler_done,
                 void* owner, void* user_provider) {
    o->user_provider = user_provider;
    o->user_user = nullptr;
    o->handler_operation = handler_operation;
    o->handler_done = handler_done;
    o->owner = owner;
    BJob_Init(&o->job_operation, reactor, OperationJob, o);
    BJob_Init(&o->job_done, reactor, DoneJob, o);
    o->state = FLOWOP_STATE_NONE;
    DebugObject_Init(&o->d_obj);
}

void FlowOp_Free(FlowOp* o) {
    DebugObject_Free(&o->d_obj);
    BJob_Free(&o->job_done);
    BJob_Free(&o->job_operation);
}

void FlowOp_SetUser(FlowOp* o, void* user_user) {
    DebugObject_Access(&o->d_obj);
    o->user_user = user_user;
}

void FlowOp_Start(FlowOp* o) {
    DebugObject_Access(&o->d_obj);
    BASSERT(o->state == FLOWOP_STATE_NONE);
    o->state = FLOWOP_STATE_OPERATION;
    BJob_Set(&o->job_operation);
}

void FlowOp_Finish(FlowOp* o) {
    DebugObject_Access(&o->d_obj);
    BASSERT(o->state == FLOWOP_STATE_BUSY);
    o->state = FLOWOP_STATE_DONE;
    BJob_Set(&o->job_done);
}

int FlowOp_Withdraw(FlowOp* o) {
    if (o->state != FLOWOP_STATE_OPERATION) return 0;
    BJob_Unset(&o->job_operation);
    o->state = FLOWOP_STATE_DONE;
    BJob_Set(&o->job_done);
    return 1;
}

int FlowOp_IsIdle(const FlowOp* o) {
    return o->state == FLOWOP_STATE_NONE;
}
