#include "foundation/thread_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/deadline.h"

using namespace std::chrono_literals;

namespace {

// Every task is a heap closure: the routine runs and frees it, the discard only frees it.
std::atomic<int> g_discarded{0};

void RunClosure(void* argument) {
    auto* fn = static_cast<std::function<void()>*>(argument);
    (*fn)();
    delete fn;
}

void DiscardClosure(void* argument) {
    delete static_cast<std::function<void()>*>(argument);
    g_discarded.fetch_add(1);
}

bool Submit(CThreadPool& pool, std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    if (pool.Run(heap)) return true;
    delete heap;
    return false;
}

// A gate the tasks wait on until the test opens it.
class Gate {
public:
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

int ProcessThreadCount() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++n;
        }
        closedir(dir);
    }
    return n;
}

// The count a test compares with later.  A sanitizer's runtime may start a thread of its own at the
// process's first thread creation (ThreadSanitizer does); one thread made and joined first keeps
// that one out of the comparison.
int ThreadCountBaseline() {
    std::thread([] {}).join();
    return ProcessThreadCount();
}

// Removes the creation hook whatever the test does.
struct HookReset {
    ~HookReset() { SetThreadCreationHook({}); }
};

CThreadPool::Options Small(int threads, int growStep, int limit = 500) {
    CThreadPool::Options options;
    options.initialThreads = threads;
    options.growStep = growStep;
    options.threadLimit = limit;
    return options;
}

}  // namespace

TEST(ThreadPoolTest, StartsWithDefaultsAndNamesItsEvents) {
    CThreadPool first(RunClosure, DiscardClosure);
    CThreadPool second(RunClosure, DiscardClosure);
    EXPECT_EQ(first.GetThreadCount(), 100);
    EXPECT_EQ(first.GetState(), 0);
    EXPECT_EQ(first.GetBusyCount(), 0);
    EXPECT_EQ(first.Name().rfind(L"Pool", 0), 0u);
    EXPECT_NE(first.Name(), second.Name());

    CManualEvent* a = first.GetThreadEvent(0);
    CManualEvent* b = second.GetThreadEvent(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::wstring prefix = L"PID:" + std::to_wstring(getpid()) + L" IID:";
    EXPECT_EQ(a->Name().rfind(prefix, 0), 0u) << std::string(a->Name().begin(), a->Name().end());
    EXPECT_NE(a->Name().find(L" TDX:0"), std::wstring::npos);
    // Two pools alive at once never share an event name.
    EXPECT_NE(a->Name(), b->Name());
    EXPECT_EQ(first.GetThreadEvent(100), nullptr);
}

TEST(ThreadPoolTest, RunsTasksInQueueOrder) {
    CThreadPool pool(RunClosure, DiscardClosure, Small(1, 0));
    Gate gate;
    std::mutex mutex;
    std::vector<int> order;
    ASSERT_TRUE(Submit(pool, [&] { gate.Wait(); }));
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(Submit(pool, [&, i] {
            std::lock_guard<std::mutex> guard(mutex);
            order.push_back(i);
        }));
    }
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return order.size() == 50;
    }));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

// 100 busy threads: the next task adds a step of 50 threads and runs on one of them.
TEST(ThreadPoolTest, GrowsByOneStepWhenEveryThreadIsBusy) {
    CThreadPool pool(RunClosure, DiscardClosure);
    Gate gate;
    std::atomic<int> started{0};
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(Submit(pool, [&] {
            started.fetch_add(1);
            gate.Wait();
        }));
    }
    ASSERT_TRUE(WaitUntil([&] { return started.load() == 100; }));
    EXPECT_EQ(pool.GetThreadCount(), 100);
    EXPECT_EQ(pool.GetBusyCount(), 100);

    std::atomic<bool> extraRan{false};
    ASSERT_TRUE(Submit(pool, [&] { extraRan = true; }));
    EXPECT_EQ(pool.GetThreadCount(), 150);
    EXPECT_TRUE(WaitUntil([&] { return extraRan.load(); }));
    gate.Open();
    pool.Stop(true);
    EXPECT_EQ(pool.GetBusyCount(), 0);
}

