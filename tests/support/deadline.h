// The tests' deadlines in a build whose checks slow the code down: a wait for an event may take that
// many times longer before it counts as failed.  The build sets the factor (ThreadSanitizer runs the
// code several times slower); a test never sleeps longer because of it.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#ifndef ZORVANE_TEST_DEADLINE_SCALE
#define ZORVANE_TEST_DEADLINE_SCALE 1
#endif

namespace testsupport {

inline constexpr int kDeadlineScale = ZORVANE_TEST_DEADLINE_SCALE;

inline constexpr int ScaledMs(int ms) {
    return ms * kDeadlineScale;
}
inline constexpr std::chrono::milliseconds Scaled(std::chrono::milliseconds limit) {
    return limit * kDeadlineScale;
}

// Polls until the condition holds or the (scaled) time is up; whether it came to hold.
template <typename F>
bool WaitFor(F condition, int timeoutMs, int pollMs = 50) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::milliseconds(timeoutMs));
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

// Runs the action and tells whether it returned within the (scaled) time: for a call that must
// not keep its caller waiting, such as closing a window while something it owns still waits.
template <typename F>
bool ReturnsWithin(int timeoutMs, F action) {
    const auto started = std::chrono::steady_clock::now();
    action();
    return std::chrono::steady_clock::now() - started <= Scaled(std::chrono::milliseconds(timeoutMs));
}

// Runs the work on a thread of its own; once ready() holds, sets the flag and tells whether the
// work then ended within a (scaled) second.  wasReady: ready() came to hold while the work still
// ran.  The work's result goes to result.
template <typename Work, typename Ready, typename Result>
bool EndsWithinASecondOfTheCallOff(std::atomic<bool>& cancel, Work work, Ready ready, Result& result, bool& wasReady) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
        result = work();
        done = true;
    });
    wasReady = WaitFor(ready, 10000) && !done;
    cancel = true;
    const bool ended = WaitFor([&] { return done.load(); }, 1000, 5);
    thread.join();
    return ended;
}

}  // namespace testsupport
