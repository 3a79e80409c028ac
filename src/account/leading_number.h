// The number at the start of a text, as the C library's atoi reads it, without its overflow; and
// a double's integral part, likewise without it.
#pragma once

#include <cstdint>
#include <string_view>

// Blanks, an optional sign, then decimal digits; a text without digits gives 0.  Saturates at
// the int64 limits, so a range test on the result is exact for any text.
int64_t LeadingNumber(std::string_view text);

// Truncates towards 0 like the integer conversion, but saturates at the int64 limits where that
// conversion would be undefined; NaN gives 0.
int64_t SaturateToInt64(double value);
