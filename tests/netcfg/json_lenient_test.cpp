#include "netcfg/json_lenient.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

Json::Value Parsed(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(lenient::ParseJson(text, v)) << text;
    return v;
}

TEST(JsonLenient, Integers) {
    using O64 = std::optional<int64_t>;
    using O32 = std::optional<int32_t>;
    using OU32 = std::optional<uint32_t>;
    const std::nullopt_t no = std::nullopt;
    struct Case {
        std::string json;  // the value, inside an array
        O64 i64;
        O32 i32;
        OU32 u32;
    };
    const Case cases[] = {
        {"0", 0, 0, 0u},
        {"123", 123, 123, 123u},
        {"-5", -5, -5, no},
        {"4294967295", 4294967295LL, no, 4294967295u},
        {"4294967296", 4294967296LL, no, no},
        {"2147483648", 2147483648LL, no, 2147483648u},
        {"-2147483648", -2147483648LL, -2147483647 - 1, no},
        {"9223372036854775807", INT64_MAX, no, no},
        {"18446744073709551615", no, no, no},
        {"1e20", no, no, no},
        {"-1e20", no, no, no},
        {"3.9", 3, 3, 3u},
        {"-0.5", 0, 0, 0u},
        {"1e3", 1000, 1000, 1000u},
        {"\"123\"", 123, 123, 123u},
        {"\"0\"", 0, 0, 0u},
        {"\" 42abc\"", 42, 42, 42u},
        {"\"-7\"", -7, -7, no},
        {"\"+8\"", 8, 8, 8u},
        {"\"abc\"", 0, 0, 0u},
        {"\"\"", 0, 0, 0u},
        {"\"99999999999999999999\"", no, no, no},
        {"\"-9223372036854775808\"", INT64_MIN, no, no},
        {"true", 1, 1, 1u},
        {"false", 0, 0, 0u},
        {"null", 0, 0, 0u},
        {"[1]", no, no, no},
        {"{}", no, no, no},
    };
    for (const Case& c : cases) {
        const Json::Value v = Parsed("[" + c.json + "]")[0];
        EXPECT_EQ(lenient::Int64(v), c.i64) << c.json;
        EXPECT_EQ(lenient::Int32(v), c.i32) << c.json;
        EXPECT_EQ(lenient::UInt32(v), c.u32) << c.json;
    }
}

TEST(JsonLenient, Texts) {
    const std::pair<std::string, std::string> cases[] = {
        {"\"abc\"", "abc"}, {"\"\"", ""}, {"true", "true"}, {"false", "false"}, {"12", ""},
        {"1.5", ""},        {"null", ""}, {"[\"a\"]", ""},  {"{\"a\":1}", ""},  {"\"\\u00fc\"", "\xc3\xbc"},
    };
    for (const auto& [json, text] : cases) EXPECT_EQ(lenient::Text(Parsed("[" + json + "]")[0]), text) << json;
}

TEST(JsonLenient, MembersOfWhatIsNoObject) {
    for (const char* json : {"[1]", "\"s\"", "3", "null"}) {
        const Json::Value v = Parsed(json);
        EXPECT_FALSE(lenient::HasMember(v, "a")) << json;
        EXPECT_TRUE(lenient::Member(v, "a").isNull()) << json;
    }
    const Json::Value o = Parsed(R"({"a":null,"b":2})");
    EXPECT_TRUE(lenient::HasMember(o, "a"));
    EXPECT_FALSE(lenient::HasMember(o, "c"));
    EXPECT_EQ(lenient::Int64(lenient::Member(o, "b")), 2);
}

TEST(JsonLenient, ParseRefusesWithoutThrowing) {
    Json::Value v;
    for (const std::string& text : {std::string(""), std::string("<html>"), std::string("{\"a\":"),
                                    std::string(100000, '['), std::string("[1] x")}) {
        EXPECT_NO_THROW(EXPECT_FALSE(lenient::ParseJson(text, v)) << text.substr(0, 20));
    }
}

}  // namespace
