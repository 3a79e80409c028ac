#include "system/BReactor.h"
#include "system/IndexedHeap.h"

#include "base/BAssert.h"
#include "base/BLog.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_BReactor

namespace {

const char kSource[] = "system\\BReactor";
// Descriptors taken from one epoll_wait: enough for every connection of a busy engine, so that
// one ready now does not wait for the looks after it.
constexpr int kMaxEvents = 1024;
// epoll_wait takes an int; longer waits are cut to this and repeated.
constexpr btime_t kMaxWaitMs = INT_MAX - 1;
// How long the loop serves what it has queued before it looks for readiness again: what became
// ready meanwhile (a game's datagram, an answer on the UDP gateway's link) waits about this long
// behind a busy engine's downloads, plus the operation under way.
constexpr auto kLookAgainAfter = std::chrono::microseconds(250);

// ---- timer heap ----

bool TimerBefore(const BReactorTimer* a, const BReactorTimer* b) {
    if (a->due != b->due) return a->due < b->due;
    return std::less<const BReactorTimer*>()(a, b);
}

using TimerHeap = IndexedHeap<BReactorTimer, TimerBefore>;

// Moves the first timer and every timer due at or before `limit` to the expired list, in order.
void ExpireUpTo(BReactor* r, btime_t limit) {
    while (!r->timer_heap.empty() && r->timer_heap[0]->due <= limit) {
        BReactorTimer* t = r->timer_heap[0];
        TimerHeap::Remove(r->timer_heap, t);
        r->expired.Append(t);
        t->state = BTIMER_STATE_EXPIRED;
    }
}

// ---- queued completions ----

bool CompletionBefore(const BReactorIo* a, const BReactorIo* b) {
    if (a->start != b->start) return a->start < b->start;
    if (a->finish != b->finish) return a->finish < b->finish;
    return a->sequence < b->sequence;
}

using CompletionHeap = IndexedHeap<BReactorIo, CompletionBefore>;

// A source that was idle starts where the loop stands: it gets no credit for the time it had
// nothing to do, and waits for none of the bytes the others moved meanwhile.  An operation counts
// its bytes and one more, so that one that moved nothing is not free; of those that start
// together, a small one goes before the large ones.
void CompletedAppend(BReactor* r, BReactorIo* io) {
    io->start = std::max(r->served, io->end);
    io->finish = io->start + io->bytes + 1;
    io->sequence = ++r->completions;
    CompletionHeap::Insert(r->completed, io);
    io->completed = 1;
}

void CompletedRemove(BReactor* r, BReactorIo* io) {
    CompletionHeap::Remove(r->completed, io);
    io->completed = 0;
}

// The completion that comes next, off the queue.
BReactorIo* TakeNextCompletion(BReactor* r) {
    BReactorIo* io = r->completed.front();
    CompletedRemove(r, io);
    r->served = io->start;
    io->end = io->finish;
    return io;
}

// ---- descriptor registration ----

uint32_t WantedEvents(const BReactorFd* rfd) {
    return (rfd->ops[BREACTORIO_READ] ? uint32_t(EPOLLIN) : 0u) |
           (rfd->ops[BREACTORIO_WRITE] ? uint32_t(EPOLLOUT) : 0u);
}

// Sets the registration to exactly `events` (0 removes it).  Returns 0 or an errno value.
int SetRegistration(BReactorFd* rfd, uint32_t events) {
    if (events == rfd->registered) return 0;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = rfd;
    int rc;
    if (events == 0) rc = epoll_ctl(rfd->reactor->epoll_fd, EPOLL_CTL_DEL, rfd->fd, nullptr);
    else if (rfd->registered == 0) rc = epoll_ctl(rfd->reactor->epoll_fd, EPOLL_CTL_ADD, rfd->fd, &ev);
    else rc = epoll_ctl(rfd->reactor->epoll_fd, EPOLL_CTL_MOD, rfd->fd, &ev);
    if (rc != 0) return errno;
    rfd->registered = events;
    rfd->reactor->registration_changes++;
    return 0;
}

void Disarm(BReactorIo* io) {
    BReactorFd* rfd = io->fd;
    BASSERT(rfd->ops[io->dir] == io);
    rfd->ops[io->dir] = nullptr;
    io->fd = nullptr;
    // The registration is narrowed lazily, when an event shows it is stale: a stream that keeps
    // reading costs no epoll_ctl per operation.
}

void ProcessFdEvents(BReactor* r, BReactorFd* rfd, uint32_t events) {
    static const uint32_t kReady[2] = {EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP, EPOLLOUT | EPOLLERR | EPOLLHUP};
    // Readiness nobody waits for any more: interest left from an earlier operation.
    uint32_t stale = 0;
    if ((events & EPOLLIN) && !rfd->ops[BREACTORIO_READ]) stale |= EPOLLIN;
    if ((events & EPOLLOUT) && !rfd->ops[BREACTORIO_WRITE]) stale |= EPOLLOUT;
    for (int dir = 0; dir < 2; dir++) {
        BReactorIo* io = rfd->ops[dir];
        if (!io || !(events & kReady[dir])) continue;
        if (io->perform(io)) {
            Disarm(io);
            CompletedAppend(r, io);
        }
    }
    // Read interest stays while nothing shows it stale: the handler nearly always starts the next
    // read, and keeping it saves two epoll_ctl calls a datagram.  Write interest goes at once, as
    // a writable socket would wake every wait.
    const uint32_t wanted = WantedEvents(rfd);
    const uint32_t keep = wanted | (rfd->registered & EPOLLIN & ~stale);
    if ((events & (EPOLLERR | EPOLLHUP)) || (rfd->registered & ~keep)) {
        const uint32_t narrowed = (events & (EPOLLERR | EPOLLHUP)) ? wanted : keep;
        if (SetRegistration(rfd, narrowed) != 0) {
            // cannot narrow it: drop it entirely rather than spin on a stale event
            SetRegistration(rfd, 0);
        }
    }
}

// Queues the completions of what became ready, then moves the timers due by now to the
// expired list.  Blocks only when nothing is queued: until a descriptor is ready, the first timer
// is due or a quit wakes it; with work queued it only looks, so that sources which became ready
// meanwhile join the queue instead of waiting for it to run out.
void Collect(BReactor* r) {
    const bool queued = !r->completed.empty() || !r->expired.IsEmpty();
    int timeout = 0;
    bool timed = false;  // blocked until the first timer's due time
    if (!queued) {
        timeout = -1;
        if (!r->timer_heap.empty()) {
            const btime_t now = BTime_GetMs();
            const btime_t due = r->timer_heap[0]->due;
            if (due <= now) {
                timeout = 0;
            } else if (due - now > kMaxWaitMs) {
                timeout = static_cast<int>(kMaxWaitMs);  // cut, and waited again at the next look
            } else {
                timeout = static_cast<int>(due - now);
                timed = true;
            }
        }
    }

    epoll_event events[kMaxEvents];
    const int n = epoll_wait(r->epoll_fd, events, kMaxEvents, timeout);
    if (n < 0) {
        BASSERT_FORCE_SRC(errno == EINTR, kSource);
    } else if (n > 0) {
        BLog(BLOG_DEBUG, "epoll_wait returned events");
        for (int i = 0; i < n; i++) {
            if (events[i].data.ptr == nullptr) {
                uint64_t value;
                ssize_t rd = read(r->wake_fd, &value, sizeof(value));
                (void)rd;
                continue;
            }
            ProcessFdEvents(r, static_cast<BReactorFd*>(events[i].data.ptr), events[i].events);
        }
    }

    if (r->timer_heap.empty()) return;
    btime_t limit = BTime_GetMs();
    // The wait ran out for the first timer: it is due even when the clock reads a little short.
    if (n == 0 && timed) {
        BLog(BLOG_DEBUG, "epoll_wait timed out: %d", timeout);
        limit = std::max(limit, r->timer_heap[0]->due);
    }
    ExpireUpTo(r, limit);
}

// Runs every pending job, then the deferred calls, each followed by the jobs it set.  false when
// a quit was requested.
bool RunJobs(BReactor* r) {
    for (;;) {
        if (r->exiting.load()) return false;
        if (BJob* job = r->jobs_top) {
            BJob_Unset(job);
            job->handler(job->user);
            continue;
        }
        if (BReactorDeferred* d = r->deferred.first) {
            BReactorDeferred_Free(d);
            d->handler(d->user);
            continue;
        }
        return true;
    }
}

btime_t SaturatingAdd(btime_t a, btime_t b) {
    btime_t out;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
    return out;
}

}  // namespace

