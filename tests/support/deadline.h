// The tests' deadlines in a build whose checks slow the code down: a wait for an event may take that
// many times longer before it counts as failed.  The build sets the factor (ThreadSanitizer runs the
// code several times slower); a test never sleeps longer because of it.
#pragma once

#include <chrono>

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

}  // namespace testsupport
