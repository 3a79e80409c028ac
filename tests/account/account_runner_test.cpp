// account-runner as a program, against the scripted billing service.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/deadline.h"
#include "support/https_fixture.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/tool_cli.h"

using testsupport::JsonEscape;
using testsupport::PeerProcess;
using testsupport::Route;
using testsupport::Script;
using testsupport::ScriptedHttpServer;

namespace {

using AccountRunnerTest = testsupport::HttpsFixture;

std::string LoginRoute(const std::string& email, const std::string& fields) {
    return Route(R"("path":"/WHMCS_API.php","form":{"command":"login","email":")" + email + "\"}," + fields);
}
std::string ListRoute(const std::string& email, const std::string& fields) {
    return Route(R"("path":"/WHMCS_API.php","form":{"command":"allproxylist","email":")" + email + "\"}," + fields);
}
std::string Body(const std::string& json) {
    return "\"body\":\"" + JsonEscape(json) + "\"";
}

TEST_F(AccountRunnerTest, PrintsTheBoughtNodesOrTheFailure) {
    const std::string ok = Body(R"({"errcode":0,"token":9})");
    const std::string twoNodes = Body(R"({"errcode":0,"proxylist":[[
        {"type":6,"hostname":"jp1.example.net","port":8388,"password":"pw","method":"aes-256-cfb",
         "protocol":"auth_aes128_md5_compatible","obfs":"tls1.2_ticket_auth","group_name":"Basic","name":"Tokyo\t1"},
        {"hostname":"bad.example.net","port":0,"password":"pw","method":"aes-256-cfb"}],
        [{"type":5,"hostname":" s5.example.net ","port":1080,"password":"x","method":"none","product_name":"Pro",
          "name":"Socks"}]]})");
    ScriptedHttpServer server;
    StartServer(server, Script({
                            LoginRoute("ok@example.com", ok),
                            ListRoute("ok@example.com", twoNodes),
                            LoginRoute("wrong@example.com", Body(R"({"errcode":1,"errmsg":"Invalid password"})")),
                            LoginRoute("empty@example.com", ok),
                            ListRoute("empty@example.com", Body(R"({"errcode":0,"proxylist":[]})")),
                            LoginRoute("down@example.com", "\"status\":500"),
                        }));
    testsupport::WriteTextFile(appDir_ / "config/config.ini", "[endpoints]\nbilling_origin=" + server.Origin() + "\n");

    struct Case {
        std::string email;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {"ok@example.com", 0,
         "6\tjp1.example.net\t8388\taes-256-cfb\tauth_aes128_md5\ttls1.2_ticket_auth\tBasic\tTokyo 1\n"
         "5\ts5.example.net\t1080\tnone\torigin\tplain\tPro\tSocks\n"},
        {"wrong@example.com", 1, "Login failed: Invalid password\n"},
        {"empty@example.com", 1, "You have not purchased any packages yet.\n"},
        {"down@example.com", 1, "Login failed: Login retrun: 500\n"},
    };
    for (const Case& c : cases) {
        PeerProcess runner;
        const std::string log = work_ / ("runner-" + c.email + ".log");
        ASSERT_TRUE(runner.Start(
            {ZORVANE_BUILD_DIR "/account-runner", c.email, "a&b+c=d%", "--program-dir", appDir_.path()}, log));
        EXPECT_EQ(runner.WaitExit(30000), std::optional<int>(c.status)) << c.email;
        EXPECT_EQ(runner.Log(), c.output) << c.email;
    }
    for (const auto& r : server.Requests()) EXPECT_EQ(r.form.at("password"), "a&b+c=d%");
}