// At the limit Run still accepts; the task waits for the first thread that finishes.
TEST(ThreadPoolTest, AtTheLimitTasksWaitForAFreeThread) {
    CThreadPool pool(RunClosure, DiscardClosure, Small(4, 2, 6));
    Gate first;
    Gate rest;
    std::atomic<int> started{0};
    ASSERT_TRUE(Submit(pool, [&] {
        started.fetch_add(1);
        first.Wait();
    }));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(Submit(pool, [&] {
            started.fetch_add(1);
            rest.Wait();
        }));
    }
    ASSERT_TRUE(WaitUntil([&] { return started.load() == 6; }));
    EXPECT_EQ(pool.GetThreadCount(), 6);

    std::atomic<bool> waitingRan{false};
    ASSERT_TRUE(Submit(pool, [&] { waitingRan = true; }));
    EXPECT_EQ(pool.GetThreadCount(), 6);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(waitingRan.load());
    first.Open();
    EXPECT_TRUE(WaitUntil([&] { return waitingRan.load(); }));
    rest.Open();
}

TEST(ThreadPoolTest, DefaultPoolStopsGrowingAtFiveHundred) {
    CThreadPool pool(RunClosure, DiscardClosure);
    Gate gate;
    std::atomic<int> started{0};
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(Submit(pool, [&] {
            started.fetch_add(1);
            gate.Wait();
        }));
    }
    ASSERT_TRUE(WaitUntil([&] { return started.load() == 500; }, 30s));
    EXPECT_EQ(pool.GetThreadCount(), 500);
    std::atomic<bool> ran{false};
    EXPECT_TRUE(Submit(pool, [&] { ran = true; }));
    EXPECT_EQ(pool.GetThreadCount(), 500);
    gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
}

