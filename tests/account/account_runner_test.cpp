// account-runner as a program, against the scripted billing service.
#include <gtest/gtest.h>

#include "support/https_fixture.h"
#include "support/peers.h"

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

TEST(AccountRunner, Usage) {
    const std::vector<std::vector<std::string>> bad = {
        {}, {"only-email"}, {"e", "p", "extra"}, {"e", "p", "--program-dir"}};
    for (const auto& args : bad) {
        std::vector<std::string> argv{ZORVANE_BUILD_DIR "/account-runner"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(testsupport::RunProgram(argv), 2) << args.size();
    }
}

}  // namespace
