#include "system/BReactor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

class ReactorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(BReactor_Init(&reactor), 1); }
    void TearDown() override { BReactor_Free(&reactor); }

    // Runs the loop on this thread; fails the test if it does not end within `limit`.
    int RunWithWatchdog(std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::atomic<bool> done{false};
        std::thread watchdog([&] {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (!done.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!done.load()) {
                ADD_FAILURE() << "loop did not end";
                BReactor_Quit(&reactor, -99);
            }
        });
        const int code = BReactor_Run(&reactor);
        done.store(true);
        watchdog.join();
        return code;
    }
    // Runs the loop (under the watchdog) until pred holds, looking every millisecond.
    void RunUntil(std::function<bool()> pred) {
        struct Poll {
            BReactor* reactor;
            std::function<bool()> pred;
            BReactorTimer timer;
        } p{&reactor, std::move(pred), {}};
        BReactorTimer_Init(
            &p.timer, 1,
            [](void* u) {
                Poll* p = static_cast<Poll*>(u);
                if (p->pred()) BReactor_Quit(p->reactor, 0);
                else BReactor_SetTimer(p->reactor, &p->timer);
            },
            &p);
        BReactor_SetTimer(&reactor, &p.timer);
        reactor.exiting.store(0);
        RunWithWatchdog();
        BReactor_StopTimer(&reactor, &p.timer);
    }

    BReactor reactor;
    std::vector<std::string> trace;
};

struct Named {
    ReactorTest* test;
    std::vector<std::string>* trace;
    std::string name;
    BReactor* reactor;
    BJob* then_set = nullptr;  // a job this handler sets
    int quit_code = -1;        // quit after running when >= 0
};

void NamedHandler(void* user) {
    Named* n = static_cast<Named*>(user);
    n->trace->push_back(n->name);
    if (n->then_set) BJob_Set(n->then_set);
    if (n->quit_code >= 0) BReactor_Quit(n->reactor, n->quit_code);
}

TEST_F(ReactorTest, JobsRunAsAStackAndBeforeTimers) {
    Named a{this, &trace, "A", &reactor}, b{this, &trace, "B", &reactor}, c{this, &trace, "C", &reactor};
    Named t{this, &trace, "timer", &reactor}, q{this, &trace, "quit", &reactor};
    BJob ja, jb, jc, jq;
    BJob_Init(&ja, &reactor, NamedHandler, &a);
    BJob_Init(&jb, &reactor, NamedHandler, &b);
    BJob_Init(&jc, &reactor, NamedHandler, &c);
    BJob_Init(&jq, &reactor, NamedHandler, &q);
    q.quit_code = 7;
    // the timer handler sets C, which must run before the next timer (quit)
    t.then_set = &jc;
    BReactorTimer timer, quit_timer;
    BReactorTimer_Init(&timer, 0, NamedHandler, &t);
    BReactorTimer_Init(
        &quit_timer, 30, [](void* u) { BJob_Set(static_cast<BJob*>(u)); }, &jq);
    BReactor_SetTimer(&reactor, &timer);
    BReactor_SetTimer(&reactor, &quit_timer);

    BJob_Set(&ja);
    BJob_Set(&jb);
    BJob_Set(&ja);  // setting again moves it to the top
    EXPECT_TRUE(BJob_IsSet(&ja));

    EXPECT_EQ(RunWithWatchdog(), 7);
    EXPECT_EQ(trace, (std::vector<std::string>{"A", "B", "timer", "C", "quit"}));
    EXPECT_FALSE(BJob_IsSet(&ja));
    BJob_Free(&ja);
    BJob_Free(&jb);
    BJob_Free(&jc);
    BJob_Free(&jq);
}

// A deferred call waits for every job, also those that jobs set meanwhile, and runs once however
// often it was set; it runs before timers and completed operations, and one freed never runs.
TEST_F(ReactorTest, DeferredCallsRunOnceAfterAllJobsAndBeforeTimers) {
    struct Deferred {
        std::vector<std::string>* trace;
        BReactorDeferred call;
        std::string name;
        BJob* then_set = nullptr;
    };
    Named a{this, &trace, "A", &reactor}, b{this, &trace, "B", &reactor}, t{this, &trace, "timer", &reactor};
    BJob ja, jb;
    BJob_Init(&ja, &reactor, NamedHandler, &a);
    BJob_Init(&jb, &reactor, NamedHandler, &b);
    a.then_set = &jb;  // A's job sets B: the deferred calls wait for it as well
    t.quit_code = 3;
    auto handler = [](void* u) {
        Deferred* d = static_cast<Deferred*>(u);
        d->trace->push_back(d->name);
        if (d->then_set) BJob_Set(d->then_set);
    };
    Deferred first{&trace, {}, "first"}, second{&trace, {}, "second"}, freed{&trace, {}, "freed"};
    BReactorDeferred_Init(&first.call, &reactor, handler, &first);
    BReactorDeferred_Init(&second.call, &reactor, handler, &second);
    BReactorDeferred_Init(&freed.call, &reactor, handler, &freed);
    // The first call's own job runs before the second call.
    Named c{this, &trace, "C", &reactor};
    BJob jc;
    BJob_Init(&jc, &reactor, NamedHandler, &c);
    first.then_set = &jc;
    BReactorTimer timer;
    BReactorTimer_Init(&timer, 0, NamedHandler, &t);
    BReactor_SetTimer(&reactor, &timer);

    BReactorDeferred_Set(&first.call);
    BReactorDeferred_Set(&freed.call);
    BReactorDeferred_Set(&second.call);
    BReactorDeferred_Set(&first.call);  // already set: still once, in its first place
    BReactorDeferred_Free(&freed.call);
    BJob_Set(&ja);

    EXPECT_EQ(RunWithWatchdog(), 3);
    EXPECT_EQ(trace, (std::vector<std::string>{"A", "B", "first", "C", "second", "timer"}));
    BJob_Free(&ja);
    BJob_Free(&jb);
    BJob_Free(&jc);
    BReactorDeferred_Free(&first.call);
    BReactorDeferred_Free(&second.call);
}

