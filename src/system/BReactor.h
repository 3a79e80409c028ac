// The tunnel engine's event loop: a stack of pending jobs, timers ordered by due time, and
// operations on descriptors with completion semantics.  An operation is started, its descriptor's
// interest is armed (read interest then stays until an event finds no reader), and on readiness
// the loop performs the non-blocking call and queues the completion; the handler runs later from
// the loop, never inside the call that started it.  Everything runs on the one thread that calls BReactor_Run, except
// BReactor_Quit, which any thread may call.
#pragma once

#include "base/BList.h"
#include "base/DebugObject.h"
#include "system/BTime.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct BReactor;

// ---- jobs ----------------------------------------------------------------------------------

typedef void (*BJob_handler)(void* user);

// A pending job.  Jobs form a stack: the job set last runs first.
struct BJob {
    BJob_handler handler;
    void* user;
    BJob* below;  // next job down the stack; points to itself when the job is not set
    BJob* above;  // back link
    BReactor* reactor;
    DebugObject d_obj;
};

void BJob_Init(BJob* job, BReactor* reactor, BJob_handler handler, void* user);
// Unsets the job when set.
void BJob_Free(BJob* job);
// Removes the job from the stack when set, then pushes it on top.
void BJob_Set(BJob* job);
// Removes the job when set.
void BJob_Unset(BJob* job);
int BJob_IsSet(const BJob* job);

// ---- deferred calls ------------------------------------------------------------------------

typedef void (*BReactorDeferred_handler)(void* user);

// A call the loop makes once every pending job has run, before it turns to timers, completed
// operations or the wait: for work that gathers up what a round of jobs produced (the device
// writes the packets of a round together and then looks for the kernel's answers).  Set calls
// run in the order they were set, each once per setting.
struct BReactorDeferred {
    BReactorDeferred_handler handler;
    void* user;
    BReactor* reactor;
    int set;
    BListLinks<BReactorDeferred> links;
};

void BReactorDeferred_Init(BReactorDeferred* d, BReactor* reactor, BReactorDeferred_handler handler, void* user);
// Unsets the call when set.
void BReactorDeferred_Free(BReactorDeferred* d);
// Nothing when already set.  Safe anywhere on the loop's thread: nothing runs inside the call.
void BReactorDeferred_Set(BReactorDeferred* d);

// ---- timers --------------------------------------------------------------------------------

typedef void (*BReactorTimer_handler)(void* user);

enum {
    BTIMER_STATE_IDLE = 1,
    BTIMER_STATE_RUNNING = 2,
    BTIMER_STATE_EXPIRED = 3,
};

struct BReactorTimer {
    BReactorTimer_handler handler;
    void* user;
    int pass_timer;  // the handler gets the timer record instead of the user pointer
    uint8_t state;
    btime_t interval;
    btime_t due;
    size_t heap_index;  // position in the reactor's due-time heap while running
    BListLinks<BReactorTimer> expired_links;
};

void BReactorTimer_Init(BReactorTimer* timer, btime_t interval_ms, BReactorTimer_handler handler, void* user);
// The handler is called with the timer record itself.
void BReactorTimer_InitPassTimer(BReactorTimer* timer, btime_t interval_ms, BReactorTimer_handler handler);
// Running or expired and not yet dispatched.
int BReactorTimer_IsRunning(const BReactorTimer* timer);

// Stops the timer when running; due = now + ms (saturating); running.
void BReactor_StartTimer(BReactor* reactor, BReactorTimer* timer, btime_t ms);
// BReactor_StartTimer with the timer's own interval.
void BReactor_SetTimer(BReactor* reactor, BReactorTimer* timer);
// Idle: nothing; expired: off the expired list; running: off the heap.  Then idle.
void BReactor_StopTimer(BReactor* reactor, BReactorTimer* timer);

// ---- operations on descriptors ------------------------------------------------------------

enum {
    BREACTORIO_EVENT_SUCCEEDED = 1,
    BREACTORIO_EVENT_FAILED = 2,
    BREACTORIO_EVENT_FREEING = 3,  // the reactor is being freed: the handler must BReactorIo_Free
};

enum { BREACTORIO_READ = 0, BREACTORIO_WRITE = 1 };

struct BReactorIo;
struct BReactorFd;

// Called with the operation's user pointer, the event and the bytes transferred.
typedef void (*BReactorIo_handler)(void* user, int event, uint32_t bytes);
// Performs the non-blocking call once the descriptor is ready.  Returns 0 when the call would
// block (the operation stays armed); otherwise fills io->succeeded, io->bytes and io->error
// (an errno value on failure) and returns 1.  Runs inside the loop's wait: it must not call out.
typedef int (*BReactorIo_perform)(BReactorIo* io);

