#include "foundation/text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <thread>

namespace {

const std::wstring kFFFD(1, L'\xFFFD');

// ---- UTF-8 / wide conversions ----

TEST(TextConvert, Utf8ToWideDecodesAndReplacesInvalidInput) {
    struct Case {
        const char* name;
        std::string in;
        std::wstring out;
    };
    const Case cases[] = {
        {"ascii", "abc", L"abc"},
        {"two-byte", "\xC3\xA9", L"\x00E9"},
        {"three-byte", "\xE2\x82\xAC", L"\x20AC"},
        {"four-byte", "\xF0\x9F\x98\x80", L"\x1F600"},
        {"highest", "\xF4\x8F\xBF\xBF", L"\x10FFFF"},
        {"embedded NUL kept", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"stray continuation", "a\x80z", L"a\xFFFDz"},
        {"bad lead FF", "\xFF", kFFFD},
        {"lead F5", "\xF5\x80", kFFFD + kFFFD},
        {"overlong C0", "\xC0\xAF", kFFFD + kFFFD},
        {"overlong E0", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
        {"overlong F0", "\xF0\x80\x80\xAF", kFFFD + kFFFD + kFFFD + kFFFD},
        {"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
        {"above 10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
        {"truncated at end", "ab\xE2\x82", L"ab" + kFFFD},
        {"truncated four at end", "\xF0\x9F\x98", kFFFD},
        {"truncated before ascii", "\xE2\x82z", kFFFD + L"z"},
        {"lead then lead", "\xC3\xC3\xA9", kFFFD + L"\x00E9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8ToWide(c.in), c.out);
        EXPECT_EQ(Utf8ToWideStd(c.in), c.out);
    }
}

TEST(TextConvert, WideToUtf8EncodesAndReplacesInvalidValues) {
    struct Case {
        const char* name;
        std::wstring in;
        std::string out;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"ascii", L"abc", "abc"},
        {"two-byte", L"\x00E9", "\xC3\xA9"},
        {"three-byte", L"\x20AC", "\xE2\x82\xAC"},
        {"four-byte", L"\x1F600", "\xF0\x9F\x98\x80"},
        {"highest", L"\x10FFFF", "\xF4\x8F\xBF\xBF"},
        {"high surrogate", std::wstring(1, wchar_t(0xD800)), fffd},
        {"low surrogate", std::wstring(1, wchar_t(0xDFFF)), fffd},
        {"above 10FFFF", std::wstring(1, wchar_t(0x110000)), fffd},
        {"negative", std::wstring(1, wchar_t(-1)), fffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WideToUtf8(c.in), c.out);
    }
}

TEST(TextConvert, EveryScalarValueRoundTrips) {
    std::wstring all;
    for (uint32_t cp = 1; cp <= 0x10FFFF; ++cp)
        if (cp < 0xD800 || cp > 0xDFFF) all.push_back(static_cast<wchar_t>(cp));
    const std::string utf8 = WideToUtf8(all);
    EXPECT_EQ(Utf8ToWide(utf8), all);
}

TEST(TextConvert, NullAndEmptyInput) {
    EXPECT_EQ(AnsiToWideDup(nullptr), nullptr);
    EXPECT_EQ(WideToAnsiDup(nullptr), nullptr);
    EXPECT_EQ(WideToUtf8Dup(nullptr), nullptr);
    EXPECT_EQ(Utf8ToWideDup(nullptr), nullptr);
    EXPECT_EQ(WideToAnsiString(nullptr), "");
    EXPECT_EQ(WideToUtf8String(nullptr), "");
    EXPECT_EQ(Utf8ToWideString(nullptr), L"");
    for (const wchar_t* s : {AnsiToWideStatic(nullptr), Utf8ToWideStatic(nullptr)}) {
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, L"");
    }
    for (const char* s : {WideToAnsiStatic(nullptr), WideToUtf8Static(nullptr)}) {
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, "");
    }

    // Empty text gives an empty, non-null heap copy.
    std::unique_ptr<wchar_t[]> w(Utf8ToWideDup(""));
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w.get(), L"");
    std::unique_ptr<char[]> n(WideToUtf8Dup(L""));
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n.get(), "");
    EXPECT_STREQ(Utf8ToWideStatic(""), L"");
    EXPECT_STREQ(WideToUtf8Static(L""), "");
}

