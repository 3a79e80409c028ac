// The number at the start of a text, as the C library's atoi reads it, without its overflow.
#pragma once

#include <cstdint>
#include <string_view>

// Blanks, an optional sign, then decimal digits; a text without digits gives 0.  Saturates at
// the int64 limits, so a range test on the result is exact for any text.
int64_t LeadingNumber(std::string_view text);
