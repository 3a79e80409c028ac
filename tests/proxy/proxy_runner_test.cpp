// proxy-runner's secrets: the local credentials come from a file, the environment or the
// arguments, and no secret stays in the command line other users read while it runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "support/deadline.h"
#include "support/peers.h"
#include "support/tempdir.h"
#include "support/tool_cli.h"

namespace {

constexpr char kLocalPassword[] = "Local-Secret-42";
constexpr char kNodePassword[] = "Node-Secret-17";

// The status of an RFC 1929 login at the local service: 0 accepted; -1 no answer.
int SocksLogin(uint16_t port, const std::string& user, const std::string& password) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval limit{testsupport::ScaledMs(10000) / 1000, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    const unsigned char greeting[] = {5, 1, 2};
    unsigned char reply[2] = {};
    if (::send(fd.get(), greeting, sizeof greeting, MSG_NOSIGNAL) != 3) return -1;
    if (::recv(fd.get(), reply, 2, MSG_WAITALL) != 2 || reply[0] != 5 || reply[1] != 2) return -1;
    std::string login(1, '\1');
    login += static_cast<char>(user.size()) + user + static_cast<char>(password.size()) + password;
    if (::send(fd.get(), login.data(), login.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(login.size())) return -1;
    if (::recv(fd.get(), reply, 2, MSG_WAITALL) != 2 || reply[0] != 1) return -1;
    return reply[1];
}

TEST(ProxyRunner, TakesSecretsFromAFileOrTheEnvironmentAndClearsThoseGivenAsArguments) {
    testsupport::TempDir dir;
    testsupport::WriteSecretFile(dir / "local", std::string(kLocalPassword) + "\n");
    testsupport::WriteSecretFile(dir / "node", std::string(kNodePassword) + "\n");
    const uint16_t node = testsupport::ReserveClosedTcpPort();
    ASSERT_NE(node, 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    };
    const Case cases[] = {
        {"arguments", {"--local-password", kLocalPassword, "--password", kNodePassword}, {}},
        {"inline arguments",
         {std::string("--local-password=") + kLocalPassword, std::string("--password=") + kNodePassword},
         {}},
        {"file", {"--local-password-file", dir / "local", "--password-file", dir / "node"}, {}},
        {"environment", {}, {{"ZORVANE_LOCAL_PASSWORD", kLocalPassword}, {"ZORVANE_PASSWORD", kNodePassword}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {ZORVANE_BUILD_DIR "/proxy-runner",
                                         "--type",
                                         "5",
                                         "--host",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(node),
                                         "--user",
                                         "bob",
                                         "--local-user",
                                         "alice"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testsupport::PeerProcess runner;
        ASSERT_TRUE(runner.Start(argv, dir / (std::string(c.name) + ".log"), c.env));
        const auto listening = runner.WaitForLogLine("listening 127.0.0.1:", 15000);
        ASSERT_TRUE(listening) << runner.Log();
        const uint16_t port = static_cast<uint16_t>(std::atoi(listening->c_str()));

        const std::string shown = testsupport::ProcessCommandLine(runner.pid());
        EXPECT_NE(shown.find("proxy-runner --type 5"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Secret"), std::string::npos) << shown;
        EXPECT_EQ(SocksLogin(port, "alice", kLocalPassword), 0);
        EXPECT_NE(SocksLogin(port, "alice", "Local-Secret-43"), 0);
        EXPECT_EQ(runner.Stop(), 0) << runner.Log();
    }
}

}  // namespace
