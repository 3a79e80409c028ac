// The engine clock: milliseconds on the monotonic clock since the first BTime_Init.
#pragma once

#include <cstdint>

typedef int64_t btime_t;

// First call only: takes the start value.  Later calls do nothing.
void BTime_Init(void);
// Milliseconds since BTime_Init (initialises on first use when nobody called it).
btime_t BTime_GetMs(void);
