// The system commands over the fake kernel (what they refuse, what they leave alone) and once
// over the real one in a namespace of the test's own.
#include "netcfg/system_commands.h"

#include <gtest/gtest.h>
// net/if.h before the linux headers, which then leave its definitions alone.
#include <net/if.h>

#include <linux/if_arp.h>
#include <linux/rtnetlink.h>

#include <filesystem>

#include "netcfg/adapters.h"
#include "netcfg_fixture.h"

namespace {

using netcfgtest::A;
using netcfgtest::Ip;
using platform::LinkInfo;
using platform::OperState;
using platform::RouteInfo;

class SystemCommands : public netcfgtest::FakeNetFixture {
protected:
    void SetUp() override {
        FakeNetFixture::SetUp();
        LinkInfo veth;
        veth.name = "zv0";
        veth.kind = "veth";
        veth.arpType = ARPHRD_ETHER;
        veth.flags = IFF_UP;
        veth.operState = OperState::kUp;
        veth.ipv4 = A("10.9.0.1");
        veth.prefixLen = 24;
        uplink_ = net_.AddLink(veth);
        // Somebody else's TUN device, even one holding our address.
        ASSERT_EQ(net_.CreateTun("tun0"), 0);
        foreign_ = net_.FindLink("tun0")->index;
        ASSERT_EQ(net_.AddAddress(foreign_, A("10.198.75.60"), 24), 0);
    }
    std::vector<RouteInfo> OwnRoutes() {
        std::vector<RouteInfo> out;
        for (const auto& r : net_.Routes()) {
            if (r.protocol == platform::kOwnRouteProtocol) out.push_back(r);
        }
        return out;
    }

    int uplink_ = 0;
    int foreign_ = 0;
};

TEST_F(SystemCommands, InstallTakesTheSmallestFreeNumberAndRemoveOnlyOurs) {
    ASSERT_EQ(net_.CreateTun("velko1"), 0);
    ASSERT_EQ(net_.CreateTun("velko3"), 0);
    ASSERT_EQ(netcfg::InstallTapDriver(L"/nowhere"), 1);
    auto made = net_.FindLink("velko2");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->alias, "VELKO 2");
    EXPECT_TRUE(made->up());
    EXPECT_EQ(netcfg::ClassifyLink(*made), netcfg::LinkRole::kOwnTun);
    ASSERT_EQ(netcfg::InstallTapDriver(L"/nowhere"), 1);
    EXPECT_TRUE(net_.FindLink("velko4"));

    // A device in use (its reader gave it a carrier) stays unless forced.
    net_.SetOperState(net_.FindLink("velko3")->index, OperState::kUp);
    ASSERT_EQ(netcfg::RemoveTapDriver(L"/nowhere", false), 1);
    EXPECT_TRUE(net_.FindLink("velko3"));
    EXPECT_FALSE(net_.FindLink("velko1"));
    ASSERT_EQ(netcfg::RemoveTapDriver(L"/nowhere", true), 1);
    std::vector<LinkInfo> links;
    net_.ListLinks(links);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].name, "zv0");
    EXPECT_EQ(links[1].name, "tun0");
}

