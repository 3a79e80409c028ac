// Lower bounds on how long a timer took.  A timer ends by the clock it runs on, which may be coarser
// than std::chrono::steady_clock: a wait measured on the steady clock, even from a point before the
// timer started, can come out short by that clock's granularity.  A test checks a lower bound no
// finer than the clock it tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

namespace testsupport {

// Whole milliseconds on the monotonic clock: the engine's BTime, deadlines on platform::MonotonicMs,
// a precise Qt timer.  An interval started at x.999 ms ends at the whole millisecond, up to 1 ms
// early by the steady clock.
inline constexpr std::chrono::milliseconds kMillisecondClockSlack{1};
// libcurl counts whole milliseconds from a clock reading of its own.
inline constexpr std::chrono::milliseconds kLibcurlClockSlack{5};

// Whether `elapsed`, measured from a point no later than the timer's start, shows a timer of
// `interval` that may end `slack` early.
inline ::testing::AssertionResult TookAtLeast(std::chrono::nanoseconds elapsed, std::chrono::milliseconds interval,
                                              std::chrono::nanoseconds slack = kMillisecondClockSlack) {
    if (elapsed >= interval - slack) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "ended after " << elapsed.count() << " ns, before its " << interval.count()
                                         << " ms less " << slack.count() << " ns its clock may end early";
}

}  // namespace testsupport
