// proxy-runner's secrets: the local credentials come from a file, the environment or the
// arguments, and no secret stays in the command line other users read while it runs; and the port
// it listens on.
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

// A port given with --listen-port is the port the runner listens on or none: when another program
// holds it the runner says so and ends with status 1, never moving to another port that whoever
// was told the first one does not know of.  0 still takes a port the system picks.
TEST(ProxyRunner, ListensOnTheGivenPortOrEndsWhenItIsTaken) {
    testsupport::TempDir dir;
    const uint16_t node = testsupport::ReserveClosedTcpPort();
    ASSERT_NE(node, 0);
    const auto loopbackSocket = [](uint16_t port, bool listening) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in a = testsupport::Loopback(port);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
        if (listening && ::listen(fd.get(), 1) != 0) return UniqueFd();
        return fd;
    };
    const auto portOf = [](int fd) {
        sockaddr_in a{};
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        return ntohs(a.sin_port);
    };
    const auto runner = [&](const std::string& listenPort) -> std::vector<std::string> {
        return {ZORVANE_BUILD_DIR "/proxy-runner",
                "--type",
                "5",
                "--host",
                "127.0.0.1",
                "--port",
                std::to_string(node),
                "--listen-port",
                listenPort};
    };

    // Taken: another program listens there.
    const UniqueFd taken = loopbackSocket(0, true);
    ASSERT_TRUE(taken);
    const std::string takenPort = std::to_string(portOf(taken.get()));
    const testsupport::ToolResult refused =
        testsupport::RunTool(runner(takenPort), {}, "", testsupport::ScaledMs(30000));
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("cannot listen on 127.0.0.1:" + takenPort + ": Address already in use"),
              std::string::npos)
        << refused.err;

    // Free: a socket that only holds the port (bound with SO_REUSEADDR, never listening) keeps every
    // other program from it until the runner, which binds the same way, listens there.
    const UniqueFd held = loopbackSocket(0, false);
    ASSERT_TRUE(held);
    struct Case {
        const char* name;
        std::string listenPort;
        std::string expected;  // "": any port
    } cases[] = {{"a free port", std::to_string(portOf(held.get())), std::to_string(portOf(held.get()))},
                 {"port 0", "0", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::PeerProcess running;
        ASSERT_TRUE(running.Start(runner(c.listenPort), dir / (std::string(c.name) + ".log")));
        const auto listening = running.WaitForLogLine("listening 127.0.0.1:", 15000);
        ASSERT_TRUE(listening) << running.Log();
        if (!c.expected.empty()) EXPECT_EQ(*listening, c.expected);
        EXPECT_NE(std::atoi(listening->c_str()), 0);
        EXPECT_EQ(running.Stop(), 0) << running.Log();
    }
}

}  // namespace
