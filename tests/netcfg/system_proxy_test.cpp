// The system-proxy switch: gsettings with the keyfile back-end in a folder of the test's own, run
// as an unprivileged desktop user (nobody), and the choice of that user.
#include "netcfg/system_proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "netcfg/privoxy.h"
#include "platform/fs.h"
#include "support/child.h"
#include "support/env_guard.h"
#include "support/gsettings.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

constexpr uid_t kNobody = 65534;

using testsupport::EnvGuard;

TEST(DesktopUser, ChosenFromTheCallerOrTheActiveGraphicalSessionNeverRoot) {
    testsupport::TempDir dir;
    const std::string tty = "UID=1\nUSER=daemon\nACTIVE=1\nSTATE=active\nTYPE=tty\n";
    const std::string x11 = "UID=65534\nUSER=nobody\nACTIVE=1\nSTATE=active\nTYPE=x11\n";
    const std::string idleWayland = "UID=65534\nACTIVE=0\nSTATE=online\nTYPE=wayland\n";
    const std::string rootWayland = "UID=0\nACTIVE=1\nTYPE=wayland\n";
    struct Case {
        const char* name;
        const char* pkexecUid;
        const char* sudoUid;
        std::map<std::string, std::string> sessions;
        std::optional<uid_t> expected;
    };
    const Case cases[] = {
        {"pkexec", "65534", nullptr, {}, kNobody},
        {"pkexec before sudo", "65534", "1", {}, kNobody},
        {"sudo", nullptr, "1", {{"3", x11}}, 1},
        {"pkexec gives root", "0", "65534", {{"3", x11}}, std::nullopt},
        {"not a number falls through", "x", nullptr, {{"3", x11}}, kNobody},
        {"unknown uid", "4000000", nullptr, {}, std::nullopt},
        {"graphical session, not the console", nullptr, nullptr, {{"1", tty}, {"2", x11}}, kNobody},
        {"inactive session", nullptr, nullptr, {{"2", idleWayland}}, std::nullopt},
        {"root's session", nullptr, nullptr, {{"2", rootWayland}}, std::nullopt},
        {"nothing", nullptr, nullptr, {}, std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sessions = dir / ("s" + std::to_string(n++));
        ::mkdir(sessions.c_str(), 0755);
        for (const auto& [file, text] : c.sessions) testsupport::WriteTextFile(sessions + "/" + file, text);
        const auto user = netcfg::FindDesktopUser(c.pkexecUid, c.sudoUid, sessions);
        ASSERT_EQ(user.has_value(), c.expected.has_value());
        if (user) {
            EXPECT_EQ(user->uid, *c.expected);
        }
    }
}

TEST(DesktopUser, StringArraysRoundTrip) {
    const std::vector<std::vector<std::string>> lists = {{}, {"localhost", "127.0.0.0/8", "::1"}, {"it's", "a\\b"}};
    for (const auto& list : lists) EXPECT_EQ(netcfg::ParseStringArray(netcfg::RenderStringArray(list)), list);
    EXPECT_TRUE(netcfg::ParseStringArray("@as []").empty());
}

const std::vector<std::pair<std::string, std::string>> kKeys = {
    {"org.gnome.system.proxy", "mode"},       {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy.http", "host"},  {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"}, {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.ftp", "host"},   {"org.gnome.system.proxy.socks", "host"},
};

class SystemProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run gsettings as another user";
        setpriv_ = testsupport::FindProgram("setpriv");
        if (setpriv_.empty() || testsupport::FindProgram("gsettings").empty())
            GTEST_SKIP() << "needs setpriv, gsettings";
        env_.Set("PKEXEC_UID", nullptr);
        options_.savedPath = dir_ / "config/system_proxy.saved";
        options_.sessionsDir = dir_ / "no-sessions";
        SetUpDesktop(kNobody, dir_.path());
    }

    // The desktop of this user keeps its settings in configHome, with the user's own values, which
    // every switch back must restore.
    void SetUpDesktop(uid_t uid, const std::string& configHome) {
        uid_ = uid;
        configHome_ = configHome;
        ::mkdir(configHome.c_str(), 0700);
        ASSERT_EQ(::chown(configHome.c_str(), uid, uid), 0);
        env_.Set("SUDO_UID", std::to_string(uid).c_str());
        options_.extraEnv = {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", configHome}};
        Set("org.gnome.system.proxy", "mode", "'auto'");
        Set("org.gnome.system.proxy", "ignore-hosts", "['intra.example', 'localhost']");
        Set("org.gnome.system.proxy.http", "host", "'old.example'");
        Set("org.gnome.system.proxy.http", "port", "3128");
        Set("org.gnome.system.proxy.socks", "host", "'socks.example'");
        original_ = Snapshot();
    }

    // gsettings as the desktop user, independently of the code under test.
    std::string Gsettings(const std::vector<std::string>& args, int* status = nullptr) {
        return testsupport::GsettingsAs(uid_, configHome_, args, status);
    }
    void Set(const std::string& schema, const std::string& key, const std::string& value) {
        Gsettings({"set", schema, key, value});
    }
    std::string Get(const std::string& schema, const std::string& key) { return Gsettings({"get", schema, key}); }
    // The keys we change, from one listing of the schema and its children ("schema key value").
    std::map<std::string, std::string> Snapshot() {
        std::map<std::string, std::string> listed;
        std::istringstream lines(Gsettings({"list-recursively", "org.gnome.system.proxy"}));
        for (std::string line; std::getline(lines, line);) {
            const size_t keyEnd = line.find(' ', line.find(' ') + 1);
            if (keyEnd != std::string::npos) listed[line.substr(0, keyEnd)] = line.substr(keyEnd + 1);
        }
        std::map<std::string, std::string> values;
        for (const auto& [schema, key] : kKeys) values[schema + " " + key] = listed[schema + " " + key];
        return values;
    }
    uid_t KeyfileOwner() {
        struct stat st {};
        if (::stat((configHome_ + "/glib-2.0/settings/keyfile").c_str(), &st) != 0) return 0;
        return st.st_uid;
    }

    testsupport::TempDir dir_;
    EnvGuard env_;
    std::string setpriv_;
    netcfg::SystemProxy::Options options_;
    uid_t uid_ = kNobody;
    std::string configHome_;
    std::map<std::string, std::string> original_;
};

TEST_F(SystemProxyTest, PointsTheDesktopAtTheProxyAndPutsTheUsersValuesBack) {
    for (const bool skipChinese : {false, true}) {
        SCOPED_TRACE(skipChinese ? "skip Chinese sites" : "every site");
        netcfg::SystemProxy proxy(options_);
        ASSERT_TRUE(proxy.Change("127.0.0.1", 8118, skipChinese)) << proxy.lastMessage();
        EXPECT_EQ(KeyfileOwner(), kNobody);
        EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'manual'");
        for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
            EXPECT_EQ(Get(schema, "host"), "'127.0.0.1'");
            EXPECT_EQ(Get(schema, "port"), "8118");
        }
        EXPECT_EQ(Get("org.gnome.system.proxy.socks", "host"), "''");
        std::vector<std::string> ignore = {"intra.example", "localhost"};
        if (skipChinese) ignore.push_back("*.cn");
        EXPECT_EQ(netcfg::ParseStringArray(Get("org.gnome.system.proxy", "ignore-hosts")), ignore);

        // A second switch (another port) must not save our values over the user's.
        ASSERT_TRUE(proxy.Change("127.0.0.1", 8119, skipChinese));
        EXPECT_EQ(Get("org.gnome.system.proxy.http", "port"), "8119");
        EXPECT_EQ(netcfg::ParseStringArray(Get("org.gnome.system.proxy", "ignore-hosts")), ignore);

        ASSERT_TRUE(proxy.Remove()) << proxy.lastMessage();
        EXPECT_EQ(Snapshot(), original_);
        EXPECT_FALSE(platform::FileExists(options_.savedPath));
        EXPECT_TRUE(proxy.Remove());  // nothing saved: nothing to do
        EXPECT_EQ(Snapshot(), original_);
    }
}

