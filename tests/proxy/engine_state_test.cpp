#include "proxy/engine_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool AllZero(const void* block, size_t size) {
    const auto* p = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < size; ++i)
        if (p[i] != 0) return false;
    return true;
}

TEST(LocalProxyConfig, StartValuesAndCredentials) {
    LocalProxyConfig c;
    EXPECT_EQ(c.listenPort.load(), 16666);
    EXPECT_EQ(c.gatewayPort, 7300);
    EXPECT_EQ(c.connectRetryLimit, 3);
    EXPECT_EQ(c.udpIvFlag.load(), 0);

    std::string user = "x", password = "y";
    c.GetLocalCredentials(user, password);
    EXPECT_EQ(user, "");
    EXPECT_EQ(password, "");

    const std::string u = "alice", p = "secret";
    c.SetLocalCredentials(&u, &p);
    // A null argument keeps the stored value.
    const std::string p2 = "changed";
    c.SetLocalCredentials(nullptr, &p2);
    c.GetLocalCredentials(user, password);
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password, "changed");

    c.SetPacPath("/opt/zorvane/config/pac.txt");
    EXPECT_EQ(c.GetPacPath(), "/opt/zorvane/config/pac.txt");
}

TEST(EngineState, ProgramDirKeepsAtMost999Characters) {
    const std::wstring saved = GetProxyProgramDir();
    SetProxyProgramDir(L"/opt/zorvane");
    EXPECT_EQ(GetProxyProgramDir(), L"/opt/zorvane");
    SetProxyProgramDir(std::wstring(1200, L'a'));
    EXPECT_EQ(GetProxyProgramDir().size(), 999u);
    SetProxyProgramDir(saved);
}

TEST(PrivateHeap, AllocGivesZeroedMemoryAndFreeAcceptsNull) {
    CreatePrivateHeap();
    EXPECT_TRUE(PrivateHeapExists());
    for (size_t size : {size_t{0}, size_t{1}, size_t{24}, size_t{4096}, size_t{1} << 20}) {
        SCOPED_TRACE(size);
        void* block = PrivateHeapAlloc(size);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(AllZero(block, size));
        std::memset(block, 0xAB, size);
        EXPECT_EQ(PrivateHeapFree(block), 0);
    }
    EXPECT_EQ(PrivateHeapFree(nullptr), 0);
}

TEST(PrivateHeap, ReallocZeroFillsGrownPart) {
    const struct {
        size_t first;
        size_t second;
    } cases[] = {{10, 100}, {100, 5000}, {1000, 200000}, {1, 1 << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " -> " << c.second);
        auto* block = static_cast<unsigned char*>(PrivateHeapAlloc(c.first));
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x5A, c.first);
        auto* grown = static_cast<unsigned char*>(PrivateHeapRealloc(c.second, block));
        ASSERT_NE(grown, nullptr);
        for (size_t i = 0; i < c.first; ++i) ASSERT_EQ(grown[i], 0x5A) << "at " << i;
        EXPECT_TRUE(AllZero(grown + c.first, c.second - c.first));
        PrivateHeapFree(grown);
    }
}

TEST(PrivateHeap, ShrinkThenGrowDoesNotBringBackOldBytes) {
    auto* block = static_cast<unsigned char*>(PrivateHeapAlloc(4000));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xEE, 4000);
    block = static_cast<unsigned char*>(PrivateHeapRealloc(3990, block));
    ASSERT_NE(block, nullptr);
    block = static_cast<unsigned char*>(PrivateHeapRealloc(4000, block));
    ASSERT_NE(block, nullptr);
    for (size_t i = 0; i < 3990; ++i) ASSERT_EQ(block[i], 0xEE);
    EXPECT_TRUE(AllZero(block + 3990, 10));
    PrivateHeapFree(block);
}

// A block for writing is not cleared, but what lies past the bytes asked for is, even where a freed
// block left it dirty, so a later growth shows zeros.
TEST(PrivateHeap, BlockForWritingKeepsItsSlackZero) {
    for (size_t size : {size_t{1}, size_t{100}, size_t{3990}, size_t{16384}, size_t{65507}}) {
        SCOPED_TRACE(size);
        void* dirty = std::malloc(size + 40);
        ASSERT_NE(dirty, nullptr);
        std::memset(dirty, 0xCD, size + 40);
        std::free(dirty);
        auto* block = static_cast<unsigned char*>(PrivateHeapAllocForWrite(size));
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x11, size);
        block = static_cast<unsigned char*>(PrivateHeapRealloc(size + 40, block));
        ASSERT_NE(block, nullptr);
        for (size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0x11) << "at " << i;
        EXPECT_TRUE(AllZero(block + size, 40));
        PrivateHeapFree(block);
    }
}

TEST(PrivateHeap, ReallocOfNullIsZeroedAlloc) {
    void* block = PrivateHeapRealloc(256, nullptr);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(AllZero(block, 256));
    PrivateHeapFree(block);
}

}  // namespace
