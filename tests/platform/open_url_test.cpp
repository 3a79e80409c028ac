// Opening links: which addresses are handed to xdg-open, as whom, and how it is started.
#include "platform/open_url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/fake_opener.h"
#include "support/tempdir.h"

namespace {

using platform::OpenUrl;
using platform::OpenUrlStatus;

constexpr uid_t kNobody = 65534;

TEST(OpenUrl, OnlyHttpAndHttpsWithAHostAndNoControlCharacters) {
    const struct {
        const char* url;
        bool openable;
    } cases[] = {
        {"http://example.com", true},
        {"https://example.com/path?q=1#frag", true},
        {"HTTPS://Example.COM", true},
        {"http://user:pw@host:8080/", true},
        {"http://[::1]:8080/x", true},
        {"http://127.0.0.1", true},
        {"https://例え.テスト/ページ", true},
        {"http://h/a b", true},  // one argv entry: a blank cannot split it
        {"", false},
        {"example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com", false},
        {"mailto:someone@example.com", false},
        {"-http://example.com", false},
        {" http://example.com", false},
        {"http:example.com", false},
        {"http://", false},
        {"http:///path", false},
        {"http://:80/", false},
        {"http://user@/", false},
        {"http://[/", false},
        {"http://exa mple.com/", false},
        {"http://example.com/\n--help", false},
        {"http://example.com/\r", false},
        {"http://example.com/\x1b[0m", false},
        {"http://example.com/\x7f", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(platform::IsOpenableUrl(c.url), c.openable);
    }
    EXPECT_FALSE(platform::IsOpenableUrl(std::string("http://example.com/\0x", 21)));
}

class OpenUrlAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the opener as another user";
        opener_.env().Set("PKEXEC_UID", nullptr);
        opener_.env().Set("SUDO_UID", "65534");
        opener_.env().Set("DISPLAY", ":7");
        platform::SetDesktopSessionsDirForTest(sessions_.path());
    }
    void TearDown() override { platform::SetDesktopSessionsDirForTest(""); }

    testsupport::FakeOpener opener_;
    testsupport::TempDir sessions_;
};

TEST_F(OpenUrlAsRoot, RunsXdgOpenAsTheDesktopUserWithTheUrlAsItsOnlyArgumentDetached) {
    // Shell syntax stays text: there is no shell.
    const std::string url = "http://example.com/?a=1;touch${IFS}x&b=$(id)|`id`'\"";
    ASSERT_EQ(OpenUrl(url), OpenUrlStatus::kOpened);
    ASSERT_TRUE(opener_.WaitForCalls(1));
    const auto calls = opener_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].uid, std::to_string(kNobody));
    EXPECT_EQ(calls[0].args, std::vector<std::string>{url});
    EXPECT_EQ(calls[0].env.at("USER"), "nobody");
    EXPECT_EQ(calls[0].env.at("DISPLAY"), ":7");
    // OpenUrl came back while the opener still runs, and the opener is not our child.
    EXPECT_EQ(opener_.Running(), 1u);
    EXPECT_NE(calls[0].ppid, std::to_string(::getpid()));
}

TEST_F(OpenUrlAsRoot, TheCallerGivenByPkexecComesBeforeSudoAndTheSessionOwner) {
    opener_.env().Set("PKEXEC_UID", "65534");
    opener_.env().Set("SUDO_UID", "1");
    ASSERT_EQ(OpenUrl("https://example.com/"), OpenUrlStatus::kOpened);
    ASSERT_TRUE(opener_.WaitForCalls(1));
    EXPECT_EQ(opener_.Calls()[0].uid, std::to_string(kNobody));

    // Without either, the owner of the active graphical session.
    opener_.env().Set("PKEXEC_UID", nullptr);
    opener_.env().Set("SUDO_UID", nullptr);
    opener_.env().Set("DISPLAY", nullptr);
    testsupport::WriteTextFile(sessions_ / "4", "UID=65534\nUSER=nobody\nACTIVE=1\nTYPE=x11\nDISPLAY=:3\n");
    ASSERT_EQ(OpenUrl("https://example.com/2"), OpenUrlStatus::kOpened);
    ASSERT_TRUE(opener_.WaitForCalls(2));
    bool found = false;
    for (const auto& call : opener_.Calls()) {
        if (call.args == std::vector<std::string>{"https://example.com/2"}) {
            found = true;
            EXPECT_EQ(call.uid, std::to_string(kNobody));
            EXPECT_EQ(call.env.at("DISPLAY"), ":3");
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(OpenUrlAsRoot, RefusedAddressesNeverRunAnything) {
    const char* refused[] = {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/",
                             "http://example.com/\n--version", "--help", "http://"};
    for (const char* url : refused) {
        SCOPED_TRACE(url);
        EXPECT_EQ(OpenUrl(url), OpenUrlStatus::kRefused);
    }
    // A later run is the only one recorded: the refused ones, started earlier, would be there first.
    ASSERT_EQ(OpenUrl("http://sentinel.example/"), OpenUrlStatus::kOpened);
    ASSERT_TRUE(opener_.WaitForCalls(1));
    const auto calls = opener_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"http://sentinel.example/"});
}

TEST_F(OpenUrlAsRoot, NoBrowserAsRootWhenNoDesktopUserIsFound) {
    opener_.env().Set("SUDO_UID", nullptr);
    testsupport::WriteTextFile(sessions_ / "1", "UID=0\nACTIVE=1\nTYPE=wayland\n");
    testsupport::WriteTextFile(sessions_ / "2", "UID=65534\nACTIVE=1\nTYPE=tty\n");
    EXPECT_EQ(OpenUrl("http://example.com/"), OpenUrlStatus::kNoDesktopUser);
    opener_.env().Set("SUDO_UID", "0");
    EXPECT_EQ(OpenUrl("http://example.com/"), OpenUrlStatus::kNoDesktopUser);
    ASSERT_EQ(OpenUrl("http://sentinel.example/"), OpenUrlStatus::kNoDesktopUser);
    opener_.env().Set("SUDO_UID", "65534");
    ASSERT_EQ(OpenUrl("http://sentinel.example/"), OpenUrlStatus::kOpened);
    ASSERT_TRUE(opener_.WaitForCalls(1));
    EXPECT_EQ(opener_.Calls().size(), 1u);
}

TEST(OpenUrl, WithoutXdgOpenInPathNothingStarts) {
    testsupport::EnvGuard env;
    testsupport::TempDir empty;
    env.Set("PATH", empty.path().c_str());
    EXPECT_EQ(OpenUrl("http://example.com/"), OpenUrlStatus::kNoOpener);
}

}  // namespace
