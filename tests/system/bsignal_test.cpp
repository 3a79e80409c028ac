#include "system/BSignal.h"

#include "support/deadline.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

volatile sig_atomic_t g_previous_calls = 0;
void PreviousHandler(int) {
    g_previous_calls = g_previous_calls + 1;
}

struct Ctx {
    BReactor* reactor;
    int calls = 0;
    // set once the first two signals have been handled: the loop then waits for the third
    std::atomic<bool> two_handled{false};
};

TEST(BSignal, EverySignalCallsTheHandlerOnceOnTheLoopAndFreeRestoresTheOldHandler) {
    struct sigaction prev {
    }, saved_int{}, saved_term{};
    prev.sa_handler = PreviousHandler;
    sigemptyset(&prev.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &prev, &saved_int), 0);
    ASSERT_EQ(sigaction(SIGTERM, &prev, &saved_term), 0);

    BReactor reactor;
    ASSERT_EQ(BReactor_Init(&reactor), 1);
    Ctx ctx{&reactor};
    // a signal from before the start is not reported
    raise(SIGTERM);
    g_previous_calls = 0;
    ASSERT_EQ(BSignal_Init(
                  &reactor,
                  [](void* u) {
                      Ctx* c = static_cast<Ctx*>(u);
                      if (++c->calls == 2) c->two_handled.store(true);
                      if (c->calls == 3) BReactor_Quit(c->reactor, 1);
                  },
                  &ctx),
              1);

    // two signals before the loop runs and one from another thread while it waits
    raise(SIGINT);
    raise(SIGTERM);
    EXPECT_EQ(ctx.calls, 0) << "handler ran inside the signal";
    std::thread later([&ctx] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!ctx.two_handled.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kill(getpid(), SIGINT);
    });
    BReactorTimer watchdog;
    BReactorTimer_Init(
        &watchdog, testsupport::ScaledMs(5000), [](void* u) { BReactor_Quit(static_cast<BReactor*>(u), -1); },
        &reactor);
    BReactor_SetTimer(&reactor, &watchdog);
    EXPECT_EQ(BReactor_Run(&reactor), 1);
    later.join();
    EXPECT_EQ(ctx.calls, 3);
    EXPECT_EQ(g_previous_calls, 0);
    BReactor_StopTimer(&reactor, &watchdog);

    BSignal_Free();
    raise(SIGINT);
    EXPECT_EQ(g_previous_calls, 1);

    // a second start works
    ctx.calls = 2;
    ASSERT_EQ(BSignal_Init(
                  &reactor,
                  [](void* u) {
                      Ctx* c = static_cast<Ctx*>(u);
                      if (++c->calls == 3) BReactor_Quit(c->reactor, 1);
                  },
                  &ctx),
              1);
    raise(SIGTERM);
    reactor.exiting.store(0);
    BReactor_SetTimer(&reactor, &watchdog);
    EXPECT_EQ(BReactor_Run(&reactor), 1);
    BReactor_StopTimer(&reactor, &watchdog);
    BSignal_Free();
    BReactor_Free(&reactor);

    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGTERM, &saved_term, nullptr);
}

}  // namespace