TEST(TextConvert, HeapAndStringFormsConvert) {
    std::unique_ptr<wchar_t[]> w(AnsiToWideDup("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"));
    EXPECT_STREQ(w.get(), L"gr\x00FC\x00DF \x20AC");
    std::unique_ptr<char[]> a(WideToAnsiDup(L"\x00FC\x1F600"));
    EXPECT_STREQ(a.get(), "\xC3\xBC\xF0\x9F\x98\x80");
    std::unique_ptr<char[]> u(WideToUtf8Dup(L"x\xD800y"));
    EXPECT_STREQ(u.get(), "x\xEF\xBF\xBDy");
    std::unique_ptr<wchar_t[]> d(Utf8ToWideDup("\xC3"));
    EXPECT_STREQ(d.get(), L"\xFFFD");
    EXPECT_EQ(WideToAnsiString(L"\x00E9t\x00E9"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(Utf8ToWideString("\xC3\xA9t\xC3\xA9"), L"\x00E9t\x00E9");

    std::wstring out = L"old";
    Utf8ToWideStd("\xE2\x82\xAC", out);
    EXPECT_EQ(out, L"\x20AC");
    Utf8ToWideStdCopy(out, "z");
    EXPECT_EQ(out, L"z");
}

TEST(TextConvert, StaticNarrowToWideKeepsAtMost4095Units) {
    struct Case {
        size_t inputChars;
        size_t expected;
    };
    const Case cases[] = {{4094, 4094}, {4095, 4095}, {4096, 4095}, {10000, 4095}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputChars);
        // Multi-byte characters: the limit counts wide units, not input bytes.
        std::string in;
        for (size_t i = 0; i < c.inputChars; ++i) in += "\xE2\x82\xAC";
        for (auto* convert : {&Utf8ToWideStatic, &AnsiToWideStatic}) {
            const wchar_t* out = convert(in.c_str());
            ASSERT_EQ(std::wcslen(out), c.expected);
            EXPECT_EQ(out[c.expected - 1], L'\x20AC');
        }
    }
}

TEST(TextConvert, StaticWideToNarrowNeverSplitsACharacter) {
    struct Case {
        const char* name;
        size_t leadingAscii;
        std::wstring tail;
        size_t expectedBytes;
    };
    const Case cases[] = {
        {"4095 ascii fits", 4095, L"", 4095},
        {"4096 ascii cut", 4096, L"", 4095},
        {"three-byte ends exactly at 4095", 4092, L"\x20AC", 4095},
        {"three-byte straddles the cut", 4093, L"\x20AC", 4093},
        {"three-byte would end at 4096", 4094, L"\x20AC", 4094},
        {"four-byte straddles the cut", 4092, L"\x1F600", 4092},
        {"four-byte ends exactly at 4095", 4091, L"\x1F600", 4095},
        {"nothing after the cut", 4093,
         L"\x20AC"
         L"abc",
         4093},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring in = std::wstring(c.leadingAscii, L'a') + c.tail;
        for (auto* convert : {&WideToUtf8Static, &WideToAnsiStatic}) {
            const char* out = convert(in.c_str());
            const size_t len = std::strlen(out);
            ASSERT_EQ(len, c.expectedBytes);
            // What was kept decodes cleanly: no replacement character from a split sequence.
            EXPECT_EQ(Utf8ToWide(out).find(L'\xFFFD'), std::wstring::npos);
            EXPECT_EQ(WideToUtf8(in).compare(0, len, out), 0);
        }
    }
}

TEST(TextConvert, StaticDirectionsUseSeparateBuffers) {
    const wchar_t* fromUtf8 = Utf8ToWideStatic("one");
    const wchar_t* fromAnsi = AnsiToWideStatic("two");
    EXPECT_STREQ(fromUtf8, L"one");
    EXPECT_STREQ(fromAnsi, L"two");
    const char* toUtf8 = WideToUtf8Static(L"three");
    const char* toAnsi = WideToAnsiStatic(L"four");
    EXPECT_STREQ(toUtf8, "three");
    EXPECT_STREQ(toAnsi, "four");
    // The same converter reuses its buffer.
    EXPECT_EQ(Utf8ToWideStatic("five"), fromUtf8);
}

TEST(TextConvert, StaticBuffersArePerThread) {
    const wchar_t* mine = Utf8ToWideStatic("main thread");
    std::thread([] { Utf8ToWideStatic("another thread"); }).join();
    EXPECT_STREQ(mine, L"main thread");
}

// ---- Splitting, trimming, replacing ----

TEST(TextSplit, SplitACountsAndParts) {
    struct Case {
        std::string text, sep;
        bool keepEmpty;
        int count;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"a,,b", ",", false, 3, {"a", "b"}},
        {"a,,b", ",", true, 3, {"a", "", "b"}},
        {"abc", ",", false, 1, {"abc"}},
        {"abc", ",", true, 1, {"abc"}},
        {"", ",", true, 0, {}},
        {"abc", "", true, 0, {}},
        {",", ",", false, 2, {}},
        {",", ",", true, 2, {"", ""}},
        {",a,", ",", false, 3, {"a"}},
        {",a,", ",", true, 3, {"", "a", ""}},
        {"a--b--", "--", true, 3, {"a", "b", ""}},
        {"aaa", "aa", true, 2, {"", "a"}},  // no overlapping matches
        {"a", "abc", true, 1, {"a"}},       // separator longer than the text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "' at '" + c.sep + "' keep=" + std::to_string(c.keepEmpty));
        std::vector<std::string> out{"existing"};
        EXPECT_EQ(SplitA(c.text, c.sep, out, c.keepEmpty), c.count);
        std::vector<std::string> expected{"existing"};
        expected.insert(expected.end(), c.parts.begin(), c.parts.end());
        EXPECT_EQ(out, expected);
    }
}

