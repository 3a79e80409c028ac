#include "platform/icmp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "support/icmp_peer.h"
#include "support/netns.h"

namespace {

using testsupport::IcmpPeer;

uint32_t Loopback() {
    return htonl(INADDR_LOOPBACK);
}

TEST(InternetChecksum, MatchesTheWorkedExampleAndVerifiesToZero) {
    // The worked example of RFC 1071: the sum is 0xddf2, the checksum its complement.
    const unsigned char data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    const uint16_t sum = platform::InternetChecksum(data, sizeof data);
    unsigned char stored[2];
    std::memcpy(stored, &sum, 2);
    EXPECT_EQ(0x22, stored[0]);
    EXPECT_EQ(0x0d, stored[1]);

    // An odd length pads with a zero byte; a packet carrying its checksum sums to zero.
    unsigned char packet[9] = {8, 0, 0, 0, 0x12, 0x34, 0x00, 0x01, 'E'};
    const uint16_t c = platform::InternetChecksum(packet, sizeof packet);
    EXPECT_EQ(IcmpPeer::Checksum(packet, sizeof packet), ntohs(c));
    std::memcpy(&packet[2], &c, 2);
    EXPECT_EQ(0, platform::InternetChecksum(packet, sizeof packet));
}

TEST(IcmpEcho, RefusesBadArgumentsWithoutSending) {
    platform::IcmpEchoReply reply;
    std::string error;
    EXPECT_FALSE(platform::IcmpEcho(Loopback(), 1, 1, 0, "x", 100, &reply, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(platform::IcmpEcho(Loopback(), 1, 1, 256, "x", 100, &reply, &error));
    EXPECT_FALSE(platform::IcmpEcho(Loopback(), 1, 1, 64, std::string(65508, 'E'), 100, &reply, &error));
}

// The kernel of the namespace answers; payloads from empty to the largest an IPv4 packet holds
// come back whole, and our own request (also seen by a raw socket on loopback) is not taken for
// the reply.
TEST(IcmpEcho, LoopbackAnswersWithThePayload) {
    REQUIRE_NETNS();
    int rc = testsupport::RunInNewNetns([] {
        uint16_t seq = 1;
        for (size_t size : {size_t{0}, size_t{1}, size_t{32}, size_t{1472}, size_t{65507}}) {
            std::string payload(size, 'E');
            for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
            platform::IcmpEchoReply reply;
            if (!platform::IcmpEcho(Loopback(), 0x4242, seq++, 64, payload, 5000, &reply)) return 10;
            if (reply.address != Loopback()) return 11;
            if (reply.payload != payload) return 12;
        }
        return 0;
    });
    EXPECT_EQ(0, rc);
}

TEST(IcmpEcho, TimesOutWhenNobodyAnswers) {
    REQUIRE_NETNS();
    int rc = testsupport::RunInNewNetns([] {
        if (!testsupport::SetKernelEchoReplies(false)) return 20;
        platform::IcmpEchoReply reply;
        std::string error;
        if (platform::IcmpEcho(Loopback(), 7, 7, 64, "ping", 200, &reply, &error)) return 21;
        return error == "timed out" ? 0 : 22;
    });
    EXPECT_EQ(0, rc);
}

// Replies with another identifier, from another address or with a damaged checksum are skipped,
// not taken.
TEST(IcmpEcho, SkipsRepliesThatAreNotOurs) {
    REQUIRE_NETNS();
    const struct {
        IcmpPeer::Mode mode;
        bool answered;
    } cases[] = {
        {IcmpPeer::Mode::Echo, true},
        {IcmpPeer::Mode::WrongIdThenEcho, true},
        {IcmpPeer::Mode::WrongSourceThenEcho, true},
        {IcmpPeer::Mode::BadChecksum, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        int rc = testsupport::RunInNewNetns([&] {
            IcmpPeer peer(c.mode);
            if (!peer.ok()) return 30;
            platform::IcmpEchoReply reply;
            const bool got = platform::IcmpEcho(Loopback(), 0x1234, 9, 64, "payload", 500, &reply);
            if (peer.requestsSeen() != 1) return 31;
            if (got != c.answered) return 32;
            if (got && reply.payload != "payload") return 33;
            if (got && reply.address != Loopback()) return 34;
            return 0;
        });
        EXPECT_EQ(0, rc);
    }
}

}  // namespace