// The password from each place it may come from reaches the service; from a file others can read
// it is refused before anything is sent.
TEST_F(AccountRunnerTest, TakesThePasswordFromAFileTheEnvironmentOrTheArguments) {
    const std::string ok = Body(R"({"errcode":0,"token":9})");
    const std::string node = Body(
        R"({"errcode":0,"proxylist":[[{"type":5,"hostname":"n.example.net","port":1080,"password":"x","method":"none"}]]})");
    ScriptedHttpServer server;
    StartServer(server, Script({LoginRoute("ok@example.com", ok), ListRoute("ok@example.com", node)}));
    testsupport::WriteTextFile(appDir_ / "config/config.ini", "[endpoints]\nbilling_origin=" + server.Origin() + "\n");
    testsupport::WriteSecretFile(work_ / "password", "from the file\n");
    testsupport::WriteSecretFile(work_ / "readable", "from a readable file\n", 0644);
    const std::string runner = ZORVANE_BUILD_DIR "/account-runner";
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string password;  // what the service got; "": nothing was sent
        std::string problem;
    };
    const Case cases[] = {
        {{"--password-file", work_ / "password"}, {}, 0, "from the file", ""},
        {{}, {{"ZORVANE_PASSWORD", "from the environment"}}, 0, "from the environment", ""},
        {{"as an argument"}, {{"ZORVANE_PASSWORD", "from the environment"}}, 0, "as an argument", ""},
        // The second argument is the password whatever its first character; after -- also one
        // that reads as an option.
        {{"-Pa55word"}, {}, 0, "-Pa55word", ""},
        {{"--", "-h"}, {}, 0, "-h", ""},
        {{"--password-file", work_ / "readable"}, {}, 2, "", "can be read by other users (mode 0644)"},
        {{}, {{"ZORVANE_PASSWORD", ""}}, 2, "", "no password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password + c.problem);
        const size_t before = server.Requests().size();
        std::vector<std::string> argv = {runner, "ok@example.com", "--program-dir", appDir_.path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const testsupport::ToolResult r = testsupport::RunTool(argv, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
        if (!c.password.empty()) EXPECT_EQ(r.err.find(c.password), std::string::npos) << r.err;
        const auto requests = server.Requests();
        if (c.password.empty()) {
            EXPECT_EQ(requests.size(), before);
        } else {
            ASSERT_GT(requests.size(), before);
            EXPECT_EQ(requests[before].form.at("password"), c.password);
        }
    }
}

// A password still given as an argument is gone from the command line other users read while the
// runner waits for the service.
TEST_F(AccountRunnerTest, ClearsAPasswordGivenAsAnArgument) {
    ScriptedHttpServer server;
    StartServer(server, Script({Route(R"("path":"/WHMCS_API.php","stall":true)")}));
    testsupport::WriteTextFile(appDir_ / "config/config.ini", "[endpoints]\nbilling_origin=" + server.Origin() + "\n");
    PeerProcess runner;
    ASSERT_TRUE(runner.Start(
        {ZORVANE_BUILD_DIR "/account-runner", "ok@example.com", "Hunter2-Secret", "--program-dir", appDir_.path()},
        work_ / "runner.log"));
    ASSERT_TRUE(testsupport::WaitFor([&] { return !server.Requests().empty(); }, 30000)) << runner.Log();
    const std::string shown = testsupport::ProcessCommandLine(runner.pid());
    EXPECT_EQ(shown.find("Hunter2"), std::string::npos) << shown;
    EXPECT_NE(shown.find("ok@example.com xxxxxxxxxxxxxx --program-dir"), std::string::npos) << shown;
    EXPECT_EQ(server.Requests()[0].form.at("password"), "Hunter2-Secret");
    runner.Signal(SIGKILL);
}

// A program folder that does not exist (a typo) is refused: nothing goes to the built-in service.
// Run in a network namespace of its own, so a runner that did try would reach nothing.
TEST_F(AccountRunnerTest, RefusesAProgramFolderThatDoesNotExist) {
    REQUIRE_NETNS();
    const std::string missing = work_ / "no-such-folder";
    const testsupport::ToolResult r =
        testsupport::RunTool({testsupport::FindProgram("unshare"), "--net", ZORVANE_BUILD_DIR "/account-runner",
                              "ok@example.com", "--program-dir", missing},
                             {{"ZORVANE_PASSWORD", "pw"}}, "", 30000);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--program-dir " + missing + ": no such folder"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(AccountRunner, Usage) {
    const std::vector<std::vector<std::string>> bad = {
        {}, {"only-email"}, {"e", "p", "extra"}, {"e", "p", "--program-dir"}, {"e", "p", "--bogus"}};
    for (const auto& args : bad) {
        std::vector<std::string> argv{ZORVANE_BUILD_DIR "/account-runner"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(testsupport::RunProgram(argv), 2) << args.size();
    }
}

}  // namespace