TEST_F(ReactorTest, UnsetJobNeverRunsAndAJobMaySetItself) {
    struct Self {
        BJob job;
        int runs = 0;
        BReactor* reactor;
    } self;
    self.reactor = &reactor;
    BJob_Init(
        &self.job, &reactor,
        [](void* u) {
            Self* s = static_cast<Self*>(u);
            EXPECT_FALSE(BJob_IsSet(&s->job));  // popped before the handler runs
            if (++s->runs < 3) BJob_Set(&s->job);
            else BReactor_Quit(s->reactor, 0);
        },
        &self);
    Named never{this, &trace, "never", &reactor};
    BJob jn;
    BJob_Init(&jn, &reactor, NamedHandler, &never);
    BJob_Set(&jn);
    BJob_Set(&self.job);
    BJob_Unset(&jn);
    BJob_Unset(&jn);  // unsetting an unset job is harmless
    EXPECT_EQ(RunWithWatchdog(), 0);
    EXPECT_EQ(self.runs, 3);
    EXPECT_TRUE(trace.empty());
    BJob_Free(&jn);
    BJob_Free(&self.job);
}

TEST_F(ReactorTest, RunJobsUntilStopsAtTheMarker) {
    Named below{this, &trace, "below", &reactor}, above1{this, &trace, "above1", &reactor},
        above2{this, &trace, "above2", &reactor};
    BJob jbelow, jmarker, j1, j2;
    BJob_Init(&jbelow, &reactor, NamedHandler, &below);
    BJob_Init(
        &jmarker, &reactor, [](void*) { ADD_FAILURE() << "marker ran"; }, nullptr);
    BJob_Init(&j1, &reactor, NamedHandler, &above1);
    BJob_Init(&j2, &reactor, NamedHandler, &above2);
    above1.then_set = &j2;  // a job set during the run is above the marker too

    BJob_Set(&jbelow);
    BJob_Set(&jmarker);
    BJob_Set(&j1);
    EXPECT_EQ(BReactor_RunJobsUntil(&reactor, &jmarker), 1);
    EXPECT_EQ(trace, (std::vector<std::string>{"above1", "above2"}));
    EXPECT_TRUE(BJob_IsSet(&jmarker));
    EXPECT_TRUE(BJob_IsSet(&jbelow));
    BJob_Unset(&jmarker);

    // a quit requested by a job ends the run with 0
    trace.clear();
    above1.then_set = nullptr;
    above1.quit_code = 3;
    BJob_Set(&jmarker);
    BJob_Set(&j2);
    BJob_Set(&j1);
    EXPECT_EQ(BReactor_RunJobsUntil(&reactor, &jmarker), 0);
    EXPECT_EQ(trace, (std::vector<std::string>{"above1"}));
    BJob_Free(&jbelow);
    BJob_Free(&jmarker);
    BJob_Free(&j1);
    BJob_Free(&j2);
}

TEST_F(ReactorTest, TimersWithTheSameDueTimeRunInAddressOrder) {
    BReactorTimer timers[2];
    std::vector<BReactorTimer*> order;
    struct Ctx {
        std::vector<BReactorTimer*>* order;
        BReactor* reactor;
    };
    static Ctx ctx;
    ctx = {&order, &reactor};
    for (BReactorTimer& t : timers) {
        BReactorTimer_InitPassTimer(&t, 0, [](void* self) {
            ctx.order->push_back(static_cast<BReactorTimer*>(self));
            if (ctx.order->size() == 2) BReactor_Quit(ctx.reactor, 0);
        });
    }
    // start the higher address first, retrying until both land on the same millisecond
    for (int attempt = 0; attempt < 100; attempt++) {
        BReactor_StartTimer(&reactor, &timers[1], 20);
        BReactor_StartTimer(&reactor, &timers[0], 20);
        if (timers[0].due == timers[1].due) break;
    }
    ASSERT_EQ(timers[0].due, timers[1].due);
    EXPECT_EQ(RunWithWatchdog(), 0);
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], &timers[0]);
    EXPECT_EQ(order[1], &timers[1]);
}

