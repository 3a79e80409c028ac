#include "foundation/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "foundation/ini.h"
#include "foundation/text.h"
#include "platform/paths.h"
#include "support/hostile_files.h"
#include "support/tempdir.h"

using testsupport::ReadTextFile;
using testsupport::TempDir;
using testsupport::WaitForFileClockPastChange;
using testsupport::WriteTextFile;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetAppDir(Utf8ToWide(dir_.path()));
        g_settings = AppSettings();
    }
    void TearDown() override { g_settings = AppSettings(); }

    std::string ConfigPath() const { return dir_ / "config/config.ini"; }
    std::string ValueInFile(const std::string& key) {
        IniDocument doc;
        EXPECT_TRUE(doc.Load(ConfigPath()));
        return doc.Get("basic", key).value_or("<missing>");
    }

    TempDir dir_;
};

// Every field that is saved and loaded again, set to a value differing from both defaults.
void FillNonDefault(AppSettings& s) {
    s.startup = true;
    s.AutomaticallyEstablishConnection = true;
    s.AutomaticHideWindow = false;
    s.dns_type = 5;
    s.liststyle = 3;
    s.proxyengine = 2;
    s.bEnableSysWideProxy = true;
    s.bGlobalMode = true;
    s.bUseOnlinePac = true;
    s.strOnlinePacUrl = L"http://127.0.0.1/proxy.pac";
    s.username = L"Jürgen";
    s.password = L"p@ss wörd=;\"x\"";
    s.rememberuser = true;
    s.autologin = true;
    s.appenabled = false;
    s.defaultportindex = 7;
    s.testurl = L"http://127.0.0.1:8080/t";
    s.last_proxymode_index = 4;
    s.bRegenerateIVForSSUDP = true;
    s.bIsFirstRunApp = false;
    s.DelayedConnect = 120;
    s.LastUsedNodeId = -1;
    NetworkSettings& n = s.networkSettings;
    n.public_select_dns_name = L"Custom";
    n.RecommendedProxyDNS = false;
    n.public_dns1 = L"1.1.1.1";
    n.public_dns2 = L"localdns";
    n.local_connection_name = L"eth0";
    n.local_connection_guid = L"{GUID}";
    n.local_connection_ip = L"192.0.2.10";
    n.local_connection_mask = L"255.255.255.0";
    n.local_connection_gateway = L"192.0.2.1";
    n.local_connection_shortest_r_directhop = true;
    n.local_connection_shortest_r_nexthop = L"192.0.2.1";
    n.local_connection_shortest_r_ifindex = -1;
    n.local_connection_index = 4000000000u;
    n.tap_connection_name = L"VELKO 1";
    n.tap_connection_guid = L"velko1";
    n.tap_connection_index = 12;
    n.tap_adapter_configed = true;
    n.bDontProxyUDP = true;
    n.nDNSAdviseProxy = 3;
    n.ForceProxyDNSServer = false;
}

