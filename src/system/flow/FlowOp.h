// The job discipline the four flow interfaces share: the user starts an operation, a job hands it
// to the provider, the provider finishes it and a second job tells the user.  No handler ever runs
// inside the call that triggered it.  Each interface keeps its own handlers and arguments and
// embeds one FlowOp for the states and jobs.
#pragma once

#include "base/DebugObject.h"
#include "system/BReactor.h"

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