TEST_F(ReactorTest, StopTimerWorksInEveryStateAndTimersRestartThemselves) {
    struct Ctx {
        BReactor* reactor;
        BReactorTimer periodic, victim, end;
        int periodic_runs = 0;
        int victim_runs = 0;
    } ctx;
    ctx.reactor = &reactor;
    BReactorTimer_Init(
        &ctx.periodic, 5,
        [](void* u) {
            Ctx* c = static_cast<Ctx*>(u);
            // stops a timer that expired in the same wait and is waiting to be dispatched
            BReactor_StopTimer(c->reactor, &c->victim);
            EXPECT_FALSE(BReactorTimer_IsRunning(&c->victim));
            if (++c->periodic_runs < 4) BReactor_SetTimer(c->reactor, &c->periodic);
            else BReactor_StartTimer(c->reactor, &c->end, 0);
        },
        &ctx);
    BReactorTimer_Init(
        &ctx.victim, 5, [](void* u) { static_cast<Ctx*>(u)->victim_runs++; }, &ctx);
    BReactorTimer_Init(
        &ctx.end, 0, [](void* u) { BReactor_Quit(static_cast<Ctx*>(u)->reactor, 0); }, &ctx);

    // idle stop is harmless; running stop takes it out of the tree
    BReactor_StopTimer(&reactor, &ctx.victim);
    BReactor_StartTimer(&reactor, &ctx.victim, 1);
    EXPECT_TRUE(BReactorTimer_IsRunning(&ctx.victim));
    BReactor_StopTimer(&reactor, &ctx.victim);
    EXPECT_FALSE(BReactorTimer_IsRunning(&ctx.victim));

    // both are due at the first wait; the periodic one is dispatched first and stops the victim
    // while it sits on the expired list
    BReactor_StartTimer(&reactor, &ctx.victim, 0);
    BReactor_StartTimer(&reactor, &ctx.periodic, -100);
    EXPECT_EQ(RunWithWatchdog(), 0);
    EXPECT_EQ(ctx.periodic_runs, 4);
    EXPECT_EQ(ctx.victim_runs, 0);
}

TEST_F(ReactorTest, HugeIntervalSaturatesAndNeverFires) {
    BReactorTimer huge, small;
    bool huge_ran = false;
    BReactorTimer_Init(
        &huge, 0, [](void* u) { *static_cast<bool*>(u) = true; }, &huge_ran);
    BReactorTimer_Init(
        &small, 0, [](void* u) { BReactor_Quit(static_cast<BReactor*>(u), 5); }, &reactor);
    BReactor_StartTimer(&reactor, &huge, INT64_MAX);
    EXPECT_EQ(huge.due, INT64_MAX);
    BReactor_StartTimer(&reactor, &small, INT64_MIN);  // far in the past: due at once
    EXPECT_LT(small.due, 0);
    EXPECT_EQ(RunWithWatchdog(), 5);
    EXPECT_FALSE(huge_ran);

    // with only the huge timer left the wait is cut and repeated; a quit still ends it
    std::thread quitter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        BReactor_Quit(&reactor, 6);
    });
    reactor.exiting.store(0);
    EXPECT_EQ(RunWithWatchdog(), 6);
    quitter.join();
    EXPECT_FALSE(huge_ran);
    BReactor_StopTimer(&reactor, &huge);
}

TEST_F(ReactorTest, QuitFromAnotherThreadWakesAnIdleLoop) {
    // no timers and no descriptors: only the wake-up can end the wait
    std::thread quitter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        BReactor_Quit(&reactor, 11);
    });
    EXPECT_EQ(RunWithWatchdog(std::chrono::seconds(5)), 11);
    quitter.join();
}

TEST_F(ReactorTest, QuitFromAnotherThreadWakesALoopWaitingForAFarTimer) {
    BReactorTimer far;
    BReactorTimer_Init(
        &far, 0, [](void*) { ADD_FAILURE() << "far timer ran"; }, nullptr);
    BReactor_StartTimer(&reactor, &far, 600000);
    std::thread quitter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        BReactor_Quit(&reactor, 12);
    });
    EXPECT_EQ(RunWithWatchdog(std::chrono::seconds(5)), 12);
    quitter.join();
    BReactor_StopTimer(&reactor, &far);
}

TEST(ReactorLifecycle, QuitBeforeRunEndsAtOnceAndInitClearsIt) {
    BReactor reactor;
    BReactor_Quit(&reactor, 9);  // not initialised: harmless
    ASSERT_EQ(BReactor_Init(&reactor), 1);
    BReactor_Quit(&reactor, 4);
    EXPECT_EQ(BReactor_Run(&reactor), 4);
    BReactor_Free(&reactor);
    BReactor_Quit(&reactor, 1);  // freed: harmless
    ASSERT_EQ(BReactor_Init(&reactor), 1);
    EXPECT_EQ(reactor.exiting.load(), 0);
    BReactor_Free(&reactor);
}

// ---- operations ----

struct IoRecord {
    BReactorIo io;
    int fd;
    char buf[64];
    std::vector<std::pair<int, uint32_t>> events;
    bool in_start = false;
};