TEST_F(SettingsTest, EveryKeySurvivesSaveAndLoad) {
    FillNonDefault(g_settings);
    g_settings.strUserExtendPacFile = L"/elsewhere/userpac.txt";
    g_settings.networkSettings.local_connection_primary_dns = L"192.0.2.53";
    ASSERT_TRUE(SaveSettings());

    AppSettings expected;
    FillNonDefault(expected);
    g_settings = AppSettings();
    LoadSettings();
    const AppSettings& s = g_settings;
    const NetworkSettings& n = s.networkSettings;
    const NetworkSettings& e = expected.networkSettings;
    EXPECT_EQ(s.startup, expected.startup);
    EXPECT_EQ(s.AutomaticallyEstablishConnection, expected.AutomaticallyEstablishConnection);
    EXPECT_EQ(s.AutomaticHideWindow, expected.AutomaticHideWindow);
    EXPECT_EQ(s.dns_type, expected.dns_type);
    EXPECT_EQ(s.liststyle, expected.liststyle);
    EXPECT_EQ(s.proxyengine, expected.proxyengine);
    EXPECT_EQ(s.bEnableSysWideProxy, expected.bEnableSysWideProxy);
    EXPECT_EQ(s.bGlobalMode, expected.bGlobalMode);
    EXPECT_EQ(s.bUseOnlinePac, expected.bUseOnlinePac);
    EXPECT_EQ(s.strOnlinePacUrl, expected.strOnlinePacUrl);
    EXPECT_EQ(s.username, expected.username);
    EXPECT_EQ(s.password, expected.password);
    EXPECT_EQ(s.rememberuser, expected.rememberuser);
    EXPECT_EQ(s.autologin, expected.autologin);
    EXPECT_EQ(s.appenabled, expected.appenabled);
    EXPECT_EQ(s.defaultportindex, expected.defaultportindex);
    EXPECT_EQ(s.testurl, expected.testurl);
    EXPECT_EQ(s.last_proxymode_index, expected.last_proxymode_index);
    EXPECT_EQ(s.bRegenerateIVForSSUDP, expected.bRegenerateIVForSSUDP);
    EXPECT_EQ(s.bIsFirstRunApp, expected.bIsFirstRunApp);
    EXPECT_EQ(s.DelayedConnect, expected.DelayedConnect);
    EXPECT_EQ(s.LastUsedNodeId, -1);
    EXPECT_EQ(n.public_select_dns_name, e.public_select_dns_name);
    EXPECT_EQ(n.RecommendedProxyDNS, e.RecommendedProxyDNS);
    EXPECT_EQ(n.public_dns1, e.public_dns1);
    EXPECT_EQ(n.public_dns2, e.public_dns2);
    EXPECT_EQ(n.local_connection_name, e.local_connection_name);
    EXPECT_EQ(n.local_connection_guid, e.local_connection_guid);
    EXPECT_EQ(n.local_connection_ip, e.local_connection_ip);
    EXPECT_EQ(n.local_connection_mask, e.local_connection_mask);
    EXPECT_EQ(n.local_connection_gateway, e.local_connection_gateway);
    EXPECT_EQ(n.local_connection_shortest_r_directhop, e.local_connection_shortest_r_directhop);
    EXPECT_EQ(n.local_connection_shortest_r_nexthop, e.local_connection_shortest_r_nexthop);
    EXPECT_EQ(n.local_connection_shortest_r_ifindex, -1);
    EXPECT_EQ(n.local_connection_index, e.local_connection_index);
    EXPECT_EQ(n.tap_connection_name, e.tap_connection_name);
    EXPECT_EQ(n.tap_connection_guid, e.tap_connection_guid);
    EXPECT_EQ(n.tap_connection_index, e.tap_connection_index);
    EXPECT_EQ(n.tap_adapter_configed, e.tap_adapter_configed);
    EXPECT_EQ(n.bDontProxyUDP, e.bDontProxyUDP);
    EXPECT_EQ(n.nDNSAdviseProxy, e.nDNSAdviseProxy);
    EXPECT_EQ(n.ForceProxyDNSServer, e.ForceProxyDNSServer);
    // Saved only: the load points the pac file into the current program folder and does not read
    // the local connection's DNS servers back.
    EXPECT_EQ(s.strUserExtendPacFile, Utf8ToWide(dir_ / "config/userpac.txt"));
    EXPECT_EQ(n.local_connection_primary_dns, L"");
    EXPECT_EQ(ValueInFile("local_connection_primary_dns"), "192.0.2.53");
    EXPECT_EQ(ValueInFile("strUserExtendPacFile"), "/elsewhere/userpac.txt");
}

// Loading reads the file once, not once per key, and a later save is loaded again.
TEST_F(SettingsTest, LoadReadsTheFileOnceAndSeesTheNextSave) {
    const int64_t oldSettle = SetIniSettleNsForTest(0);
    FillNonDefault(g_settings);
    ASSERT_TRUE(SaveSettings());
    ASSERT_TRUE(WaitForFileClockPastChange(ConfigPath()));
    uint64_t before = IniFileReadsForTest();
    LoadSettings();
    EXPECT_EQ(IniFileReadsForTest() - before, 1u);
    EXPECT_EQ(g_settings.DelayedConnect, 120);

    g_settings.DelayedConnect = 33;
    ASSERT_TRUE(SaveSettings());
    g_settings.DelayedConnect = 0;
    LoadSettings();
    EXPECT_EQ(g_settings.DelayedConnect, 33);
    ASSERT_TRUE(WaitForFileClockPastChange(ConfigPath()));
    // Once, or not at all when the load above already kept this version.
    before = IniFileReadsForTest();
    LoadSettings();
    LoadSettings();
    EXPECT_LE(IniFileReadsForTest() - before, 1u);
    EXPECT_EQ(g_settings.DelayedConnect, 33);
    SetIniSettleNsForTest(oldSettle);
}

TEST_F(SettingsTest, FileFormatOfNumbersFlagsAndAccount) {
    g_settings.LastUsedNodeId = -1;
    g_settings.networkSettings.local_connection_index = 4294967295u;
    g_settings.AutomaticHideWindow = true;
    g_settings.username = L"user";
    g_settings.password = L"secret";
    g_settings.rememberuser = true;
    ASSERT_TRUE(SaveSettings());
    EXPECT_EQ(ValueInFile("LastUsedNodeId"), "-1");
    EXPECT_EQ(ValueInFile("local_connection_index"), "4294967295");
    EXPECT_EQ(ValueInFile("AutomaticHideWindow"), "1");
    EXPECT_EQ(ValueInFile("startup"), "0");
    EXPECT_EQ(ValueInFile("username"), "dXNlcg==");
    EXPECT_EQ(ValueInFile("password"), "c2VjcmV0");
}

