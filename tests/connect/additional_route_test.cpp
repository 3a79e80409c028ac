#include "connect/additional_route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "connect/private_mounts.h"
#include "foundation/ini.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/fs.h"
#include "support/hostile_files.h"
#include "support/tempdir.h"

using testsupport::ReadTextFile;
using testsupport::TempDir;
using testsupport::WriteTextFile;

namespace {

using Routes = CAdditionalRouteMgr::RouteTable;

// A program folder of its own for each test.
class AdditionalRoutes : public ::testing::Test {
protected:
    void SetUp() override { SetAppDir(Utf8ToWide(dir.path())); }
    void TearDown() override { SetAppDir(oldAppDir); }

    void WriteFile(const std::string& text) { WriteTextFile(path, text); }
    Routes Reload() {
        CAdditionalRouteMgr fresh;
        fresh.Load();
        return fresh.GetRoutes();
    }

    const std::wstring oldAppDir = GetAppDir();
    TempDir dir;
    const std::string path = dir / "config/additionalroute.ini";
};

TEST_F(AdditionalRoutes, LoadKeepsOnlyWhatTheTableMayHold) {
    const struct {
        const char* name;
        const char* file;
        Routes want;
    } cases[] = {
        {"loopback", "[basic]\nip1=127.0.0.1\naction1=0\nip2=127.200.3.4\naction2=1\n", {}},
        {"first part zero", "[basic]\nip1=0.1.2.3\naction1=0\n", {}},
        {"part above 255", "[basic]\nip1=256.1.1.1\naction1=0\n", {}},
        {"host name", "[basic]\nip1=example.com\naction1=0\n", {}},
        {"IPv6 literal", "[basic]\nip1=::1\naction1=0\n", {}},
        {"three parts", "[basic]\nip1=10.1.2\naction1=0\n", {}},
        // Never routed (the route manager refuses them), so never listed either.
        {"leading zeros", "[basic]\nip1=010.1.1.1\naction1=0\nip2=8.08.8.8\naction2=1\n", {}},
        {"skipped entry does not end the list",
         "[basic]\nip1=127.0.0.1\naction1=1\nip2=10.0.0.1\naction2=1\n",
         {{L"10.0.0.1", 1}}},
        {"repeat: the first action wins",
         "[basic]\nip1=8.8.8.8\naction1=1\nip2=8.8.8.8\naction2=0\n",
         {{L"8.8.8.8", 1}}},
        {"unknown action kept", "[basic]\nip1=1.2.3.4\naction1=7\n", {{L"1.2.3.4", 7}}},
        {"empty action reads as 0", "[basic]\nip1=1.2.3.4\naction1=\n", {{L"1.2.3.4", 0}}},
        {"gap ends the list", "[basic]\nip1=1.1.1.1\naction1=0\nip3=3.3.3.3\naction3=0\n", {{L"1.1.1.1", 0}}},
        {"missing action ends the list", "[basic]\nip1=1.1.1.1\nip2=2.2.2.2\naction2=0\n", {}},
        {"keys in another section", "[other]\nip1=1.1.1.1\naction1=0\n", {}},
        {"sections and keys ignore case", "[BASIC]\nIP1=5.6.7.8\nAction1=1\n", {{L"5.6.7.8", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(c.file);
        CAdditionalRouteMgr mgr;
        EXPECT_EQ(static_cast<int>(c.want.size()), mgr.Load());
        EXPECT_EQ(c.want, mgr.GetRoutes());
    }
}

TEST_F(AdditionalRoutes, MissingFileGivesAnEmptyTable) {
    CAdditionalRouteMgr mgr;
    EXPECT_EQ(0, mgr.Load());
    EXPECT_TRUE(mgr.GetRoutes().empty());
}

// The main window's start-up loads the file: one that is no regular file, or is past the cap,
// is a missing file and neither blocks the start nor fills the memory.
TEST_F(AdditionalRoutes, AFileThatIsNoRegularFileOrTooLargeIsMissing) {
    for (const testsupport::HostileFile kind : testsupport::kHostileFiles) {
        SCOPED_TRACE(testsupport::HostileFileName(kind));
        testsupport::PlaceHostileFile(kind, path, "[basic]\nip1=10.0.0.1\naction1=1\n", kIniMaxFileBytes);
        const std::optional<std::string> seen = testsupport::RunForked(
            [] {
                CAdditionalRouteMgr mgr;
                return std::to_string(mgr.Load());
            },
            20000);
        EXPECT_EQ(seen.value_or("<hung or out of memory>"), "0");
    }
}

TEST_F(AdditionalRoutes, SavedTableComesBackInStringOrder) {
    CAdditionalRouteMgr mgr;
    for (const auto& [address, action] :
         {std::pair{L"9.0.0.1", 0}, {L"10.0.0.2", 1}, {L"192.168.1.1", 7}, {L"1.2.3.4", 1}})
        ASSERT_TRUE(mgr.AddRoute(address, action));
    EXPECT_EQ(1, mgr.Save());
    EXPECT_EQ(
        "[basic]\n"
        "ip1=1.2.3.4\naction1=1\n"
        "ip2=10.0.0.2\naction2=1\n"
        "ip3=192.168.1.1\naction3=7\n"
        "ip4=9.0.0.1\naction4=0\n",
        ReadTextFile(path));
    EXPECT_EQ(mgr.GetRoutes(), Reload());
}

// The whole file is replaced: entries of a longer earlier list and anything else in the file
// do not survive to come back on the next start.
TEST_F(AdditionalRoutes, SaveReplacesEverythingTheFileHeld) {
    WriteFile(
        "; old comment\n[basic]\nip1=1.1.1.1\naction1=0\nip2=2.2.2.2\naction2=0\n"
        "ip3=3.3.3.3\naction3=1\n[other]\nkey=value\n");
    CAdditionalRouteMgr mgr;
    ASSERT_EQ(3, mgr.Load());
    ASSERT_TRUE(mgr.RemoveRoute(L"1.1.1.1"));
    ASSERT_TRUE(mgr.RemoveRoute(L"3.3.3.3"));
    EXPECT_EQ(1, mgr.Save());
    EXPECT_EQ("[basic]\nip1=2.2.2.2\naction1=0\n", ReadTextFile(path));
    EXPECT_EQ((Routes{{L"2.2.2.2", 0}}), Reload());
}

TEST_F(AdditionalRoutes, SavingAnEmptyTableDeletesTheFile) {
    CAdditionalRouteMgr mgr;
    ASSERT_TRUE(mgr.AddRoute(L"4.4.4.4", 1));
    ASSERT_EQ(1, mgr.Save());
    ASSERT_TRUE(platform::FileExists(path));

    ASSERT_TRUE(mgr.RemoveRoute(L"4.4.4.4"));
    EXPECT_FALSE(mgr.RemoveRoute(L"4.4.4.4"));
    EXPECT_EQ(0, mgr.Save());
    EXPECT_FALSE(platform::FileExists(path));
    EXPECT_TRUE(Reload().empty());

    // Again with nothing to delete.
    EXPECT_EQ(0, mgr.Save());
    EXPECT_FALSE(platform::FileExists(path));
}

TEST_F(AdditionalRoutes, AddRouteRefusesWhatTheTableMayNotHold) {
    CAdditionalRouteMgr mgr;
    ASSERT_TRUE(mgr.AddRoute(L"8.8.4.4", 0));
    const struct {
        std::wstring address;
        const char* why;
    } refused[] = {
        {L"8.8.4.4", "already there"},
        {L"127.0.0.1", "loopback"},
        {L"127.255.255.254", "loopback"},
        {L"0.0.0.0", "first part zero"},
        {L"1.2.3.256", "part above 255"},
        {L"1.2.3", "three parts"},
        {L"1.2.3.4.5", "five parts"},
        {L"010.1.1.1", "leading zero"},
        {L"8.08.8.8", "leading zero"},
        {L"localhost", "host name"},
        {L"", "empty"},
        {std::wstring(L"1.2.3.4\0junk", 12), "NUL inside"},
        {L"1.2.3.4\n", "line feed"},
        {L"1.2.3.4\r", "carriage return"},
        {L"1.2.3.4\r\nip2=5.5.5.5", "a second line"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.why);
        EXPECT_FALSE(mgr.AddRoute(r.address, 1));
    }
    EXPECT_EQ((Routes{{L"8.8.4.4", 0}}), mgr.GetRoutes());

    // Addresses are compared as text.
    EXPECT_TRUE(mgr.HasRoute(L"8.8.4.4"));
    EXPECT_FALSE(mgr.HasRoute(L"8.8.4.40"));
    EXPECT_FALSE(mgr.HasRoute(std::wstring(L"8.8.4.4\0", 8)));
}

// A save that cannot replace the file leaves the old one whole.  Root ignores file modes, so the
// folder is made read-only by a read-only bind mount, and full by a small tmpfs.
TEST_F(AdditionalRoutes, FailedSaveKeepsTheOldFile) {
    if (!netcfgtest::CanMakePrivateMounts()) GTEST_SKIP() << "needs root (mount namespaces)";
    const std::string old = "[basic]\nip1=1.1.1.1\naction1=0\nip2=2.2.2.2\naction2=1\n";
    const std::string configDir = dir / "config";

    // Read-only: neither a new list nor an empty one (which deletes the file) gets through.
    WriteFile(old);
    const int readOnly = netcfgtest::RunWithPrivateMounts([&] {
        if (!netcfgtest::MakeReadOnly(configDir)) return 10;
        CAdditionalRouteMgr mgr;
        if (mgr.Load() != 2 || !mgr.AddRoute(L"3.3.3.3", 0)) return 11;
        const int saved = mgr.Save();
        if (ReadTextFile(path) != old) return 12;
        if (saved != 0) return 13;
        for (const wchar_t* address : {L"1.1.1.1", L"2.2.2.2", L"3.3.3.3"}) mgr.RemoveRoute(address);
        mgr.Save();
        return ReadTextFile(path) == old ? 0 : 14;
    });
    EXPECT_EQ(0, readOnly) << "12, 14: the old file was lost, 13: the save said it wrote";
    EXPECT_EQ(old, ReadTextFile(path));

    // Full: the new list does not fit beside the old one.
    const int full = netcfgtest::RunWithPrivateMounts([&] {
        if (!netcfgtest::MountSmallTmpfs(configDir)) return 20;
        if (!platform::WriteFileAtomic(path, old) || !netcfgtest::FillUp(configDir)) return 21;
        CAdditionalRouteMgr mgr;
        if (mgr.Load() != 2) return 22;
        for (int i = 1; i <= 50; ++i) mgr.AddRoute(L"10.0.0." + std::to_wstring(i), 1);
        const int saved = mgr.Save();
        if (ReadTextFile(path) != old) return 23;
        CAdditionalRouteMgr fresh;
        if (fresh.Load() != 2) return 24;
        return saved == 0 ? 0 : 25;
    });
    EXPECT_EQ(0, full) << "23: the old file was lost, 24: it no longer loads, 25: the save said it wrote";
}

// The dialog changes the table on the GUI thread while the connect worker reads it.
TEST_F(AdditionalRoutes, CopiesOfTheTableStayWholeWhileItChanges) {
    CAdditionalRouteMgr mgr;
    ASSERT_TRUE(mgr.AddRoute(L"9.9.9.9", 1));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int round = 0; round < 200; ++round) {
            for (int i = 1; i <= 20; ++i) mgr.AddRoute(L"10.1.0." + std::to_wstring(i), i % 2);
            for (int i = 1; i <= 20; ++i) mgr.RemoveRoute(L"10.1.0." + std::to_wstring(i));
        }
        done = true;
    });
    size_t reads = 0;
    while (!done || reads == 0) {
        const Routes routes = mgr.GetRoutes();
        ASSERT_EQ(1u, routes.count(L"9.9.9.9"));
        ASSERT_LE(routes.size(), 21u);
        EXPECT_TRUE(mgr.HasRoute(L"9.9.9.9"));
        ++reads;
    }
    writer.join();
    EXPECT_EQ((Routes{{L"9.9.9.9", 1}}), mgr.GetRoutes());
}

}  // namespace