struct BReactorIo {
    BReactor* reactor;
    void* user;
    BReactorIo_handler handler;
    BListLinks<BReactorIo> registered_links;
    int completed;      // queued for its handler
    size_t heap_index;  // position among the queued completions while queued
    uint64_t sequence;  // the reactor's count of completions when this one was queued
    // The loop serves completions by the bytes their sources have moved: in the order of where
    // each starts (`start`: where the source's last dispatched operation ended, `end`, or where the
    // loop stands when that is further on), then of where it ends (`finish`: the start plus this
    // operation's bytes).
    uint64_t start;
    uint64_t finish;
    uint64_t end;
    int succeeded;
    uint32_t bytes;
    int error;
    // the outstanding operation
    BReactorFd* fd;  // null when nothing is outstanding
    int dir;
    BReactorIo_perform perform;
};

// A descriptor the reactor watches.  One read and one write operation may be outstanding at once.
struct BReactorFd {
    BReactor* reactor;
    int fd;
    BReactorIo* ops[2];   // armed read and write operations
    uint32_t registered;  // events currently registered with epoll (0: not registered)
    DebugObject d_obj;
};

// Binds the descriptor to the reactor (nothing is armed yet).  The descriptor must be non-blocking.
void BReactorFd_Init(BReactorFd* rfd, BReactor* reactor, int fd);
// No operation may be outstanding.  Does not close the descriptor.
void BReactorFd_Free(BReactorFd* rfd);

void BReactorIo_Init(BReactorIo* io, BReactor* reactor, void* user, BReactorIo_handler handler);
// Cancels an outstanding operation, drops a queued completion, unregisters the record.
void BReactorIo_Free(BReactorIo* io);
// Starts an operation: arms the descriptor for reading or writing.  `perform` runs when it is
// ready; its result reaches the handler from the loop.  Nothing may be outstanding on `io`, and
// no other operation in that direction on `rfd`.
void BReactorIo_Start(BReactorIo* io, BReactorFd* rfd, int dir, BReactorIo_perform perform);
// The same, but performs the operation at once and arms the descriptor only when it would block
// (a send to a socket with room goes out inside the call).  The handler still runs from the loop.
// Only for operations whose perform tells "would block" itself (not a connect).
void BReactorIo_StartNow(BReactorIo* io, BReactorFd* rfd, int dir, BReactorIo_perform perform);
// Queues a completion directly, e.g. for a result known when the operation started.
void BReactorIo_Post(BReactorIo* io, int succeeded, uint32_t bytes, int error);
// Cancels the outstanding operation (disarms it) and drops a queued completion; no handler runs.
void BReactorIo_Cancel(BReactorIo* io);
// Started and waiting for its descriptor (not yet performed).
int BReactorIo_IsArmed(const BReactorIo* io);
// Outstanding: started or completed and not yet dispatched.
int BReactorIo_IsBusy(const BReactorIo* io);
// Blocks until this operation completes (without dispatching anything else) and takes its result:
// returns the succeeded flag, stores the byte count.  Other descriptors' readiness stays pending.
int BReactorIo_Wait(BReactorIo* io, uint32_t* bytes);

// ---- the reactor ---------------------------------------------------------------------------

struct BReactor {
    std::atomic<int> exiting;
    std::atomic<int> exit_code;
    BJob* jobs_top;
    std::vector<BReactorTimer*> timer_heap;  // min-heap by (due, record address)
    BList<BReactorTimer, &BReactorTimer::expired_links> expired;
    BList<BReactorIo, &BReactorIo::registered_links> registered;
    std::vector<BReactorIo*> completed;  // queued completions, a min-heap by (start, finish, sequence)
    uint64_t completions = 0;            // completions queued so far
    uint64_t served = 0;                 // where the loop stands: the start dispatched last
    BList<BReactorDeferred, &BReactorDeferred::links> deferred;
    int epoll_fd = -1;
    uint64_t registration_changes = 0;  // epoll_ctl calls on descriptors, for tests
    int wake_fd = -1;                   // eventfd: BReactor_Quit from another thread wakes the wait at once
    std::mutex wake_mutex;              // keeps wake_fd valid while another thread writes to it
    DebugObject d_obj;
};

// Result 1, or 0 after logging "Reactor failed to initialize".
int BReactor_Init(BReactor* reactor);
// Calls every still registered operation's handler with BREACTORIO_EVENT_FREEING, then closes.
void BReactor_Free(BReactor* reactor);
// Runs until a quit is requested; returns the exit code.  The loop takes in the descriptors found
// ready and the timers due, dispatches those timers, then the queued completions, each followed by
// every job it set, in fair order: first the one whose source has moved the fewest bytes, a source
// that becomes ready starting from where the loop stands, and of those that stand together the
// smaller operation.  So one that moves a datagram at a time is not held to one operation for each
// large read of the others.  It looks for readiness again once nothing is queued (then it waits)
// or a short while has passed.
int BReactor_Run(BReactor* reactor);
// Asks the loop to end with this exit code before its next iteration.  Any thread; harmless on a
// reactor that is not initialised.
void BReactor_Quit(BReactor* reactor, int exit_code);
// Runs jobs from the top of the stack until `marker` is on top (1) or a quit was requested (0).
// The marker itself is not run; afterwards the caller unsets it when it is still set.
int BReactor_RunJobsUntil(BReactor* reactor, BJob* marker);