TEST_F(SettingsTest, MissingSectionGivesSetDefaultsAndMissingKeysGiveLoadDefaults) {
    // No file at all: the SetDefaults values.
    g_settings.bGlobalMode = true;
    g_settings.DelayedConnect = 99;
    LoadSettings();
    EXPECT_FALSE(g_settings.bGlobalMode);
    EXPECT_EQ(g_settings.defaultportindex, -1);
    EXPECT_EQ(g_settings.networkSettings.local_connection_shortest_r_ifindex, -1);
    EXPECT_EQ(g_settings.DelayedConnect, 10);
    EXPECT_TRUE(g_settings.networkSettings.local_connection_dns_is_dhcp);

    // A file whose "basic" section lacks the keys: the load defaults, which differ for three keys.
    WriteTextFile(ConfigPath(), "[other]\nx=1\n[basic]\nstartup=yes\ntesturl=\n");
    LoadSettings();
    EXPECT_TRUE(g_settings.startup);
    EXPECT_TRUE(g_settings.bGlobalMode);
    EXPECT_EQ(g_settings.defaultportindex, 0);
    EXPECT_EQ(g_settings.networkSettings.local_connection_shortest_r_ifindex, 0);
    EXPECT_EQ(g_settings.testurl, kBuiltinTestUrl);
    EXPECT_EQ(g_settings.networkSettings.public_dns1, kDefaultPrimaryDns);
    EXPECT_EQ(g_settings.networkSettings.public_dns2, kDefaultSecondaryDns);
    EXPECT_TRUE(g_settings.AutomaticHideWindow);
    EXPECT_EQ(g_settings.DelayedConnect, 10);
}

// A settings file that is no regular file, or is past the cap, is a missing one: the start-up
// neither blocks on it nor reads it until memory runs out.
TEST_F(SettingsTest, ASettingsFileThatIsNoRegularFileOrTooLargeGivesTheDefaults) {
    for (const testsupport::HostileFile kind : testsupport::kHostileFiles) {
        SCOPED_TRACE(testsupport::HostileFileName(kind));
        testsupport::PlaceHostileFile(kind, ConfigPath(), "[basic]\nusername=from the file\nDelayedConnect=99\n",
                                      kIniMaxFileBytes);
        const std::optional<std::string> seen = testsupport::RunForked(
            [] {
                LoadSettings();
                return WideToUtf8(g_settings.username) + "," + std::to_string(g_settings.DelayedConnect);
            },
            20000);
        EXPECT_EQ(seen.value_or("<hung or out of memory>"), ",10");
    }
}

TEST_F(SettingsTest, EndpointsComeFromTheirOwnSectionAndAreNeverWritten) {
    const EndpointSettings builtIn;
    // Only "endpoints", no "basic": the endpoints given are taken, the rest keep their values.
    WriteTextFile(ConfigPath(),
                  "[endpoints]\nbilling_origin=https://127.0.0.1:8443\nlookup_json_c_origin=http://127.0.0.1:9\n"
                  "udp_test_dns_2=127.0.0.1:5353\naddress_check_url_3=http://127.0.0.1/\naccount_token=\n");
    LoadSettings();
    const EndpointSettings& e = g_settings.endpoints;
    EXPECT_EQ(e.billing_origin, L"https://127.0.0.1:8443");
    EXPECT_EQ(e.lookup_json_c_origin, L"http://127.0.0.1:9");
    EXPECT_EQ(e.udp_test_dns[1], L"127.0.0.1:5353");
    EXPECT_EQ(e.address_check_urls[2], L"http://127.0.0.1/");
    // An empty value is no endpoint: the built-in one stays.
    EXPECT_EQ(e.account_token, L"vexo");
    EXPECT_EQ(e.lookup_plain_origin, builtIn.lookup_plain_origin);
    EXPECT_EQ(e.udp_test_dns[0], builtIn.udp_test_dns[0]);
    // "basic" is missing, so the rest is SetDefaults as always.
    EXPECT_EQ(g_settings.defaultportindex, -1);

    // Saving leaves the user's section as it is and adds none of the built-in values.
    ASSERT_TRUE(SaveSettings());
    IniDocument doc;
    ASSERT_TRUE(doc.Load(ConfigPath()));
    EXPECT_EQ(doc.Get("endpoints", "billing_origin").value_or(""), "https://127.0.0.1:8443");
    EXPECT_FALSE(doc.Get("endpoints", "lookup_plain_origin").has_value());
    EXPECT_FALSE(doc.Get("basic", "billing_origin").has_value());

    // A key taken out of the file goes back to the built-in value on the next load.
    WriteTextFile(ConfigPath(), "[basic]\nstartup=1\n");
    LoadSettings();
    EXPECT_EQ(g_settings.endpoints.billing_origin, builtIn.billing_origin);
    EXPECT_EQ(g_settings.endpoints.lookup_json_c_origin, builtIn.lookup_json_c_origin);
    EXPECT_TRUE(g_settings.startup);
}