// A worker that finds the queue empty goes idle after it let go of the queue; a Run that picks
// it in between must not leave the task waiting.  Few threads, no growth and producers that
// submit at jittered moments keep hitting that hand-over; a lost wake-up leaves a task queued
// with every thread asleep, and the count never completes.
TEST(ThreadPoolTest, NoWakeUpIsLostUnderStress) {
    struct Case {
        const char* name;
        int threads;
        int growStep;
        int producers;
        int tasksPerProducer;
    } cases[] = {
        {"one thread, one producer", 1, 0, 1, 20000},
        {"one thread, three producers", 1, 0, 3, 5000},
        {"two threads, three producers", 2, 0, 3, 5000},
        {"growing pool, four producers", 2, 2, 4, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CThreadPool pool(RunClosure, DiscardClosure, Small(c.threads, c.growStep, 16));
        std::atomic<int> done{0};
        std::atomic<bool> refused{false};
        std::atomic<bool> stalled{false};
        std::vector<std::thread> producers;
        for (int p = 0; p < c.producers; ++p) {
            producers.emplace_back([&, p] {
                uint32_t seed = 2463534242u + static_cast<uint32_t>(p);
                for (int i = 0; i < c.tasksPerProducer && !stalled; ++i) {
                    auto mine = std::make_shared<std::atomic<bool>>(false);
                    if (!Submit(pool, [&done, mine] {
                            done.fetch_add(1);
                            *mine = true;
                        })) {
                        refused = true;
                        return;
                    }
                    // Waiting for its own task makes a lost wake-up permanent: nobody else
                    // would come and wake the thread, so a deadline a slowed or busy machine cannot
                    // reach still tells.  The waiter yields, so it never keeps the thread it waits
                    // for from a core.
                    const auto end = std::chrono::steady_clock::now() + testsupport::Scaled(10s);
                    while (!mine->load()) {
                        if (std::chrono::steady_clock::now() > end) {
                            stalled = true;
                            return;
                        }
                        std::this_thread::yield();
                    }
                    seed ^= seed << 13;
                    seed ^= seed >> 17;
                    seed ^= seed << 5;
                    for (volatile uint32_t spin = seed % 600; spin > 0;) {
                        spin = spin - 1;
                    }
                }
            });
        }
        for (auto& t : producers) t.join();
        EXPECT_FALSE(refused.load());
        EXPECT_FALSE(stalled.load()) << "a task was left waiting with its thread asleep";
        const int total = c.producers * c.tasksPerProducer;
        EXPECT_TRUE(WaitUntil([&] { return done.load() == total; }, 10s))
            << done.load() << " of " << total << " ran: a task was left waiting";
        // Every thread goes back to sleep with nothing left to do.
        EXPECT_TRUE(WaitUntil([&] { return pool.GetBusyCount() == 0; }, 5s));
    }
}

TEST(ThreadPoolTest, StopWithWaitReturnsAfterRunningTasksAndRefusesNewOnes) {
    const int before = CThreadPool::InstanceCount();
    CThreadPool pool(RunClosure, DiscardClosure, Small(4, 0));
    EXPECT_EQ(CThreadPool::InstanceCount(), before + 1);
    std::atomic<bool> finished{false};
    std::atomic<bool> started{false};
    ASSERT_TRUE(Submit(pool, [&] {
        started = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
    }));
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    pool.Stop(true);
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(pool.GetBusyCount(), 0);
    EXPECT_EQ(pool.GetState(), 2);
    EXPECT_EQ(CThreadPool::InstanceCount(), before);
    EXPECT_FALSE(Submit(pool, [] {}));
    pool.Stop(true);  // a second stop does nothing
}

// Stop joins its workers and discards what never ran: after it (and after the destructor) no
// task touches the pool.
TEST(ThreadPoolTest, StopJoinsWorkersAndDiscardsQueuedTasks) {
    const int threadsBefore = ThreadCountBaseline();
    g_discarded = 0;
    std::atomic<bool> finished{false};
    std::atomic<int> ran{0};
    {
        auto pool = std::make_unique<CThreadPool>(RunClosure, DiscardClosure, Small(1, 0));
        std::atomic<bool> started{false};
        ASSERT_TRUE(Submit(*pool, [&] {
            started = true;
            std::this_thread::sleep_for(300ms);
            finished = true;
        }));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(Submit(*pool, [&] { ran.fetch_add(1); }));
        ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
        pool.reset();  // Stop without the wait flag, then Clear
        EXPECT_TRUE(finished.load()) << "the destructor returned while a task still ran";
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(g_discarded.load(), 3);
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() <= threadsBefore; }, 5s))
        << ProcessThreadCount() << " threads, " << threadsBefore << " before";
}

TEST(ThreadPoolTest, ThreadCreationFailureIsReportedWithoutLeavingThreads) {
    HookReset reset;
    const int threadsBefore = ThreadCountBaseline();
    const int instancesBefore = CThreadPool::InstanceCount();
    std::atomic<int> creations{0};
    SetThreadCreationHook([&] { return creations.fetch_add(1) < 40; });

    bool threw = false;
    try {
        CThreadPool pool(RunClosure, DiscardClosure);
    } catch (int code) {
        threw = true;
        EXPECT_EQ(code, 1);
    }
    EXPECT_TRUE(threw);
    creations = 0;
    EXPECT_EQ(CThreadPool::TryCreate(RunClosure, DiscardClosure), nullptr);
    EXPECT_EQ(CThreadPool::InstanceCount(), instancesBefore);
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() <= threadsBefore; }, 5s));
}

// Growth that cannot create threads keeps the pool as it is; the task waits for a thread.
TEST(ThreadPoolTest, FailedGrowthLeavesTheTaskQueued) {
    HookReset reset;
    CThreadPool pool(RunClosure, DiscardClosure, Small(2, 3));
    SetThreadCreationHook([] { return false; });
    Gate gate;
    std::atomic<int> started{0};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(Submit(pool, [&] {
            started.fetch_add(1);
            gate.Wait();
        }));
    }
    ASSERT_TRUE(WaitUntil([&] { return started.load() == 2; }));
    std::atomic<bool> ran{false};
    EXPECT_TRUE(Submit(pool, [&] { ran = true; }));
    EXPECT_EQ(pool.GetThreadCount(), 2);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ran.load());
    gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
}

