#include "base/BLog.h"
#include "base/BAssert.h"
#include "base/DebugObject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Line {
    int channel;
    int level;
    std::string text;
};

std::vector<Line> g_lines;
int g_free_calls = 0;

void Capture(int channel, int level, const char* line) {
    g_lines.push_back({channel, level, line});
}

void CountFree() {
    g_free_calls++;
}

class BLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        g_free_calls = 0;
        BLog_GlobalInit();
        BLog_SetOutput(Capture, CountFree);
    }
    void TearDown() override { BLog_GlobalFree(); }
};

TEST_F(BLogTest, BuiltInLevelsDecideWhatIsFormatted) {
    struct Case {
        int channel;
        const char* name;
        int level;
    };
    const Case cases[] = {
        {BLOG_CHANNEL_tun2socks, "tun2socks", 4},
        {BLOG_CHANNEL_BReactor, "BReactor", 3},
        {BLOG_CHANNEL_BSignal, "BSignal", 3},
        {BLOG_CHANNEL_BSocksClient, "BSocksClient", 4},
        {BLOG_CHANNEL_PacketProtoDecoder, "PacketProtoDecoder", 4},
        {BLOG_CHANNEL_BTap, "BTap", 4},
        {BLOG_CHANNEL_UdpGwClient, "UdpGwClient", 4},
        {BLOG_CHANNEL_SocksUdpGwClient, "SocksUdpGwClient", 4},
        {BLOG_CHANNEL_BNetwork, "BNetwork", 4},
        {BLOG_CHANNEL_BConnection, "BConnection", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(BLog_ChannelName(c.channel), c.name);
        g_lines.clear();
        BLog_Write(c.level, c.channel, "at %d", c.level);
        BLog_Write(c.level + 1, c.channel, "above %d", c.level);
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0].text, "at " + std::to_string(c.level));
        EXPECT_EQ(g_lines[0].channel, c.channel);
        EXPECT_EQ(g_lines[0].level, c.level);
    }
}

TEST_F(BLogTest, DebugOnReactorNeverFormattedAfterStartLevels) {
    // the engine sets every channel to 4 at start
    for (int i = 0; i < BLOG_NUM_CHANNELS; i++) BLog_SetChannelLoglevel(i, BLOG_INFO);
    EXPECT_FALSE(BLog_WouldLog(BLOG_CHANNEL_BReactor, BLOG_DEBUG));
    BLog_Write(BLOG_DEBUG, BLOG_CHANNEL_BReactor, "Dispatching timer");
    EXPECT_TRUE(g_lines.empty());
    BLog_Write(BLOG_INFO, BLOG_CHANNEL_BReactor, "info");
    EXPECT_EQ(g_lines.size(), 1u);
    // out-of-range channels are never logged
    EXPECT_FALSE(BLog_WouldLog(-1, BLOG_ERROR));
    EXPECT_FALSE(BLog_WouldLog(BLOG_NUM_CHANNELS, BLOG_ERROR));
}

TEST_F(BLogTest, LongLineIsCutAndStaysFullUntilEmptied) {
    const std::string long_text(3000, 'x');
    BLog_Begin();
    BLog_AppendText("%s", long_text.c_str());
    EXPECT_EQ(blog_global.used, BLOG_BUFFER_SIZE - 1);
    BLog_AppendText("more");
    EXPECT_EQ(blog_global.used, BLOG_BUFFER_SIZE - 1);
    BLog_Finish(BLOG_CHANNEL_tun2socks, BLOG_INFO);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, std::string(BLOG_BUFFER_SIZE - 1, 'x'));
    EXPECT_EQ(blog_global.used, 0);

    // the next line starts empty
    BLog_Write(BLOG_INFO, BLOG_CHANNEL_tun2socks, "short");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[1].text, "short");
}

TEST_F(BLogTest, PiecesFormOneLine) {
    BLog_Begin();
    EXPECT_EQ(blog_global.logging, 1);
    BLog_AppendText("Total Clients: %05d ", 7);
    BLog_AppendText("[%s] accepted", "listener_accept_func");
    BLog_Finish(BLOG_CHANNEL_tun2socks, BLOG_INFO);
    EXPECT_EQ(blog_global.logging, 0);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, "Total Clients: 00007 [listener_accept_func] accepted");
}

TEST(BLogLifecycle, NothingBeforeInitOrAfterFreeAndFreeFunctionCalledOnce) {
    g_lines.clear();
    g_free_calls = 0;
    BLog_Write(BLOG_ERROR, BLOG_CHANNEL_tun2socks, "before init");
    BLog_GlobalInit();
    // the program's own output discards everything, and nothing is formatted for it
    EXPECT_FALSE(BLog_WouldLog(BLOG_CHANNEL_tun2socks, BLOG_ERROR));
    BLog_Write(BLOG_ERROR, BLOG_CHANNEL_tun2socks, "discarded");
    BLog_SetOutput(Capture, CountFree);
    EXPECT_TRUE(BLog_WouldLog(BLOG_CHANNEL_tun2socks, BLOG_ERROR));
    BLog_Write(BLOG_ERROR, BLOG_CHANNEL_tun2socks, "kept");
    BLog_SetOutput(nullptr, nullptr);
    EXPECT_FALSE(BLog_WouldLog(BLOG_CHANNEL_tun2socks, BLOG_ERROR));
    BLog_Write(BLOG_ERROR, BLOG_CHANNEL_tun2socks, "discarded again");
    BLog_SetOutput(Capture, CountFree);
    BLog_GlobalFree();
    BLog_Write(BLOG_ERROR, BLOG_CHANNEL_tun2socks, "after free");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, "kept");
    EXPECT_EQ(g_free_calls, 1);
    // a second start works again (the engine can be restarted)
    BLog_GlobalInit();
    BLog_SetOutput(Capture, CountFree);
    BLog_Write(BLOG_ERROR, BLOG_CHANNEL_tun2socks, "again");
    BLog_GlobalFree();
    EXPECT_EQ(g_lines.size(), 2u);
}

TEST(BAssertDeathTest, PrintsSourceAndLineThenAborts) {
    EXPECT_DEATH(BAssert_Fail("system/BTime", 42), "system/BTime:42 Assertion failed");
    EXPECT_DEATH(BASSERT_FORCE_SRC(1 + 1 == 3, "system\\BReactor"), "system\\\\BReactor:[0-9]+ Assertion failed");
}

#ifndef NDEBUG
TEST(DebugObjectDeathTest, CountsLiveObjectsAndCatchesDoubleFree) {
    const long before = DebugObjectGlobal_Count();
    DebugObject a, b;
    DebugObject_Init(&a);
    DebugObject_Init(&b);
    EXPECT_EQ(DebugObjectGlobal_Count(), before + 2);
    DebugObject_Free(&a);
    DebugObject_Free(&b);
    EXPECT_EQ(DebugObjectGlobal_Count(), before);
    EXPECT_DEATH(DebugObject_Free(&a), "Assertion failed");
    EXPECT_DEATH(DebugObject_Access(&b), "Assertion failed");
}
#endif

}  // namespace
