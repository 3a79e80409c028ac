// Adapter detection: the scoring over descriptions, the descriptions made from link facts, the
// detection over the fake kernel and once over a real namespace, and the link watch.
#include "netcfg/adapters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
// net/if.h before the linux headers, which then leave its definitions alone.
#include <net/if.h>

#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "netcfg/system_commands.h"
#include "netcfg_fixture.h"
#include "platform/unique_fd.h"

namespace {

using netcfg::NetworkConnection;
using netcfgtest::A;
using netcfgtest::Ip;
using platform::LinkInfo;
using platform::OperState;

NetworkConnection Conn(const wchar_t* name, const wchar_t* description, const wchar_t* ip = L"0.0.0.0",
                       uint32_t type = 6) {
    NetworkConnection c;
    c.connectionName = name;
    c.description = description;
    c.ipAddress = ip;
    c.registryIpAddress = ip;
    c.adapterType = type;
    return c;
}

TEST(AdapterScoring, PicksTapAndLocalAdapterByTheirScores) {
    const struct {
        const char* name;
        std::vector<NetworkConnection> list;
        int tap, tapScore, tapCount, local;
        std::vector<int> foreign;
    } cases[] = {
        {"numbered beats plain",
         {Conn(L"a", L"TAP-Windows Adapter V9"), Conn(L"b", L"TAP-Windows Adapter V9 #2")},
         1,
         2,
         2,
         -1,
         {}},
        {"#12 is one character: 1", {Conn(L"a", L"TAP-Windows Adapter V9 #12")}, 0, 1, 1, -1, {}},
        {"#12 does not beat plain",
         {Conn(L"a", L"TAP-Win32 Adapter V9"), Conn(L"b", L"tap-windows adapter v9 #12")},
         0,
         1,
         2,
         -1,
         {}},
        {"OpenVPN's is neither counted nor chosen",
         {Conn(L"a", L"TAP-Windows Adapter V9 for OPENVPN Connect")},
         -1,
         0,
         0,
         0,
         {}},
        {"a foreign one with our address is reported, not chosen for it",
         {Conn(L"x", L"TAP-Windows Adapter V9 - Other", L"10.198.75.60"), Conn(L"b", L"TAP-Windows Adapter V9")},
         1,
         1,
         2,
         -1,
         {0}},
        {"a foreign one alone is still the fallback",
         {Conn(L"x", L"TAP-Windows Adapter V9 - Other", L"10.198.75.60")},
         0,
         0,
         1,
         -1,
         {0}},
        {"the product word: the last one wins",
         {Conn(L"VELKO 1", L"TAP-Windows Adapter V9"), Conn(L"velko 2", L"TAP-Windows Adapter V9 #2"),
          Conn(L"c", L"TAP-Windows Adapter V9 #3")},
         1,
         1000,
         3,
         -1,
         {}},
        {"our address wins too",
         {Conn(L"a", L"TAP-Windows Adapter V9 #9"), Conn(L"b", L"TAP-Windows Adapter V9", L"10.198.75.60")},
         1,
         1000,
         2,
         -1,
         {}},
        {"wireless with an address beats virtual Ethernet with one",
         {Conn(L"v", L"Virtual Ethernet", L"10.9.0.1"), Conn(L"w", L"Wireless Adapter", L"192.168.1.5", 71)},
         -1,
         0,
         0,
         1,
         {}},
        {"physical without an address loses to virtual with one",
         {Conn(L"e", L"Ethernet Adapter"), Conn(L"v", L"Virtual Ethernet", L"10.9.0.1")},
         -1,
         0,
         0,
         1,
         {}},
        {"equal scores: the first stays",
         {Conn(L"e", L"Ethernet Adapter", L"10.0.0.1"), Conn(L"f", L"Ethernet Adapter", L"10.0.0.2")},
         -1,
         0,
         0,
         0,
         {}},
        {"other types are passed over", {Conn(L"e", L"Ethernet Adapter", L"10.0.0.1", 23)}, -1, 0, 0, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const netcfg::AdapterChoice got = netcfg::ScoreAdapters(c.list);
        EXPECT_EQ(got.tap, c.tap);
        EXPECT_EQ(got.tapScore, c.tapScore);
        EXPECT_EQ(got.tapCount, c.tapCount);
        EXPECT_EQ(got.local, c.local);
        EXPECT_EQ(got.foreignHolders, c.foreign);
    }
}

LinkInfo Link(const char* name, unsigned arpType, const char* kind = "") {
    LinkInfo l;
    l.name = name;
    l.arpType = arpType;
    l.kind = kind;
    l.flags = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;
    l.operState = OperState::kUp;
    return l;
}

LinkInfo Tun(const char* name, unsigned tunFlags = IFF_TUN | IFF_NO_PI) {
    LinkInfo l = Link(name, tunFlags & IFF_TAP ? ARPHRD_ETHER : ARPHRD_NONE, "tun");
    l.isTun = true;
    l.tunFlags = tunFlags;
    return l;
}

TEST(AdapterDescriptions, MadeFromLinkFacts) {
    LinkInfo lo = Link("lo", ARPHRD_LOOPBACK);
    lo.flags |= IFF_LOOPBACK;
    LinkInfo wlan = Link("wlan0", ARPHRD_ETHER);
    wlan.wireless = wlan.physical = true;
    LinkInfo eth = Link("enp3s0", ARPHRD_ETHER);
    eth.physical = true;
    const struct {
        LinkInfo link;
        uint32_t type;
        const wchar_t* description;
    } cases[] = {
        {Tun("velko1"), 6, L"TAP-Windows Adapter V9"},
        {Tun("velko2"), 6, L"TAP-Windows Adapter V9 #2"},
        {Tun("velko12"), 6, L"TAP-Windows Adapter V9 #12"},
        {Tun("velko01"), 0, L""},
        {Tun("velko"), 0, L""},
        {Tun("tun0"), 0, L""},
        {Tun("velko3", IFF_TAP | IFF_NO_PI), 0, L""},
        {lo, 0, L""},
        {Link("wg0", ARPHRD_NONE, "wireguard"), 0, L""},
        {Link("ppp0", ARPHRD_PPP), 0, L""},
        {Link("sit0", ARPHRD_SIT, "sit"), 0, L""},
        {wlan, 71, L"Wireless Adapter"},
        {eth, 6, L"Ethernet Adapter"},
        {Link("veth0", ARPHRD_ETHER, "veth"), 6, L"Virtual Ethernet"},
        {Link("br0", ARPHRD_ETHER, "bridge"), 6, L"Virtual Ethernet"},
        // A name alone does not make a device ours.
        {Link("velko4", ARPHRD_ETHER, "veth"), 6, L"Virtual Ethernet"},
    };
    for (const auto& c : cases) {
        const netcfg::AdapterDescription d = netcfg::DescribeLink(c.link);
        EXPECT_EQ(d.type, c.type) << c.link.name;
        EXPECT_EQ(d.description, c.description) << c.link.name;
    }
}

class AdapterDetection : public netcfgtest::FakeNetFixture {
protected:
    void SetUp() override {
        FakeNetFixture::SetUp();
        SetAppDir(Utf8ToWide(dir_.path()));
        *GetSettings() = AppSettings();
    }
    int AddLink(LinkInfo l, const char* address = nullptr, int prefix = 24) {
        if (address) {
            l.ipv4 = A(address);
            l.prefixLen = prefix;
        }
        return net_.AddLink(l);
    }
    void DefaultRoute(int oif, const char* gateway, uint32_t priority) {
        platform::RouteInfo r;
        r.gateway = gateway ? A(gateway) : 0;
        r.oif = oif;
        r.priority = priority;
        r.protocol = RTPROT_DHCP;
        ASSERT_EQ(net_.AddRoute(r), 0);
    }
};

// The links of a machine: loopback, a veth, Wi-Fi, somebody's TUN device holding our address,
// two devices of ours (one renamed by the user).
TEST_F(AdapterDetection, ChoosesFromLinkFactsAndFillsTheSettings) {
    LinkInfo lo = Link("lo", ARPHRD_LOOPBACK);
    lo.flags |= IFF_LOOPBACK;
    AddLink(lo, "127.0.0.1", 8);
    const int veth = AddLink(Link("zv0", ARPHRD_ETHER, "veth"), "10.9.0.1");
    LinkInfo wlan = Link("wlan0", ARPHRD_ETHER);
    wlan.wireless = wlan.physical = true;
    const int wifi = AddLink(wlan, "192.168.1.5");
    AddLink(Tun("tun0"), "10.198.75.60");
    LinkInfo own1 = Tun("velko1");
    own1.alias = "VELKO 1";
    const int tap = AddLink(own1);
    LinkInfo own2 = Tun("velko2");
    own2.alias = "Custom";
    AddLink(own2);
    DefaultRoute(veth, "10.9.0.2", 100);
    DefaultRoute(wifi, "192.168.1.1", 600);

    std::vector<NetworkConnection> list;
    EXPECT_EQ(netcfg::EnumNetworkConnections(list), 4);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1].adapterType, 71u);
    EXPECT_EQ(list[1].dhcpDns1, L"192.0.2.53");
    EXPECT_EQ(list[1].dns1, L"");
    EXPECT_EQ(list[2].dhcpDns1, L"");

