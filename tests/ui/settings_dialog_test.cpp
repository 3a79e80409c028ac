// The settings window: controls filled from the settings, the DNS preset preselection and
// labels, and "Save" over real adapter records (a veth and our TUN devices in a namespace of the
// test's own) into g_settings, config.ini and the autostart entry of a user's temporary home.
#include "ui/settings_dialog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialog_fixture.h"
#include "foundation/language.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "netcfg/autostart.h"
#include "netcfg/dns_config.h"
#include "netcfg/netcfg_fixture.h"
#include "netcfg/system_commands.h"
#include "platform/fs.h"
#include "tray_recorder.h"
#include "ui/group_combo.h"
#include "ui/main_window.h"
#include "ui/menus.h"
#include "ui/skin_controls.h"
#include "ui_wait.h"

namespace {

using netcfgtest::Ip;

constexpr uid_t kUserId = 4242;
constexpr gid_t kGroupId = 4343;

std::vector<std::string> Items(const QComboBox* combo) {
    std::vector<std::string> items;
    for (int i = 0; i < combo->count(); ++i) items.push_back(combo->itemText(i).toStdString());
    return items;
}

std::string Current(const QComboBox* combo) {
    return combo->currentIndex() < 0 ? "<none>" : combo->currentText().toStdString();
}

// The user's choice of a row, as a click in the list makes it.
void ChooseRow(QComboBox* combo, int row) {
    combo->setCurrentIndex(row);
    emit combo->activated(row);
}

void TypeAddress(CIPAddressCtrl* control, const std::vector<const char*>& parts) {
    for (int i = 0; i < 4; ++i) control->Field(i)->setText(QString::fromUtf8(parts[i]));
}

class SettingsDialogTest : public uitest::DialogTest {
protected:
    void SetUp() override {
        // The autostart entry runs the program's own path.
        const std::wstring appDir = GetAppDir();
        InitAppPaths();
        SetAppDir(appDir);
        DialogTest::SetUp();
        saved_ = *GetSettings();
        *GetSettings() = AppSettings();
        GetSettings()->endpoints = saved_.endpoints;
        savedLocale_ = GetMessageLocale();
        // The autostart entry goes to a home of a user who is not root.
        ::chown(home_.path().c_str(), kUserId, kGroupId);
        autostart_.user.uid = kUserId;
        autostart_.user.gid = kGroupId;
        autostart_.user.home = home_.path();
        autostart_.configDir = home_ / ".config";
        netcfg::SetAutoStartTargetForTest(&autostart_);
    }
    void TearDown() override {
        netcfg::SetAutoStartTargetForTest(nullptr);
        SetMessageLocale(savedLocale_);
        *GetSettings() = saved_;
        DialogTest::TearDown();
    }

    std::string ConfigFile() const { return WideToUtf8(GetSettingsFilePath()); }
    std::string AutoStartFile() const { return home_ / ".config/autostart/Zorvane.desktop"; }
    // The settings file read back into a fresh record.
    AppSettings Reloaded() {
        const AppSettings now = *GetSettings();
        LoadSettings();
        AppSettings loaded = *GetSettings();
        *GetSettings() = now;
        return loaded;
    }

