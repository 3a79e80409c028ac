#include "system/BTime.h"

#include "base/BAssert.h"

#include <time.h>

#include <mutex>

namespace {

std::once_flag g_once;
btime_t g_start_ms = 0;

btime_t MonotonicMs() {
    timespec ts;
    BASSERT_FORCE_SRC(clock_gettime(CLOCK_MONOTONIC, &ts) == 0, "system/BTime");
    return static_cast<btime_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void BTime_Init(void) {
    std::call_once(g_once, [] { g_start_ms = MonotonicMs(); });
}

btime_t BTime_GetMs(void) {
    BTime_Init();
    return MonotonicMs() - g_start_ms;
}
