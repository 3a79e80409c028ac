#include "foundation/single_instance_mutex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/text.h"
#include "platform/single_instance.h"
#include "support/child.h"

namespace {

const std::string kProbe = ZORVANE_TEST_HELPER_DIR "/single_instance_probe";

std::string UniqueName() {
    return "Global\\{zorvane-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "}";
}

TEST(SingleInstance, SecondProcessEndsAndFirstIsActivated) {
    const std::string name = UniqueName();
    testsupport::ChildProcess first, second;
    ASSERT_TRUE(first.Start({kProbe, name}));
    ASSERT_TRUE(first.WaitForLine("first", 10000));

    ASSERT_TRUE(second.Start({kProbe, name}));
    EXPECT_EQ(second.Wait(10000), 3);
    EXPECT_EQ(second.output(), "second\nacknowledged\n");

    EXPECT_TRUE(first.WaitForLine("activated", 10000));
    EXPECT_EQ(first.Wait(10000), 0);
}

TEST(SingleInstance, GuardIsFreedWhenTheHolderEnds) {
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
}

TEST(SingleInstance, PlantedLinkIsNotFollowed) {
    const std::string name = UniqueName();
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
}

}  // namespace