    // Runs body in a namespace holding a veth zv0 (10.9.0.1/24, default route via 10.9.0.2) and,
    // with tunDevices, that many TUN devices of ours ("VELKO 1", ...).  The system's resolvers
    // are 192.0.2.53 and 192.0.2.54.
    void InNetwork(int tunDevices, bool veth, const std::function<void()>& body) {
        netcfgtest::InNamespace([&] {
            testsupport::WriteTextFile(dns_ / "resolv.conf", "nameserver 192.0.2.53\nnameserver 192.0.2.54\n");
            netcfg::DnsConfig::Options o;
            o.resolvConfPath = dns_ / "resolv.conf";
            o.backupPath = dns_ / "backup";
            netcfg::DnsConfig config(o);
            netcfg::DnsConfig::SetInstanceForTest(&config);
            if (veth) {
                Ip({"link", "add", "zv0", "type", "veth", "peer", "name", "zv1"});
                Ip({"addr", "add", "10.9.0.1/24", "dev", "zv0"});
                Ip({"link", "set", "zv0", "up"});
                Ip({"link", "set", "zv1", "up"});
                Ip({"route", "add", "default", "via", "10.9.0.2", "dev", "zv0"});
            }
            for (int i = 0; i < tunDevices; ++i) ASSERT_EQ(netcfg::InstallTapDriver(L"/nowhere"), 1);
            body();
            netcfg::DnsConfig::SetInstanceForTest(nullptr);
        });
    }
    AppSettings saved_;
    uint32_t savedLocale_ = 0;
    testsupport::TempDir home_;
    testsupport::TempDir dns_;
    netcfg::AutoStartTarget autostart_;
};

// ---- controls ----

TEST_F(SettingsDialogTest, EveryCheckBoxShowsItsOwnSetting) {
    const struct {
        int id;
        std::function<bool&(AppSettings&)> field;
        void set(AppSettings& s) const { field(s) = true; }
        void clear(AppSettings& s) const { field(s) = false; }
    } cases[] = {
        {1073, [](AppSettings& s) -> bool& { return s.networkSettings.ForceProxyDNSServer; }},
        {1074, [](AppSettings& s) -> bool& { return s.bRegenerateIVForSSUDP; }},
        {1075, [](AppSettings& s) -> bool& { return s.networkSettings.RecommendedProxyDNS; }},
        {1152, [](AppSettings& s) -> bool& { return s.networkSettings.bDontProxyUDP; }},
        {1076, [](AppSettings& s) -> bool& { return s.startup; }},
        {1077, [](AppSettings& s) -> bool& { return s.AutomaticallyEstablishConnection; }},
        {1078, [](AppSettings& s) -> bool& { return s.AutomaticHideWindow; }},
        {1113, [](AppSettings& s) -> bool& { return s.autologin; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        AppSettings s;
        s.endpoints = saved_.endpoints;
        for (const auto& other : cases) other.clear(s);
        c.set(s);
        *GetSettings() = s;
        CDialogSettings dialog;
        for (const auto& other : cases) EXPECT_EQ(dialog.checkBox(other.id)->GetCheck(), other.id == c.id) << other.id;
    }
    CDialogSettings dialog;
    dialog.show();
    EXPECT_FALSE(dialog.checkBox(1074)->isVisible());
    EXPECT_FALSE(dialog.checkBox(1075)->isVisible());
    EXPECT_TRUE(dialog.checkBox(1076)->isVisible());
}

TEST_F(SettingsDialogTest, DelayEditFollowsAutoConnectAndSpinStaysInRange) {
    GetSettings()->DelayedConnect = 299;
    CDialogSettings dialog;
    dialog.show();
    EXPECT_EQ(dialog.delayEdit()->text(), "299");
    EXPECT_FALSE(dialog.delayEdit()->isEnabled());
    EXPECT_FALSE(dialog.delaySpin()->isEnabled());

    QTest::mouseClick(dialog.checkBox(1077), Qt::LeftButton);
    ASSERT_EQ(dialog.checkBox(1077)->GetCheck(), 1);
    EXPECT_TRUE(dialog.delayEdit()->isEnabled());
    EXPECT_TRUE(dialog.delaySpin()->isEnabled());

    const struct {
        const char* typed;
        int steps;
        const char* shown;
    } steps[] = {{"299", 1, "300"}, {"300", 1, "300"},  {"2", -1, "1"}, {"1", -1, "1"},
                 {"0", 1, "1"},     {"301", -1, "300"}, {"", 1, "1"}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.typed);
        dialog.delayEdit()->setText(s.typed);
        QToolButton* button = s.steps > 0 ? dialog.delaySpin()->UpButton() : dialog.delaySpin()->DownButton();
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(dialog.delayEdit()->text().toStdString(), s.shown);
    }

    QTest::mouseClick(dialog.checkBox(1077), Qt::LeftButton);
    EXPECT_FALSE(dialog.delayEdit()->isEnabled());
    EXPECT_FALSE(dialog.delaySpin()->isEnabled());
}

TEST_F(SettingsDialogTest, AddressEditorReadsBlankAsZeroAndKeepsOctets) {
    CIPAddressCtrl control;
    const struct {
        const char* set;
        int filled;
        const char* text;
    } cases[] = {{"192.168.1.20", 4, "192.168.1.20"}, {"", 0, "0.0.0.0"},        {"1.2.3", 0, "0.0.0.0"},
                 {"1.2.3.256", 0, "0.0.0.0"},         {"0.0.0.0", 4, "0.0.0.0"}, {"a.b.c.d", 0, "0.0.0.0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        control.SetAddress(c.set);
        uint8_t p[4];
        EXPECT_EQ(control.GetAddress(p[0], p[1], p[2], p[3]), c.filled);
        EXPECT_EQ(control.Text().toStdString(), c.text);
    }
    // Typed into one field: digits only, three at most, and a part above 255 reads 255.
    control.ClearAddress();
    QTest::keyClicks(control.Field(1), "9x99");
    EXPECT_EQ(control.Field(1)->text(), "999");
    EXPECT_EQ(control.Text().toStdString(), "0.255.0.0");

    // Typing across the fields: a dot or a third digit moves on to the next field.
    const struct {
        const char* typed;
        const char* text;
    } typing[] = {{"10.1.2.3", "10.1.2.3"}, {"192168001020", "192.168.1.20"}, {"1..2", "1.0.2.0"}};
    control.show();
    QApplication::setActiveWindow(&control);
    for (const auto& t : typing) {
        SCOPED_TRACE(t.typed);
        control.ClearAddress();
        control.Field(0)->setFocus();
        ASSERT_TRUE(uitest::WaitUntil([&] { return QApplication::focusWidget() == control.Field(0); }));
        for (const char* c = t.typed; *c; ++c) QTest::keyClick(QApplication::focusWidget(), *c);
        EXPECT_EQ(control.Text().toStdString(), t.text);
    }
}

// ---- DNS presets ----

TEST_F(SettingsDialogTest, PreselectionFollowsTheStoredPairThenTheName) {
    const struct {
        const char* why;
        const wchar_t *dns1, *dns2, *name;
        int row;
        const char *primary, *secondary;
        bool editable;
        const char* advice;
    } cases[] = {
        {"the last of three equal pairs wins over the name", L"101.226.4.6", L"218.30.118.6", L"DNS Pai(China Telecom)",
         19, "101.226.4.6", "218.30.118.6", false, "Don't Recommend to proxify DNS"},
        {"DNS.WATCH's own pair", L"84.200.69.80", L"84.200.70.40", L"", 6, "84.200.69.80", "84.200.70.40", false,
         "Recommend to proxify DNS"},
        {"no secondary matches an empty one", L"180.76.76.76", L"", L"", 13, "180.76.76.76", "0.0.0.0", false,
         "Don't Recommend to proxify DNS"},
        {"a pair matches only whole", L"180.76.76.76", L"1.1.1.1", L"", 0, "208.67.222.222", "208.67.220.220", false,
         "Recommend to proxify DNS"},
        {"own DNS by its name", L"1.1.1.1", L"1.0.0.1", L"Use your own DNS", 27, "1.1.1.1", "1.0.0.1", true, ""},
        {"own DNS with one server", L"1.1.1.1", L"", L"Use your own DNS", 27, "1.1.1.1", "0.0.0.0", true, ""},
        {"a preset by name shows its own pair", L"9.9.9.9", L"", L"Google DNS", 1, "8.8.8.8", "8.8.4.4", false,
         "Recommend to proxify DNS"},
        {"a later pair beats an earlier name", L"8.8.8.8", L"8.8.4.4", L"Open DNS", 1, "8.8.8.8", "8.8.4.4", false,
         "Recommend to proxify DNS"},
        {"a later name does not beat a pair", L"8.8.8.8", L"8.8.4.4", L"SafeDNS", 1, "8.8.8.8", "8.8.4.4", false,
         "Recommend to proxify DNS"},
        {"an empty pair is the own DNS row's", L"", L"", L"", 27, "0.0.0.0", "0.0.0.0", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        NetworkSettings& n = GetSettings()->networkSettings;
        n.public_dns1 = c.dns1;
        n.public_dns2 = c.dns2;
        n.public_select_dns_name = c.name;
        CDialogSettings dialog;
        EXPECT_EQ(dialog.dnsCombo()->count(), kDnsPresetRows);
        EXPECT_EQ(dialog.dnsCombo()->currentIndex(), c.row);
        EXPECT_EQ(dialog.primaryDns()->Text().toStdString(), c.primary);
        EXPECT_EQ(dialog.secondaryDns()->Text().toStdString(), c.secondary);
        EXPECT_EQ(dialog.primaryDns()->isEnabled(), c.editable);
        EXPECT_EQ(dialog.secondaryDns()->isEnabled(), c.editable);
        EXPECT_EQ(dialog.adviceLabel()->text().toStdString(), c.advice);
    }
}

TEST_F(SettingsDialogTest, ChoosingOwnDnsShowsTheRememberedPair) {
    NetworkSettings& n = GetSettings()->networkSettings;
    n.public_dns1 = L"9.9.9.9";
    n.public_dns2 = L"149.112.112.112";
    n.public_select_dns_name = L"Google DNS";
    CDialogSettings dialog;
    ASSERT_EQ(dialog.dnsCombo()->currentIndex(), 1);

    ChooseRow(dialog.dnsCombo(), kOwnDnsRow);
    EXPECT_TRUE(dialog.primaryDns()->isEnabled());
    EXPECT_EQ(dialog.primaryDns()->Text(), "9.9.9.9");
    EXPECT_EQ(dialog.secondaryDns()->Text(), "149.112.112.112");
    EXPECT_EQ(dialog.adviceLabel()->text(), "");

    ChooseRow(dialog.dnsCombo(), 11);
    EXPECT_FALSE(dialog.primaryDns()->isEnabled());
    EXPECT_EQ(dialog.primaryDns()->Text(), "114.114.114.114");
    EXPECT_EQ(dialog.adviceLabel()->text(), "Don't Recommend to proxify DNS");
}

TEST_F(SettingsDialogTest, LabelsAreChineseUnderLocale2052) {
    const struct {
        uint32_t lcid;
        const char* row14;
        const char* row15;
        const char* row27;
    } cases[] = {
        {2052, "OneDNS(中国南方专用)", "OneDNS(中国北方专用)", "手动指定DNS"},
        {1033, "OneDNS(China Southern)", "OneDNS(China Northern)", "Use your own DNS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lcid);
        SetMessageLocale(c.lcid);
        CDialogSettings dialog;
        const std::vector<std::string> items = Items(dialog.dnsCombo());
        ASSERT_EQ(items.size(), size_t(kDnsPresetRows));
        EXPECT_EQ(items[14], c.row14);
        EXPECT_EQ(items[15], c.row15);
        EXPECT_EQ(items[27], c.row27);
        EXPECT_EQ(items[1], c.lcid == 2052 ? "谷歌 DNS" : "Google DNS");
    }
}

// ---- cancel ----

TEST_F(SettingsDialogTest, CloseNeedsAStoredAdapter) {
    const struct {
        const wchar_t *localName, *tapGuid;
        bool closes;
    } cases[] = {{L"", L"", false}, {L"eth0", L"", true}, {L"", L"velko1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.closes);
        boxes_.Clear();
        GetSettings()->networkSettings.local_connection_name = c.localName;
        GetSettings()->networkSettings.tap_connection_guid = c.tapGuid;
        CDialogSettings dialog;
        dialog.show();
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_EQ(dialog.isVisible(), !c.closes);
        EXPECT_EQ(boxes_.Texts(),
                  c.closes ? std::vector<std::string>{}
                           : std::vector<std::string>{"You must lelect a local connection and a TUN/TAP adapter."});
    }
    EXPECT_FALSE(platform::FileExists(ConfigFile()));
}

// ---- adapters and saving, on real links ----

TEST_F(SettingsDialogTest, AdaptersGoToTheirCombosAndArePreselectedByGuid) {
    REQUIRE_NETNS();
    InNetwork(2, true, [&] {
        const struct {
            const wchar_t *localName, *localGuid, *tapName, *tapGuid;
            const char *local, *tap;  // local null: the first item
        } cases[] = {
            {L"", L"", L"", L"", nullptr, "VELKO 1"},
            {L"old", L"ZV1", L"old", L"VELKO2", "zv1", "VELKO 2"},
            {L"old", L"zv0", L"old", L"velko1", "zv0", "VELKO 1"},
            // A GUID alone, without a name, preselects nothing.
            {L"", L"zv1", L"", L"velko2", nullptr, "VELKO 1"},
            {L"gone", L"eth9", L"gone", L"velko7", nullptr, "VELKO 1"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.tap);
            NetworkSettings& n = GetSettings()->networkSettings;
            n.local_connection_name = c.localName;
            n.local_connection_guid = c.localGuid;
            n.tap_connection_name = c.tapName;
            n.tap_connection_guid = c.tapGuid;
            CDialogSettings dialog;
            EXPECT_EQ(Items(dialog.tapCombo()), (std::vector<std::string>{"VELKO 1", "VELKO 2"}));
            // Both ends of the veth, in the kernel's order; no loopback, no TUN device.
            std::vector<std::string> locals = Items(dialog.localCombo());
            std::sort(locals.begin(), locals.end());
            EXPECT_EQ(locals, (std::vector<std::string>{"zv0", "zv1"}));
            EXPECT_EQ(Current(dialog.localCombo()), c.local ? c.local : Items(dialog.localCombo()).at(0));
            EXPECT_EQ(Current(dialog.tapCombo()), c.tap);
        }
    });
}

TEST_F(SettingsDialogTest, SaveStoresAdaptersPresetChecksAndAutoStart) {
    REQUIRE_NETNS();
    GetSettings()->AutomaticHideWindow = false;
    GetSettings()->networkSettings.ForceProxyDNSServer = false;
    InNetwork(2, true, [&] {
        CDialogSettings dialog;
        dialog.show();
        dialog.localCombo()->setCurrentIndex(dialog.localCombo()->findText("zv0"));
        dialog.tapCombo()->setCurrentIndex(1);
        ChooseRow(dialog.dnsCombo(), 1);
        QTest::mouseClick(dialog.checkBox(1077), Qt::LeftButton);
        dialog.delayEdit()->setText("300");
        for (int id : {1076, 1078, 1113, 1152}) QTest::mouseClick(dialog.checkBox(id), Qt::LeftButton);
        QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
        EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{});
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_TRUE(dialog.LocalConnectionChanged());

        for (const AppSettings& s : {*GetSettings(), Reloaded()}) {
            const NetworkSettings& n = s.networkSettings;
            EXPECT_EQ(n.local_connection_name, L"zv0");
            EXPECT_EQ(n.local_connection_guid, L"zv0");
            EXPECT_EQ(n.local_connection_index, unsigned(platform::SystemNetSys().FindLink("zv0")->index));
            EXPECT_EQ(n.local_connection_ip, L"10.9.0.1");
            EXPECT_EQ(n.local_connection_mask, L"255.255.255.0");
            EXPECT_EQ(n.local_connection_gateway, L"10.9.0.2");
            // The second system resolver is the connection's DNS 2, so it is not DHCP.
            EXPECT_EQ(n.local_connection_primary_dns, L"");
            EXPECT_EQ(n.local_connection_second_dns, L"192.0.2.54");
            EXPECT_FALSE(n.local_connection_dns_is_dhcp);
            EXPECT_EQ(n.tap_connection_name, L"VELKO 2");
            EXPECT_EQ(n.tap_connection_guid, L"velko2");
            EXPECT_EQ(n.tap_connection_index, unsigned(platform::SystemNetSys().FindLink("velko2")->index));
            EXPECT_EQ(n.public_dns1, L"8.8.8.8");
            EXPECT_EQ(n.public_dns2, L"8.8.4.4");
            EXPECT_EQ(n.public_select_dns_name, L"Google DNS");
            EXPECT_EQ(n.nDNSAdviseProxy, 1);
            EXPECT_TRUE(n.RecommendedProxyDNS);
            EXPECT_TRUE(n.bDontProxyUDP);
            EXPECT_FALSE(n.ForceProxyDNSServer);
            EXPECT_TRUE(s.startup);
            EXPECT_TRUE(s.AutomaticallyEstablishConnection);
            EXPECT_EQ(s.DelayedConnect, 300);
            EXPECT_TRUE(s.AutomaticHideWindow);
            EXPECT_TRUE(s.autologin);
        }
        struct stat st {};
        ASSERT_EQ(::stat(AutoStartFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUserId);
        const std::string entry = platform::ReadFile(AutoStartFile()).value_or("");
        EXPECT_NE(entry.find("Exec=\"" + WideToUtf8(GetModuleFilePath()) + "\""), std::string::npos) << entry;

        // Saved again unchanged: the same connection is no change; "Run at system startup" off
        // removes the entry.
        CDialogSettings again;
        EXPECT_EQ(Current(again.localCombo()), "zv0");
        EXPECT_EQ(Current(again.tapCombo()), "VELKO 2");
        EXPECT_EQ(again.dnsCombo()->currentIndex(), 1);
        QTest::mouseClick(again.checkBox(1076), Qt::LeftButton);
        again.OnSave();
        EXPECT_EQ(again.result(), QDialog::Accepted);
        EXPECT_FALSE(again.LocalConnectionChanged());
        EXPECT_FALSE(GetSettings()->startup);
        EXPECT_FALSE(platform::FileExists(AutoStartFile()));
    });
}

TEST_F(SettingsDialogTest, OwnDnsIsSavedAsTypedWithItsEnglishLabel) {
    REQUIRE_NETNS();
    InNetwork(1, true, [&] {
        const struct {
            uint32_t lcid;
            int row;
            std::vector<const char*> primary, secondary;
            const wchar_t *dns1, *dns2, *name;
            int advice;
        } cases[] = {
            {1033, kOwnDnsRow, {"1", "2", "3", "4"}, {"", "", "", ""}, L"1.2.3.4", L"", L"Use your own DNS", 0},
            {1033, kOwnDnsRow, {"1", "2", "3", "4"}, {"0", "9", "9", "9"}, L"1.2.3.4", L"", L"Use your own DNS", 0},
            {1033,
             kOwnDnsRow,
             {"10", "0", "0", "1"},
             {"9", "9", "9", "9"},
             L"10.0.0.1",
             L"9.9.9.9",
             L"Use your own DNS",
             0},
            {2052, kOwnDnsRow, {"1", "1", "1", "1"}, {"", "", "", ""}, L"1.1.1.1", L"", L"Use your own DNS", 0},
            {2052, 15, {}, {}, L"114.215.126.16", L"", L"OneDNS(China Northern)", 2},
            {2052, 6, {}, {}, L"84.200.69.80", L"84.200.70.40", L"DNS.WATCH", 1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.lcid << " " << WideToUtf8(c.dns1));
            SetMessageLocale(c.lcid);
            CDialogSettings dialog;
            ChooseRow(dialog.dnsCombo(), c.row);
            if (!c.primary.empty()) TypeAddress(dialog.primaryDns(), c.primary);
            if (!c.secondary.empty()) TypeAddress(dialog.secondaryDns(), c.secondary);
            dialog.OnSave();
            ASSERT_EQ(dialog.result(), QDialog::Accepted);
            const NetworkSettings n = Reloaded().networkSettings;
            EXPECT_EQ(n.public_dns1, c.dns1);
            EXPECT_EQ(n.public_dns2, c.dns2);
            EXPECT_EQ(n.public_select_dns_name, c.name);
            EXPECT_EQ(n.nDNSAdviseProxy, c.advice);
        }
    });
}

// Every refusal comes before anything is stored: the settings in memory, the autostart entry
// and config.ini stay as they were, and the dialog stays open.
TEST_F(SettingsDialogTest, RefusedSaveChangesNothing) {
    REQUIRE_NETNS();
    auto expectNothingWritten = [&](CDialogSettings& dialog, const std::string& message) {
        EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{message});
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_FALSE(GetSettings()->startup);
        EXPECT_FALSE(GetSettings()->autologin);
        EXPECT_EQ(GetSettings()->DelayedConnect, 5);
        EXPECT_EQ(GetSettings()->networkSettings.public_select_dns_name, L"");
        EXPECT_FALSE(platform::FileExists(AutoStartFile()));
        EXPECT_FALSE(platform::FileExists(ConfigFile()));
    };
    auto openTicked = [&](CDialogSettings& dialog) {
        boxes_.Clear();
        dialog.show();
        for (int id : {1076, 1113}) QTest::mouseClick(dialog.checkBox(id), Qt::LeftButton);
    };
    GetSettings()->DelayedConnect = 5;
    GetSettings()->AutomaticallyEstablishConnection = true;

    InNetwork(0, true, [&] {
        SCOPED_TRACE("no TUN device");
        CDialogSettings dialog;
        openTicked(dialog);
        EXPECT_EQ(dialog.tapCombo()->count(), 0);
        dialog.OnSave();
        expectNothingWritten(dialog, "Select a TUN/TAP adapter please.");
    });
    InNetwork(1, false, [&] {
        SCOPED_TRACE("no local connection");
        CDialogSettings dialog;
        openTicked(dialog);
        EXPECT_EQ(dialog.localCombo()->count(), 0);
        dialog.OnSave();
        expectNothingWritten(dialog, "Select a local connection please.");
    });
    InNetwork(1, true, [&] {
        const char* const preferred = "Preferred DNS: fill in all four parts of the address.";
        const char* const alternate =
            "Alternate DNS: fill in all four parts of the address, or leave all of them empty.";
        const std::vector<const char*> blank = {"", "", "", ""};
        const struct {
            const char* delay;
            bool ownDns;
            std::vector<const char*> primary, secondary;  // typed in the own DNS row
            const char* message;
        } cases[] = {
            {"0", false, {}, {}, "The delayed connect time can only be 1-300 seconds"},
            {"301", false, {}, {}, "The delayed connect time can only be 1-300 seconds"},
            {"", false, {}, {}, "The delayed connect time can only be 1-300 seconds"},
            {"99999999999", false, {}, {}, "The delayed connect time can only be 1-300 seconds"},
            {"300", true, blank, blank, "Primary DNS must be specific!"},
            // Half-typed addresses, which empty parts would make 1.2.0.0 and the like.
            {"300", true, {"1", "2", "", ""}, blank, preferred},
            {"300", true, {"", "", "", "4"}, blank, preferred},
            {"300", true, {"10", "", "0", "1"}, {"9", "9", "9", "9"}, preferred},
            {"300", true, {"1", "2", "3", "4"}, {"9", "9", "", ""}, alternate},
            {"300", true, {"1", "2", "3", "4"}, {"0", "", "", ""}, alternate},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.delay << " " << c.message);
            CDialogSettings dialog;
            openTicked(dialog);
            dialog.delayEdit()->setText(c.delay);
            if (c.ownDns) {
                ChooseRow(dialog.dnsCombo(), kOwnDnsRow);
                TypeAddress(dialog.primaryDns(), c.primary);
                TypeAddress(dialog.secondaryDns(), c.secondary);
            }
            QTest::keyClick(dialog.delayEdit(), Qt::Key_Return);  // Enter saves as the button does
            expectNothingWritten(dialog, c.message);
        }
    });
}

// The delay is checked only while its field can be edited: with connecting after start-up off,
// a delay the settings hold out of range (or typed before switching it off) does not stop the
// save and is not stored; a usable one is.
TEST_F(SettingsDialogTest, ADisabledDelayIsNotChecked) {
    REQUIRE_NETNS();
    InNetwork(1, true, [&] {
        const struct {
            const char* name;
            int stored;
            bool autoConnect;
            const char* typed;  // null: left as shown
            bool switchOff;     // the box is clicked off after typing
            int saved;
        } cases[] = {
            {"stored 0, off", 0, false, nullptr, false, 0},
            {"stored 301, off", 301, false, nullptr, false, 301},
            {"typed 0, then switched off", 5, true, "0", true, 5},
            {"typed empty, then switched off", 5, true, "", true, 5},
            {"typed 42, then switched off", 5, true, "42", true, 42},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            boxes_.Clear();
            GetSettings()->DelayedConnect = c.stored;
            GetSettings()->AutomaticallyEstablishConnection = c.autoConnect;
            CDialogSettings dialog;
            dialog.show();
            if (c.typed) dialog.delayEdit()->setText(c.typed);
            if (c.switchOff) QTest::mouseClick(dialog.checkBox(1077), Qt::LeftButton);
            ASSERT_FALSE(dialog.delayEdit()->isEnabled());
            QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
            EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{});
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_FALSE(GetSettings()->AutomaticallyEstablishConnection);
            EXPECT_EQ(GetSettings()->DelayedConnect, c.saved);
            EXPECT_EQ(Reloaded().DelayedConnect, c.saved);
        }
    });
}

TEST_F(SettingsDialogTest, FailedWriteIsSaidAndTheDialogStaysOpen) {
    REQUIRE_NETNS();
    InNetwork(1, true, [&] {
        // A file where the config folder belongs: the settings cannot be written.
        testsupport::WriteTextFile(appDir_ / "config", "not a folder\n");
        CDialogSettings dialog;
        dialog.show();
        dialog.OnSave();
        EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"The settings could not be saved."});
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_NE(dialog.result(), QDialog::Accepted);

        boxes_.Clear();
        ASSERT_TRUE(platform::RemoveFile(appDir_ / "config"));
        dialog.OnSave();
        EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{});
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(Reloaded().networkSettings.tap_connection_guid, L"velko1");
    });
}

// ---- the main window's command ----

TEST_F(SettingsDialogTest, MainWindowSettingsCommandOpensItModally) {
    GetSettings()->networkSettings.local_connection_name = L"eth0";
    MainWindowServices services = MainWindowServices::Program(0);
    auto tray = std::make_shared<uitest::TrayLog>();
    services.makeTray = [tray] { return std::make_unique<uitest::TrayRecorder>(tray); };
    CAgentDialogVelko window(services);

    QWidget* seen = nullptr;
    QWidget* seenParent = nullptr;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<CDialogSettings*>(QApplication::activeModalWidget())) {
            seen = dialog;
            seenParent = dialog->parentWidget();
            dialog->reject();
        }
    });
    poll.start(5);
    window.OnCommand(ID_SETTINGS);  // returns once the dialog's own loop ends
    poll.stop();
    EXPECT_NE(seen, nullptr);
    EXPECT_EQ(seenParent, &window);
}

}  // namespace
