#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

void ExecInChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& cwd) {
    for (const auto& [key, value] : env) {
        if (value.empty()) ::unsetenv(key.c_str());
        else ::setenv(key.c_str(), value.c_str(), 1);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& cwd) {
    if (argv.empty()) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ExecInChild(argv, env, cwd);
    }
    ::close(fds[1]);
    pid_ = pid;
    outFd_ = fds[0];
    return true;
}

std::optional<std::string> ChildProcess::ReadLine(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (outFd_ < 0) return std::nullopt;
        pollfd pfd{outFd_, POLLIN, 0};
        int r = ::poll(&pfd, 1, MsLeft(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::read(outFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(outFd_);
            outFd_ = -1;
            if (pending_.empty()) return std::nullopt;
            std::string rest;
            rest.swap(pending_);
            return rest;
        }
        pending_.append(buf, static_cast<size_t>(n));
        all_.append(buf, static_cast<size_t>(n));
    }
}

bool ChildProcess::WaitForLine(const std::string& line, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (auto got = ReadLine(MsLeft(deadline))) {
        if (*got == line) return true;
    }
    return false;
}

int ChildProcess::Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The child's end is awaited on a pidfd: once its output is closed, a loop on WNOHANG alone would spin.
    int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (MsLeft(deadline) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            if (pidFd >= 0) ::close(pidFd);
            return -1;
        }
        // Keep draining output so a chatty child never blocks on a full pipe.
        pollfd pfds[2];
        nfds_t count = 0;
        if (outFd_ >= 0) pfds[count++] = {outFd_, POLLIN, 0};
        if (pidFd >= 0) pfds[count++] = {pidFd, POLLIN, 0};
        // Without a pidfd nothing wakes us at the child's end: look again every few milliseconds.
        int wait = pidFd >= 0 ? MsLeft(deadline) : std::min(MsLeft(deadline), 5);
        int n = ::poll(pfds, count, wait);
        if (n > 0 && outFd_ >= 0 && (pfds[0].revents & (POLLIN | POLLHUP | POLLERR))) ReadLine(0);
    }
    if (pidFd >= 0) ::close(pidFd);
    pid_ = -1;
    while (ReadLine(0)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

int RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& cwd, int timeoutMs, std::string* output) {
    ChildProcess child;
    if (!child.Start(argv, env, cwd)) return -1;
    int rc = child.Wait(timeoutMs);
    if (output) *output = child.output();
    return rc;
}

}  // namespace testsupport
