#include "system/BTime.h"
#include "system/testing.h"

#include <atomic>
#include <mutex>

#include "platform/clock.h"

namespace {

std::once_flag g_once;
btime_t g_start_ms = 0;
// Tests only: a stopped clock's reading, and what a test has moved the running clock on by.
std::atomic<bool> g_frozen{false};
std::atomic<btime_t> g_frozen_ms{0};
std::atomic<btime_t> g_offset_ms{0};

btime_t RunningMs() {
    return platform::MonotonicMs() - g_start_ms + g_offset_ms.load();
}

}  // namespace

void BTime_Init(void) {
    std::call_once(g_once, [] { g_start_ms = platform::MonotonicMs(); });
}

btime_t BTime_GetMs(void) {
    BTime_Init();
    if (g_frozen.load()) return g_frozen_ms.load();
    return RunningMs();
}

void BTime_FreezeForTest(void) {
    BTime_Init();
    if (g_frozen.load()) return;
    g_frozen_ms.store(RunningMs());
    g_frozen.store(true);
}

void BTime_AdvanceForTest(btime_t ms) {
    if (g_frozen.load()) g_frozen_ms.fetch_add(ms);
    else g_offset_ms.fetch_add(ms);
}

void BTime_ThawForTest(void) {
    if (!g_frozen.load()) return;
    // on from where it stood: the clock never goes back
    g_offset_ms.store(g_frozen_ms.load() - (platform::MonotonicMs() - g_start_ms));
    g_frozen.store(false);
}