TEST(TextSplit, SplitWMultiCharacterSeparator) {
    std::vector<std::wstring> out;
    EXPECT_EQ(SplitW(L"a::b", L"::", out, false), 2);
    EXPECT_EQ(out, (std::vector<std::wstring>{L"a", L"b"}));

    out.clear();
    EXPECT_EQ(SplitW(L"::\x20AC:::", L"::", out, true), 3);
    EXPECT_EQ(out, (std::vector<std::wstring>{L"", L"\x20AC", L":"}));

    out.clear();
    EXPECT_EQ(SplitW(L"", L"::", out, true), 0);
    EXPECT_EQ(SplitW(L"a:b", L"::", out, true), 1);
    EXPECT_EQ(out, (std::vector<std::wstring>{L"a:b"}));
}

TEST(TextSplit, TrimA) {
    EXPECT_EQ(TrimA("  \tab c\r\n ", " \t\r\n"), "ab c");
    EXPECT_EQ(TrimA("xxyxx", "xy"), "");
    EXPECT_EQ(TrimA("", " "), "");
    EXPECT_EQ(TrimA(" a ", ""), " a ");
    EXPECT_EQ(TrimA("\"quoted\"", "\""), "quoted");
}

TEST(TextSplit, ReplaceAllDoesNotRescanInsertedText) {
    struct Case {
        std::string text, from, to, expected;
    };
    const Case cases[] = {
        {"a.a", "a", "aa", "aa.aa"},  // would loop forever if rescanned
        {"abab", "ab", "b", "bb"},    // not "b" after a second pass
        {"xxx", "x", "", ""},        {"%1 %1", "%1", "%1%1", "%1%1 %1%1"},
        {"none", "zz", "y", "none"}, {"aaaa", "aa", "b", "bb"},
        {"text", "", "y", "text"},  // empty pattern leaves the text alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.from + " -> " + c.to);
        std::string s = c.text;
        EXPECT_EQ(&ReplaceAll(s, c.from, c.to), &s);
        EXPECT_EQ(s, c.expected);
    }
}

