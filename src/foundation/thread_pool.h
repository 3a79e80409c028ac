// A pool of worker threads that wait on events of their own and run queued tasks in queue order,
// adding threads in steps when every thread is busy; and the plain thread start both the pool and
// the UDP-gateway server use (stack size and priority given).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/lock.h"

// THREAD_PRIORITY_HIGHEST: two steps above normal.
inline constexpr int kThreadPriorityHighest = 2;
inline constexpr int kThreadPriorityNormal = 0;
inline constexpr uint32_t kPoolStackReservation = 307200;

// A manual-reset event: stays signalled until Reset.
class CManualEvent {
public:
    explicit CManualEvent(std::wstring name = L"") : name_(std::move(name)) {}
    void Set();
    void Reset();
    bool IsSet() const;
    // True when signalled within the time (milliseconds; negative waits without limit).
    bool Wait(int timeoutMs);
    const std::wstring& Name() const { return name_; }

private:
    friend class CThreadPool;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
    std::wstring name_;
};

// Starts a joinable thread running body with the given stack size.  The priority is given as in
// the Windows API (2 = highest, 0 = normal); raising it is best effort (a nice value below 0 needs
// privileges) and never fails the start.  False when the thread could not be created.
bool StartThread(std::function<void()> body, uint32_t stackSize, int priority, pthread_t* out);

// For tests: called before every thread StartThread creates; returning false makes that creation
// fail.  An empty function removes the hook.
void SetThreadCreationHook(std::function<bool()> hook);

// A share of threads several pools draw from, so that together they never pass the limit.  Each
// thread takes one unit while it lives.  A budget with a parent is a part of the parent's: each
// unit is taken from both.  Must outlive every pool that uses it (and the parent every part).
class CThreadBudget {
public:
    explicit CThreadBudget(int limit, CThreadBudget* parent = nullptr) : limit_(limit), parent_(parent) {}
    bool TryTake();
    void Give();
    int InUse() const { return inUse_.load(); }
    int Limit() const { return limit_.load(); }
    // A lower limit takes effect as threads end; nothing is stopped.
    void SetLimit(int limit) { limit_ = limit; }

private:
    std::atomic<int> limit_;
    std::atomic<int> inUse_{0};
    CThreadBudget* const parent_;
};

class CThreadPool {
public:
    // What every task runs, with the argument that was queued.
    using Routine = void (*)(void* argument);

    struct Options {
        int initialThreads = 100;
        int growStep = 50;
        int threadLimit = 500;  // 0: no limit
        uint32_t stackReservation = kPoolStackReservation;
        int initialPriority = kThreadPriorityHighest;
        // Threads are made when a task finds none idle (one per such task, up to the limit)
        // instead of all at construction; the first initialThreads made get initialPriority.
        bool onDemand = false;
        // With onDemand: a thread idle this long ends (0: threads stay).
        int idleExitMs = 0;
        // Shared limit across pools; null for none.
        CThreadBudget* budget = nullptr;
    };

    // discard frees an argument whose task never ran (queued when the pool stopped); may be null.
    // Creates the threads; throws the integer 1 when that fails (the threads made so far are
    // stopped and joined first).
    CThreadPool(Routine routine, Routine discard);
    CThreadPool(Routine routine, Routine discard, const Options& options);
    // The same without an exception: null when the threads could not be created.
    static std::unique_ptr<CThreadPool> TryCreate(Routine routine, Routine discard, const Options& options);
    static std::unique_ptr<CThreadPool> TryCreate(Routine routine, Routine discard);

    // Stop without waiting, then Clear.
    virtual ~CThreadPool();
    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;

    // Queues a task and wakes or adds a thread; false when the pool is stopping or stopped.
    // waiting (may be null) tells whether the task found no thread and waits in the queue.
    bool Run(void* argument, bool* waiting = nullptr);
    // Gives queued tasks the threads that can now be made (limit or budget freed meanwhile) and
    // joins threads that ended idle.
    void Kick();
    int QueuedCount();
    // Ends the pool for good.  With wait, first waits (in 200 ms steps) until no thread is busy.
    // Either way every worker is joined before it returns, so no task runs afterwards.
    void Stop(bool wait);
    int GetBusyCount();
    // The thread's event, or null for an id not in the table.
    CManualEvent* GetThreadEvent(uint32_t threadId);
    // Discards the arguments of tasks still queued, empties the queue and the thread table.
    void Clear();

    int GetThreadCount() const { return threadCount_.load(); }
    // 0 running, 1 stopping, 2 stopped.
    int GetState() const { return state_.load(); }
    const std::wstring& Name() const { return name_; }
    // Pools created and not yet stopped, process-wide.
    static int InstanceCount();

private:
    struct Task {
        Routine routine;
        void* argument;
    };
    struct ThreadRecord {
        uint8_t idle = 1;
        std::unique_ptr<CManualEvent> event;
        pthread_t handle{};
        bool joinable = false;
        uint32_t id = 0;
        // Bumped by every Run that hands this thread work, so a worker that found the queue empty
        // does not reset an event that was signalled for a newer task.
        uint64_t wakeCount = 0;
        // Ended after an idle spell; joined by the next Kick, growth or Stop.
        bool exited = false;
        // Signalled for a task and not yet back at the queue.
        bool woken = false;
    };

    bool Create();
    // Creates one thread (under the creation lock); false when it cannot be made.  A thread made
    // for a task starts woken, so it cannot end idle before it looked at the queue.
    bool CreateThread(uint32_t index, int priority, bool forTask = false);
    int AddThreads(int n);
    void WorkerThread(ThreadRecord* record);
    bool PopTask(Task& out);
    void ResetWait(ThreadRecord* record, uint64_t seenWakeCount);
    void MarkIdle(ThreadRecord* record);
    void MarkBusy(ThreadRecord* record);
    bool WakeFirstIdle();
    // Sets the stop flag and wakes every thread; the threads, to join.
    std::vector<ThreadRecord*> SignalStop();
    // Signals the stop, joins every thread.
    void StopThreads();
    // Joins every thread, empties the pool and marks it stopped.
    void TearDown();
    // False on stop; timedOut is set when an idle limit ran out first.
    bool WaitStopOrEvent(ThreadRecord* record, bool* timedOut);
    // An idle thread whose wait ran out leaves the table's live set; false when work came meanwhile.
    bool RetireIdle(ThreadRecord* record, uint64_t seenWakeCount);
    void ReapExited();

    Routine routine_;
    Routine discard_;
    std::list<Task> queue_;
    std::map<uint32_t, std::unique_ptr<ThreadRecord>> threads_;
    uint32_t stackReservation_;
    int growStep_;
    int threadLimit_;
    std::atomic<int> threadCount_{0};
    int initialThreads_;
    int extraStopWaitMs_ = 0;
    int initialPriority_;
    bool onDemand_;
    int idleExitMs_;
    CThreadBudget* budget_;
    uint32_t nextIndex_ = 0;
    std::wstring name_;
    std::atomic<bool> stopSignalled_{false};
    std::atomic<int> state_{2};
    std::atomic<int> started_{0};
    bool counted_ = false;
    uint32_t serial_ = 0;
    NamedLock queueLock_;
    NamedLock tableLock_;
    NamedLock creationLock_;
    // Run and Kick hand out tasks one at a time, so Kick never counts a task Run is still placing.
    std::mutex dispatchMutex_;
};
