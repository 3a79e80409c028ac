// The helpers a signal handler uses, checked against the C library where it has the same thing.
#include "platform/signal_safe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/fatal_signals.h"

namespace {

template <typename... Args>
void ExpectLikeSnprintf(const char* format, Args... args) {
    char expected[256], actual[256];
    std::snprintf(expected, sizeof expected, format, args...);
    const size_t n = platform::SafeFormat(actual, sizeof actual, format, args...);
    EXPECT_STREQ(actual, expected) << "format \"" << format << "\"";
    EXPECT_EQ(n, std::strlen(expected)) << format;
}

TEST(SafeFormat, AgreesWithSnprintf) {
    ExpectLikeSnprintf("plain text %% done");
    ExpectLikeSnprintf("%d %d %d %i", 0, -1, INT_MIN, INT_MAX);
    ExpectLikeSnprintf("%ld %lld %lu %llu", LONG_MIN, LLONG_MAX, ULONG_MAX, 18446744073709551615ull);
    ExpectLikeSnprintf("%zu %u", size_t(12345), 4294967295u);
    ExpectLikeSnprintf("%x %X %08x %016llx %02x", 0xdeadbeefu, 0xabcu, 0x1fu, 0x7fffabcd1234ull, 7u);
    ExpectLikeSnprintf("[%5d] [%-5d] [%05d] [%-10lld] [%04x]", 42, 42, -42, 123456789012ll, 0xbu);
    ExpectLikeSnprintf("[%s] [%10s] [%-10s] [%.3s] [%s]", "abc", "right", "left", "truncate", "");
    ExpectLikeSnprintf("%c%c%c", 'o', 'k', '!');
    ExpectLikeSnprintf("%*d|%-*d|", 6, 12, 6, 12);
    ExpectLikeSnprintf("%p", reinterpret_cast<void*>(0x7ffd1234));
    ExpectLikeSnprintf("%hhu %hd", 300, 70000);
}

TEST(SafeFormat, CutsToTheBufferAndAlwaysTerminates) {
    char out[8];
    EXPECT_EQ(platform::SafeFormat(out, sizeof out, "%s-%d", "abcdef", 12345), 7u);
    EXPECT_STREQ(out, "abcdef-");
    char one[1] = {'x'};
    EXPECT_EQ(platform::SafeFormat(one, sizeof one, "%d", 5), 0u);
    EXPECT_EQ(one[0], '\0');
}

TEST(CivilTime, AgreesWithGmtime) {
    for (int64_t t = -86400LL * 365 * 500; t < 86400LL * 365 * 500; t += 86400LL * 11 + 7919) {
        const time_t tt = time_t(t);
        struct tm tm {};
        ASSERT_TRUE(gmtime_r(&tt, &tm));
        const platform::CivilTime c = platform::CivilFromUnixSeconds(t);
        ASSERT_EQ(c.year, tm.tm_year + 1900) << t;
        ASSERT_EQ(c.month, tm.tm_mon + 1) << t;
        ASSERT_EQ(c.day, tm.tm_mday) << t;
        ASSERT_EQ(c.hour, tm.tm_hour) << t;
        ASSERT_EQ(c.minute, tm.tm_min) << t;
        ASSERT_EQ(c.second, tm.tm_sec) << t;
    }
}

TEST(SafeUtf8ToUtf16, ConvertsAndReplacesInvalidBytes) {
    const struct {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"plain", u"plain"},
        {"\xC3\xA9\xE4\xB8\xAD", u"\u00E9\u4E2D"},
        {"\xF0\x9F\x98\x80!", u"\U0001F600!"},
        {"a\xFF"
         "b",
         u"a\uFFFDb"},        // not a lead byte
        {"\xC3", u"\uFFFD"},  // cut short at the end
        {"\xE4\xB8"
         "x",
         u"\uFFFD\uFFFDx"},                                 // cut short inside
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong '/'
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        char16_t out[32];
        size_t consumed = 0;
        const size_t n = platform::SafeUtf8ToUtf16(c.in.data(), c.in.size(), out, 32, &consumed);
        EXPECT_EQ(std::u16string(out, n), c.out) << c.in;
        EXPECT_EQ(consumed, c.in.size()) << c.in;
    }
}

TEST(SafeUtf8ToUtf16, StopsAtTheCapacityWithoutSplittingAPair) {
    const std::string in = "ab\xF0\x9F\x98\x80";
    char16_t out[3];
    size_t consumed = 0;
    EXPECT_EQ(platform::SafeUtf8ToUtf16(in.data(), in.size(), out, 3, &consumed), 2u);
    EXPECT_EQ(consumed, 2u);
}