TEST(ThreadPoolTest, StartThreadHonoursTheHookAndJoins) {
    HookReset reset;
    pthread_t handle;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(StartThread([&] { ran = true; }, kPoolStackReservation, kThreadPriorityHighest, &handle));
    pthread_join(handle, nullptr);
    EXPECT_TRUE(ran.load());
    // The stack is the one asked for.
    size_t stack = 0;
    ASSERT_TRUE(StartThread(
        [&] {
            pthread_attr_t attr;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &stack);
                pthread_attr_destroy(&attr);
            }
        },
        kPoolStackReservation, kThreadPriorityNormal, &handle));
    pthread_join(handle, nullptr);
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer enlarges a stack too small for its own per-thread data.
    EXPECT_GE(stack, kPoolStackReservation);
#else
    EXPECT_EQ(stack, kPoolStackReservation);
#endif

    SetThreadCreationHook([] { return false; });
    EXPECT_FALSE(StartThread([] {}, kPoolStackReservation, 0, &handle));
}

namespace {

CThreadPool::Options OnDemand(int limit, int idleExitMs = 0, CThreadBudget* budget = nullptr) {
    CThreadPool::Options options;
    options.onDemand = true;
    options.threadLimit = limit;
    options.idleExitMs = idleExitMs;
    options.budget = budget;
    return options;
}

}  // namespace

// An on-demand pool costs no thread until work comes; each task that finds every thread busy
// adds exactly one, the limit still holds, and a task beyond it is reported as waiting and runs
// (in queue order) when a thread finishes.
TEST(ThreadPoolTest, OnDemandPoolMakesThreadsOnlyForWork) {
    const int threadsBefore = ThreadCountBaseline();
    CThreadPool pool(RunClosure, DiscardClosure, OnDemand(3));
    EXPECT_EQ(pool.GetThreadCount(), 0);
    EXPECT_EQ(ProcessThreadCount(), threadsBefore);

    // One thread is freed first, so the waiting tasks run one after the other.
    Gate first;
    Gate gate;
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i) {
        bool waiting = true;
        auto* task = new std::function<void()>([&, i] {
            started.fetch_add(1);
            (i == 0 ? first : gate).Wait();
        });
        ASSERT_TRUE(pool.Run(task, &waiting));
        EXPECT_FALSE(waiting);
        EXPECT_EQ(pool.GetThreadCount(), i + 1);
    }
    ASSERT_TRUE(WaitUntil([&] { return started.load() == 3; }));
    std::mutex mutex;
    std::vector<int> order;
    for (int i = 0; i < 2; ++i) {
        bool waiting = false;
        auto* task = new std::function<void()>([&, i] {
            std::lock_guard<std::mutex> guard(mutex);
            order.push_back(i);
        });
        ASSERT_TRUE(pool.Run(task, &waiting));
        EXPECT_TRUE(waiting);
    }
    EXPECT_EQ(pool.GetThreadCount(), 3);
    EXPECT_EQ(pool.QueuedCount(), 2);
    first.Open();
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return order.size() == 2;
    }));
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return pool.GetBusyCount() == 0; }));
    // Idle threads are reused rather than added to.
    std::atomic<bool> ran{false};
    ASSERT_TRUE(Submit(pool, [&] { ran = true; }));
    EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
    EXPECT_EQ(pool.GetThreadCount(), 3);
}

// Threads idle for the set time end and are joined; the pool makes new ones for later work.
TEST(ThreadPoolTest, OnDemandThreadsEndWhenIdle) {
    const int threadsBefore = ThreadCountBaseline();
    CThreadPool pool(RunClosure, DiscardClosure, OnDemand(10, 20));
    Gate gate;
    std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(Submit(pool, [&] {
            started.fetch_add(1);
            gate.Wait();
        }));
    }
    ASSERT_TRUE(WaitUntil([&] { return started.load() == 4; }));
    EXPECT_EQ(pool.GetThreadCount(), 4);
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return pool.GetThreadCount() == 0; }));
    pool.Kick();  // joins the ended threads
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() <= threadsBefore; }, 5s));
    std::atomic<bool> ran{false};
    ASSERT_TRUE(Submit(pool, [&] { ran = true; }));
    EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
    pool.Stop(true);
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() <= threadsBefore; }, 5s));
}

