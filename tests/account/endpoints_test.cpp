#include "account/endpoints.h"

#include <gtest/gtest.h>

#include "foundation/settings.h"

namespace {

class EndpointsTest : public ::testing::Test {
protected:
    void TearDown() override { GetSettings()->endpoints = EndpointSettings(); }
};

TEST_F(EndpointsTest, BuiltInNodeTestTargetsAreTheNodeTestsOwn) {
    const NodeTestTargets fromSettings = NodeTestTargetsFromSettings();
    const NodeTestTargets own = DefaultNodeTestTargets();
    EXPECT_EQ(fromSettings.tcpUrls, own.tcpUrls);
    ASSERT_EQ(fromSettings.udpTargets.size(), own.udpTargets.size());
    for (size_t i = 0; i < own.udpTargets.size(); ++i) {
        EXPECT_EQ(fromSettings.udpTargets[i].host, own.udpTargets[i].host) << i;
        EXPECT_EQ(fromSettings.udpTargets[i].resolver, own.udpTargets[i].resolver) << i;
        EXPECT_EQ(fromSettings.udpTargets[i].resolverPort, own.udpTargets[i].resolverPort) << i;
    }
    EXPECT_EQ(AddressCheckUrlsFromSettings().size(), 3u);
}

TEST_F(EndpointsTest, ResolverPortsAndEmptyEntries) {
    {
        auto s = GetSettings();
        EndpointSettings& e = s->endpoints;
        e.udp_test_hosts[0] = L"test.example";
        e.udp_test_dns[0] = L"127.0.0.1:5353";
        e.udp_test_dns[1] = L"127.0.0.1:0";  // no such port: left out
        e.udp_test_hosts[2] = L"";
        e.tcp_test_urls[1] = L"";
        e.address_check_urls[0] = L"";
        e.address_check_urls[1] = L"http://127.0.0.1:8080/ip";
    }
    const NodeTestTargets t = NodeTestTargetsFromSettings();
    ASSERT_EQ(t.udpTargets.size(), 2u);
    EXPECT_EQ(t.udpTargets[0].host, "test.example");
    EXPECT_EQ(t.udpTargets[0].resolver, "127.0.0.1");
    EXPECT_EQ(t.udpTargets[0].resolverPort, 5353);
    EXPECT_EQ(t.udpTargets[1].resolver, "223.5.5.5");
    EXPECT_EQ(t.udpTargets[1].resolverPort, 53);
    EXPECT_EQ(t.tcpUrls.size(), 3u);
    const auto urls = AddressCheckUrlsFromSettings();
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[0], "http://127.0.0.1:8080/ip");
}

}  // namespace
