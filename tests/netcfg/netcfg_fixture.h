// Shared pieces of the network configuration tests: `ip` without a shell, a namespace of the
// test's own (with /sys showing it) whose gtest failures fail the calling test, and a fixture
// that puts the fake kernel and a DNS configuration of its own in place.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netcfg/dns_config.h"
#include "platform/netsys.h"
#include "platform/netsys_fake.h"
#include "support/child.h"
#include "support/deadline.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace netcfgtest {

inline uint32_t A(const char* text) {
    return *platform::Ipv4FromText(text);
}

// Runs ip; a failure fails the test unless status is asked for.
inline std::string Ip(const std::vector<std::string>& args, int* status = nullptr) {
    static const std::string ip = testsupport::FindProgram("ip");
    std::vector<std::string> argv = {ip};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int rc = testsupport::RunProgram(argv, {}, "", 15000, &out);
    if (status) *status = rc;
    else EXPECT_EQ(rc, 0) << "ip";
    return out;
}

using testsupport::WaitFor;

// What a connect may change on this namespace's network and in the resolver file, as text.
inline std::string NetworkSnapshot(const std::string& resolvConf) {
    return Ip({"-4", "route", "show", "table", "all"}) + Ip({"-4", "rule"}) + Ip({"-4", "addr"}) + Ip({"-d", "link"}) +
           testsupport::ReadWholeFile(resolvConf);
}

// Waits until nobody holds the TUN device: the carrier goes with the last descriptor, and the
// operational state follows it later, when the kernel's link-watch work runs (it may wait a
// second, longer on a busy machine).  Only then does the device show the same text every time.
inline bool WaitForTunReleased(const std::string& name, int timeoutMs = 15000) {
    return WaitFor(
        [&] {
            int status = 0;
            const std::string text = Ip({"link", "show", name}, &status);
            return status == 0 && text.find("NO-CARRIER") != std::string::npos &&
                   text.find("state DOWN") != std::string::npos;
        },
        timeoutMs);
}

// Runs body in a child process in a network and mount namespace of its own.
inline void InNamespace(const std::function<void()>& body) {
    const int rc = testsupport::RunInNewNetnsWithSys([&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "see the failures printed above";
}

// The fake kernel and a resolv.conf of a temporary folder, for code that reaches both.
class FakeNetFixture : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::WriteTextFile(resolvConf(), "nameserver 192.0.2.53\n");
        netcfg::DnsConfig::Options options;
        options.backend = netcfg::DnsConfig::Backend::kResolvConf;
        options.resolvConfPath = resolvConf();
        options.backupPath = dir_ / "config/resolv.conf.backup";
        dns_ = std::make_unique<netcfg::DnsConfig>(options);
        previousDns_ = netcfg::DnsConfig::SetInstanceForTest(dns_.get());
        previousNet_ = platform::SetNetSysForTest(&net_);
    }
    void TearDown() override {
        platform::SetNetSysForTest(previousNet_);
        netcfg::DnsConfig::SetInstanceForTest(previousDns_);
    }
    std::string resolvConf() const { return dir_ / "resolv.conf"; }

    platform::FakeNetSys net_;
    testsupport::TempDir dir_;
    std::unique_ptr<netcfg::DnsConfig> dns_;

private:
    platform::NetSys* previousNet_ = nullptr;
    netcfg::DnsConfig* previousDns_ = nullptr;
};

}  // namespace netcfgtest