TEST_F(SystemCommands, AddressPlanOnOurDeviceOnly) {
    ASSERT_EQ(netcfg::InstallTapDriver(L"/nowhere"), 1);
    const int tap = net_.FindLink("velko1")->index;
    ASSERT_EQ(net_.AddAddress(tap, A("10.5.5.5"), 16), 0);

    // Not ours: refused, untouched (the veth by its name, the foreign TUN device by its name).
    for (const wchar_t* name : {L"zv0", L"tun0", L"lo", L"nothing"}) {
        EXPECT_EQ(netcfg::SetTapStaticAddress(name, true, 5000), 0) << name;
        EXPECT_EQ(netcfg::ResetTapAddress(name), 0) << name;
        EXPECT_EQ(netcfg::SetTapDhcp(name), 0) << name;
    }
    EXPECT_EQ(net_.GetLink(uplink_)->ipv4, A("10.9.0.1"));
    EXPECT_EQ(net_.GetLink(foreign_)->ipv4, A("10.198.75.60"));
    EXPECT_EQ(netcfg::SetTapDhcp(L""), 1);

    // By its connection name: one address, the default route of our protocol at the metric.
    ASSERT_EQ(netcfg::SetTapStaticAddress(L"VELKO 1", true, 5000), 1);
    std::vector<platform::AddressInfo> addresses;
    net_.ListAddresses(addresses);
    std::erase_if(addresses, [&](const platform::AddressInfo& a) { return a.index != tap; });
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].address, A("10.198.75.60"));
    EXPECT_EQ(addresses[0].prefixLen, 24);
    auto own = OwnRoutes();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].dstLen, 0);
    EXPECT_EQ(own[0].gateway, A("10.198.75.61"));
    EXPECT_EQ(own[0].oif, tap);
    EXPECT_EQ(own[0].priority, 5000u);
    // Again, at another metric: still one.
    ASSERT_EQ(netcfg::SetTapStaticAddress(L"VELKO 1", true, 7), 1);
    own = OwnRoutes();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].priority, 7u);

    ASSERT_EQ(netcfg::ResetTapAddress(L"VELKO 1"), 1);
    EXPECT_TRUE(OwnRoutes().empty());
    EXPECT_EQ(net_.GetLink(tap)->ipv4, A("10.198.75.60"));
    ASSERT_EQ(netcfg::SetTapDhcp(L"VELKO 1"), 1);
    EXPECT_EQ(net_.GetLink(tap)->ipv4, 0u);
}

TEST_F(SystemCommands, NamesMetricsAndDnsArguments) {
    ASSERT_EQ(netcfg::InstallTapDriver(L"/nowhere"), 1);
    // Renames: to a name in use (in any letter case) or through a device not ours fail.
    EXPECT_EQ(netcfg::RenameConnection(L"VELKO 1", L"zv0"), 0);
    EXPECT_EQ(netcfg::RenameConnection(L"VELKO 1", L"ZV0"), 0);
    EXPECT_EQ(netcfg::RenameConnection(L"tun0", L"VELKO 9"), 0);
    EXPECT_EQ(netcfg::RenameConnection(L"VELKO 1", L""), 0);
    EXPECT_EQ(netcfg::RenameConnection(L"VELKO 1", L"two\nlines"), 0);
    ASSERT_EQ(netcfg::RenameConnection(L"VELKO 1", L"VELKO 5"), 1);
    EXPECT_EQ(net_.FindLink("velko1")->alias, "VELKO 5");
    ASSERT_EQ(netcfg::RenameConnection(L"zv0", L"Uplink"), 1);
    EXPECT_EQ(net_.FindLink("zv0")->alias, "Uplink");

    EXPECT_EQ(netcfg::SetInterfaceMetricV4(L"tun0", 3), 0);
    ASSERT_EQ(netcfg::SetInterfaceMetricV4(L"VELKO 5", 1000), 1);
    ASSERT_EQ(netcfg::SetInterfaceMetricV6(L"VELKO 5", 1001), 1);
    EXPECT_EQ(netcfg::StoredInterfaceMetricV4("velko1"), 1000);
    EXPECT_EQ(netcfg::StoredInterfaceMetricV6("velko1"), 1001);
    EXPECT_FALSE(netcfg::StoredInterfaceMetricV4("tun0"));

    // Servers are IPv4 addresses; "localdns" and host names are refused, as is a foreign device.
    for (const wchar_t* bad : {L"localdns", L"dns.example", L"0.1.2.3", L"1.2.3", L""}) {
        EXPECT_EQ(netcfg::SetPrimaryDns(L"Uplink", bad), 0) << bad;
        EXPECT_EQ(netcfg::AddSecondaryDns(L"Uplink", bad), 0) << bad;
    }
    EXPECT_EQ(netcfg::SetPrimaryDns(L"tun0", L"1.1.1.1"), 0);
    EXPECT_EQ(testsupport::ReadTextFile(resolvConf()), "nameserver 192.0.2.53\n");
    // An empty first server: the second is still added.
    ASSERT_EQ(netcfg::SetInterfaceDns(L"Uplink", L"", L"1.1.1.1"), 1);
    EXPECT_EQ(netcfg::ParseNameservers(testsupport::ReadTextFile(resolvConf())),
              (std::vector<std::string>{"192.0.2.53", "1.1.1.1"}));
    ASSERT_EQ(netcfg::SetInterfaceDnsDhcp(L"Uplink"), 1);
    EXPECT_EQ(testsupport::ReadTextFile(resolvConf()), "nameserver 192.0.2.53\n");
}

