// The start-up clean-up of the real Ostrel program, in a network namespace of the test's own with
// /etc an overlay: what a crashed run left (routes of our protocol, the adapter's gateway, its DNS
// servers in /etc/resolv.conf, the desktop's proxy settings) is gone, a user's route stays, and
// the adapters are detected.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "connect/tunnel_topology.h"
#include "foundation/ini.h"
#include "netcfg/dns_config.h"
#include "ostrel_run.h"
#include "support/child.h"
#include "support/gsettings.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

const std::string kOstrel = ZORVANE_BUILD_DIR "/Ostrel";

std::string Ip(const std::vector<std::string>& args) {
    static const std::string ip = testsupport::FindProgram("ip");
    std::vector<std::string> argv = {ip};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(testsupport::RunProgram(argv, {}, "", 15000, &out), 0) << out;
    return out;
}

TEST(OstrelStartUp, CleansUpWhatACrashedRunLeft) {
    if (!testsupport::CanUseNetns()) GTEST_SKIP() << "needs root (network namespaces)";
    testsupport::TempDir root;
    const int rc = testsupport::RunWithEtcOverlay(true, [&](const std::string& scratch) {
        const std::string program = root / "program";
        fs::create_directories(program + "/config");
        fs::copy_file(kOstrel, program + "/Ostrel");
        testsupport::WriteTextFile(program + "/config/config.ini", "[basic]\ntap_connection_name=VELKO 1\n");
        const std::string original = "# the machine's\nnameserver 192.0.2.1\n";
        fs::remove("/etc/resolv.conf");
        testsupport::WriteTextFile("/etc/resolv.conf", original);

        // The uplink and the crashed run's device with its gateway and routes.
        Ip({"link", "add", "zv0", "type", "veth", "peer", "name", "zv1"});
        Ip({"addr", "add", "10.9.0.1/24", "dev", "zv0"});
        Ip({"link", "set", "zv0", "up"});
        Ip({"link", "set", "zv1", "up"});
        Ip({"route", "add", "default", "via", "10.9.0.2", "dev", "zv0", "metric", "100"});
        Ip({"tuntap", "add", "dev", "velko1", "mode", "tun"});
        Ip({"link", "set", "velko1", "alias", "VELKO 1"});
        Ip({"link", "set", "velko1", "up"});
        Ip({"addr", "add", "10.198.75.60/24", "dev", "velko1"});
        Ip({"addr", "add", "10.5.0.1/16", "dev", "velko1"});
        Ip({"route", "add", "default", "via", "10.198.75.61", "dev", "velko1", "metric", "5000", "proto", "157"});
        Ip({"route", "add", "0.0.0.0/1", "via", "10.198.75.61", "dev", "velko1", "metric", "2", "proto", "157"});
        Ip({"route", "add", "203.0.113.7/32", "via", "10.9.0.2", "dev", "zv0", "metric", "101", "proto", "157"});
        Ip({"route", "add", "203.0.113.7/32", "via", "10.9.0.2", "dev", "zv0", "metric", "7"});
        // Its DNS servers, with the backup it never got to restore.
        {
            netcfg::DnsConfig::Options o;
            o.backupPath = program + "/config/resolv.conf.backup";
            netcfg::DnsConfig crashed(o);
            EXPECT_TRUE(crashed.SetPrimary("velko1", true, "198.51.100.1"));
            EXPECT_TRUE(crashed.SetPreferredTun("velko1"));
        }
        EXPECT_NE(testsupport::ReadTextFile("/etc/resolv.conf"), original);

        const std::map<std::string, std::string> env = {{"HOME", root / "home"},
                                                        {"XDG_CONFIG_HOME", root / "home/.config"},
                                                        {"XDG_DATA_HOME", root / "home/.local/share"},
                                                        {"QT_QPA_PLATFORM", "offscreen"}};
        fs::create_directories(root / "elsewhere");
        // A single-instance guard of this namespace's own, so the other Ostrel tests run beside it.
        EXPECT_TRUE(testsupport::PrivateInstanceGuard());
        EXPECT_EQ(apptest::RunOstrelToLogin({program + "/Ostrel"}, env, root / "elsewhere"), 0);

        EXPECT_EQ(Ip({"-4", "route", "show", "proto", "157"}), "");
        EXPECT_EQ(Ip({"-4", "route", "show", "203.0.113.7"}), "203.0.113.7 via 10.9.0.2 dev zv0 metric 7 \n");
        const std::string addresses = Ip({"-4", "-o", "addr", "show", "dev", "velko1"});
        EXPECT_NE(addresses.find("inet 10.198.75.60/24"), std::string::npos) << addresses;
        EXPECT_EQ(addresses.find("10.5.0.1"), std::string::npos) << addresses;
        EXPECT_EQ(testsupport::ReadTextFile("/etc/resolv.conf"), original);
        EXPECT_FALSE(fs::exists(program + "/config/resolv.conf.backup"));

        IniDocument settings;
        EXPECT_TRUE(settings.Load(program + "/config/config.ini"));
        EXPECT_EQ(settings.Get("basic", "tap_connection_name").value_or(""), "VELKO 1");
        EXPECT_EQ(settings.Get("basic", "tap_connection_guid").value_or(""), "velko1");
        EXPECT_EQ(settings.Get("basic", "local_connection_guid").value_or(""), "zv0");
        EXPECT_EQ(settings.Get("basic", "local_connection_shortest_r_nexthop").value_or(""), "10.9.0.2");
        (void)scratch;
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay file system here";
    EXPECT_EQ(rc, 0) << "see the failures printed above";
}

// A run killed while connected, then Ostrel started as the user starts it again: in an adapter
// mode and in a browser-only mode, everything the run changed is back as before it, the desktop's
// proxy settings among it, and nothing of the run is left in the program folder.
class OstrelAfterAKilledRun : public ::testing::TestWithParam<const char*> {};

// gsettings as the desktop user (nobody), on a keyfile of theirs.
std::string Gsettings(const testsupport::TempDir& dir, const std::vector<std::string>& args) {
    return testsupport::GsettingsAsNobody(dir / "xdg", args);
}

std::string DesktopProxy(const testsupport::TempDir& dir) {
    std::string all;
    for (const char* schema : {"org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                               "org.gnome.system.proxy.ftp", "org.gnome.system.proxy.socks"})
        all += Gsettings(dir, {"list-recursively", schema});
    return all;
}

TEST_P(OstrelAfterAKilledRun, PutsBackEverythingTheRunChanged) {
    REQUIRE_NETNS();
    const std::string mode = GetParam();
    tunneltest::InOverlay([&] {
        testsupport::TempDir dir;
        tunneltest::Topology net(dir, "o", tunneltest::NodeKind::kShadowsocks);
        ASSERT_TRUE(net.ready());
        // The desktop user's proxy settings, as they had them.
        ::chmod(dir.path().c_str(), 0755);
        ::mkdir((dir / "xdg").c_str(), 0700);
        ASSERT_EQ(::chown((dir / "xdg").c_str(), 65534, 65534), 0);
        Gsettings(dir, {"set", "org.gnome.system.proxy", "mode", "'auto'"});
        Gsettings(dir, {"set", "org.gnome.system.proxy.http", "host", "'old.example'"});
        const std::map<std::string, std::string> desktop = {{"SUDO_UID", "65534"},
                                                            {"PKEXEC_UID", ""},
                                                            {"GSETTINGS_BACKEND", "keyfile"},
                                                            {"XDG_CONFIG_HOME", dir / "xdg"}};
        const std::string program = dir / "pd";
        fs::copy_file(kOstrel, program + "/Ostrel");
        const std::string before = net.Snapshot() + DesktopProxy(dir);

        testsupport::ChildProcess runner;
        ASSERT_TRUE(runner.Start(net.RunnerArgs({"--mode", mode, "--address-wait-ms", "100,10000"}), desktop));
        ASSERT_TRUE(runner.WaitForLine("Connected!", 90000)) << runner.output();
        runner.Signal(SIGKILL);
        runner.Wait(30000);
        EXPECT_NE(net.Snapshot() + DesktopProxy(dir), before) << "the run changed nothing";

        // A single-instance guard of this namespace's own, so the other Ostrel tests run beside it.
        EXPECT_TRUE(testsupport::PrivateInstanceGuard());
        std::map<std::string, std::string> env = desktop;
        env.insert(
            {{"HOME", dir / "home"}, {"XDG_DATA_HOME", dir / "home/.local/share"}, {"QT_QPA_PLATFORM", "offscreen"}});
        EXPECT_EQ(apptest::RunOstrelToLogin({program + "/Ostrel"}, env, dir.path()), 0);

        EXPECT_EQ(net.Snapshot() + DesktopProxy(dir), before);
        for (const char* left :
             {"config/system_proxy.saved", "config/resolv.conf.backup", "config/resolved-links.backup", "temp/privoxy"})
            EXPECT_FALSE(fs::exists(program + "/" + left)) << left;
    });
}

INSTANTIATE_TEST_SUITE_P(Modes, OstrelAfterAKilledRun, ::testing::Values("global", "browser"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
