// The job discipline the four flow interfaces share: the user starts an operation, a job hands it
// to the provider, the provider finishes it and a second job tells the user.  No handler ever runs
// inside the call that triggered it.  FlowOp holds the states and jobs; FlowIface adds the two
// handlers and the arguments they are called with, and each interface is a FlowIface with its own
// checks (and, for packets, the MTU) on top.
#pragma once

#include "base/BAssert.h"
#include "base/DebugObject.h"
#include "system/BReactor.h"

#include <tuple>

enum {
    FLOWOP_STATE_NONE = 1,       // idle
    FLOWOP_STATE_OPERATION = 2,  // operation job set, provider not yet told
    FLOWOP_STATE_BUSY = 3,       // provider working
    FLOWOP_STATE_DONE = 4,       // done job set, user not yet told
};

// Called with the owning interface: the first hands the operation to the provider, the second
// tells the user it finished.
typedef void (*FlowOp_handler)(void* owner);

struct FlowOp {
    void* user_provider;  // handed to the provider's handler
    void* user_user;      // handed to the user's done handler
    FlowOp_handler handler_operation;
    FlowOp_handler handler_done;
    void* owner;
    BJob job_operation;
    BJob job_done;
    int state;
    DebugObject d_obj;
};

void FlowOp_Init(FlowOp* o, BReactor* reactor, FlowOp_handler handler_operation, FlowOp_handler handler_done,
                 void* owner, void* user_provider);
void FlowOp_Free(FlowOp* o);
// The user's side: who its done handler is called for.
void FlowOp_SetUser(FlowOp* o, void* user_user);
// Idle only: the provider is told from the operation job.
void FlowOp_Start(FlowOp* o);
// Provider working only: the user is told from the done job.
void FlowOp_Finish(FlowOp* o);
// An operation the provider has not yet seen ends at once (the user is still told from the done
// job); returns 0, changing nothing, in any other state.
int FlowOp_Withdraw(FlowOp* o);
int FlowOp_IsIdle(const FlowOp* o);

// An interface whose provider is handed the arguments `Op...` and whose user is told `Done...`.
template <typename OpSig, typename DoneSig>
struct FlowIface;

template <typename... Op, typename... Done>
struct FlowIface<void(Op...), void(Done...)> {
    typedef void (*handler_operation_type)(void* user, Op...);
    typedef void (*handler_done_type)(void* user, Done...);
    handler_operation_type handler_operation;
    handler_done_type handler_done;
    std::tuple<Op...> op_args;      // of the operation in flight
    std::tuple<Done...> done_args;  // of its result, until the user is told
    FlowOp op;
};

namespace flowiface_detail {

template <typename I>
void Operation(void* owner) {
    I* i = static_cast<I*>(owner);
    std::apply([i](auto... args) { i->handler_operation(i->op.user_provider, args...); }, i->op_args);
}

template <typename I>
void Finished(void* owner) {
    I* i = static_cast<I*>(owner);
    std::apply([i](auto... args) { i->handler_done(i->op.user_user, args...); }, i->done_args);
}

}  // namespace flowiface_detail

// Provider side: the record is owned by the provider, which is handed `user`.
template <typename I>
void FlowIface_Init(I* i, typename I::handler_operation_type handler_operation, void* user, BReactor* reactor) {
    i->handler_operation = handler_operation;
    i->handler_done = nullptr;
    i->op_args = {};
    i->done_args = {};
    FlowOp_Init(&i->op, reactor, flowiface_detail::Operation<I>, flowiface_detail::Finished<I>, i, user);
}

template <typename I>
void FlowIface_Free(I* i) {
    FlowOp_Free(&i->op);
}

// User side: installs its done handler.  It may be installed again while idle (a new owner takes
// the interface).
template <typename I>
void FlowIface_SetUser(I* i, typename I::handler_done_type handler_done, void* user) {
    FlowOp_SetUser(&i->op, user);
    i->handler_done = handler_done;
}

// User side, idle only: the arguments must stay valid until done.
template <typename I, typename... Args>
void FlowIface_Start(I* i, Args... args) {
    BASSERT(i->handler_done);
    i->op_args = {args...};
    FlowOp_Start(&i->op);
}

// Provider side, while working.
template <typename I, typename... Args>
void FlowIface_Finish(I* i, Args... args) {
    i->done_args = {args...};
    FlowOp_Finish(&i->op);
}

// Idle: nothing in flight and no done pending.
template <typename I>
int FlowIface_IsIdle(const I* i) {
    return FlowOp_IsIdle(&i->op);
}

// What every component that provides one interface holds: the record it owns and its own debug
// guard.  The component sets the record up with its handlers; freeing it frees both.
template <typename I>
struct FlowProvider {
    I iface;
    DebugObject d_obj;
};

// The interface the component provides (its input or its output).
template <typename I>
I* FlowProvider_Iface(FlowProvider<I>* p) {
    return &p->iface;
}

template <typename I>
void FlowProvider_Free(FlowProvider<I>* p) {
    DebugObject_Free(&p->d_obj);
    FlowIface_Free(&p->iface);
}
