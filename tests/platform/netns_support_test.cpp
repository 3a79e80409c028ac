// The tests' own namespace helpers leave nothing behind on the machine, whatever the body did.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/netns.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

TEST(EtcOverlayChild, RemovesItsFolderHoweverTheBodyEnds) {
    REQUIRE_NETNS();
    enum End { kPasses, kFails, kThrows, kIsKilled };
    const struct {
        const char* name;
        End end;
        int status;
    } cases[] = {
        {"passes", kPasses, 0},
        {"fails", kFails, 1},
        {"throws", kThrows, 126},
        {"is killed", kIsKilled, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool newNetns : {false, true}) {
            testsupport::TempDir record;
            const int rc = testsupport::RunWithEtcOverlay(newNetns, [&](const std::string& scratch) {
                // The folder the overlay was made in, for this side to look at afterwards.
                testsupport::WriteTextFile(record / "made", fs::path(scratch).parent_path().string());
                switch (c.end) {
                case kPasses: return 0;
                case kFails: return 1;
                case kThrows: throw std::runtime_error("a failing body");
                case kIsKilled: ::raise(SIGKILL);
                }
                return 0;
            });
            if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay file system here";
            EXPECT_EQ(rc, c.status);
            const std::string made = testsupport::ReadTextFile(record / "made");
            ASSERT_EQ(made.rfind("/tmp/zorvane-etc-", 0), 0u) << made;
            EXPECT_FALSE(fs::exists(made)) << made << " was left behind";
        }
    }
}

}  // namespace