int PerformRead(BReactorIo* io) {
    IoRecord* r = static_cast<IoRecord*>(io->user);
    const ssize_t n = read(r->fd, r->buf, sizeof(r->buf));
    if (n < 0 && errno == EAGAIN) return 0;
    io->succeeded = n >= 0;
    io->bytes = n > 0 ? static_cast<uint32_t>(n) : 0;
    io->error = n < 0 ? errno : 0;
    return 1;
}

void RecordHandler(void* user, int event, uint32_t bytes) {
    IoRecord* r = static_cast<IoRecord*>(user);
    EXPECT_FALSE(r->in_start) << "completed inside the call";
    r->events.push_back({event, bytes});
    if (event == BREACTORIO_EVENT_FREEING) BReactorIo_Free(&r->io);
}

class ReactorIoTest : public ReactorTest {
protected:
    void SetUp() override {
        ReactorTest::SetUp();
        for (auto& p : pairs) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p), 0);
        }
    }
    void TearDown() override {
        for (auto& p : pairs) {
            close(p[0]);
            close(p[1]);
        }
        ReactorTest::TearDown();
    }
    int pairs[2][2];
};

TEST_F(ReactorIoTest, ReadyOperationCompletesFromTheLoopNotInsideStart) {
    IoRecord rec;
    rec.fd = pairs[0][0];
    BReactorFd rfd;
    BReactorFd_Init(&rfd, &reactor, rec.fd);
    BReactorIo_Init(&rec.io, &reactor, &rec, RecordHandler);
    ASSERT_EQ(write(pairs[0][1], "hello", 5), 5);  // ready before the start
    rec.in_start = true;
    BReactorIo_Start(&rec.io, &rfd, BREACTORIO_READ, PerformRead);
    rec.in_start = false;
    EXPECT_TRUE(rec.events.empty());
    EXPECT_TRUE(BReactorIo_IsBusy(&rec.io));

    RunUntil([&] { return !rec.events.empty(); });
    EXPECT_EQ(rec.events, (std::vector<std::pair<int, uint32_t>>{{BREACTORIO_EVENT_SUCCEEDED, 5}}));
    EXPECT_EQ(std::string(rec.buf, 5), "hello");
    EXPECT_FALSE(BReactorIo_IsBusy(&rec.io));
    BReactorIo_Free(&rec.io);
    BReactorFd_Free(&rfd);
}

TEST_F(ReactorIoTest, CancelledOperationNeverCompletes) {
    IoRecord rec;
    rec.fd = pairs[0][0];
    BReactorFd rfd;
    BReactorFd_Init(&rfd, &reactor, rec.fd);
    BReactorIo_Init(&rec.io, &reactor, &rec, RecordHandler);
    BReactorIo_Start(&rec.io, &rfd, BREACTORIO_READ, PerformRead);
    BReactorIo_Cancel(&rec.io);
    // a posted completion is dropped as well
    BReactorIo_Post(&rec.io, 1, 3, 0);
    BReactorIo_Cancel(&rec.io);
    ASSERT_EQ(write(pairs[0][1], "x", 1), 1);
    BReactorTimer t;
    BReactorTimer_Init(
        &t, 50, [](void* u) { BReactor_Quit(static_cast<BReactor*>(u), 0); }, &reactor);
    BReactor_SetTimer(&reactor, &t);
    RunWithWatchdog();
    EXPECT_TRUE(rec.events.empty());
    BReactorIo_Free(&rec.io);
    BReactorFd_Free(&rfd);
}

TEST_F(ReactorIoTest, CompletionArrivingDuringWaitIsDispatchedLater) {
    IoRecord a, b;
    a.fd = pairs[0][0];
    b.fd = pairs[1][0];
    BReactorFd rfa, rfb;
    BReactorFd_Init(&rfa, &reactor, a.fd);
    BReactorFd_Init(&rfb, &reactor, b.fd);
    BReactorIo_Init(&a.io, &reactor, &a, RecordHandler);
    BReactorIo_Init(&b.io, &reactor, &b, RecordHandler);
    BReactorIo_Start(&a.io, &rfa, BREACTORIO_READ, PerformRead);
    BReactorIo_Start(&b.io, &rfb, BREACTORIO_READ, PerformRead);
    struct Ctx {
        IoRecord* a;
        int writer;
        int writer_b;
        int result = -1;
        uint32_t bytes = 0;
        BReactor* reactor = nullptr;
    } ctx{&a, pairs[0][1], pairs[1][1]};
    ctx.reactor = &reactor;
    BJob waiter;
    BJob_Init(
        &waiter, &reactor,
        [](void* u) {
            Ctx* c = static_cast<Ctx*>(u);
            // b becomes ready while the engine thread is blocked waiting for a
            std::thread writer([fd = c->writer, fd_b = c->writer_b] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_EQ(write(fd_b, "bb", 2), 2);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_EQ(write(fd, "aaa", 3), 3);
            });
            c->result = BReactorIo_Wait(&c->a->io, &c->bytes);
            writer.join();
        },
        &ctx);
    // the loop is running when the synchronous wait for a starts
    BReactorTimer start_wait;
    BReactorTimer_Init(
        &start_wait, 20, [](void* u) { BJob_Set(static_cast<BJob*>(u)); }, &waiter);
    BReactor_SetTimer(&reactor, &start_wait);
    RunUntil([&] { return !b.events.empty(); });
    EXPECT_EQ(ctx.result, 1);
    EXPECT_EQ(ctx.bytes, 3u);
    EXPECT_TRUE(a.events.empty()) << "a waited-for completion is not dispatched again";
    EXPECT_EQ(b.events, (std::vector<std::pair<int, uint32_t>>{{BREACTORIO_EVENT_SUCCEEDED, 2}}));
    BJob_Free(&waiter);
    BReactorIo_Free(&a.io);
    BReactorIo_Free(&b.io);
    BReactorFd_Free(&rfa);
    BReactorFd_Free(&rfb);
}