TEST_F(SystemCommands, StaleRoutesOfOurProtocolOnlyAndProgramsWithoutShell) {
    RouteInfo ours{A("0.0.0.0"), 1, A("10.9.0.2"), uplink_, 6, platform::kOwnRouteProtocol};
    RouteInfo user = ours;
    user.protocol = RTPROT_STATIC;
    user.priority = 9;
    ASSERT_EQ(net_.AddRoutes({ours, user}), (std::vector<int>{0, 0}));
    ASSERT_EQ(netcfg::DeleteStaleDefaultRoutes(), 1);
    EXPECT_TRUE(OwnRoutes().empty());
    auto all = net_.Routes();
    EXPECT_EQ(std::count(all.begin(), all.end(), user), 1);

    // A command's status is its result; no shell reads the arguments.
    EXPECT_EQ(netcfg::RunProcessAndWait({"true"}), 1);
    EXPECT_EQ(netcfg::RunProcessAndWait({"false"}), 0);
    EXPECT_EQ(netcfg::RunProcessAndWait({"no-such-program-here"}), 0);
    testsupport::TempDir dir;
    const std::string marker = dir / "marker";
    EXPECT_EQ(netcfg::RunProcessAndWait({"test", "-e", marker + "; touch " + marker}), 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// The same commands on the kernel: what `ip` then shows.
TEST(SystemCommandsKernel, DeviceAddressAndGatewayAsIpShowsThem) {
    REQUIRE_NETNS();
    testsupport::TempDir dir;
    netcfgtest::InNamespace([&] {
        netcfg::DnsConfig::Options o;
        testsupport::WriteTextFile(dir / "resolv.conf", "nameserver 192.0.2.53\n");
        o.resolvConfPath = dir / "resolv.conf";
        o.backupPath = dir / "backup";
        netcfg::DnsConfig dns(o);
        netcfg::DnsConfig::SetInstanceForTest(&dns);

        ASSERT_EQ(netcfg::InstallTapDriver(L"/nowhere"), 1);
        ASSERT_EQ(netcfg::InstallTapDriver(L"/nowhere"), 1);
        EXPECT_NE(Ip({"link", "show", "velko2"}).find("alias VELKO 2"), std::string::npos);
        ASSERT_EQ(netcfg::SetTapStaticAddress(L"VELKO 1", true, 5000), 1);
        EXPECT_NE(Ip({"-4", "-o", "addr", "show", "dev", "velko1"}).find("inet 10.198.75.60/24"), std::string::npos);
        EXPECT_EQ(Ip({"-4", "route", "show", "proto", "157"}),
                  "default via 10.198.75.61 dev velko1 metric 5000 linkdown \n");
        ASSERT_EQ(netcfg::ResetTapAddress(L"VELKO 1"), 1);
        EXPECT_EQ(Ip({"-4", "route", "show", "proto", "157"}), "");
        ASSERT_EQ(netcfg::RemoveTapDriver(L"/nowhere", true), 1);
        EXPECT_EQ(Ip({"-o", "link", "show", "type", "tun"}), "");
        netcfg::DnsConfig::SetInstanceForTest(nullptr);
    });
}

}  // namespace
