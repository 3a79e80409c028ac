// Relay buffers: no page resident before use or after a release, and a relay that gave its pages
// back while idle still carries every byte that comes after.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "proxy/relay_buffer.h"
#include "proxy/socks_service_fixture.h"
#include "proxy/testing.h"
#include "support/deadline.h"

namespace socks_test {
namespace {

using Up = ScriptedUpstream;

size_t PageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Pages of [start, start + length) in memory now; SIZE_MAX when the kernel cannot tell.
size_t ResidentPages(uint8_t* start, size_t length) {
    std::vector<unsigned char> pages((length + PageSize() - 1) / PageSize());
    if (mincore(start, length, pages.data()) != 0) return SIZE_MAX;
    size_t resident = 0;
    for (unsigned char p : pages) resident += p & 1;
    return resident;
}

TEST(RelayBufferTest, HoldsPagesOnlyBetweenFirstUseAndRelease) {
    for (size_t size : {size_t{1}, size_t{65507}, size_t{131014}}) {
        SCOPED_TRACE(size);
        RelayBuffer buffer(size);
        uint8_t* data = buffer.data();
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(ResidentPages(data, size), 0u) << "pages resident before any use";
        std::memset(data, 0xA5, size);
        EXPECT_EQ(ResidentPages(data, size), (size + PageSize() - 1) / PageSize());

        const uint64_t releases = RelayBufferReleaseCountForTest();
        buffer.Release();
        EXPECT_EQ(RelayBufferReleaseCountForTest(), releases + 1);
        EXPECT_EQ(ResidentPages(data, size), 0u) << "pages still resident after the release";
        // Still usable, and nothing of the old bytes is left.
        EXPECT_EQ(data[0], 0);
        EXPECT_EQ(data[size - 1], 0);
        data[size - 1] = 7;
        EXPECT_EQ(data[size - 1], 7);
    }
}

TEST(RelayBufferTest, AnIdleRelayReleasesOnlyAfterBytesPassed) {
    RelayBuffer buffer(65507);
    ASSERT_NE(buffer.data(), nullptr);
    const uint64_t releases = RelayBufferReleaseCountForTest();
    EXPECT_FALSE(buffer.ReleaseIfUsed());
    buffer.MarkUsed();
    std::memset(buffer.data(), 1, 65507);
    EXPECT_TRUE(buffer.ReleaseIfUsed());
    EXPECT_EQ(ResidentPages(buffer.data(), 65507), 0u);
    EXPECT_FALSE(buffer.ReleaseIfUsed()) << "a second idle wait has nothing to give back";
    EXPECT_EQ(RelayBufferReleaseCountForTest(), releases + 1);
}

class RelayIdleTest : public SocksServiceTest {};

// Bytes both ways, a pause until the session's relay has given its buffer back, then more bytes
// both ways (more than a buffer's worth, so every page is taken anew).
TEST_F(RelayIdleTest, BytesAfterTheBufferWasGivenBackArriveWhole) {
    const std::string greeting = Bytes({5, 1, 0});
    const std::string request = Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});
    const std::string first = Pattern(0, 70000), second = Pattern(3, 200000);
    const std::string answer1 = Pattern(5, 90000), answer2 = Pattern(9, 150000);
    const std::vector<Up::Step> data = {Up::Expect(first), Up::Send(answer1), Up::Expect(second), Up::Send(answer2),
                                        Up::ExpectEof()};
    const struct Case {
        const char* name;
        int type;
        std::vector<Up::Step> handshake;  // what the node sees before the data
    } cases[] = {
        {"SOCKS5 node",
         kNodeTypeSocks5,
         {Up::Expect(greeting), Up::Send(Bytes({5, 0})), Up::Expect(request),
          Up::Send(Bytes({5, 0, 0, 1, 10, 1, 2, 3, 0x1F, 0x90}))}},
        {"Shadowsocks node without cipher", kNodeTypeShadowsocks, {Up::Expect(Bytes({1, 127, 0, 0, 1, 0x1F, 0x90}))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Up::Step> script = c.handshake;
        script.insert(script.end(), data.begin(), data.end());
        Up node(script);
        CNodeInfo* current = Node(c.type, node.port());
        if (c.type == kNodeTypeShadowsocks) {
            current->SetMethod("none");
            current->SetProtocol("origin");
            current->SetObfs("plain");
        }
        ASSERT_EQ(SetCurrentNode(current), 1);

        // No relay has run yet: the count moves only once this session has gone idle.
        const uint64_t releases = RelayBufferReleaseCountForTest();
        UniqueFd client = Open();
        ASSERT_TRUE(SendBytes(client.get(), greeting));
        ASSERT_EQ(RecvN(client.get(), 2), Bytes({5, 0}));
        ASSERT_TRUE(SendBytes(client.get(), request));
        ASSERT_EQ(RecvN(client.get(), 10, 5000).substr(0, 2), Bytes({5, 0}));

        ASSERT_TRUE(SendBytes(client.get(), first));
        EXPECT_TRUE(RecvN(client.get(), answer1.size(), 5000) == answer1);
        testsupport::WaitFor([&] { return RelayBufferReleaseCountForTest() > releases; }, 5000, 5);
        ASSERT_GT(RelayBufferReleaseCountForTest(), releases) << "the idle relay kept its buffer";

        ASSERT_TRUE(SendBytes(client.get(), second));
        EXPECT_TRUE(RecvN(client.get(), answer2.size(), 5000) == answer2);
        client.reset();
        EXPECT_EQ(node.Finish(), "");
    }
}

}  // namespace
}  // namespace socks_test
