#include "account/link_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The batch box's separators: a line break (LF or CRLF), a blank or a comma; a CR that ends no
// line stays part of the link, as does every other character.
TEST(SplitBatchLinks, LineBreaksBlanksAndCommasSeparate) {
    const struct {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a\r\nb", {"a", "b"}},
        {"a\r\r\nb", {"a\r", "b"}},
        {"a\rb\r", {"a\rb\r"}},
        {"a\r,b\r b", {"a\r", "b\r", "b"}},
        {"\r\n\r\n,a,,\n", {"a"}},
        {"a\tb", {"a\tb"}},
        {std::string("a\0b c", 5), {std::string("a\0b", 3), "c"}},
        {"\r", {"\r"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitBatchLinks(c.text), c.pieces) << ::testing::PrintToString(c.text);
}

}  // namespace
