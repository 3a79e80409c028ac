#include "account/leading_number.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

TEST(LeadingNumber, ReadsLikeAtoiButSaturates) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const struct {
        std::string text;
        int64_t want;
    } cases[] = {
        {"8388", 8388},
        {"8388/?plugin=x", 8388},
        {"  \t+42", 42},
        {"-5", -5},
        {"", 0},
        {"port", 0},
        {"-", 0},
        {"+ 1", 0},
        {"007", 7},
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"18446744073709551621", kMax},  // 2^64 + 5 does not wrap to 5
        {"-9223372036854775808", kMin},
        {"-9223372036854775809", kMin},
        {std::string(400, '9'), kMax},
    };
    for (const auto& c : cases) EXPECT_EQ(LeadingNumber(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
