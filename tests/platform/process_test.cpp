#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "support/tempdir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST(RunProgram, ReturnsTheExitStatusOrMinusOneWithAReason) {
    const struct {
        std::vector<std::string> argv;
        int status;
        const char* errorPart;
    } cases[] = {
        {{"/bin/true"}, 0, nullptr},
        {{"/bin/false"}, 1, nullptr},
        {{"/bin/sh", "-c", "exit 7"}, 7, nullptr},
        {{"sh", "-c", "exit 3"}, 3, nullptr},  // found in PATH
        {{"/bin/sh", "-c", "kill -KILL $$"}, -1, "signal 9"},
        {{"/nonexistent/program"}, -1, "cannot run"},
        {{}, -1, "no program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.empty() ? std::string("(empty)") : c.argv.back());
        platform::RunResult result;
        EXPECT_EQ(c.status, platform::RunProgram(c.argv, {}, &result));
        if (c.errorPart) EXPECT_NE(std::string::npos, result.error.find(c.errorPart)) << result.error;
        else EXPECT_EQ("", result.error);
        EXPECT_FALSE(result.timedOut);
    }
}

TEST(RunProgram, CapturesStdoutAndStderrInOrder) {
    platform::RunOptions options;
    options.captureOutput = true;
    platform::RunResult result;
    EXPECT_EQ(2, platform::RunProgram({"/bin/sh", "-c", "echo out; echo err >&2; echo end; exit 2"}, options, &result));
    EXPECT_EQ("out\nerr\nend\n", result.output);

    // Output beyond the limit is dropped, and the program still runs to its end.
    options.maxOutputBytes = 10;
    EXPECT_EQ(0, platform::RunProgram({"/bin/sh", "-c", "head -c 300000 /dev/zero; exit 0"}, options, &result));
    EXPECT_EQ(std::string(10, '\0'), result.output);

    // Without capture nothing is collected.
    EXPECT_EQ(0, platform::RunProgram({"/bin/true"}, {}, &result));
    EXPECT_EQ("", result.output);
}

// stdin is /dev/null: a program reading it ends at once instead of waiting for our input.
TEST(RunProgram, GivesTheProgramAnEmptyStdin) {
    platform::RunOptions options;
    options.captureOutput = true;
    options.timeoutMs = 20000;
    platform::RunResult result;
    EXPECT_EQ(0, platform::RunProgram({"/bin/cat"}, options, &result));
    EXPECT_EQ("", result.output);
    EXPECT_FALSE(result.timedOut);
}

TEST(RunProgram, StopsAProgramThatRunsPastItsTimeOut) {
    platform::RunOptions options;
    options.timeoutMs = 200;
    options.killGraceMs = 200;
    platform::RunResult result;
    auto start = Clock::now();
    EXPECT_EQ(-1, platform::RunProgram({"/bin/sleep", "60"}, options, &result));
    EXPECT_TRUE(result.timedOut);
    EXPECT_NE(std::string::npos, result.error.find("timed out")) << result.error;
    EXPECT_LT(SecondsSince(start), 30.0);

    // One that ignores SIGTERM needs the SIGKILL after the grace period.  It must have said
    // "ready" (SIGTERM ignored) before the time-out; on a busy machine its start can take longer
    // than the limit, so the limit grows until it was ready in time.
    options.captureOutput = true;
    int rc = 0;
    result.output.clear();
    for (int limit = 200; limit <= 6400 && result.output.empty(); limit *= 2) {
        options.timeoutMs = limit;
        start = Clock::now();
        rc = platform::RunProgram({ZORVANE_TEST_HELPER_DIR "/term_ignorer"}, options, &result);
    }
    EXPECT_EQ(-1, rc);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ("ready\n", result.output);
    EXPECT_LT(SecondsSince(start), 30.0);
}

// A background grandchild that keeps the output pipe open must not hold up the caller.
TEST(RunProgram, DoesNotWaitForGrandchildrenHoldingTheOutput) {
    platform::RunOptions options;
    options.captureOutput = true;
    platform::RunResult result;
    const auto start = Clock::now();
    EXPECT_EQ(0, platform::RunProgram({"/bin/sh", "-c", "sleep 60 & echo $!"}, options, &result));
    EXPECT_LT(SecondsSince(start), 30.0);
    const pid_t grandchild = std::atoi(result.output.c_str());
    ASSERT_GT(grandchild, 1);
    ::kill(grandchild, SIGKILL);
}

TEST(RunProgram, ProgramGetsNeitherOurDescriptorsNorOurIgnoredSignals) {
    // A descriptor of ours without close-on-exec.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    const std::string check = "[ -e /proc/$$/fd/" + std::to_string(fd) + " ]";
    EXPECT_EQ(1, platform::RunProgram({"/bin/sh", "-c", check}));
    ::close(fd);

    // An ignored SIGPIPE would otherwise stay ignored in the program.
    auto old = ::signal(SIGPIPE, SIG_IGN);
    platform::RunOptions options;
    options.captureOutput = true;
    platform::RunResult result;
    EXPECT_EQ(0, platform::RunProgram({"/bin/cat", "/proc/self/status"}, options, &result));
    ::signal(SIGPIPE, old);
    std::istringstream in(result.output);
    std::string line;
    unsigned long long ignored = ~0ULL;
    while (std::getline(in, line))
        if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(0u, ignored & (1ULL << (SIGPIPE - 1)));
}

// Copies of real programs under names no other process has, so that nothing but the test's own
// children can match.
class ProcessesByName : public ::testing::Test {
protected:
    std::string Copy(const std::string& from, const std::string& prefix) {
        const std::string name = prefix + std::to_string(::getpid() % 1000000) + std::to_string(n_++);
        std::filesystem::copy_file(from, dir_ / name);
        return name;
    }

