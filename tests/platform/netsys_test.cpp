// The kernel's network configuration through rtnetlink, checked against what `ip` shows, in
// network namespaces of the test's own; and the fake, which must answer as the kernel does.
#include "platform/netsys.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/netsys_fake.h"
#include "support/child.h"
#include "support/netns.h"
#include "support/peers.h"

namespace {

using platform::LinkInfo;
using platform::NetSys;
using platform::OperState;
using platform::RouteInfo;

uint32_t A(const char* text) {
    return *platform::Ipv4FromText(text);
}

std::string Ip(const std::vector<std::string>& args, int* status = nullptr) {
    static const std::string ip = testsupport::FindProgram("ip");
    std::vector<std::string> argv = {ip};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int rc = testsupport::RunProgram(argv, {}, "", 15000, &out);
    if (status) *status = rc;
    else EXPECT_EQ(rc, 0) << "ip failed: " << out;
    return out;
}

// Runs body in a network namespace of its own (with /sys showing it); gtest failures inside are
// printed there and fail the test here.
void InNamespace(const std::function<void()>& body) {
    const int rc = testsupport::RunInNewNetnsWithSys([&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "see the failures printed above";
}

// The kernel sets operational states a moment after the change that causes them.
bool WaitForState(NetSys& net, int index, OperState state) {
    for (int i = 0; i < 500; i++) {
        auto link = net.GetLink(index);
        if (link && link->operState == state) return true;
        ::usleep(10000);
    }
    return false;
}

RouteInfo Ours(const char* dst, int len, int oif, uint32_t priority, const char* gateway = nullptr) {
    RouteInfo r;
    r.dst = A(dst);
    r.dstLen = len;
    r.oif = oif;
    r.priority = priority;
    r.gateway = gateway ? A(gateway) : 0;
    r.protocol = platform::kOwnRouteProtocol;
    return r;
}

TEST(NetSysText, AddressesMasksAndNames) {
    EXPECT_EQ(platform::Ipv4ToText(A("10.198.75.60")), "10.198.75.60");
    EXPECT_FALSE(platform::Ipv4FromText("10.1.2"));
    EXPECT_FALSE(platform::Ipv4FromText("10.1.2.256"));
    const struct {
        int prefix;
        const char* mask;
    } masks[] = {{0, "0.0.0.0"}, {1, "128.0.0.0"}, {8, "255.0.0.0"}, {25, "255.255.255.128"}, {32, "255.255.255.255"}};
    for (const auto& m : masks) {
        EXPECT_EQ(platform::PrefixMask(m.prefix), A(m.mask)) << m.prefix;
        EXPECT_EQ(platform::MaskPrefix(A(m.mask)), m.prefix) << m.mask;
    }
    EXPECT_EQ(platform::MaskPrefix(A("255.0.255.0")), -1);
    EXPECT_EQ(platform::MaskPrefix(A("0.0.0.255")), -1);

    const struct {
        const char* name;
        bool valid;
    } names[] = {{"velko1", true},
                 {"a", true},
                 {"123456789012345", true},
                 {"1234567890123456", false},
                 {"", false},
                 {".", false},
                 {"..", false},
                 {"a/b", false},
                 {"a:b", false},
                 {"a b", false},
                 {"a\tb", false},
                 {"...", true}};
    for (const auto& n : names) EXPECT_EQ(platform::IsValidLinkName(n.name), n.valid) << n.name;
    EXPECT_TRUE(platform::IsValidLinkAlias("VELKO 1"));
    EXPECT_TRUE(platform::IsValidLinkAlias(""));
    EXPECT_FALSE(platform::IsValidLinkAlias(std::string(256, 'x')));
    EXPECT_FALSE(platform::IsValidLinkAlias("a\nb"));
}

// Link facts as `ip` and /sys show them: a TUN device we create, a veth pair, aliases, state.
TEST(SystemNetSys, LinksTunDevicesAndAliases) {
    REQUIRE_NETNS();
    InNamespace([] {
        NetSys& net = platform::SystemNetSys();
        ASSERT_EQ(net.CreateTun("ztun7"), 0);
        EXPECT_EQ(net.CreateTun("ztun7"), EEXIST);
        EXPECT_EQ(net.CreateTun("bad name"), EINVAL);
        Ip({"link", "add", "zv0", "type", "veth", "peer", "name", "zv1"});

        auto lo = net.FindLink("lo");
        ASSERT_TRUE(lo);
        EXPECT_EQ(lo->arpType, unsigned(ARPHRD_LOOPBACK));
        EXPECT_TRUE(lo->up());
        EXPECT_EQ(platform::Ipv4ToText(lo->ipv4), "127.0.0.1");
        EXPECT_EQ(lo->prefixLen, 8);

        auto tun = net.FindLink("ztun7");
        ASSERT_TRUE(tun);
        EXPECT_TRUE(tun->isTun);
        EXPECT_EQ(tun->tunFlags & (IFF_TUN | IFF_NO_PI | IFF_TAP), unsigned(IFF_TUN | IFF_NO_PI));
        EXPECT_EQ(tun->kind, "tun");
        EXPECT_EQ(tun->arpType, unsigned(ARPHRD_NONE));
        EXPECT_FALSE(tun->physical);
        EXPECT_FALSE(tun->up());
        // Persistent: it outlived the descriptor that made it.
        EXPECT_NE(Ip({"-d", "link", "show", "ztun7"}).find("persist"), std::string::npos);

        auto veth = net.FindLink("zv0");
        ASSERT_TRUE(veth);
        EXPECT_EQ(veth->kind, "veth");
        EXPECT_EQ(veth->arpType, unsigned(ARPHRD_ETHER));
        EXPECT_FALSE(veth->isTun);
        EXPECT_FALSE(veth->physical);
        EXPECT_FALSE(veth->wireless);

        // Alias set, shown by ip, cleared again.
        ASSERT_EQ(net.SetAlias(tun->index, "VELKO 7"), 0);
        EXPECT_EQ(net.GetLink(tun->index)->alias, "VELKO 7");
        EXPECT_NE(Ip({"link", "show", "ztun7"}).find("alias VELKO 7"), std::string::npos);
        ASSERT_EQ(net.SetAlias(tun->index, ""), 0);
        EXPECT_EQ(net.GetLink(tun->index)->alias, "");
        EXPECT_EQ(net.SetAlias(tun->index, "a\nb"), EINVAL);

        // Up and operational state: a veth whose peer is up runs; a TUN without a reader does not.
        ASSERT_EQ(net.SetLinkUp(veth->index, true), 0);
        ASSERT_EQ(net.SetLinkUp(net.FindLink("zv1")->index, true), 0);
        ASSERT_EQ(net.SetLinkUp(tun->index, true), 0);
        EXPECT_TRUE(net.GetLink(tun->index)->up());
        // The carrier flag is there at once; the operational state follows when the kernel's
        // link watch has run.
        EXPECT_FALSE(net.GetLink(tun->index)->flags & IFF_LOWER_UP);
        EXPECT_TRUE(WaitForState(net, tun->index, OperState::kDown));
        EXPECT_TRUE(WaitForState(net, veth->index, OperState::kUp));
        EXPECT_TRUE(net.GetLink(veth->index)->flags & IFF_LOWER_UP);
        ASSERT_EQ(net.SetLinkUp(veth->index, false), 0);
        EXPECT_FALSE(net.GetLink(veth->index)->up());
        EXPECT_TRUE(WaitForState(net, veth->index, OperState::kDown));

        ASSERT_EQ(net.DeleteLink(tun->index), 0);
        EXPECT_FALSE(net.FindLink("ztun7"));
        EXPECT_EQ(net.DeleteLink(tun->index), ENODEV);
    });
}

TEST(SystemNetSys, AddressesReplacedAndFlushed) {
    REQUIRE_NETNS();
    InNamespace([] {
        NetSys& net = platform::SystemNetSys();
        ASSERT_EQ(net.CreateTun("ztun0"), 0);
        const int index = net.FindLink("ztun0")->index;
        Ip({"addr", "add", "10.1.0.1/16", "dev", "ztun0"});
        Ip({"addr", "add", "10.2.0.1/24", "dev", "ztun0"});
        ASSERT_EQ(net.ReplaceAddress(index, A("10.198.75.60"), 24), 0);
        EXPECT_EQ(Ip({"-4", "-o", "addr", "show", "dev", "ztun0"}).find("10.1.0.1"), std::string::npos);
        EXPECT_NE(Ip({"-4", "-o", "addr", "show", "dev", "ztun0"}).find("inet 10.198.75.60/24"), std::string::npos);
        EXPECT_EQ(net.GetLink(index)->ipv4, A("10.198.75.60"));
        // Replacing with the same address keeps it.
        ASSERT_EQ(net.ReplaceAddress(index, A("10.198.75.60"), 24), 0);
        EXPECT_EQ(net.AddAddress(index, A("10.198.75.60"), 24), EEXIST);
        ASSERT_EQ(net.FlushAddresses(index), 0);
        EXPECT_EQ(Ip({"-4", "-o", "addr", "show", "dev", "ztun0"}), "");
        EXPECT_EQ(net.GetLink(index)->ipv4, 0u);
        EXPECT_EQ(net.DeleteAddress(index, A("10.198.75.60"), 24), EADDRNOTAVAIL);
    });
}

// Thousands of routes in one pipeline, refusals reported in their place, deletions that spare a
// user's route of the same destination, lookups.
TEST(SystemNetSys, RoutesPipelinedWithOwnProtocol) {
    REQUIRE_NETNS();
    InNamespace([] {
        NetSys& net = platform::SystemNetSys();
        Ip({"link", "add", "zv0", "type", "veth", "peer", "name", "zv1"});
        Ip({"addr", "add", "10.9.0.1/24", "dev", "zv0"});
        Ip({"link", "set", "zv0", "up"});
        Ip({"link", "set", "zv1", "up"});
        const int oif = net.FindLink("zv0")->index;

        std::vector<RouteInfo> many;
        for (int i = 0; i < 3000; i++) {
            RouteInfo r = Ours("0.0.0.0", 32, oif, 10, "10.9.0.2");
            r.dst = htonl((20u << 24) | uint32_t(i) << 8);
            r.dstLen = 24;
            many.push_back(r);
        }
        // The same route twice in one batch, and one through a link that does not exist.
        many.push_back(many[5]);
        many.push_back(Ours("30.0.0.0", 8, 999, 10, "10.9.0.2"));
        const std::vector<int> added = net.AddRoutes(many);
        ASSERT_EQ(added.size(), many.size());
        for (int i = 0; i < 3000; i++) ASSERT_EQ(added[i], 0) << i;
        EXPECT_EQ(added[3000], EEXIST);
        EXPECT_EQ(added[3001], ENETUNREACH);

        std::string shown = Ip({"-4", "route", "show", "proto", "157"});
        EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 3000);
        EXPECT_NE(shown.find("20.0.5.0/24 via 10.9.0.2 dev zv0 metric 10"), std::string::npos);

        std::vector<RouteInfo> listed;
        ASSERT_EQ(net.ListRoutes(listed), 0);
        EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                                [](const RouteInfo& r) { return r.protocol == platform::kOwnRouteProtocol; }),
                  3000);

        // Route lookups: the gateway and link of our route; a link route has no gateway.
        RouteInfo got;
        ASSERT_EQ(net.LookupRoute(A("20.0.7.9"), got), 0);
        EXPECT_EQ(got.gateway, A("10.9.0.2"));
        EXPECT_EQ(got.oif, oif);
        ASSERT_EQ(net.LookupRoute(A("10.9.0.77"), got), 0);
        EXPECT_EQ(got.gateway, 0u);
        EXPECT_EQ(got.prefsrc, A("10.9.0.1"));
        EXPECT_EQ(net.LookupRoute(A("40.0.0.1"), got), ENETUNREACH);

        // A user's route of the same destination and gateway, at another metric and protocol.
        Ip({"route", "add", "20.0.5.0/24", "via", "10.9.0.2", "dev", "zv0", "metric", "20", "proto", "static"});
        Ip({"route", "add", "21.0.0.0/8", "via", "10.9.0.2", "dev", "zv0"});
        std::vector<RouteInfo> gone = many;
        gone.resize(3000);
        gone.push_back(Ours("21.0.0.0", 8, oif, 0, "10.9.0.2"));
        gone.push_back(Ours("20.0.5.0", 24, oif, 0, "10.9.0.2"));
        const std::vector<int> deleted = net.DeleteRoutes(gone);
        for (int i = 0; i < 3000; i++) ASSERT_EQ(deleted[i], 0) << i;
        EXPECT_EQ(deleted[3000], ESRCH);
        EXPECT_EQ(deleted[3001], ESRCH);
        EXPECT_EQ(Ip({"-4", "route", "show", "proto", "157"}), "");
        EXPECT_EQ(Ip({"-4", "route", "show", "21.0.0.0/8"}), "21.0.0.0/8 via 10.9.0.2 dev zv0 \n");
        EXPECT_EQ(Ip({"-4", "route", "show", "20.0.5.0/24"}),
                  "20.0.5.0/24 via 10.9.0.2 dev zv0 proto static metric 20 \n");

        // A route on the link without a next hop.
        ASSERT_EQ(net.AddRoute(Ours("22.0.0.0", 8, oif, 7)), 0);
        EXPECT_EQ(Ip({"-4", "route", "show", "proto", "157"}), "22.0.0.0/8 dev zv0 scope link metric 7 \n");
    });
}