TEST_F(ReactorIoTest, ReadAndWriteOnOneDescriptorAndPeerHangUp) {
    // one socket, a read and a write outstanding at once; the write completes, the read sees EOF
    IoRecord r, w;
    r.fd = w.fd = pairs[0][0];
    BReactorFd rfd;
    BReactorFd_Init(&rfd, &reactor, pairs[0][0]);
    BReactorIo_Init(&r.io, &reactor, &r, RecordHandler);
    BReactorIo_Init(&w.io, &reactor, &w, RecordHandler);
    BReactorIo_Start(&r.io, &rfd, BREACTORIO_READ, PerformRead);
    BReactorIo_Start(&w.io, &rfd, BREACTORIO_WRITE, [](BReactorIo* io) {
        IoRecord* rec = static_cast<IoRecord*>(io->user);
        const ssize_t n = send(rec->fd, "ping", 4, MSG_NOSIGNAL);
        io->succeeded = n == 4;
        io->bytes = n > 0 ? n : 0;
        return 1;
    });
    RunUntil([&] { return !w.events.empty(); });
    EXPECT_TRUE(r.events.empty());
    // the peer takes the ping and hangs up
    char buf[8];
    EXPECT_EQ(read(pairs[0][1], buf, sizeof(buf)), 4);
    shutdown(pairs[0][1], SHUT_WR);
    RunUntil([&] { return !r.events.empty(); });
    EXPECT_EQ(w.events, (std::vector<std::pair<int, uint32_t>>{{BREACTORIO_EVENT_SUCCEEDED, 4}}));
    EXPECT_EQ(r.events, (std::vector<std::pair<int, uint32_t>>{{BREACTORIO_EVENT_SUCCEEDED, 0}}));
    BReactorIo_Free(&r.io);
    BReactorIo_Free(&w.io);
    BReactorFd_Free(&rfd);
}

// A reader that starts its next read from the handler keeps its interest registered: one
// epoll_ctl for the whole stream.  Once nobody reads, the next readiness drops the interest, and
// what arrived waits for the next read.
TEST_F(ReactorIoTest, ReadInterestStaysWhileReadsFollowAndGoesWhenNobodyReads) {
    struct Reader {
        IoRecord rec;
        BReactorFd rfd;
        bool again = true;
    } reader;
    reader.rec.fd = pairs[0][0];
    BReactorFd_Init(&reader.rfd, &reactor, reader.rec.fd);
    BReactorIo_Init(&reader.rec.io, &reactor, &reader, [](void* user, int event, uint32_t bytes) {
        Reader* r = static_cast<Reader*>(user);
        RecordHandler(&r->rec, event, bytes);
        if (event == BREACTORIO_EVENT_SUCCEEDED && r->again) {
            BReactorIo_Start(&r->rec.io, &r->rfd, BREACTORIO_READ, PerformRead);
        }
    });
    const uint64_t before = reactor.registration_changes;
    BReactorIo_Start(&reader.rec.io, &reader.rfd, BREACTORIO_READ, PerformRead);
    constexpr size_t kReads = 20;
    for (size_t i = 1; i <= kReads; ++i) {
        if (i == kReads) reader.again = false;
        ASSERT_EQ(write(pairs[0][1], "x", 1), 1);
        RunUntil([&] { return reader.rec.events.size() == i; });
    }
    EXPECT_EQ(reactor.registration_changes - before, 1u) << "the interest was re-armed between reads";

    ASSERT_EQ(write(pairs[0][1], "late", 4), 4);
    RunUntil([&] { return reactor.registration_changes - before == 2; });
    EXPECT_EQ(reader.rfd.registered, 0u);
    EXPECT_EQ(reader.rec.events.size(), kReads);
    BReactorIo_Start(&reader.rec.io, &reader.rfd, BREACTORIO_READ, PerformRead);
    RunUntil([&] { return reader.rec.events.size() == kReads + 1; });
    EXPECT_EQ(reader.rec.events.back(), std::make_pair(int(BREACTORIO_EVENT_SUCCEEDED), uint32_t(4)));
    EXPECT_EQ(std::string(reader.rec.buf, 4), "late");
    BReactorIo_Free(&reader.rec.io);
    BReactorFd_Free(&reader.rfd);
}