TEST(TextHelpers, CaseHelpers) {
    EXPECT_EQ(ToUpperW(L"abC1-z\x20AC"), L"ABC1-Z\x20AC");
    EXPECT_TRUE(ContainsNoCase(L"hong", L"HK-Hong Kong 01"));
    EXPECT_TRUE(ContainsNoCase(L"", L"x"));
    EXPECT_FALSE(ContainsNoCase(L"tokyo", L"HK-Hong Kong 01"));
    EXPECT_TRUE(StringEquals("AbC", "aBc", true));
    EXPECT_FALSE(StringEquals("AbC", "aBc", false));
    EXPECT_TRUE(StringEquals("abc", "abc", false));
    EXPECT_FALSE(StringEquals("abc", "abcd", true));
}

TEST(TextHelpers, FormattingOfAnyLength) {
    const std::string big(10000, 'x');
    EXPECT_EQ(FormatStringA("%s-%d", big.c_str(), 7), big + "-7");
    EXPECT_EQ(FormatStringA("%s", ""), "");
    const std::wstring bigW(10000, L'\x20AC');
    EXPECT_EQ(FormatStringW(L"%ls|%d|%.1f", bigW.c_str(), -3, 2.25), bigW + L"|-3|2.2");
    EXPECT_EQ(FormatStringW(L""), L"");

    std::unique_ptr<char[]> p(FormatAlloc("%s=%u", "port", 1080u));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p.get(), "port=1080");
    EXPECT_EQ(FormatAlloc("%s", ""), nullptr);

    EXPECT_EQ(IntToWString(-42), L"-42");
    EXPECT_EQ(IntToWString(INT_MIN), L"-2147483648");
}

TEST(TextHelpers, FindLastWideChar) {
    const wchar_t* text = L"/a/b/c";
    EXPECT_EQ(FindLastWideChar(text, L'/'), text + 4);
    EXPECT_EQ(FindLastWideChar(text, L'x'), nullptr);
    EXPECT_EQ(FindLastWideChar(nullptr, L'/'), nullptr);
}

TEST(TextHelpers, UrlDecode) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"a+b%20c", "a b c"},
        {"%41%62", "Ab"},
        {"%e2%82%ac", "\xE2\x82\xAC"},
        {"%2541", "%41"},  // decoded once only
        // A '%' without two hexadecimal digits after it starts no escape and stays as typed.
        {"%4G", "%4G"},
        {"%zz1", "%zz1"},
        {"50% off", "50% off"},
        {"100%", "100%"},
        {"%%41", "%A"},
        {"% 41", "% 41"},
        {"%-1F", "%-1F"},
        {"%0x1", "%0x1"},
        {"%00", std::string(1, '\0')},
        {"%", "%"},  // too short: copied literally
        {"%4", "%4"},
        {"ab%", "ab%"},
        {"ab%f", "ab%f"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(UrlDecode(c.in), c.out);
    }
}

class FormatTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        savedTz_ = tz ? std::make_unique<std::string>(tz) : nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (savedTz_) setenv("TZ", savedTz_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::unique_ptr<std::string> savedTz_;
};

TEST_F(FormatTimeTest, FormatsLocalTime) {
    wchar_t buf[64];
    EXPECT_EQ(FormatTime(nullptr, 1700000000, buf, 64), 19u);
    EXPECT_STREQ(buf, L"2023-11-14 22:13:20");
    EXPECT_GT(FormatTime(L"%Y", 0, buf, 64), 0u);  // 0 means now
    EXPECT_GE(std::wcstol(buf, nullptr, 10), 2024);

    // Too small a buffer gives 0 and an empty text, never an overrun.
    wchar_t small[8];
    wmemset(small, L'#', 8);
    EXPECT_EQ(FormatTime(nullptr, 1700000000, small, 5), 0u);
    EXPECT_EQ(small[0], L'\0');
    EXPECT_EQ(small[5], L'#');
}

TEST(TextHelpers, AbsTimeDiff) {
    EXPECT_DOUBLE_EQ(AbsTimeDiff(10, 3), 7.0);
    EXPECT_DOUBLE_EQ(AbsTimeDiff(3, 10), 7.0);
    EXPECT_DOUBLE_EQ(AbsTimeDiff(INT64_MIN, INT64_MAX), 18446744073709551615.0);
}

