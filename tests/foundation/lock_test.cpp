#include "foundation/lock.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Runs fn on a detached thread and waits for it; false when it did not finish in time (a lock
// left held would block it for ever, and the test must fail rather than hang).
bool FinishesOnOtherThread(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([fn = std::move(fn), done] {
        fn();
        done->set_value();
    }).detach();
    return finished.wait_for(10s) == std::future_status::ready;
}

// Whether the thread is blocked in a futex wait (where a contended mutex sleeps).
bool BlockedInFutex(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number;
    return (file >> number) && number == std::to_string(SYS_futex);
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(NamedLockTest, RecursiveTakesAreCountedAndTheLastReleaseFreesIt) {
    NamedLock lock;
    EXPECT_EQ(lock.Name(), L"Unspecific");
    EXPECT_TRUE(lock.IsEnabled());
    EXPECT_EQ(lock.LockCount(), 0);

    lock.Lock();
    lock.Lock(1);  // the trace flag changes nothing
    EXPECT_EQ(lock.LockCount(), 2);

    // Another thread must wait until both takes are released, not just one: after one release
    // it either blocks in the lock or (wrongly) gets it.
    lock.Unlock();
    EXPECT_EQ(lock.LockCount(), 1);
    std::atomic<bool> otherHasIt{false};
    std::atomic<pid_t> otherTid{0};
    std::thread other([&] {
        otherTid = gettid();
        lock.Lock();
        otherHasIt = true;
        lock.Unlock();
    });
    EXPECT_TRUE(
        WaitUntil([&] { return otherHasIt.load() || (otherTid.load() != 0 && BlockedInFutex(otherTid.load())); }));
    EXPECT_FALSE(otherHasIt) << "one release of two freed the lock";
    lock.Unlock();
    other.join();
    EXPECT_TRUE(otherHasIt);
    EXPECT_EQ(lock.LockCount(), 0);

    EXPECT_TRUE(FinishesOnOtherThread([&] { ScopedLock again(&lock); }));
}

TEST(NamedLockTest, ScopedLocksExcludeEachOther) {
    NamedLock lock(L"counter");
    long counter = 0;  // deliberately not atomic: only the lock protects it
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ScopedLock guard(&lock);
                ScopedLock nested(&lock);
                long seen = counter;
                counter = seen + 1;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(lock.LockCount(), 0);
}

TEST(NamedLockTest, ScopedLockTakesForTheScopeAndIgnoresNull) {
    NamedLock lock;
    {
        ScopedLock guard(&lock);
        EXPECT_EQ(lock.LockCount(), 1);
        ScopedLock none(nullptr);
        EXPECT_EQ(lock.LockCount(), 1);
    }
    EXPECT_EQ(lock.LockCount(), 0);
    EXPECT_TRUE(FinishesOnOtherThread([&] { ScopedLock again(&lock); }));
}

// A lock whose destructor has run but whose storage is still there (a static at exit).
TEST(NamedLockTest, DestroyedLockTakesAndReleasesNothing) {
    for (int keep : {0, 1}) {
        SCOPED_TRACE(keep);
        alignas(NamedLock) unsigned char storage[sizeof(NamedLock)];
        NamedLock* lock = new (storage) NamedLock(L"Unspecific", keep);
        EXPECT_EQ(lock->KeepsSection(), keep != 0);
        lock->~NamedLock();

        EXPECT_FALSE(lock->IsEnabled());
        lock->Lock();
        EXPECT_EQ(lock->LockCount(), 0);
        { ScopedLock guard(lock); }
        lock->Unlock();
        lock->Unlock();
        EXPECT_EQ(lock->LockCount(), 0);
    }
}

namespace {

struct Manager : CSingleton<Manager> {
    static inline std::atomic<int> constructed{0};
    static inline std::atomic<int> created{0};
    static inline std::atomic<int> destroyed{0};
    Manager() {
        ++constructed;
        std::this_thread::sleep_for(20ms);  // widens the window for a second builder
    }
    ~Manager() override { ++destroyed; }
    void OnCreate() override { ++created; }
    int entries = 0;
};

struct NeverUsed : CSingleton<NeverUsed> {
    static inline int destroyed = 0;
    ~NeverUsed() override { ++destroyed; }
};

struct Flaky : CSingleton<Flaky> {
    static inline int attempts = 0;
    static inline int failuresLeft = 1;
    Flaky() {
        ++attempts;
        if (failuresLeft > 0) {
            --failuresLeft;
            throw std::runtime_error("construction failed");
        }
    }
};

}  // namespace

TEST(SingletonTest, ConcurrentFirstUseBuildsOneInstanceAndReleaseStartsAfresh) {
    Manager::constructed = Manager::created = Manager::destroyed = 0;
    constexpr int kThreads = 16;
    std::latch start(kThreads);
    std::vector<Manager*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            seen[t] = Manager::GetInstance();
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(Manager::constructed, 1);
    EXPECT_EQ(Manager::created, 1);
    ASSERT_NE(seen[0], nullptr);
    for (Manager* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(Manager::GetInstance(), seen[0]);
    EXPECT_EQ(Manager::InstanceLock().LockCount(), 0);

    Manager::GetInstance()->entries = 5;
    Manager::ReleaseInstance();
    EXPECT_EQ(Manager::destroyed, 1);
    Manager::ReleaseInstance();
    EXPECT_EQ(Manager::destroyed, 1);

    Manager* fresh = Manager::GetInstance();
    EXPECT_EQ(Manager::constructed, 2);
    EXPECT_EQ(Manager::created, 2);
    EXPECT_EQ(fresh->entries, 0);
    Manager::ReleaseInstance();
    EXPECT_EQ(Manager::destroyed, 2);
    EXPECT_EQ(Manager::InstanceLock().LockCount(), 0);
}

TEST(SingletonTest, ReleaseWithoutInstanceDoesNothing) {
    NeverUsed::ReleaseInstance();
    NeverUsed::ReleaseInstance();
    EXPECT_EQ(NeverUsed::destroyed, 0);
    EXPECT_EQ(NeverUsed::InstanceLock().LockCount(), 0);
    // Each manager has its own lock.
    EXPECT_NE(&NeverUsed::InstanceLock(), &Manager::InstanceLock());
}

TEST(SingletonTest, ThrowingConstructorLeavesLockFreeAndPointerNull) {
    Flaky::attempts = 0;
    Flaky::failuresLeft = 1;
    EXPECT_THROW(Flaky::GetInstance(), std::runtime_error);
    EXPECT_EQ(Flaky::InstanceLock().LockCount(), 0);

    // Another thread gets in (the lock was released) and builds anew (the pointer stayed null).
    Flaky* built = nullptr;
    ASSERT_TRUE(FinishesOnOtherThread([&] { built = Flaky::GetInstance(); }));
    EXPECT_NE(built, nullptr);
    EXPECT_EQ(Flaky::attempts, 2);
    EXPECT_EQ(Flaky::GetInstance(), built);
    Flaky::ReleaseInstance();
}