int PerformSendPing(BReactorIo* io) {
    IoRecord* rec = static_cast<IoRecord*>(io->user);
    const ssize_t n = send(rec->fd, "ping", 4, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) return 0;
    io->succeeded = n == 4;
    io->bytes = n > 0 ? static_cast<uint32_t>(n) : 0;
    io->error = n < 0 ? errno : 0;
    return 1;
}

// A send to a socket with room leaves inside StartNow, without arming anything; its handler still
// runs from the loop.  With the socket full it waits for room like any operation.
TEST_F(ReactorIoTest, StartNowSendsAtOnceWhenThereIsRoomAndWaitsWhenFull) {
    IoRecord rec;
    rec.fd = pairs[0][0];
    BReactorFd rfd;
    BReactorFd_Init(&rfd, &reactor, rec.fd);
    BReactorIo_Init(&rec.io, &reactor, &rec, RecordHandler);
    const uint64_t before = reactor.registration_changes;
    rec.in_start = true;
    BReactorIo_StartNow(&rec.io, &rfd, BREACTORIO_WRITE, PerformSendPing);
    rec.in_start = false;
    char got[8];
    EXPECT_EQ(recv(pairs[0][1], got, sizeof(got), MSG_DONTWAIT), 4) << "not sent inside the call";
    EXPECT_TRUE(rec.events.empty());
    EXPECT_TRUE(BReactorIo_IsBusy(&rec.io));
    EXPECT_EQ(reactor.registration_changes, before);
    RunUntil([&] { return !rec.events.empty(); });
    EXPECT_EQ(rec.events, (std::vector<std::pair<int, uint32_t>>{{BREACTORIO_EVENT_SUCCEEDED, 4}}));

    // Full: the send waits, armed, until the peer makes room.
    std::vector<char> fill(65536, 'f');
    while (send(rec.fd, fill.data(), fill.size(), MSG_DONTWAIT) > 0) {
    }
    rec.events.clear();
    rec.in_start = true;
    BReactorIo_StartNow(&rec.io, &rfd, BREACTORIO_WRITE, PerformSendPing);
    rec.in_start = false;
    EXPECT_TRUE(rec.events.empty());
    EXPECT_NE(rfd.registered, 0u);
    std::thread drain([fd = pairs[0][1]] {
        std::vector<char> buf(65536);
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 2000) == 1 && recv(fd, buf.data(), buf.size(), 0) > 0) {
        }
    });
    RunUntil([&] { return !rec.events.empty(); });
    EXPECT_EQ(rec.events, (std::vector<std::pair<int, uint32_t>>{{BREACTORIO_EVENT_SUCCEEDED, 4}}));
    shutdown(pairs[0][0], SHUT_WR);
    drain.join();
    BReactorIo_Free(&rec.io);
    BReactorFd_Free(&rfd);
}

// A source that always has work next to descriptors that became ready and a timer that fell due.
struct Fairness {
    BReactor* reactor;
    int fd;  // the busy source's stream, read a byte at a time
    BReactorFd rfd;
    BReactorIo io;
    int turns = 0;    // the busy source's
    int waiting = 0;  // waiters not yet served
};

struct Waiter {
    Fairness* f;
    int fd = -1, peer = -1;
    BReactorFd rfd;
    BReactorIo io;
    BReactorTimer timer;
    int servedAt = -1;  // the busy source's turns by then
};

int ReadOneByte(int fd, BReactorIo* io) {
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EAGAIN) return 0;
    io->succeeded = n == 1;
    io->bytes = n == 1 ? 1 : 0;
    io->error = n < 0 ? errno : 0;
    return 1;
}

int PerformBusyRead(BReactorIo* io) {
    return ReadOneByte(static_cast<Fairness*>(io->user)->fd, io);
}

void Served(Waiter* w) {
    w->servedAt = w->f->turns;
    if (--w->f->waiting == 0) BReactor_Quit(w->f->reactor, 0);
}