    // Starts dir/name with the arguments; waits for "ready" on its stdout when asked.  argv[0]
    // is the program's path unless given.
    pid_t Start(const std::string& name, std::vector<std::string> args, bool waitReady = false,
                const std::string& argv0 = "") {
        const std::string path = dir_ / name;
        std::vector<std::string> argv{argv0.empty() ? path : argv0};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        int fds[2];
        EXPECT_EQ(0, ::pipe2(fds, O_CLOEXEC));
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        pid_t pid = -1;
        EXPECT_EQ(0, ::posix_spawn(&pid, path.c_str(), &actions, nullptr, raw.data(), environ));
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (waitReady) {
            char buf[6] = {};
            EXPECT_EQ(6, ::read(fds[0], buf, 6));
        }
        ::close(fds[0]);
        children_.push_back(pid);
        return pid;
    }

    // How the child ended: the signal number, or -1 for a normal exit or no child.
    int Reap(pid_t pid) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }

    void TearDown() override {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    testsupport::TempDir dir_;
    std::vector<pid_t> children_;
    int n_ = 0;
};

TEST_F(ProcessesByName, FindsProcessesByExactExecutableName) {
    const std::string name = Copy("/bin/sleep", "zsl");
    const pid_t a = Start(name, {"60"});
    const pid_t b = Start(name, {"60"});
    auto ids = platform::FindProcessIds(name);
    std::sort(ids.begin(), ids.end());
    std::vector<pid_t> want{a, b};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, ids);

    EXPECT_TRUE(platform::FindProcessIds(name.substr(0, name.size() - 1)).empty());
    EXPECT_TRUE(platform::FindProcessIds(name + "x").empty());
    EXPECT_TRUE(platform::FindProcessIds("").empty());
    EXPECT_TRUE(platform::FindProcessIds(dir_ / name).empty());  // a base name, not a path

    // A program whose file was removed while it runs is still found by its name.
    std::filesystem::remove(dir_ / name);
    EXPECT_EQ(2u, platform::FindProcessIds(name).size());
}

// A Windows program under Wine shows its own name only in argv[0], as a Windows path.
TEST_F(ProcessesByName, FindsByProgramNameInTheExecutableOrArgv0IgnoringCase) {
    const std::string plainExe = Copy("/bin/sleep", "zsl");
    const std::string wineExe = Copy("/bin/sleep", "zsl");
    const std::string game = "ZGame" + std::to_string(::getpid() % 1000000);
    const pid_t plain = Start(plainExe, {"60"});
    const pid_t wine = Start(wineExe, {"60"}, false, "C:\\Games\\" + game + ".EXE");
    auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    const struct {
        std::string query;
        std::vector<pid_t> want;
    } cases[] = {
        {plainExe, {plain}},
        {upper(plainExe), {plain}},
        {wineExe, {wine}},  // the executable still counts
        {lower(game) + ".exe", {wine}},
        {game + ".EXE", {wine}},
        {game, {}},
        {"Games", {}},
        {"C:\\Games\\" + game + ".EXE", {}},  // a path, not a name
        {"Games\\" + game + ".EXE", {}},
        {dir_ / plainExe, {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(c.want, platform::FindProcessIdsByProgramName(c.query));
    }
    // The exact search stays exact.
    EXPECT_TRUE(platform::FindProcessIds(upper(plainExe)).empty());
    EXPECT_TRUE(platform::FindProcessIds(game + ".EXE").empty());
}

TEST_F(ProcessesByName, TerminateEndsWithSigtermThenSigkill) {
    const pid_t polite = Start(Copy("/bin/sleep", "zsl"), {"60"});
    const pid_t stubborn = Start(Copy(ZORVANE_TEST_HELPER_DIR "/term_ignorer", "zti"), {}, true);
    EXPECT_EQ(2, platform::TerminateProcesses({polite, stubborn, polite}, 300));
    EXPECT_EQ(SIGTERM, Reap(polite));
    EXPECT_EQ(SIGKILL, Reap(stubborn));

    // Ended and reaped: nothing left to end.
    EXPECT_EQ(0, platform::TerminateProcesses({polite}, 100));
}

// Runs TerminateProcesses on our own id in a child: a faulty guard kills only that child.
TEST(TerminateProcesses, NeverEndsTheCallingProcess) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(platform::TerminateProcesses({::getpid()}, 100) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "the caller was signalled";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

std::atomic<bool> g_initGotTerm{false};

// Pid 1, 0 and -1, tried inside a pid namespace of our own whose init notes any SIGTERM: a faulty
// guard reaches nothing outside it.
TEST(TerminateProcesses, NeverTouchesPidOneOrGroupIds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (pid namespaces)";
    pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
        pid_t init = ::fork();
        if (init < 0) ::_exit(78);
        if (init == 0) {
            // Pid 1 of the new namespace.
            struct sigaction sa {};
            sa.sa_handler = [](int) { g_initGotTerm = true; };
            ::sigaction(SIGTERM, &sa, nullptr);
            pid_t caller = ::fork();
            if (caller == 0) {
                // A group of its own: a signal to "group 0" would then reach only this process.
                ::setpgid(0, 0);
                ::_exit(platform::TerminateProcesses({1, 0, -1}, 100) == 0 ? 0 : 1);
            }
            int status = 0;
            while (::waitpid(caller, &status, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(status)) ::_exit(2);
            if (g_initGotTerm) ::_exit(3);
            ::_exit(WEXITSTATUS(status));
        }
        int status = 0;
        ::waitpid(init, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
    }
    int status = 0;
    ASSERT_EQ(outer, ::waitpid(outer, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "pid namespaces not available";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
