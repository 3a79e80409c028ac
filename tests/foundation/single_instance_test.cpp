#include "foundation/single_instance_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "foundation/text.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "support/child.h"
#include "support/netns.h"

namespace {

const std::string kProbe = ZORVANE_TEST_HELPER_DIR "/single_instance_probe";

std::string UniqueName() {
    return "Global\\{zorvane-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "}";
}

// Runs body in a mount namespace of its own whose guard folder is a tmpfs of its own: the lock
// files and sockets the test makes go with it, and nothing meets the machine's instance.
template <typename F>
void InGuardFolderOfItsOwn(F body) {
    const int rc = testsupport::RunWithInstanceGuardOfItsOwn(false, body);
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay file system here";
    EXPECT_EQ(rc, 0) << "see the failures printed above";
}

TEST(SingleInstance, SecondProcessEndsAndFirstIsActivated) {
    REQUIRE_NETNS();
    InGuardFolderOfItsOwn([&] {
        const std::string name = UniqueName();
        testsupport::ChildProcess first, second;
        ASSERT_TRUE(first.Start({kProbe, name}));
        ASSERT_TRUE(first.WaitForLine("first", 10000));

        ASSERT_TRUE(second.Start({kProbe, name}));
        EXPECT_EQ(second.Wait(10000), 3);
        EXPECT_EQ(second.output(), "second\nacknowledged\n");

        EXPECT_TRUE(first.WaitForLine("activated", 10000));
        EXPECT_EQ(first.Wait(10000), 0);
    });
}

TEST(SingleInstance, GuardIsFreedWhenTheHolderEnds) {
    REQUIRE_NETNS();
    InGuardFolderOfItsOwn([&] {
        const std::string name = UniqueName();
        {
            SingleInstanceMutex held(Utf8ToWide(name).c_str());
            ASSERT_EQ(held.AlreadyExists(), 0);
            SingleInstanceMutex again(Utf8ToWide(name).c_str());
            EXPECT_EQ(again.AlreadyExists(), 1);
            // Nobody listens yet: the request is not acknowledged, and nothing hangs.
            EXPECT_FALSE(again.ActivateRunningInstance());
        }
        SingleInstanceMutex later(Utf8ToWide(name).c_str());
        EXPECT_EQ(later.AlreadyExists(), 0);
    });
}

TEST(SingleInstance, PlantedLinkIsNotFollowed) {
    REQUIRE_NETNS();
    InGuardFolderOfItsOwn([&] {
        const std::string name = UniqueName();
        // The guard's folder exists once a guard has been taken.
        SingleInstanceMutex first(Utf8ToWide(name + "-first").c_str());
        ASSERT_EQ(first.LastError(), 0) << first.Problem();
        const std::string lockPath = platform::SingleInstance::LockPathFor(name);
        char target[] = "/tmp/zorvane-victim-XXXXXX";
        int fd = ::mkstemp(target);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_EQ(::symlink(target, lockPath.c_str()), 0);
        SingleInstanceMutex m(Utf8ToWide(name).c_str());
        EXPECT_EQ(m.AlreadyExists(), 0);
        EXPECT_NE(m.LastError(), 0);
        ::unlink(lockPath.c_str());
        ::unlink(target);
    });
}

// Another local user (nobody) can neither hold the guard's name, so that the program never starts,
// nor hear a start: the guard lives in a folder of root's own, not in the shared /run/lock.
TEST(SingleInstance, AnotherUserCanNeitherHoldTheNameNorHearAStart) {
    REQUIRE_NETNS();  // root: another user's process can be run too
    InGuardFolderOfItsOwn([&] {
        const std::string name = UniqueName();
        testsupport::ChildProcess squatter;
        ASSERT_TRUE(squatter.Start({kProbe, "--as", "65534", name}));
        const std::optional<std::string> said = squatter.ReadLine(10000);
        ASSERT_TRUE(said.has_value()) << "the other user's process said nothing";
        {
            SingleInstanceMutex guard(Utf8ToWide(name).c_str());
            EXPECT_EQ(guard.AlreadyExists(), 0) << "the other user holds the guard: it said \"" << *said << "\"";
            EXPECT_EQ(guard.LastError(), 0) << guard.Problem();
            if (guard.AlreadyExists()) {
                EXPECT_FALSE(guard.ActivateRunningInstance());
            }
        }
        squatter.Signal(SIGTERM);
        squatter.Wait(10000);
        EXPECT_EQ(squatter.output().find("activated"), std::string::npos) << squatter.output();
        EXPECT_EQ(said->rfind("no guard: ", 0), 0u) << *said;
        // Said as it is: not "not a folder", but root's folder, closed to that user.
        EXPECT_NE(
            said->find(platform::LockDir() + ": belongs to another user (root) and cannot be entered by this one"),
            std::string::npos)
            << *said;
        // What it was refused: the folder, root's own and closed to others.
        struct stat st {};
        ASSERT_EQ(::lstat(platform::LockDir().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 077, 0u);
    });
}

// A socket in the guard's place that another user serves (made by root, handed over) is never
// told that the program started: the start asks only an instance of its own user.
TEST(SingleInstance, ASocketServedByAnotherUserIsNeverToldOfAStart) {
    REQUIRE_NETNS();  // root: another user's process can be run too
    InGuardFolderOfItsOwn([&] {
        const std::string name = UniqueName();
        SingleInstanceMutex folder(Utf8ToWide(name + "-folder").c_str());
        ASSERT_EQ(folder.LastError(), 0) << folder.Problem();
        testsupport::ChildProcess listener;
        ASSERT_TRUE(listener.Start({kProbe, "--listen-as", "65534", name}));
        ASSERT_TRUE(listener.WaitForLine("listening", 10000)) << listener.output();
        EXPECT_FALSE(platform::SingleInstance::RequestActivation(name));
        EXPECT_EQ(listener.Wait(10000), 0);
        EXPECT_NE(listener.output().find("heard nothing"), std::string::npos) << listener.output();
        ::unlink(platform::SingleInstance::SocketPathFor(name).c_str());
    });
}

// A guard folder found open to other users (not made so by the program) is not used, and the guard
// says why.  In a mount namespace of the test's own: the machine's folder stays as it is.
TEST(SingleInstance, AFolderOpenToOthersIsNotUsed) {
    REQUIRE_NETNS();
    const std::string name = UniqueName();
    const int rc = testsupport::RunWithEtcOverlay(false, [&](const std::string&) {
        const std::string dir = platform::LockDir();
        EXPECT_TRUE(testsupport::PrivateInstanceGuard());
        EXPECT_EQ(::chmod(dir.c_str(), 0755), 0);
        SingleInstanceMutex open(Utf8ToWide(name).c_str());
        EXPECT_EQ(open.AlreadyExists(), 0);
        EXPECT_NE(open.LastError(), 0);
        EXPECT_NE(open.Problem().find(dir), std::string::npos) << open.Problem();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay file system here";
    EXPECT_EQ(rc, 0) << "see the failures printed above";
}

}  // namespace