// The busy source has its turn beside the others: descriptors that became ready meanwhile (far
// more than one wait for readiness used to take) and a timer that fell due are served by its next
// turn, not once it runs dry.
TEST_F(ReactorIoTest, ASourceThatAlwaysHasWorkStarvesNeitherReadySocketsNorATimer) {
    constexpr int kReady = 200;
    constexpr int kBusyBytes = 65536;
    Fairness f;
    f.reactor = &reactor;
    f.fd = pairs[0][0];
    const std::vector<char> data(kBusyBytes, 'b');
    ASSERT_EQ(write(pairs[0][1], data.data(), data.size()), kBusyBytes);
    BReactorFd_Init(&f.rfd, &reactor, f.fd);
    BReactorIo_Init(&f.io, &reactor, &f, [](void* user, int event, uint32_t bytes) {
        Fairness* f = static_cast<Fairness*>(user);
        if (event == BREACTORIO_EVENT_FREEING) return BReactorIo_Free(&f->io);
        f->turns++;
        // the next read is done at once, inside the call: its completion is queued already
        if (event == BREACTORIO_EVENT_SUCCEEDED && bytes == 1)
            BReactorIo_StartNow(&f->io, &f->rfd, BREACTORIO_READ, PerformBusyRead);
    });

    std::vector<Waiter> waiters(kReady + 1);
    for (int i = 0; i < kReady; i++) {
        Waiter& w = waiters[size_t(i)];
        w.f = &f;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        w.fd = sv[0];
        w.peer = sv[1];
        BReactorFd_Init(&w.rfd, &reactor, w.fd);
        BReactorIo_Init(&w.io, &reactor, &w, [](void* user, int event, uint32_t) {
            Waiter* w = static_cast<Waiter*>(user);
            if (event == BREACTORIO_EVENT_FREEING) return BReactorIo_Free(&w->io);
            Served(w);
        });
        BReactorIo_Start(&w.io, &w.rfd, BREACTORIO_READ,
                         [](BReactorIo* io) { return ReadOneByte(static_cast<Waiter*>(io->user)->fd, io); });
        ASSERT_EQ(write(w.peer, "r", 1), 1);
    }
    Waiter& timed = waiters.back();
    timed.f = &f;
    BReactorTimer_Init(
        &timed.timer, 0, [](void* w) { Served(static_cast<Waiter*>(w)); }, &timed);
    f.waiting = kReady + 1;
    BReactorIo_StartNow(&f.io, &f.rfd, BREACTORIO_READ, PerformBusyRead);
    BReactor_SetTimer(&reactor, &timed.timer);

    EXPECT_EQ(RunWithWatchdog(), 0);
    EXPECT_EQ(f.waiting, 0);
    EXPECT_LT(f.turns, kBusyBytes) << "the busy source ran dry first";
    int latest = 0;
    for (const Waiter& w : waiters) latest = std::max(latest, w.servedAt);
    EXPECT_LE(latest, 2) << "served after the busy source's turn " << latest;
    EXPECT_LE(timed.servedAt, 2) << "the timer was served after the busy source's turn " << timed.servedAt;

    BReactor_StopTimer(&reactor, &timed.timer);
    for (int i = 0; i < kReady; i++) {
        Waiter& w = waiters[size_t(i)];
        BReactorIo_Free(&w.io);
        BReactorFd_Free(&w.rfd);
        close(w.fd);
        close(w.peer);
    }
    BReactorIo_Free(&f.io);
    BReactorFd_Free(&f.rfd);
}

// A source read a fixed number of bytes an operation, the next read started at once from its
// handler; a bulk source writes back what it read, so it never runs dry.
struct ByteSource {
    BReactor* reactor = nullptr;
    int fd = -1, peer = -1;  // the pipe's read and write ends
    BReactorFd rfd;
    BReactorIo io;
    std::vector<char> buf;
    bool bulk = false;
    int reads = 0;
    int quitAfter = -1;            // quits the loop after this many reads when >= 0
    std::function<void()> atRead;  // called after each read, when set
};

int PerformSourceRead(BReactorIo* io) {
    ByteSource* s = static_cast<ByteSource*>(io->user);
    const ssize_t n = read(s->fd, s->buf.data(), s->buf.size());
    if (n < 0 && errno == EAGAIN) return 0;
    io->succeeded = n > 0;
    io->bytes = n > 0 ? uint32_t(n) : 0;
    io->error = n < 0 ? errno : 0;
    return 1;
}

void SourceRead(void* user, int event, uint32_t bytes) {
    ByteSource* s = static_cast<ByteSource*>(user);
    if (event == BREACTORIO_EVENT_FREEING) return BReactorIo_Free(&s->io);
    ASSERT_EQ(event, BREACTORIO_EVENT_SUCCEEDED);
    s->reads++;
    if (s->bulk) {
        ASSERT_EQ(write(s->peer, s->buf.data(), bytes), ssize_t(bytes));
    }
    if (s->atRead) s->atRead();
    if (s->reads == s->quitAfter) return BReactor_Quit(s->reactor, 0);
    BReactorIo_StartNow(&s->io, &s->rfd, BREACTORIO_READ, PerformSourceRead);
}

// A pipe for a ByteSource, filled with `bytes`.
void OpenSource(BReactor* reactor, ByteSource* s, size_t chunk, size_t bytes) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    s->fd = p[0];
    s->peer = p[1];
    ASSERT_GE(fcntl(s->peer, F_SETPIPE_SZ, 1 << 20), int(bytes));
    s->reactor = reactor;
    s->buf.resize(chunk);
    const std::vector<char> fill(bytes, 'x');
    ASSERT_EQ(write(s->peer, fill.data(), fill.size()), ssize_t(fill.size()));
    BReactorFd_Init(&s->rfd, reactor, s->fd);
    BReactorIo_Init(&s->io, reactor, s, SourceRead);
}

void CloseSource(ByteSource* s) {
    BReactorIo_Free(&s->io);
    BReactorFd_Free(&s->rfd);
    close(s->fd);
    close(s->peer);
}