// ---- jobs ----

void BJob_Init(BJob* job, BReactor* reactor, BJob_handler handler, void* user) {
    job->handler = handler;
    job->user = user;
    job->below = job;
    job->above = nullptr;
    job->reactor = reactor;
    DebugObject_Init(&job->d_obj);
}

void BJob_Free(BJob* job) {
    DebugObject_Access(&job->d_obj);
    BJob_Unset(job);
    DebugObject_Free(&job->d_obj);
}

int BJob_IsSet(const BJob* job) {
    return job->below != job;
}

void BJob_Unset(BJob* job) {
    DebugObject_Access(&job->d_obj);
    if (!BJob_IsSet(job)) return;
    BReactor* r = job->reactor;
    if (job->above) job->above->below = job->below;
    else r->jobs_top = job->below;
    if (job->below) job->below->above = job->above;
    job->below = job;
    job->above = nullptr;
}

void BJob_Set(BJob* job) {
    DebugObject_Access(&job->d_obj);
    BJob_Unset(job);
    BReactor* r = job->reactor;
    job->below = r->jobs_top;
    job->above = nullptr;
    if (r->jobs_top) r->jobs_top->above = job;
    r->jobs_top = job;
}

// ---- deferred calls ----

void BReactorDeferred_Init(BReactorDeferred* d, BReactor* reactor, BReactorDeferred_handler handler, void* user) {
    d->handler = handler;
    d->user = user;
    d->reactor = reactor;
    d->set = 0;
    d->links = {};
}