// The fake answers the requests the code above makes as the kernel does; the same script runs
// against both.
class NetSysConformance : public ::testing::TestWithParam<bool> {};

TEST_P(NetSysConformance, SameAnswers) {
    const bool fake = GetParam();
    if (!fake) REQUIRE_NETNS();
    auto script = [](NetSys& net) {
        ASSERT_EQ(net.CreateTun("zc0"), 0);
        EXPECT_EQ(net.CreateTun("zc0"), EEXIST);
        const int index = net.FindLink("zc0")->index;
        EXPECT_TRUE(net.GetLink(index)->isTun);
        ASSERT_EQ(net.SetLinkUp(index, true), 0);
        EXPECT_FALSE(net.GetLink(index)->flags & IFF_LOWER_UP);
        ASSERT_EQ(net.SetAlias(index, "VELKO 1"), 0);
        EXPECT_EQ(net.GetLink(index)->alias, "VELKO 1");
        ASSERT_EQ(net.ReplaceAddress(index, A("10.198.75.60"), 24), 0);
        EXPECT_EQ(net.GetLink(index)->ipv4, A("10.198.75.60"));

        RouteInfo half = Ours("0.0.0.0", 1, index, 6, "10.198.75.61");
        RouteInfo other = Ours("0.0.0.0", 1, index, 7, "10.198.75.61");
        RouteInfo bad = Ours("1.2.3.4", 24, index, 6, "10.198.75.61");  // host bits set
        EXPECT_EQ(net.AddRoutes({half, half, other, bad}), (std::vector<int>{0, EEXIST, 0, EINVAL}));
        RouteInfo got;
        ASSERT_EQ(net.LookupRoute(A("9.9.9.9"), got), 0);
        EXPECT_EQ(got.gateway, A("10.198.75.61"));
        EXPECT_EQ(got.oif, index);
        ASSERT_EQ(net.LookupRoute(A("10.198.75.1"), got), 0);
        EXPECT_EQ(got.gateway, 0u);

        RouteInfo foreign = half;
        foreign.protocol = RTPROT_STATIC;
        EXPECT_EQ(net.DeleteRoutes({foreign, half, half, other}), (std::vector<int>{ESRCH, 0, ESRCH, 0}));
        ASSERT_EQ(net.AddRoute(half), 0);
        ASSERT_EQ(net.DeleteLink(index), 0);
        std::vector<RouteInfo> routes;
        ASSERT_EQ(net.ListRoutes(routes), 0);
        for (const auto& r : routes) EXPECT_NE(r.oif, index);
        EXPECT_EQ(net.AddRoute(half), ENETUNREACH);
    };
    if (fake) {
        platform::FakeNetSys net;
        script(net);
    } else {
        InNamespace([&] { script(platform::SystemNetSys()); });
    }
}

INSTANTIATE_TEST_SUITE_P(KernelAndFake, NetSysConformance, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fake" : "Kernel"; });

}  // namespace