    EXPECT_EQ(netcfg::GetBasicNetworkConfig(), 2);
    EXPECT_EQ(netcfg::ForeignAddressHolders(), std::vector<std::wstring>{L"tun0"});
    EXPECT_EQ(net_.FindLink("tun0")->alias, "");
    EXPECT_EQ(net_.FindLink("tun0")->ipv4, A("10.198.75.60"));
    NetworkSettings n = GetSettings()->networkSettings;
    EXPECT_EQ(n.tap_connection_name, L"VELKO 1");
    EXPECT_EQ(n.tap_connection_guid, L"velko1");
    EXPECT_EQ(n.tap_connection_index, unsigned(tap));
    EXPECT_EQ(n.local_connection_name, L"wlan0");
    EXPECT_EQ(n.local_connection_guid, L"wlan0");
    EXPECT_EQ(n.local_connection_index, unsigned(wifi));
    EXPECT_EQ(n.local_connection_ip, L"192.168.1.5");
    EXPECT_EQ(n.local_connection_mask, L"255.255.255.0");
    EXPECT_EQ(n.local_connection_gateway, L"192.168.1.1");
    EXPECT_EQ(n.local_connection_DhcpNameServer, L"192.0.2.53");
    EXPECT_TRUE(n.local_connection_dns_is_dhcp);
    // The best default route is the veth's, whichever adapter scored best.
    EXPECT_EQ(n.local_connection_shortest_r_ifindex, veth);
    EXPECT_EQ(n.local_connection_shortest_r_nexthop, L"10.9.0.2");
    EXPECT_FALSE(n.local_connection_shortest_r_directhop);
    // Saved.
    LoadSettings();
    EXPECT_EQ(GetSettings()->networkSettings.tap_connection_name, L"VELKO 1");
}