TEST_F(SettingsTest, PasswordIsKeptOnlyWhenRememberedAndFileIsPrivate) {
    // An older file readable by everyone, holding a password.
    WriteTextFile(ConfigPath(), "[basic]\nusername=b2xk\npassword=b2xk\n[keep]\nk=v\n");
    ASSERT_EQ(::chmod(ConfigPath().c_str(), 0644), 0);

    g_settings.username = L"";  // cleared in the program: the stored name stays
    g_settings.password = L"secret";
    g_settings.rememberuser = false;
    ASSERT_TRUE(SaveSettings());
    EXPECT_EQ(ValueInFile("password"), "<missing>");
    EXPECT_EQ(ValueInFile("username"), "b2xk");
    IniDocument doc;
    ASSERT_TRUE(doc.Load(ConfigPath()));
    EXPECT_EQ(doc.Get("keep", "k").value_or(""), "v");

    struct stat st {};
    ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    g_settings.rememberuser = true;
    ASSERT_TRUE(SaveSettings());
    EXPECT_EQ(ValueInFile("password"), "c2VjcmV0");

    // A fresh file is private from the start.
    ASSERT_EQ(::unlink(ConfigPath().c_str()), 0);
    ASSERT_TRUE(SaveSettings());
    ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsTest, EmptyAccountValuesKeepTheFields) {
    WriteTextFile(ConfigPath(), "[basic]\nusername=\npassword=\n");
    g_settings.username = L"kept";
    LoadSettings();
    EXPECT_EQ(g_settings.username, L"kept");
}

TEST_F(SettingsTest, FoldersAreCreatedInTheProgramFolderNotTheCurrentOne) {
    TempDir cwd, data;
    platform::SetUserDataDirOverride(data.path());
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
    CreateAppDirectories();
    ASSERT_EQ(::chdir(old), 0);
    platform::SetUserDataDirOverride("");
    for (const char* name : {"log", "config", "temp"}) {
        struct stat st {};
        EXPECT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
        EXPECT_NE(::stat((cwd / name).c_str(), &st), 0) << name;
    }
    struct stat st {};
    EXPECT_EQ(::stat((data / "QuarnelData/log").c_str(), &st), 0);
}

// The log folder holds crash reports with stack memory: its owner's alone, whether it is made now
// or was there already with wider rights.
TEST_F(SettingsTest, LogFolderIsTheOwnersAlone) {
    TempDir data;
    platform::SetUserDataDirOverride(data.path());
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "there before, open to all" : "made now");
        std::filesystem::remove_all(dir_ / "log");
        if (existed) {
            ASSERT_EQ(::mkdir((dir_ / "log").c_str(), 0777), 0);
            ASSERT_EQ(::chmod((dir_ / "log").c_str(), 0777), 0);
        }
        CreateAppDirectories();
        struct stat st {};
        ASSERT_EQ(::stat((dir_ / "log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    platform::SetUserDataDirOverride("");
}

TEST_F(SettingsTest, ThreadsChangeAndSaveWithoutLosingTheFile) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i) {
                GetSettings()->DelayedConnect = t * 100 + i;
                {
                    SettingsAccess s;
                    s->networkSettings.public_dns1 = L"10.0.0." + std::to_wstring(t);
                    s->networkSettings.public_dns2 = s->networkSettings.public_dns1;
                }
                SaveSettings();
            }
        });
    }
    for (auto& th : threads) th.join();
    AppSettings saved = g_settings;
    g_settings = AppSettings();
    LoadSettings();
    EXPECT_EQ(g_settings.DelayedConnect, saved.DelayedConnect);
    EXPECT_EQ(g_settings.networkSettings.public_dns1, g_settings.networkSettings.public_dns2);
}

TEST(SettingsDefaults, EnsurePrimaryDns) {
    AppSettings s;
    s.networkSettings.RecommendedProxyDNS = false;
    s.networkSettings.public_dns1.clear();
    s.EnsurePrimaryDns();
    EXPECT_TRUE(s.networkSettings.RecommendedProxyDNS);
    EXPECT_EQ(s.networkSettings.public_dns1, kDefaultPrimaryDns);
    s.networkSettings.public_dns1 = L"9.9.9.9";
    s.EnsurePrimaryDns();
    EXPECT_EQ(s.networkSettings.public_dns1, L"9.9.9.9");
}

}  // namespace