void BReactorDeferred_Free(BReactorDeferred* d) {
    if (!d->set) return;
    d->reactor->deferred.Remove(d);
    d->set = 0;
}

void BReactorDeferred_Set(BReactorDeferred* d) {
    if (d->set) return;
    d->reactor->deferred.Append(d);
    d->set = 1;
}

// ---- timers ----

void BReactorTimer_Init(BReactorTimer* timer, btime_t interval_ms, BReactorTimer_handler handler, void* user) {
    timer->handler = handler;
    timer->user = user;
    timer->pass_timer = 0;
    timer->state = BTIMER_STATE_IDLE;
    timer->interval = interval_ms;
    timer->due = 0;
    timer->heap_index = 0;
    timer->expired_links = {};
}

void BReactorTimer_InitPassTimer(BReactorTimer* timer, btime_t interval_ms, BReactorTimer_handler handler) {
    BReactorTimer_Init(timer, interval_ms, handler, nullptr);
    timer->pass_timer = 1;
}

int BReactorTimer_IsRunning(const BReactorTimer* timer) {
    return timer->state != BTIMER_STATE_IDLE;
}

void BReactor_StartTimer(BReactor* reactor, BReactorTimer* timer, btime_t ms) {
    DebugObject_Access(&reactor->d_obj);
    BReactor_StopTimer(reactor, timer);
    timer->due = SaturatingAdd(BTime_GetMs(), ms);
    timer->state = BTIMER_STATE_RUNNING;
    TimerHeap::Insert(reactor->timer_heap, timer);
}

void BReactor_SetTimer(BReactor* reactor, BReactorTimer* timer) {
    BReactor_StartTimer(reactor, timer, timer->interval);
}

void BReactor_StopTimer(BReactor* reactor, BReactorTimer* timer) {
    switch (timer->state) {
    case BTIMER_STATE_EXPIRED: reactor->expired.Remove(timer); break;
    case BTIMER_STATE_RUNNING: TimerHeap::Remove(reactor->timer_heap, timer); break;
    default: break;
    }
    timer->state = BTIMER_STATE_IDLE;
}

// ---- descriptors and operations ----

void BReactorFd_Init(BReactorFd* rfd, BReactor* reactor, int fd) {
    rfd->reactor = reactor;
    rfd->fd = fd;
    rfd->ops[0] = rfd->ops[1] = nullptr;
    rfd->registered = 0;
    DebugObject_Init(&rfd->d_obj);
}

