// Threads started by the program's thread start: the body runs with an alternate signal stack, the
// arguments arrive as std::thread would pass them.  That a stack overflow on such a thread writes
// the crash report is shown by the crash report's tests (helpers/crash_on_request).
#include "platform/thread_start.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

namespace {

// The calling thread's alternate stack, 0 when it has none.
size_t AltStackSize() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE)) return 0;
    return current.ss_size;
}

TEST(ThreadStart, BodyRunsOnAThreadWithItsOwnAltStack) {
    size_t seen = 0;
    platform::StartThread([&] { seen = AltStackSize(); }).join();
    EXPECT_GE(seen, platform::kAltSignalStackSize);

    // Cleared before the thread starts: it may write its answer before this thread runs on.
    seen = 0;
    pthread_t thread;
    ASSERT_EQ(platform::StartPthread(
                  &thread, nullptr,
                  [](void* out) -> void* {
                      *static_cast<size_t*>(out) = AltStackSize();
                      return out;
                  },
                  &seen),
              0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, &seen);
    EXPECT_GE(seen, platform::kAltSignalStackSize);
}

TEST(ThreadStart, ArgumentsArriveAsStdThreadPassesThem) {
    struct Counter {
        int total = 0;
        void Add(int n) { total += n; }
    } counter;
    // A member function with its object, a moved-only value, a reference through std::ref.
    platform::StartThread(&Counter::Add, &counter, 5).join();
    auto owned = std::make_unique<std::string>("moved in");
    std::string copy;
    platform::StartThread([&copy](std::unique_ptr<std::string> text) { copy = *text; }, std::move(owned)).join();
    int value = 1;
    platform::StartThread([](int& v) { v = 7; }, std::ref(value)).join();
    EXPECT_EQ(counter.total, 5);
    EXPECT_EQ(copy, "moved in");
    EXPECT_EQ(value, 7);
}

// A stack the scope made goes when the scope ends; one the thread had stays.
TEST(ThreadStart, ScopeGivesBackOnlyTheStackItMade) {
    platform::StartThread([] {
        EXPECT_EQ(AltStackSize(), platform::kAltSignalStackSize);
        {
            platform::AltSignalStackScope inner;
            EXPECT_TRUE(inner.active());
        }
        EXPECT_EQ(AltStackSize(), platform::kAltSignalStackSize) << "the outer stack stays";
    }).join();
    std::thread([] {
        const size_t before = AltStackSize();
        {
            platform::AltSignalStackScope scope;
            EXPECT_TRUE(scope.active());
            EXPECT_GE(AltStackSize(), platform::kAltSignalStackSize);
        }
        EXPECT_EQ(AltStackSize(), before);
    }).join();
}

}  // namespace