TEST_F(SystemProxyTest, StartUpAfterACrashRestoresTheSavedValues) {
    {
        netcfg::SystemProxy crashed(options_);
        ASSERT_TRUE(crashed.Change("127.0.0.1", 8118, true));
    }
    ASSERT_NE(Snapshot(), original_);
    // The next run finds the file; the user it names is used even with no caller user now.
    env_.Set("SUDO_UID", nullptr);
    netcfg::SystemProxy next(options_);
    ASSERT_TRUE(next.RestoreLeftover()) << next.lastMessage();
    EXPECT_EQ(Snapshot(), original_);
}

TEST_F(SystemProxyTest, WithoutADesktopUserNothingChanges) {
    for (const char* sudoUid : {static_cast<const char*>(nullptr), "0"}) {
        SCOPED_TRACE(sudoUid ? sudoUid : "none");
        env_.Set("SUDO_UID", sudoUid);
        netcfg::SystemProxy proxy(options_);
        EXPECT_FALSE(proxy.Change("127.0.0.1", 8118, false));
        EXPECT_NE(proxy.lastMessage(), "");
        EXPECT_EQ(Snapshot(), original_);
        EXPECT_EQ(KeyfileOwner(), kNobody);
    }
}

// gsettings exits 0 when dconf can neither write its folder nor reach its service, and nothing
// changes: only the values read back tell.  A switch back that does not take keeps the saved values
// for the next try.
TEST_F(SystemProxyTest, ValuesThatDoNotReadBackFailTheSwitch) {
    netcfg::SystemProxy::Options dconf = options_;
    dconf.extraEnv = {{"GSETTINGS_BACKEND", "dconf"},
                      {"XDG_CONFIG_HOME", dir_ / "dconf"},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ / "no-bus"}};
    {
        netcfg::SystemProxy::Options own = dconf;
        own.savedPath = dir_ / "dconf.saved";
        netcfg::SystemProxy proxy(own);
        EXPECT_FALSE(proxy.Change("127.0.0.1", 8118, false));
        EXPECT_NE(proxy.lastMessage().find("did not change"), std::string::npos) << proxy.lastMessage();
    }

    netcfg::SystemProxy keyfile(options_);
    ASSERT_TRUE(keyfile.Change("127.0.0.1", 8118, false)) << keyfile.lastMessage();
    const std::string saved = testsupport::ReadTextFile(options_.savedPath);
    netcfg::SystemProxy back(dconf);
    EXPECT_FALSE(back.Remove());
    EXPECT_EQ(testsupport::ReadTextFile(options_.savedPath), saved);
    ASSERT_TRUE(keyfile.Remove()) << keyfile.lastMessage();
    EXPECT_EQ(Snapshot(), original_);
}