// Sources are served by the bytes they move, not by operations: one that reads 100 bytes at a time
// (a game's datagrams) gets its many small reads in while each of the sources that read 64 KiB at a
// time (downloads) reads about as much, instead of one read for each of theirs; and those take
// their turns evenly.
TEST_F(ReactorIoTest, ASourceOfSmallReadsMovesAsManyBytesAsEachSourceOfLargeOnes) {
    constexpr int kBulk = 8;
    constexpr size_t kLarge = 65536, kSmall = 100;
    constexpr int kSmallReads = 1000;  // about 1.5 large reads' worth
    std::vector<ByteSource> sources(kBulk + 1);
    for (size_t i = 0; i < sources.size(); i++) {
        ByteSource& s = sources[i];
        s.bulk = i < kBulk;
        OpenSource(&reactor, &s, s.bulk ? kLarge : kSmall, s.bulk ? 2 * kLarge : kSmall * kSmallReads);
        if (HasFatalFailure()) return;
        if (!s.bulk) s.quitAfter = kSmallReads;
    }
    // The small source starts last, behind every large one.
    for (ByteSource& s : sources) BReactorIo_StartNow(&s.io, &s.rfd, BREACTORIO_READ, PerformSourceRead);

    EXPECT_EQ(RunWithWatchdog(), 0);
    EXPECT_EQ(sources.back().reads, kSmallReads);
    int most = 0, least = INT_MAX;
    for (int i = 0; i < kBulk; i++) {
        most = std::max(most, sources[size_t(i)].reads);
        least = std::min(least, sources[size_t(i)].reads);
    }
    EXPECT_LE(most, 3) << "large reads of one source while the small one read " << kSmallReads << " times";
    EXPECT_GE(least, 1);
    EXPECT_LE(most - least, 1);
    for (ByteSource& s : sources) CloseSource(&s);
}

// A descriptor that becomes ready and a timer that falls due while the loop is busy with sources
// that never run out of work are served soon, not once the work runs out: the loop looks for
// readiness again after a short while, however much is queued.
TEST_F(ReactorIoTest, ADescriptorReadyAndATimerDueWhileSourcesAlwaysHaveWorkAreServedSoon) {
    constexpr int kBusy = 4;
    constexpr int kWakeAt = 10;       // the first busy source's read that makes the waiter ready
    constexpr int kGiveUpAt = 20000;  // reads of the first busy source: more than a second's worth
    std::vector<ByteSource> busy(kBusy);
    for (ByteSource& s : busy) {
        s.bulk = true;
        OpenSource(&reactor, &s, 65536, 2 * 65536);
        if (HasFatalFailure()) return;
    }
    busy[0].quitAfter = kGiveUpAt;
    Fairness f;
    f.reactor = &reactor;
    f.waiting = 2;
    Waiter waiter, timed;
    waiter.f = timed.f = &f;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    waiter.fd = sv[0];
    waiter.peer = sv[1];
    BReactorFd_Init(&waiter.rfd, &reactor, waiter.fd);
    BReactorIo_Init(&waiter.io, &reactor, &waiter, [](void* user, int event, uint32_t) {
        Waiter* w = static_cast<Waiter*>(user);
        if (event == BREACTORIO_EVENT_FREEING) return BReactorIo_Free(&w->io);
        Served(w);
    });
    BReactorIo_Start(&waiter.io, &waiter.rfd, BREACTORIO_READ,
                     [](BReactorIo* io) { return ReadOneByte(static_cast<Waiter*>(io->user)->fd, io); });
    BReactorTimer_Init(
        &timed.timer, 0, [](void* w) { Served(static_cast<Waiter*>(w)); }, &timed);
    // Served() records the turns counted here: the first busy source's reads.
    busy[0].atRead = [&] {
        f.turns = busy[0].reads;
        if (busy[0].reads != kWakeAt) return;
        ASSERT_EQ(write(waiter.peer, "r", 1), 1);
        BReactor_SetTimer(&reactor, &timed.timer);
    };
    for (ByteSource& s : busy) BReactorIo_StartNow(&s.io, &s.rfd, BREACTORIO_READ, PerformSourceRead);

    EXPECT_EQ(RunWithWatchdog(), 0);
    EXPECT_EQ(f.waiting, 0) << "still waiting after " << busy[0].reads << " reads of a busy source";
    EXPECT_GE(waiter.servedAt, kWakeAt);
    EXPECT_GE(timed.servedAt, kWakeAt);

    BReactor_StopTimer(&reactor, &timed.timer);
    BReactorIo_Free(&waiter.io);
    BReactorFd_Free(&waiter.rfd);
    close(waiter.fd);
    close(waiter.peer);
    for (ByteSource& s : busy) CloseSource(&s);
}

TEST(ReactorFree, TellsRegisteredOperationsSoTheyUnregister) {
    BReactor reactor;
    ASSERT_EQ(BReactor_Init(&reactor), 1);
    IoRecord a, b;
    BReactorIo_Init(&a.io, &reactor, &a, RecordHandler);
    BReactorIo_Init(&b.io, &reactor, &b, RecordHandler);
    BReactorIo_Post(&b.io, 1, 1, 0);  // a queued completion is not delivered as such
    BReactor_Free(&reactor);
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0], std::make_pair(int(BREACTORIO_EVENT_FREEING), uint32_t(0)));
    ASSERT_EQ(b.events.size(), 1u);
    EXPECT_EQ(b.events[0].first, int(BREACTORIO_EVENT_FREEING));
}

}  // namespace
