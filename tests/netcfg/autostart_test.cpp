// The autostart entry in a desktop user's home: written as that user into a temporary home, and
// never through a link the user planted towards a folder that is not theirs.
#include "netcfg/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/registry.h"
#include "platform/fs.h"
#include "support/tempdir.h"

namespace {

constexpr uid_t kUserId = 4242;
constexpr gid_t kGroupId = 4343;

// A home of a user who is not root, as the kernel sees it: theirs and 0700.
class UserHome {
public:
    UserHome() {
        ::chown(dir_.path().c_str(), kUserId, kGroupId);
        ::chmod(dir_.path().c_str(), 0700);
        target_.user.uid = kUserId;
        target_.user.gid = kGroupId;
        target_.user.home = dir_.path();
        target_.configDir = dir_ / ".config";
    }
    const netcfg::AutoStartTarget& target() const { return target_; }
    std::string operator/(const std::string& name) const { return dir_ / name; }

private:
    testsupport::TempDir dir_;
    netcfg::AutoStartTarget target_;
};

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (files of another user)"

TEST(UserAutoStart, EntryIsTheUsersOwnFileAndGoesAgain) {
    REQUIRE_ROOT();
    UserHome home;
    const std::string file = home / ".config/autostart/Zorvane.desktop";
    ASSERT_EQ(netcfg::SetUserAutoStart(home.target(), L"/opt/zorvane/Ostrel", true, L"Zorvane"), 1);
    EXPECT_EQ(platform::ReadFile(file).value_or("<none>"), AutoStartEntryText(L"/opt/zorvane/Ostrel", L"Zorvane"));
    for (const std::string& path : {home / ".config", home / ".config/autostart", file}) {
        SCOPED_TRACE(path);
        const struct stat st = StatOf(path);
        EXPECT_EQ(st.st_uid, kUserId);
        EXPECT_EQ(st.st_gid, kGroupId);
    }
    EXPECT_EQ(StatOf(home / ".config/autostart").st_mode & 07777, 0700u);
    EXPECT_EQ(StatOf(file).st_mode & 07777, 0644u);

    // A second write replaces the command; the file stays theirs.
    ASSERT_EQ(netcfg::SetUserAutoStart(home.target(), L"/usr/bin/other", true, L"Zorvane"), 1);
    EXPECT_EQ(platform::ReadFile(file).value_or("<none>"), AutoStartEntryText(L"/usr/bin/other", L"Zorvane"));
    EXPECT_EQ(StatOf(file).st_uid, kUserId);

    EXPECT_EQ(netcfg::SetUserAutoStart(home.target(), nullptr, false, L"Zorvane"), 1);
    EXPECT_FALSE(platform::FileExists(file));
    EXPECT_EQ(netcfg::SetUserAutoStart(home.target(), nullptr, false, L"Zorvane"), 1);  // already gone
}

// A link in the user's home towards root's folder: a write or removal as root would follow it.
TEST(UserAutoStart, PlantedLinkDoesNotReachRootsFolder) {
    REQUIRE_ROOT();
    UserHome home;
    testsupport::TempDir rootsFolder;
    ::chmod(rootsFolder.path().c_str(), 0755);
    const std::string rootsEntry = rootsFolder / "Zorvane.desktop";
    testsupport::WriteTextFile(rootsEntry, "root's own\n");
    ASSERT_TRUE(platform::MakeDirs(home / ".config", 0700));
    ::chown((home / ".config").c_str(), kUserId, kGroupId);
    ASSERT_EQ(::symlink(rootsFolder.path().c_str(), (home / ".config/autostart").c_str()), 0);

    EXPECT_EQ(netcfg::SetUserAutoStart(home.target(), L"/opt/zorvane/Ostrel", true, L"Zorvane"), 0);
    EXPECT_EQ(testsupport::ReadTextFile(rootsEntry), "root's own\n");
    EXPECT_EQ(netcfg::SetUserAutoStart(home.target(), nullptr, false, L"Zorvane"), 0);
    EXPECT_TRUE(platform::FileExists(rootsEntry));
}

}  // namespace