// A user of a directory service may not be known yet when the start-up clean-up runs: their saved
// values wait until they can be given back, and meanwhile another user's switch keeps its own.
// Both users are made up in /etc/passwd, each with a home of their own for their settings.
TEST_F(SystemProxyTest, SavedValuesOfAUserNotKnownYetWaitUntilTheyAreGivenBack) {
    constexpr uid_t kLate = 4000123, kOther = 4000124;
    ASSERT_FALSE(platform::DesktopUserOf(kLate) || platform::DesktopUserOf(kOther)) << "uids taken on this machine";
    testsupport::TempDir lateHome, otherHome;
    auto passwdLine = [](const std::string& name, uid_t uid, const std::string& home) {
        const std::string id = std::to_string(uid);
        return name + ":x:" + id + ":" + id + "::" + home + ":/usr/sbin/nologin\n";
    };
    const std::string late = passwdLine("zlate", kLate, lateHome.path());
    const std::string other = passwdLine("zother", kOther, otherHome.path());
    const int rc = testsupport::RunWithEtcOverlay(false, [&](const std::string&) {
        const std::string passwd = testsupport::ReadTextFile("/etc/passwd");
        testsupport::WriteTextFile("/etc/passwd", passwd + late + other);
        auto desktopOf = [&](uid_t uid, testsupport::TempDir& home) {
            EXPECT_EQ(::chown(home.path().c_str(), uid, uid), 0);
            SetUpDesktop(uid, home / ".config");
        };
        desktopOf(kOther, otherHome);
        const std::map<std::string, std::string> otherOriginal = original_;
        desktopOf(kLate, lateHome);
        options_.extraEnv.erase("XDG_CONFIG_HOME");  // each user's own, under their home
        {
            netcfg::SystemProxy crashed(options_);
            EXPECT_TRUE(crashed.Change("127.0.0.1", 8118, false)) << crashed.lastMessage();
        }
        const std::map<std::string, std::string> ours = Snapshot();
        const std::string saved = testsupport::ReadTextFile(options_.savedPath);
        EXPECT_NE(ours, original_);

        // The next start, before the directory answers for that user.
        testsupport::WriteTextFile("/etc/passwd", passwd + other);
        EXPECT_FALSE(netcfg::SystemProxy(options_).RestoreLeftover());
        EXPECT_EQ(testsupport::ReadTextFile(options_.savedPath), saved);
        EXPECT_EQ(Snapshot(), ours);

        // Another user connects and disconnects meanwhile.
        env_.Set("SUDO_UID", std::to_string(kOther).c_str());
        {
            netcfg::SystemProxy proxy(options_);
            EXPECT_TRUE(proxy.Change("127.0.0.1", 8118, false)) << proxy.lastMessage();
            EXPECT_FALSE(proxy.Remove());
            EXPECT_EQ(testsupport::ReadTextFile(options_.savedPath), saved);
        }
        EXPECT_EQ(testsupport::GsettingsAs(kOther, otherHome / ".config", {"get", "org.gnome.system.proxy", "mode"}),
                  otherOriginal.at("org.gnome.system.proxy mode"));

        // Once the user is known, their values go back.
        testsupport::WriteTextFile("/etc/passwd", passwd + late + other);
        netcfg::SystemProxy later(options_);
        EXPECT_TRUE(later.RestoreLeftover()) << later.lastMessage();
        EXPECT_EQ(Snapshot(), original_);
        EXPECT_FALSE(platform::FileExists(options_.savedPath));
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay mount for /etc";
    EXPECT_EQ(rc, 0) << "see the failures printed above";
}

// The calls the connect makes: the desktop points at the HTTP proxy that runs, and only then.
TEST_F(SystemProxyTest, SwitchFollowsTheRunningHttpProxy) {
    netcfg::SystemProxy proxy(options_);
    netcfg::SystemProxy* previous = netcfg::SystemProxy::SetInstanceForTest(&proxy);
    stop_privoxy();
    EXPECT_EQ(ChangeSystemProxy(0), 0);
    EXPECT_EQ(Snapshot(), original_);

    ASSERT_EQ(start_privoxy(5, "127.0.0.1", 1080, 0, 0, "127.0.0.1", 0, "unset"), 0);
    const int port = netcfg::GetPrivoxyAddress().port;
    ASSERT_NE(ChangeSystemProxy(1), 0) << proxy.lastMessage();
    EXPECT_EQ(Get("org.gnome.system.proxy.http", "port"), std::to_string(port));
    EXPECT_EQ(Get("org.gnome.system.proxy.https", "host"), "'127.0.0.1'");
    EXPECT_EQ(netcfg::ParseStringArray(Get("org.gnome.system.proxy", "ignore-hosts")).back(), "*.cn");
    EXPECT_NE(RemoveSystemProxy(), 0);
    EXPECT_EQ(Snapshot(), original_);
    stop_privoxy();
    netcfg::SystemProxy::SetInstanceForTest(previous);
}

}  // namespace
