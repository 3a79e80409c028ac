#include "foundation/thread_pool.h"

#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "platform/thread_start.h"

namespace {

std::atomic<int> g_poolInstanceCounter{0};
// Only ever grows, so event names stay unique however pools start and stop.
std::atomic<uint32_t> g_poolSerial{0};

std::mutex g_hookMutex;
std::function<bool()> g_creationHook;

bool CreationAllowed() {
    std::lock_guard<std::mutex> guard(g_hookMutex);
    return !g_creationHook || g_creationHook();
}

void* ThreadEntry(void* raw) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
    (*body)();
    return nullptr;
}

std::wstring PoolName(int instance) {
    return L"Pool" + std::to_wstring(instance);
}

std::wstring EventName(uint32_t serial, uint32_t index) {
    return L"PID:" + std::to_wstring(getpid()) + L" IID:" + std::to_wstring(serial) + L" TDX:" + std::to_wstring(index);
}

}  // namespace

// ---- CManualEvent ----

void CManualEvent::Set() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        signalled_ = true;
    }
    cv_.notify_all();
}

void CManualEvent::Reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    signalled_ = false;
}

bool CManualEvent::IsSet() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return signalled_;
}

bool CManualEvent::Wait(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (timeoutMs < 0) {
        cv_.wait(lock, [this] { return signalled_; });
        return true;
    }
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return signalled_; });
}

// ---- Threads ----

void SetThreadCreationHook(std::function<bool()> hook) {
    std::lock_guard<std::mutex> guard(g_hookMutex);
    g_creationHook = std::move(hook);
}

bool StartThread(std::function<void()> body, uint32_t stackSize, int priority, pthread_t* out) {
    if (!CreationAllowed()) return false;
    auto* heapBody = new (std::nothrow) std::function<void()>([body = std::move(body), priority] {
        if (priority > 0) platform::SetCurrentThreadNice(-priority);
        body();
    });
    if (heapBody == nullptr) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete heapBody;
        return false;
    }
    // Linux reserves the stack and commits pages as they are touched.
    size_t size = stackSize;
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, size);
    pthread_t handle;
    const int rc = platform::StartPthread(&handle, &attr, ThreadEntry, heapBody);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete heapBody;
        return false;
    }
    if (out != nullptr) *out = handle;
    return true;
}

// ---- CThreadBudget ----

bool CThreadBudget::TryTake() {
    int used = inUse_.load();
    do {
        if (used >= limit_.load()) return false;
    } while (!inUse_.compare_exchange_weak(used, used + 1));
    if (parent_ != nullptr && !parent_->TryTake()) {
        inUse_.fetch_sub(1);
        return false;
    }
    return true;
}

void CThreadBudget::Give() {
    inUse_.fetch_sub(1);
    if (parent_ != nullptr) parent_->Give();
}

// ---- CThreadPool ----

CThreadPool::CThreadPool(Routine routine, Routine discard) : CThreadPool(routine, discard, Options{}) {
}

CThreadPool::CThreadPool(Routine routine, Routine discard, const Options& options)
    : routine_(routine),
      discard_(discard),
      stackReservation_(options.stackReservation),
      growStep_(options.growStep),
      threadLimit_(options.threadLimit),
      initialThreads_(options.initialThreads),
      initialPriority_(options.initialPriority),
      onDemand_(options.onDemand),
      idleExitMs_(options.onDemand ? options.idleExitMs : 0),
      budget_(options.budget) {
    if (!Create()) {
        // The destructor will not run: nothing may keep touching this object.
        TearDown();
        throw 1;
    }
}