TEST(TextHelpers, FormatByteSizeUnitsAndLimits) {
    struct Case {
        int64_t bytes;
        const wchar_t* text;
    };
    const Case cases[] = {
        {-5, L"0 B"},
        {INT64_MIN, L"0 B"},
        {0, L"0 B"},
        {1023, L"1023 B"},
        {1024, L"1024 B"},
        {1025, L"1.00 K"},
        {1536, L"1.50 K"},
        {1048576, L"1024.00 K"},
        {1048577, L"1.00 M"},
        {1073741824, L"1024.00 M"},
        {1073741825, L"1.00 G"},
        {5LL * 1073741824 + 536870912, L"5.50 G"},
        {INT64_MAX, L"8589934592.00 G"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(FormatByteSize(c.bytes), c.text);
        wchar_t buf[32];
        FormatByteSize(c.bytes, 32, buf);
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(TextHelpers, FormatByteSizeNeverOverrunsTheBuffer) {
    wchar_t buf[16];
    wmemset(buf, L'#', 16);
    FormatByteSize(1048576, 0, buf);  // size 0 writes nothing
    EXPECT_EQ(buf[0], L'#');

    FormatByteSize(1048576, 5, buf);  // "1024.00 K" cut to four characters
    EXPECT_STREQ(buf, L"1024");
    EXPECT_EQ(buf[5], L'#');

    FormatByteSize(7, 1, buf);
    EXPECT_STREQ(buf, L"");
    EXPECT_EQ(buf[1], L'0');  // untouched from the previous call
}

TEST(TextHelpers, RandomInRange) {
    EXPECT_EQ(RandomInRange(-1), 0);
    EXPECT_EQ(RandomInRange(INT_MIN), 0);
    EXPECT_EQ(RandomInRange(0), 0);
    std::set<int> seen;
    for (int i = 0; i < 400; ++i) {
        const int r = RandomInRange(3);
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 3);
        seen.insert(r);
    }
    EXPECT_EQ(seen.size(), 4u);  // both ends are reachable
    const int big = RandomInRange(INT_MAX);
    EXPECT_GE(big, 0);
}

TEST(TextHelpers, ParseDecimalDigitsTakesOnlyBoundedDigits) {
    const struct {
        const char* text;
        size_t maxDigits;
        uint64_t max;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", 5, 65535, true, 0},
        {"65535", 5, 65535, true, 65535},
        {"00080", 5, 65535, true, 80},
        {"65536", 5, 65535, false, 0},
        {"000080", 5, 65535, false, 0},
        {"4294967295", 10, UINT32_MAX, true, UINT32_MAX},
        {"4294967296", 10, UINT32_MAX, false, 0},
        {"99999999999", 10, UINT64_MAX, false, 0},
        {"", 5, 65535, false, 0},
        {"+1", 5, 65535, false, 0},
        {"-1", 5, 65535, false, 0},
        {" 1", 5, 65535, false, 0},
        {"1 ", 5, 65535, false, 0},
        {"12a", 5, 65535, false, 0},
    };
    for (const auto& c : cases) {
        uint64_t value = 7;
        EXPECT_EQ(ParseDecimalDigits(c.text, c.maxDigits, c.max, value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 7u) << c.text;
    }
}

// ---- Addresses ----

TEST(TextAddress, IsValidIPv4) {
    struct Case {
        const char* text;
        bool valid;
    };
    // What inet_pton reads, as the routes are made, less 0.x.x.x: leading zeros ("010.2.3.4",
    // "8.08.8.8") are refused.
    const Case cases[] = {
        {"10.198.75.60", true}, {"1.2.3.4", true},    {"255.255.255.255", true}, {"1.0.0.0", true},
        {"1.2.3.0", true},      {"010.2.3.4", false}, {"1.02.003.4", false},     {"8.08.8.8", false},
        {"1.2.3.00", false},    {"0.1.2.3", false},   {"00.1.2.3", false},       {"1.2.3", false},
        {"0x7f.1.2.3", false},  {"1.2.3.4\n", false}, {"10.1", false},           {"3232235777", false},
        {"1.2.3.256", false},   {"256.1.2.3", false}, {"1.2.3.4.5", false},      {"1..2.3.4", false},
        {".1.2.3.4", false},    {"1.2.3.4.", false},  {"1.2.3.4x", false},       {" 1.2.3.4", false},
        {"1.2.3.4 ", false},    {"1. 2.3.4", false},  {"+1.2.3.4", false},       {"1.-2.3.4", false},
        {"1.2.3.0004", false},  {"1.2.3.", false},    {"a.b.c.d", false},        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsValidIPv4A(c.text), c.valid);
        EXPECT_EQ(IsValidIPv4(Utf8ToWide(c.text).c_str()), c.valid);
    }
    EXPECT_FALSE(IsValidIPv4(nullptr));
    EXPECT_FALSE(IsValidIPv4A(nullptr));
    EXPECT_FALSE(IsValidIPv4(L"1.2.3.\x0664"));  // a non-ASCII digit is not a digit here
}

TEST(TextAddress, PrefixToNetmask) {
    struct Case {
        int prefix;
        const char* mask;
    };
    const Case cases[] = {{0, "0.0.0.0"},         {1, "128.0.0.0"},        {8, "255.0.0.0"},
                          {24, "255.255.255.0"},  {25, "255.255.255.128"}, {31, "255.255.255.254"},
                          {32, "255.255.255.255"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        uint32_t mask = 0x12345678;
        ASSERT_TRUE(PrefixToNetmask(c.prefix, mask));
        in_addr expected{};
        ASSERT_EQ(inet_pton(AF_INET, c.mask, &expected), 1);
        EXPECT_EQ(mask, expected.s_addr);
    }
    for (int bad : {-1, 33, 64, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(bad);
        uint32_t mask = 0x12345678;
        EXPECT_FALSE(PrefixToNetmask(bad, mask));
        EXPECT_EQ(mask, 0x12345678u);
    }
}

TEST(TextAddress, SplitCidrPrefix) {
    struct Case {
        const char* in;
        int result;
        const char* after;
    };
    const Case cases[] = {
        {"10.0.0.0/8", 8, "10.0.0.0"},
        {"192.168.1.0/24", 24, "192.168.1.0"},
        {"1.2.3.4/0", 0, "1.2.3.4"},
        {"1.2.3.4/32", 32, "1.2.3.4"},
        {"1.2.3.4/032", 32, "1.2.3.4"},
        {"1.2.3.4", 32, "1.2.3.4"},
        {"1.2.3.4/33", -1, "1.2.3.4/33"},
        {"1.2.3.4/", -1, "1.2.3.4/"},
        {"1.2.3.4/0032", -1, "1.2.3.4/0032"},
        {"1.2.3.4/8x", -1, "1.2.3.4/8x"},
        {"1.2.3.4/-1", -1, "1.2.3.4/-1"},
        {"1.2.3.4/ 8", -1, "1.2.3.4/ 8"},
        {"1.2.3.4/99999999999999999999", -1, "1.2.3.4/99999999999999999999"},
        {"1.2.3.4/8/8", -1, "1.2.3.4/8/8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string text = c.in;
        EXPECT_EQ(SplitCidrPrefix(text.data()), c.result);
        EXPECT_STREQ(text.c_str(), c.after);
    }
    EXPECT_EQ(SplitCidrPrefix(nullptr), -1);
}

// ---- Base64 and MD5 ----

TEST(TextBase64, KnownVectorsAndRoundTrip) {
    const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(Base64Encode(std::string_view(plain)), encoded);
        EXPECT_EQ(Base64Decode(encoded), plain);
    }

    // Every length 0..5 with bytes across the whole range, NUL and 0xFF included.
    const unsigned char bytes[] = {0x00, 0xFF, 0xFB, 0x10, 0x80};
    for (size_t len = 0; len <= 5; ++len) {
        SCOPED_TRACE(len);
        const std::string plain(reinterpret_cast<const char*>(bytes), len);
        const std::string encoded = Base64Encode(bytes, len);
        EXPECT_EQ(encoded.size(), (len + 2) / 3 * 4);
        EXPECT_EQ(Base64Decode(encoded), plain);
    }
    EXPECT_EQ(Base64Encode(nullptr, 0), "");
}

TEST(TextBase64, DecoderStopsAndHandlesPartialGroups) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"stops at =", "Zm9v=Zm9v", "foo"},
        {"stops after padding", "Zm9vYg==Zm9v", "foob"},
        {"stops at space", "Zm9v Zm9v", "foo"},
        {"stops at newline", "Zm9vYmFy\nZm9v", "foobar"},
        {"stops at url-safe byte", "Zm9v-_", "foo"},
        {"stops at high byte", "Zm9v\xC3\xA9", "foo"},
        {"two left over", "Zm9vYg", "foob"},
        {"three left over", "Zm9vYmE", "fooba"},
        {"single left over gives nothing", "Zm9vY", "foo"},
        {"empty", "", ""},
        {"starts with =", "=Zm9v", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Base64Decode(c.in), c.out);
    }
}

TEST(TextBase64, UrlSafeWithoutPadding) {
    const std::string bytes("\xFB\xFF\xBF\xFB\xFF", 5);
    EXPECT_EQ(Base64Encode(bytes), "+/+/+/8=");
    EXPECT_EQ(Base64UrlDecode("-_-_-_8"), bytes);
    EXPECT_EQ(Base64UrlDecode("-_-_-_8="), bytes);
    EXPECT_EQ(Base64UrlDecode("+/+/+/8"), bytes);  // the standard alphabet still decodes
    EXPECT_EQ(Base64UrlDecode("Zm9vYg"), "foob");
}

// Text that must be Base64 as a whole: either alphabet, padded or not, and nothing else.
TEST(TextBase64, StrictDecoderTakesEitherAlphabetOrRefuses) {
    const std::string bytes("\xFB\xFF\xBF\xFB\xFF", 5);
    const struct {
        const char* in;
        bool ok;
        std::string out;
    } cases[] = {
        {"+/+/+/8=", true, bytes},
        {"+/+/+/8", true, bytes},
        {"-_-_-_8=", true, bytes},
        {"-_-_-_8", true, bytes},
        {"YWVzLTI1Ni1nY206cD4-dw", true, "aes-256-gcm:p>>w"},
        {"YWVzLTI1Ni1nY206cD4+dw==", true, "aes-256-gcm:p>>w"},
        {"Zm9vYg", true, "foob"},
        {"Zm9vYmE=", true, "fooba"},
        {"", true, ""},
        {"Zm9vY", false, ""},         // a single character left over
        {"Zm9vYg=", false, ""},       // padding that does not fit the length
        {"Zm9vYg===", false, ""},     // three padding characters
        {"Zm9v=Zm9v", false, ""},     // padding inside
        {"=Zm9v", false, ""},         // padding first
        {"Zm9v Zm9v", false, ""},     // a blank
        {"Zm9vYmFy\n", false, ""},    // a line break
        {"Zm9v\xC3\xA9", false, ""},  // a byte outside ASCII
        {"Zm9v%3D", false, ""},       // an escape
        {"====", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string out = "untouched";
        EXPECT_EQ(Base64DecodeStrict(c.in, out), c.ok);
        EXPECT_EQ(out, c.ok ? c.out : "untouched");
    }
}

TEST(TextMd5, KnownVectors) {
    EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");

    unsigned char digest[16];
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(i * 0x11 ^ 0x0A);
    char hex[33];
    std::memset(hex, '#', sizeof hex);
    Md5DigestToHex(digest, hex);
    EXPECT_STREQ(hex, "0a1b28394e5f6c7d8293a0b1c6d7e4f5");
}

TEST(TextMd5, Md5Hex82CoversExactly82Bytes) {
    std::string data(100, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i % 26);
    char out[33];
    ASSERT_TRUE(Md5Hex82(data.data(), 82, out));
    EXPECT_EQ(std::string(out), Md5Hex(std::string_view(data).substr(0, 82)));

    // Bytes past the 82nd do not count.
    char longer[33];
    ASSERT_TRUE(Md5Hex82(data.data(), data.size(), longer));
    EXPECT_STREQ(longer, out);

    std::memset(out, '#', sizeof out);
    EXPECT_FALSE(Md5Hex82(data.data(), 81, out));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(Md5Hex82(nullptr, 82, out));
    EXPECT_FALSE(Md5Hex82(data.data(), 0, out));
}

}  // namespace