void BReactorFd_Free(BReactorFd* rfd) {
    DebugObject_Free(&rfd->d_obj);
    BASSERT(!rfd->ops[0] && !rfd->ops[1]);
    if (rfd->registered) {
        epoll_ctl(rfd->reactor->epoll_fd, EPOLL_CTL_DEL, rfd->fd, nullptr);
        rfd->registered = 0;
    }
}

void BReactorIo_Init(BReactorIo* io, BReactor* reactor, void* user, BReactorIo_handler handler) {
    io->reactor = reactor;
    io->user = user;
    io->handler = handler;
    io->completed = 0;
    io->heap_index = 0;
    io->sequence = 0;
    io->start = 0;
    io->finish = 0;
    io->end = 0;
    io->succeeded = 0;
    io->bytes = 0;
    io->error = 0;
    io->fd = nullptr;
    io->dir = BREACTORIO_READ;
    io->perform = nullptr;
    reactor->registered.Prepend(io);
}

void BReactorIo_Free(BReactorIo* io) {
    BReactorIo_Cancel(io);
    io->reactor->registered.Remove(io);
}

namespace {

// An operation starts idle, on a descriptor with none in that direction.
void CheckStart(const BReactorIo* io, const BReactorFd* rfd, int dir) {
    DebugObject_Access(&rfd->d_obj);
    BASSERT(!io->fd && !io->completed);
    BASSERT(dir == BREACTORIO_READ || dir == BREACTORIO_WRITE);
    BASSERT(!rfd->ops[dir]);
}

}  // namespace

void BReactorIo_Start(BReactorIo* io, BReactorFd* rfd, int dir, BReactorIo_perform perform) {
    CheckStart(io, rfd, dir);
    io->fd = rfd;
    io->dir = dir;
    io->perform = perform;
    rfd->ops[dir] = io;
    const int err = SetRegistration(rfd, rfd->registered | WantedEvents(rfd));
    if (err != 0) {
        Disarm(io);
        BReactorIo_Post(io, 0, 0, err);
    }
}

void BReactorIo_StartNow(BReactorIo* io, BReactorFd* rfd, int dir, BReactorIo_perform perform) {
    CheckStart(io, rfd, dir);
    io->dir = dir;
    io->perform = perform;
    // Done at once, as a send to a socket with room is: only the completion waits for the loop.
    if (perform(io)) {
        CompletedAppend(io->reactor, io);
        return;
    }
    BReactorIo_Start(io, rfd, dir, perform);
}

void BReactorIo_Post(BReactorIo* io, int succeeded, uint32_t bytes, int error) {
    BASSERT(!io->fd && !io->completed);
    io->succeeded = succeeded;
    io->bytes = bytes;
    io->error = error;
    CompletedAppend(io->reactor, io);
}

void BReactorIo_Cancel(BReactorIo* io) {
    if (io->fd) Disarm(io);
    if (io->completed) CompletedRemove(io->reactor, io);
}

int BReactorIo_IsArmed(const BReactorIo* io) {
    return io->fd != nullptr;
}

int BReactorIo_IsBusy(const BReactorIo* io) {
    return io->fd != nullptr || io->completed;
}

int BReactorIo_Wait(BReactorIo* io, uint32_t* bytes) {
    if (io->completed) {
        CompletedRemove(io->reactor, io);
    } else {
        BASSERT_FORCE_SRC(io->fd != nullptr, kSource);
        pollfd p{};
        p.fd = io->fd->fd;
        p.events = io->dir == BREACTORIO_READ ? POLLIN : POLLOUT;
        for (;;) {
            const int n = poll(&p, 1, -1);
            if (n < 0) {
                BASSERT_FORCE_SRC(errno == EINTR, kSource);
                continue;
            }
            if (io->perform(io)) break;
        }
        Disarm(io);
    }
    if (bytes) *bytes = io->bytes;
    return io->succeeded;
}

// ---- reactor ----