TEST(ParseMapsLine, ReadsEveryKindOfLine) {
    const struct {
        std::string line;
        uintptr_t start, end;
        const char* perms;
        uint64_t offset;
        std::string path;
    } cases[] = {
        {"55d0a5a00000-55d0a5a24000 r--p 00000000 08:01 1835033                    /usr/bin/prog", 0x55d0a5a00000,
         0x55d0a5a24000, "r--p", 0, "/usr/bin/prog"},
        {"7f00e0000000-7f00e0021000 rw-p 00000000 00:00 0 ", 0x7f00e0000000, 0x7f00e0021000, "rw-p", 0, ""},
        {"7ffd1000-7ffd2000 rw-p 0001f000 00:00 0                          [stack]", 0x7ffd1000, 0x7ffd2000, "rw-p",
         0x1f000, "[stack]"},
        {"7f0000000000-7f0000001000 r-xp 00002000 fd:00 42   /tmp/with space (deleted)", 0x7f0000000000, 0x7f0000001000,
         "r-xp", 0x2000, "/tmp/with space (deleted)"},
    };
    for (const auto& c : cases) {
        platform::MapsEntry e;
        ASSERT_TRUE(platform::ParseMapsLine(c.line.data(), c.line.size(), &e)) << c.line;
        EXPECT_EQ(e.start, c.start);
        EXPECT_EQ(e.end, c.end);
        EXPECT_STREQ(e.perms, c.perms);
        EXPECT_EQ(e.offset, c.offset);
        EXPECT_EQ(std::string(e.path, e.pathLength), c.path);
    }
    platform::MapsEntry e;
    for (const std::string bad : {"", "zz", "1000-", "1000-2000", "1000-2000 r-"}) {
        EXPECT_FALSE(platform::ParseMapsLine(bad.data(), bad.size(), &e)) << bad;
    }
}

TEST(SafeLineReader, GivesLinesWithALongOneCutAndTheLastWithoutNewline) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string longLine(10000, 'L');
    std::thread writer([&] {
        const std::string text = "first\n\n" + longLine + "\nafter long\nlast";
        ::write(fds[1], text.data(), text.size());
        ::close(fds[1]);
    });
    platform::SafeLineReader reader(fds[0]);
    std::vector<std::string> lines;
    const char* line = nullptr;
    size_t length = 0;
    while (reader.Next(&line, &length)) lines.emplace_back(line, length);
    writer.join();
    ::close(fds[0]);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], std::string(4096, 'L'));
    EXPECT_EQ(lines[3], "after long");
    EXPECT_EQ(lines[4], "last");
}

TEST(SafeReadMemory, ReadsUpToMemoryThatIsNotThere) {
    ASSERT_TRUE(platform::OpenSafeMemoryReader());
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    auto* area =
        static_cast<char*>(::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    std::memset(area, 'a', page);
    ASSERT_EQ(::munmap(area + page, page), 0);  // a hole after the first page
    std::string out(2 * page, '\0');
    EXPECT_EQ(platform::SafeReadMemory(uintptr_t(area + page - 10), out.data(), out.size()), 10u);
    EXPECT_EQ(out.substr(0, 10), std::string(10, 'a'));
    EXPECT_EQ(platform::SafeReadMemory(uintptr_t(area + page), out.data(), 16), 0u);
    EXPECT_EQ(platform::SafeReadMemory(0x10, out.data(), 16), 0u);
    ::munmap(area, page);
    ::munmap(area + 2 * page, page);
}

TEST(FindMapping, FindsTheMappingOfAnAddress) {
    static int onData = 0;
    platform::MapsEntry e;
    char path[4096];
    ASSERT_TRUE(platform::FindMapping(uintptr_t(&onData), &e, path, sizeof path));
    EXPECT_LE(e.start, uintptr_t(&onData));
    EXPECT_GT(e.end, uintptr_t(&onData));
    EXPECT_FALSE(platform::FindMapping(0x10, &e, path, sizeof path));
}

TEST(AltSignalStack, EachThreadGetsOneAndItGoesWithTheThread) {
    stack_t seen{};
    std::thread([&] {
        ASSERT_TRUE(platform::UseAltSignalStackOnThisThread());
        ASSERT_TRUE(platform::UseAltSignalStackOnThisThread());  // a second call keeps the first
        ::sigaltstack(nullptr, &seen);
    }).join();
    EXPECT_FALSE(seen.ss_flags & SS_DISABLE);
    EXPECT_GE(seen.ss_size, platform::kAltSignalStackSize);
    platform::MapsEntry e;
    char path[4096];
    EXPECT_FALSE(platform::FindMapping(uintptr_t(seen.ss_sp), &e, path, sizeof path) &&
                 e.start == uintptr_t(seen.ss_sp) - size_t(::sysconf(_SC_PAGESIZE)))
        << "the stack outlived its thread";
}

}  // namespace
