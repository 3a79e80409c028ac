#include "account/json_reply.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace {

Json::Value Parsed(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(JsonParseText(text.data(), text.data() + text.size(), v)) << text;
    return v;
}

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// The readers the reply parsers build on: what each JSON value reads as, and whether it fits an
// unsigned 32-bit token, a signed 32-bit field and a 64-bit traffic figure.
TEST(JsonReply, Integers) {
    using O = std::optional<int64_t>;
    const std::nullopt_t no = std::nullopt;
    struct Case {
        std::string json;  // the value, inside an array
        int64_t read;
        O u32, i32, i64;
        O strict;  // read as an integer as such
    };
    const Case cases[] = {
        {"0", 0, 0, 0, 0, 0},
        {"123", 123, 123, 123, 123, 123},
        {"-5", -5, no, -5, -5, -5},
        {"4294967295", 4294967295LL, 4294967295LL, no, 4294967295LL, 4294967295LL},
        {"4294967296", 4294967296LL, no, no, 4294967296LL, 4294967296LL},
        {"-2147483648", -2147483648LL, no, -2147483648LL, -2147483648LL, -2147483648LL},
        {"9223372036854775806", kI64Max - 1, no, no, kI64Max - 1, kI64Max - 1},
        {"18446744073709551615", kI64Max, no, no, no, no},
        {"1e20", kI64Max, no, no, no, no},
        {"-1e20", kI64Min, no, no, no, no},
        {"3.9", 3, 3, 3, 3, no},
        {"-0.5", 0, 0, 0, 0, no},
        {"2.0", 2, 2, 2, 2, 2},
        {"\"123\"", 123, 123, 123, 123, 123},
        {"\" 42abc\"", 42, 42, 42, 42, no},
        {"\"-7\"", -7, no, -7, -7, -7},
        {"\"+8\"", 8, 8, 8, 8, 8},
        {"\"abc\"", 0, 0, 0, 0, no},
        {"\"\"", 0, 0, 0, 0, no},
        {"\"-\"", 0, 0, 0, 0, no},
        {"\"7 \"", 7, 7, 7, 7, no},
        {"\"99999999999999999999\"", kI64Max, no, no, no, no},
        {"true", 1, 1, 1, 1, no},
        {"false", 0, 0, 0, 0, no},
        {"null", 0, 0, 0, 0, no},
        {"[1]", 0, 0, 0, 0, no},
        {"{}", 0, 0, 0, 0, no},
    };
    for (const Case& c : cases) {
        const Json::Value v = Parsed("[" + c.json + "]")[0];
        EXPECT_EQ(JsonReadInt64(v), c.read) << c.json;
        EXPECT_EQ(JsonReadIntInRange(v, 0, UINT32_MAX), c.u32) << c.json;
        EXPECT_EQ(JsonReadIntInRange(v, INT32_MIN, INT32_MAX), c.i32) << c.json;
        EXPECT_EQ(JsonReadIntInRange(v, kI64Min, kI64Max), c.i64) << c.json;
        EXPECT_EQ(JsonReadStrictInt(v), c.strict) << c.json;
    }
}

TEST(JsonReply, Texts) {
    const std::pair<std::string, std::string> cases[] = {
        {"\"abc\"", "abc"}, {"\"\"", ""}, {"true", "true"}, {"false", "false"}, {"12", ""},
        {"1.5", ""},        {"null", ""}, {"[\"a\"]", ""},  {"{\"a\":1}", ""},  {"\"\\u00fc\"", "\xc3\xbc"},
    };
    for (const auto& [json, text] : cases) EXPECT_EQ(JsonReadText(Parsed("[" + json + "]")[0]), text) << json;
}

TEST(JsonReply, MembersOfWhatIsNoObject) {
    for (const char* json : {"[1]", "\"s\"", "3", "null", "true"}) {
        const Json::Value v = Parsed(json);
        EXPECT_NO_THROW({
            EXPECT_FALSE(JsonHasMember(v, "a")) << json;
            EXPECT_TRUE(JsonMember(v, "a").isNull()) << json;
        });
    }
    const Json::Value o = Parsed(R"({"a":null,"b":2})");
    EXPECT_TRUE(JsonHasMember(o, "a"));
    EXPECT_FALSE(JsonHasMember(o, "c"));
    EXPECT_EQ(JsonReadInt64(JsonMember(o, "b")), 2);
}

TEST(JsonReply, ParseRefusesWithoutThrowing) {
    Json::Value v;
    for (const std::string& text : {std::string(""), std::string("<html>"), std::string("{\"a\":"),
                                    std::string(100000, '['), std::string(100000, '{')}) {
        EXPECT_NO_THROW(EXPECT_FALSE(JsonParseText(text.data(), text.data() + text.size(), v)) << text.substr(0, 20));
    }
}

}  // namespace
