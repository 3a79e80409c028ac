// engine-runner as a program: an engine that does not start says so, and why, on standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/netns.h"
#include "support/peers.h"
#include "support/tool_cli.h"

namespace {

// In a network namespace of its own: nothing there is a device the engine could take.
TEST(EngineRunner, SaysWhyTheEngineDidNotStart) {
    REQUIRE_NETNS();
    const std::string spec = "tap0901:zvmissing0:10.0.0.1:10.0.0.0:255.255.255.0";
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    const Case cases[] = {
        {{spec, "10.0.0.2", "255.255.255.0", "127.0.0.1:1080"}, "Could not find device zvmissing0: No such device"},
        {{"tap0901:lo:10.0.0.1:10.0.0.0:255.255.255.0", "10.0.0.2", "255.255.255.0", "127.0.0.1:1080"},
         "ioctl(TUNSETIFF) failed on lo: Invalid argument (not a TUN device of one queue)"},
        {{"tun0", "10.0.0.2", "255.255.255.0", "127.0.0.1:1080"}, "failed to parse TUN device specification"},
        {{spec, "10.0.0.300", "255.255.255.0", "127.0.0.1:1080"}, "netif ipaddr"},
        {{spec, "10.0.0.2", "255.255.255.0", "no port"}, "socks server addr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        std::vector<std::string> argv = {testsupport::FindProgram("unshare"), "--net",
                                         ZORVANE_BUILD_DIR "/engine-runner"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const testsupport::ToolResult r = testsupport::RunTool(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("engine not running\nengine-runner: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

}  // namespace
