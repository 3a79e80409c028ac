#include "support/tool_cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "support/child.h"
#include "support/deadline.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace testsupport {

ToolResult RunTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& cwd, int timeoutMs) {
    ToolResult result;
    int out[2], err[2];
    if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        testsupport::ExecInChild(argv, env, cwd);
    }
    ::close(out[1]);
    ::close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::milliseconds(timeoutMs));
    bool timedOut = false;
    while (pid > 0 && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        const int n = ::poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (const pollfd& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    if (pid <= 0) return result;
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void ExpectToolCommandLine(const std::string& tool, const std::string& valueOption, bool needsArguments) {
    SCOPED_TRACE(tool);
    ASSERT_EQ(::access(tool.c_str(), X_OK), 0) << tool << " is not built";
    TempDir cwd;
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{tool};
        argv.insert(argv.end(), args.begin(), args.end());
        // In the fresh folder: a tool taking an option for a file name would leave it there.
        return RunTool(argv, {}, cwd.path());
    };
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        const ToolResult r = run({help});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    struct Bad {
        std::vector<std::string> args;
        std::string problem;
    };
    std::vector<Bad> bad = {{{"--no-such-option"}, "unknown option --no-such-option"}};
    if (!valueOption.empty()) bad.push_back({{valueOption}, "missing value for " + valueOption});
    if (needsArguments) bad.push_back({{}, ""});
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.args.empty() ? "(no arguments)" : b.args[0]);
        const ToolResult r = run(b.args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(b.problem), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

std::string ProcessCommandLine(pid_t pid) {
    std::string text = ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

std::string CommandLineAtFirstOutput(const std::vector<std::string>& argv, ToolResult* result) {
    *result = ToolResult{};
    int fds[2];
    if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return "";
    // One page, filled while writes cannot wait; the tool's writes then wait for the reader.
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string dots(512, '.');
    size_t filler = 0;
    for (ssize_t n; (n = ::write(fds[1], dots.data(), dots.size())) > 0;) filler += static_cast<size_t>(n);
    ::fcntl(fds[1], F_SETFL, 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ExecInChild(argv, {}, "");
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return "";
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string shown;
    // Waiting in write(2) (x86_64: 1), or ended.
    WaitFor(
        [&] {
            if (ReadWholeFile(proc + "/syscall").rfind("1 ", 0) == 0) {
                shown = ProcessCommandLine(pid);
                return true;
            }
            const std::string stat = ReadWholeFile(proc + "/stat");
            return stat.find(") Z ") != std::string::npos;
        },
        30000, 5);
    std::string all;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::milliseconds(30000));
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || (::poll(&p, 1, static_cast<int>(left)) == 0)) {
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        all.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result->out = all.size() > filler ? all.substr(filler) : "";
    return shown;
}

void WriteSecretFile(const std::string& path, const std::string& text, mode_t mode) {
    WriteTextFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

}  // namespace testsupport