// Pools sharing a budget never hold more threads together than it allows; a task that found the
// budget spent runs once another pool gives a thread back and its own pool is kicked.
TEST(ThreadPoolTest, PoolsSharingABudgetStayWithinIt) {
    CThreadBudget budget(4);
    CThreadPool first(RunClosure, DiscardClosure, OnDemand(10, 20, &budget));
    CThreadPool second(RunClosure, DiscardClosure, OnDemand(10, 20, &budget));
    Gate gate;
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Submit(first, [&] {
            started.fetch_add(1);
            gate.Wait();
        }));
    }
    ASSERT_TRUE(Submit(second, [&] {
        started.fetch_add(1);
        gate.Wait();
    }));
    ASSERT_TRUE(WaitUntil([&] { return started.load() == 4; }));
    EXPECT_EQ(budget.InUse(), 4);
    std::atomic<bool> ran{false};
    bool waiting = false;
    auto* task = new std::function<void()>([&] { ran = true; });
    ASSERT_TRUE(second.Run(task, &waiting));
    EXPECT_TRUE(waiting);
    EXPECT_EQ(first.GetThreadCount() + second.GetThreadCount(), 4);
    EXPECT_EQ(budget.InUse(), 4);
    // The first pool's threads finish and end idle; the waiting task's pool takes a share.
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] {
        second.Kick();
        return ran.load();
    }));
    EXPECT_LE(budget.InUse(), 4);
    first.Stop(true);
    second.Stop(true);
    EXPECT_EQ(budget.InUse(), 0);
}

// A part of a budget limits its own pools within the whole: pools drawing from a part of 2 hold at
// most 2 threads however much of the whole is free, pools drawing from the whole directly still
// get the rest, and every unit goes back to both.
TEST(ThreadPoolTest, APartOfABudgetHoldsItsPoolsWithinThePartAndTheWhole) {
    CThreadBudget whole(3);
    CThreadBudget part(2, &whole);
    CThreadPool inPart(RunClosure, DiscardClosure, OnDemand(10, 0, &part));
    CThreadPool outside(RunClosure, DiscardClosure, OnDemand(10, 0, &whole));
    Gate gate;
    std::atomic<int> started{0};
    const auto hold = [&] {
        started.fetch_add(1);
        gate.Wait();
    };
    bool waiting = false;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Submit(inPart, hold));
    ASSERT_TRUE(WaitUntil([&] { return started.load() == 2; }));
    auto* third = new std::function<void()>(hold);
    ASSERT_TRUE(inPart.Run(third, &waiting));
    EXPECT_TRUE(waiting) << "a third thread of the part";
    EXPECT_EQ(part.InUse(), 2);
    EXPECT_EQ(whole.InUse(), 2);
    ASSERT_TRUE(Submit(outside, hold));
    ASSERT_TRUE(WaitUntil([&] { return started.load() == 3; }));
    EXPECT_EQ(whole.InUse(), 3);
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] {
        inPart.Kick();
        return started.load() == 4;
    }));
    inPart.Stop(true);
    outside.Stop(true);
    EXPECT_EQ(part.InUse(), 0);
    EXPECT_EQ(whole.InUse(), 0);
}

// Threads that end after a very short idle spell race every Run: a task must never be left in the
// queue by a thread that ended just as it was made or picked.
TEST(ThreadPoolTest, ThreadsEndingIdleNeverStrandATask) {
    CThreadPool pool(RunClosure, DiscardClosure, OnDemand(4, 1));
    std::atomic<int> ran{0};
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(Submit(pool, [&] { ran.fetch_add(1); }));
        ASSERT_TRUE(WaitUntil([&] { return ran.load() == i + 1; }, 5s)) << "task " << i << " stranded";
        if (i % 3 == 0) pool.Kick();
    }
}