// A chosen TAP adapter without the product word in its name is named: the largest number in use
// plus one, so the rename works even when "VELKO 3" is taken by another connection.
TEST_F(AdapterDetection, NamesTheTapAdapterWithTheNextNumber) {
    LinkInfo own = Tun("velko2");
    own.alias = "Custom";
    AddLink(own);
    LinkInfo other = Link("zv0", ARPHRD_ETHER, "veth");
    other.alias = "VELKO 3";
    AddLink(other, "10.9.0.1");
    EXPECT_EQ(netcfg::MakeTapConnectionName(), L"VELKO 4");

    netcfg::DetectedAdapters found;
    int count = 0;
    ASSERT_EQ(netcfg::DetectNetworkAdapters(found, count), 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(found.tapName, L"VELKO 4");
    EXPECT_EQ(net_.FindLink("velko2")->alias, "VELKO 4");
    EXPECT_EQ(netcfg::IsConnectionNamed(L"VELKO2", L"velko 4"), 1);
    EXPECT_EQ(netcfg::IsConnectionNamed(L"zv0", L"VELKO 4"), 0);

    // Without any adapter of ours there is nothing to name.
    ASSERT_EQ(net_.DeleteLink(net_.FindLink("velko2")->index), 0);
    count = 0;
    ASSERT_EQ(netcfg::DetectNetworkAdapters(found, count), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(found.tapName, L"");
    EXPECT_EQ(found.tapIndex, 0u);
    EXPECT_EQ(net_.FindLink("zv0")->alias, "VELKO 3");
}

// PPP and WireGuard uplinks have default routes without a next hop: the link's own address
// stands in for it, and the route counts as direct.
TEST_F(AdapterDetection, DefaultRouteWithoutNextHop) {
    const int veth = AddLink(Link("zv0", ARPHRD_ETHER, "veth"), "10.9.0.1");
    const int ppp = AddLink(Link("ppp0", ARPHRD_PPP), "10.64.0.7", 32);
    DefaultRoute(veth, "10.9.0.2", 100);
    DefaultRoute(ppp, nullptr, 50);
    // Ours never counts as the best default route.
    platform::RouteInfo ours;
    ours.gateway = A("10.9.0.3");
    ours.oif = veth;
    ours.priority = 1;
    ours.protocol = platform::kOwnRouteProtocol;
    ASSERT_EQ(net_.AddRoute(ours), 0);

    netcfg::ReadDefaultRoute();
    NetworkSettings n = GetSettings()->networkSettings;
    EXPECT_EQ(n.local_connection_shortest_r_ifindex, ppp);
    EXPECT_EQ(n.local_connection_shortest_r_nexthop, L"10.64.0.7");
    EXPECT_TRUE(n.local_connection_shortest_r_directhop);

    std::vector<platform::RouteInfo> all = net_.Routes();
    for (const auto& r : all) {
        if (r.dstLen == 0 && r.protocol != platform::kOwnRouteProtocol) net_.DeleteRoute(r);
    }
    netcfg::ReadDefaultRoute();
    n = GetSettings()->networkSettings;
    EXPECT_EQ(n.local_connection_shortest_r_ifindex, -1);
    EXPECT_EQ(n.local_connection_shortest_r_nexthop, L"");
}

// A real namespace: a veth as the uplink, two devices made by InstallTapDriver, and a foreign
// tun0 holding our address (counted, named and configured: none of it).
TEST(AdapterDetectionKernel, VethTwoDevicesOfOursAndAForeignOne) {
    REQUIRE_NETNS();
    testsupport::TempDir dir;
    netcfgtest::InNamespace([&] {
        SetAppDir(Utf8ToWide(dir.path()));
        testsupport::WriteTextFile(dir / "resolv.conf", "nameserver 192.0.2.53\nnameserver 192.0.2.54\n");
        netcfg::DnsConfig::Options o;
        o.resolvConfPath = dir / "resolv.conf";
        o.backupPath = dir / "backup";
        netcfg::DnsConfig dns(o);
        netcfg::DnsConfig::SetInstanceForTest(&dns);

        Ip({"link", "add", "zv0", "type", "veth", "peer", "name", "zv1"});
        Ip({"addr", "add", "10.9.0.1/24", "dev", "zv0"});
        Ip({"link", "set", "zv0", "up"});
        Ip({"link", "set", "zv1", "up"});
        Ip({"route", "add", "default", "via", "10.9.0.2", "dev", "zv0", "metric", "100"});
        Ip({"tuntap", "add", "dev", "tun0", "mode", "tun"});
        Ip({"addr", "add", "10.198.75.60/24", "dev", "tun0"});
        ASSERT_EQ(netcfg::InstallTapDriver(L"/nowhere"), 1);
        ASSERT_EQ(netcfg::InstallTapDriver(L"/nowhere"), 1);

        EXPECT_EQ(netcfg::GetBasicNetworkConfig(), 2);
        NetworkSettings n = GetSettings()->networkSettings;
        EXPECT_EQ(n.tap_connection_name, L"VELKO 2");
        EXPECT_EQ(n.tap_connection_guid, L"velko2");
        EXPECT_EQ(n.tap_connection_index, platform::SystemNetSys().FindLink("velko2")->index);
        EXPECT_EQ(n.local_connection_guid, L"zv0");
        EXPECT_EQ(n.local_connection_ip, L"10.9.0.1");
        EXPECT_EQ(n.local_connection_gateway, L"10.9.0.2");
        EXPECT_EQ(n.local_connection_shortest_r_nexthop, L"10.9.0.2");
        // The quirk of the data model: the second system server is DNS 2.
        EXPECT_EQ(n.local_connection_DhcpNameServer, L"192.0.2.53");
        EXPECT_EQ(n.local_connection_second_dns, L"192.0.2.54");
        EXPECT_FALSE(n.local_connection_dns_is_dhcp);
        EXPECT_EQ(netcfg::ForeignAddressHolders(), std::vector<std::wstring>{L"tun0"});
        const std::string tun0 = Ip({"-o", "addr", "show", "dev", "tun0"});
        EXPECT_NE(tun0.find("10.198.75.60/24"), std::string::npos);
        EXPECT_EQ(Ip({"link", "show", "tun0"}).find("alias"), std::string::npos);

        // Our address scores as the product word does: the last such device still wins.
        ASSERT_EQ(netcfg::SetTapStaticAddress(L"VELKO 1", false, 1), 1);
        EXPECT_EQ(netcfg::GetBasicNetworkConfig(), 2);
        EXPECT_EQ(GetSettings()->networkSettings.tap_connection_name, L"VELKO 2");
        netcfg::DnsConfig::SetInstanceForTest(nullptr);
    });
}

// The link watch: a downed veth, a TUN device without and with a reader, a deleted one.
TEST(LinkWatchKernel, DisconnectedWhenDownWithoutCarrierOrGone) {
    REQUIRE_NETNS();
    netcfgtest::InNamespace([] {
        platform::NetSys& net = platform::SystemNetSys();
        Ip({"link", "add", "zv0", "type", "veth", "peer", "name", "zv1"});
        Ip({"link", "set", "zv0", "up"});
        Ip({"link", "set", "zv1", "up"});
        const uint32_t veth = uint32_t(net.FindLink("zv0")->index);
        for (int i = 0; i < 500 && netcfg::IsInterfaceDisconnected(veth); i++) ::usleep(10000);
        EXPECT_EQ(netcfg::IsInterfaceDisconnected(veth), 0);
        Ip({"link", "set", "zv1", "down"});
        EXPECT_EQ(netcfg::IsInterfaceDisconnected(veth), 1);
        Ip({"link", "set", "zv0", "down"});
        EXPECT_EQ(netcfg::IsInterfaceDisconnected(veth), 1);

        ASSERT_EQ(netcfg::InstallTapDriver(L"/nowhere"), 1);
        const uint32_t tun = uint32_t(net.FindLink("velko1")->index);
        EXPECT_EQ(netcfg::IsInterfaceDisconnected(tun), 1);
        {
            UniqueFd reader(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
            ifreq ifr{};
            std::strncpy(ifr.ifr_name, "velko1", IFNAMSIZ - 1);
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            ASSERT_EQ(::ioctl(reader.get(), TUNSETIFF, &ifr), 0);
            EXPECT_EQ(netcfg::IsInterfaceDisconnected(tun), 0);
        }
        EXPECT_EQ(netcfg::IsInterfaceDisconnected(tun), 1);
        ASSERT_EQ(netcfg::RemoveTapDriver(L"/nowhere", true), 1);
        EXPECT_EQ(netcfg::IsInterfaceDisconnected(tun), 1);
        EXPECT_EQ(netcfg::IsInterfaceDisconnected(999), 1);
    });
}

}  // namespace
