// The program's one clock for deadlines and intervals: monotonic milliseconds, the time base poll()
// and the steady clock use too, so a deadline taken here and a poll time-out agree.
#pragma once

#include <time.h>

#include <cstdint>

namespace platform {

inline int64_t MonotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace platform
