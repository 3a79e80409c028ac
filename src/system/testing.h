// Hooks for tests of the engine's system layer.  Production code never calls them.
#pragma once

#include "system/BTime.h"

// Stops the engine clock at its current reading: from then on it moves only by
// BTime_AdvanceForTest, so a test runs a 10-second timer out at once.  Timers and the loop read
// the clock as usual; advance it while the loop is not blocked in a long wait (from a handler,
// or between runs).  A wait of the loop that times out still ends its first timer, as on a
// running clock, and with it every timer due no later: a test that paces the loop with a short
// timer sees the timers it checks fire at their due time, and looks for their absence a little
// more than that short interval before it.
void BTime_FreezeForTest(void);
// Moves the clock on by ms, stopped or not.
void BTime_AdvanceForTest(btime_t ms);
// Lets a stopped clock run again from where it stands.
void BTime_ThawForTest(void);