std::unique_ptr<CThreadPool> CThreadPool::TryCreate(Routine routine, Routine discard, const Options& options) {
    try {
        return std::make_unique<CThreadPool>(routine, discard, options);
    } catch (int) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::unique_ptr<CThreadPool> CThreadPool::TryCreate(Routine routine, Routine discard) {
    return TryCreate(routine, discard, Options{});
}

CThreadPool::~CThreadPool() {
    Stop(false);
    Clear();
}

int CThreadPool::InstanceCount() {
    return g_poolInstanceCounter.load();
}

bool CThreadPool::Create() {
    ScopedLock guard(&creationLock_);
    if (state_ != 2 || started_) return false;
    const int instance = g_poolInstanceCounter.fetch_add(1) + 1;
    counted_ = true;
    serial_ = g_poolSerial.fetch_add(1) + 1;
    name_ = PoolName(instance);
    const int initial = onDemand_ ? 0 : initialThreads_;
    for (int i = 0; i < initial; ++i) {
        if (!CreateThread(static_cast<uint32_t>(i), initialPriority_)) return false;
    }
    threadCount_ = initial;
    nextIndex_ = static_cast<uint32_t>(initial);
    started_ = 1;
    state_ = 0;
    return true;
}

bool CThreadPool::CreateThread(uint32_t index, int priority, bool forTask) {
    // The thread gives its unit back when it ends.
    if (budget_ != nullptr && !budget_->TryTake()) return false;
    auto record = std::make_unique<ThreadRecord>();
    record->id = index;
    record->event = std::make_unique<CManualEvent>(EventName(serial_, index));
    if (forTask) {
        record->idle = 0;
        record->woken = true;
        record->wakeCount = 1;
        record->event->Set();
    }
    ThreadRecord* raw = record.get();
    // In the table before it runs, so the thread finds itself.
    {
        ScopedLock guard(&tableLock_);
        threads_[index] = std::move(record);
    }
    pthread_t handle;
    if (!StartThread([this, raw] { WorkerThread(raw); }, stackReservation_, priority, &handle)) {
        {
            ScopedLock guard(&tableLock_);
            threads_.erase(index);
        }
        if (budget_ != nullptr) budget_->Give();
        return false;
    }
    ScopedLock guard(&tableLock_);
    raw->handle = handle;
    raw->joinable = true;
    return true;
}

int CThreadPool::AddThreads(int n) {
    if (n <= 0) return 0;
    ScopedLock guard(&creationLock_);
    // A pool being stopped takes no new threads: Stop joins only those it has seen.
    if (state_ != 0) return 0;
    ReapExited();
    if (threadLimit_ > 0 && threadCount_ >= threadLimit_) return 0;
    int made = 0;
    for (int i = 0; i < n; ++i) {
        // Threads made on demand never pass the limit; steps are checked once, before adding.
        if (onDemand_ && threadLimit_ > 0 && threadCount_ >= threadLimit_) break;
        const uint32_t index = nextIndex_;
        const int priority = static_cast<int>(index) < initialThreads_ ? initialPriority_ : kThreadPriorityNormal;
        if (!CreateThread(index, priority, onDemand_)) break;
        ++nextIndex_;
        ++threadCount_;
        ++made;
    }
    return made;
}

bool CThreadPool::WaitStopOrEvent(ThreadRecord* record, bool* timedOut) {
    CManualEvent& event = *record->event;
    std::unique_lock<std::mutex> lock(event.mutex_);
    auto ready = [&] { return event.signalled_ || stopSignalled_.load(); };
    *timedOut = false;
    if (idleExitMs_ > 0) {
        *timedOut = !event.cv_.wait_for(lock, std::chrono::milliseconds(idleExitMs_), ready);
    } else {
        event.cv_.wait(lock, ready);
    }
    return !stopSignalled_.load();
}

bool CThreadPool::RetireIdle(ThreadRecord* record, uint64_t seenWakeCount) {
    ScopedLock guard(&tableLock_);
    // A Run that picked this thread after the wait ran out keeps it.
    if (record->wakeCount != seenWakeCount || !record->idle || record->event->IsSet()) return false;
    record->exited = true;
    --threadCount_;
    return true;
}

void CThreadPool::ReapExited() {
    std::vector<ThreadRecord*> done;
    {
        ScopedLock guard(&tableLock_);
        for (auto& [id, record] : threads_) {
            if (record->exited && record->joinable) done.push_back(record.get());
        }
    }
    if (done.empty()) return;
    for (ThreadRecord* record : done) pthread_join(record->handle, nullptr);
    ScopedLock guard(&tableLock_);
    for (ThreadRecord* record : done) {
        record->joinable = false;
        threads_.erase(record->id);
    }
}

void CThreadPool::WorkerThread(ThreadRecord* record) {
    for (;;) {
        uint64_t before;
        {
            ScopedLock guard(&tableLock_);
            before = record->wakeCount;
        }
        bool timedOut = false;
        if (!WaitStopOrEvent(record, &timedOut) || state_ != 0) break;
        if (timedOut) {
            if (RetireIdle(record, before)) break;
            continue;
        }
        uint64_t seen;
        {
            ScopedLock guard(&tableLock_);
            seen = record->wakeCount;
        }
        Task task;
        if (!PopTask(task)) {
            ResetWait(record, seen);
            continue;
        }
        MarkBusy(record);
        try {
            task.routine(task.argument);
        } catch (...) {
            // A task's failure is its own; the worker stays.
        }
        MarkIdle(record);
    }
    // Not busy any more, so a Stop that waits for busy threads does not wait for this one.
    {
        ScopedLock guard(&tableLock_);
        record->idle = 1;
    }
    if (budget_ != nullptr) budget_->Give();
}

bool CThreadPool::PopTask(Task& out) {
    ScopedLock guard(&queueLock_);
    if (queue_.empty()) return false;
    out = queue_.front();
    queue_.pop_front();
    return true;
}

void CThreadPool::ResetWait(ThreadRecord* record, uint64_t seenWakeCount) {
    ScopedLock guard(&tableLock_);
    // A Run that picked this thread after it found the queue empty keeps the event signalled.
    if (record->wakeCount != seenWakeCount) return;
    // Nor does a thread sleep on a task queued meanwhile: its Run may have found this thread
    // still marked woken by an earlier Run whose task the thread had already taken, and woken
    // nobody.  Looked at under the table lock, which that Run's wake takes after queueing.
    if (QueuedCount() > 0) return;
    record->woken = false;
    record->idle = 1;
    record->event->Reset();
}

void CThreadPool::MarkIdle(ThreadRecord* record) {
    ScopedLock guard(&tableLock_);
    record->idle = 1;
}

void CThreadPool::MarkBusy(ThreadRecord* record) {
    ScopedLock guard(&tableLock_);
    record->idle = 0;
    record->woken = false;
}

bool CThreadPool::WakeFirstIdle() {
    ScopedLock guard(&tableLock_);
    for (auto& [id, record] : threads_) {
        if (record->idle && record->joinable && !record->exited) {
            record->idle = 0;
            record->woken = true;
            ++record->wakeCount;
            record->event->Set();
            return true;
        }
    }
    return false;
}

bool CThreadPool::Run(void* argument, bool* waiting) {
    if (waiting != nullptr) *waiting = false;
    std::lock_guard<std::mutex> dispatch(dispatchMutex_);
    {
        ScopedLock guard(&queueLock_);
        // Checked under the queue lock: a task queued here is either run or discarded by Clear.
        if (state_ != 0) return false;
        queue_.push_back(Task{routine_, argument});
    }
    if (WakeFirstIdle()) return true;
    const int step = onDemand_ ? 1 : growStep_;
    if (step == 0 || AddThreads(step) == 0) {
        if (waiting != nullptr) *waiting = true;
        return true;
    }
    // A thread made on demand is already woken for the task.
    if (!onDemand_) WakeFirstIdle();
    return true;
}

void CThreadPool::Kick() {
    {
        ScopedLock guard(&creationLock_);
        if (state_ != 0) return;
        ReapExited();
    }
    std::lock_guard<std::mutex> dispatch(dispatchMutex_);
    int woken = 0;
    {
        ScopedLock guard(&tableLock_);
        for (auto& [id, record] : threads_) woken += record->woken ? 1 : 0;
    }
    // Only tasks no thread is on its way to.
    const int step = onDemand_ ? 1 : growStep_;
    for (int queued = QueuedCount() - woken; queued > 0; --queued) {
        if (WakeFirstIdle()) continue;
        if (step == 0 || AddThreads(step) == 0) break;
        if (!onDemand_) WakeFirstIdle();
    }
}

int CThreadPool::QueuedCount() {
    ScopedLock guard(&queueLock_);
    return static_cast<int>(queue_.size());
}

std::vector<CThreadPool::ThreadRecord*> CThreadPool::SignalStop() {
    stopSignalled_ = true;
    std::vector<ThreadRecord*> records;
    {
        ScopedLock guard(&tableLock_);
        for (auto& [id, record] : threads_) records.push_back(record.get());
    }
    for (ThreadRecord* record : records) {
        { std::lock_guard<std::mutex> guard(record->event->mutex_); }
        record->event->cv_.notify_all();
    }
    return records;
}

void CThreadPool::StopThreads() {
    const std::vector<ThreadRecord*> records = SignalStop();
    for (ThreadRecord* record : records) {
        if (!record->joinable) continue;
        // A task that stops its own pool cannot wait for itself.
        if (pthread_equal(record->handle, pthread_self())) {
            pthread_detach(record->handle);
        } else {
            pthread_join(record->handle, nullptr);
        }
        record->joinable = false;
    }
}

void CThreadPool::Stop(bool wait) {
    {
        ScopedLock guard(&creationLock_);
        if (state_ != 0) return;
        state_ = 1;
    }
    SignalStop();
    if (wait) {
        while (GetBusyCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Joined in every case: the owner may destroy the pool as soon as this returns.
    TearDown();
}

void CThreadPool::TearDown() {
    StopThreads();
    Clear();
    if (counted_) {
        g_poolInstanceCounter.fetch_sub(1);
        counted_ = false;
    }
    state_ = 2;
}

int CThreadPool::GetBusyCount() {
    ScopedLock guard(&tableLock_);
    int busy = 0;
    for (auto& [id, record] : threads_) {
        if (!record->idle) ++busy;
    }
    return busy;
}

CManualEvent* CThreadPool::GetThreadEvent(uint32_t threadId) {
    ScopedLock guard(&tableLock_);
    auto it = threads_.find(threadId);
    return it == threads_.end() ? nullptr : it->second->event.get();
}

void CThreadPool::Clear() {
    std::list<Task> dropped;
    {
        ScopedLock guard(&queueLock_);
        dropped.swap(queue_);
    }
    for (Task& task : dropped) {
        if (discard_ != nullptr) discard_(task.argument);
    }
    ScopedLock guard(&tableLock_);
    // Only joined threads leave the table: a running worker still points at its record.
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->second->joinable) {
            ++it;
        } else {
            it = threads_.erase(it);
        }
    }
}