int BReactor_Init(BReactor* reactor) {
    BLog(BLOG_DEBUG, "Reactor initializing");
    reactor->exiting.store(0);
    reactor->exit_code.store(0);
    reactor->jobs_top = nullptr;
    reactor->timer_heap.clear();
    reactor->expired = {};
    reactor->registered = {};
    reactor->completed.clear();
    reactor->completions = 0;
    reactor->served = 0;
    reactor->deferred = {};
    reactor->registration_changes = 0;

    reactor->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (reactor->epoll_fd < 0) {
        BLog(BLOG_ERROR, "epoll_create1 failed");
        goto fail0;
    }
    {
        const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd < 0) {
            BLog(BLOG_ERROR, "eventfd failed");
            goto fail1;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        if (epoll_ctl(reactor->epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
            BLog(BLOG_ERROR, "epoll_ctl failed");
            close(wake_fd);
            goto fail1;
        }
        std::lock_guard<std::mutex> lock(reactor->wake_mutex);
        reactor->wake_fd = wake_fd;
    }
    DebugObject_Init(&reactor->d_obj);
    return 1;

fail1:
    close(reactor->epoll_fd);
    reactor->epoll_fd = -1;
fail0:
    BLog(BLOG_ERROR, "Reactor failed to initialize");
    return 0;
}

void BReactor_Free(BReactor* reactor) {
    DebugObject_Access(&reactor->d_obj);
    while (BReactorIo* io = reactor->registered.first) {
        io->handler(io->user, BREACTORIO_EVENT_FREEING, 0);
        BASSERT_FORCE_SRC(reactor->registered.first != io, kSource);
    }
    BLog(BLOG_DEBUG, "Reactor freeing");
    int wake_fd;
    {
        std::lock_guard<std::mutex> lock(reactor->wake_mutex);
        wake_fd = reactor->wake_fd;
        reactor->wake_fd = -1;
    }
    BASSERT_FORCE_SRC(close(wake_fd) == 0, kSource);
    BASSERT_FORCE_SRC(close(reactor->epoll_fd) == 0, kSource);
    reactor->epoll_fd = -1;
    reactor->timer_heap.clear();
    reactor->timer_heap.shrink_to_fit();
    reactor->completed.clear();
    reactor->completed.shrink_to_fit();
    DebugObject_Free(&reactor->d_obj);
}

int BReactor_Run(BReactor* reactor) {
    DebugObject_Access(&reactor->d_obj);
    BLog(BLOG_DEBUG, "Entering event loop");
    // Collect what became ready and what is due, dispatch the timers, then the queued completions
    // in fair order, each handler followed by the jobs it set, until nothing is queued or it is
    // time to look again.  An operation done at once inside a handler is queued like any other:
    // a busy source never keeps the others from their turn, nor the loop from looking.
    while (RunJobs(reactor)) {
        Collect(reactor);
        const auto looked = std::chrono::steady_clock::now();
        // Nothing joins the expired list before the next collection.
        for (;;) {
            if (!RunJobs(reactor)) goto out;
            BReactorTimer* t = reactor->expired.first;
            if (!t) break;
            reactor->expired.Remove(t);
            t->state = BTIMER_STATE_IDLE;
            BLog(BLOG_DEBUG, "Dispatching timer");
            t->handler(t->pass_timer ? static_cast<void*>(t) : t->user);
        }
        // At least one per look, however slow the looking.
        while (!reactor->completed.empty()) {
            BReactorIo* io = TakeNextCompletion(reactor);
            io->handler(io->user, io->succeeded ? BREACTORIO_EVENT_SUCCEEDED : BREACTORIO_EVENT_FAILED, io->bytes);
            if (!RunJobs(reactor)) goto out;
            if (std::chrono::steady_clock::now() - looked >= kLookAgainAfter) break;
        }
    }
out:
    const int code = reactor->exit_code.load();
    BLog(BLOG_DEBUG, "Exiting event loop, exit code %d", code);
    return code;
}

void BReactor_Quit(BReactor* reactor, int exit_code) {
    reactor->exit_code.store(exit_code);
    reactor->exiting.store(1);
    std::lock_guard<std::mutex> lock(reactor->wake_mutex);
    if (reactor->wake_fd >= 0) {
        const uint64_t one = 1;
        ssize_t w = write(reactor->wake_fd, &one, sizeof(one));
        (void)w;
    }
}

int BReactor_RunJobsUntil(BReactor* reactor, BJob* marker) {
    DebugObject_Access(&reactor->d_obj);
    for (;;) {
        if (reactor->exiting.load()) return 0;
        if (!BJob_IsSet(marker) || reactor->jobs_top == marker) return 1;
        BJob* job = reactor->jobs_top;
        BJob_Unset(job);
        job->handler(job->user);
    }
}
