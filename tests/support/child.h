// A program started by a test, with its standard output readable line by line.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // kills and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program's path.  env entries are set (or, with an empty value, removed) on
    // top of this process's environment; cwd "" keeps the current folder.
    bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
               const std::string& cwd = "");
    // Next line of standard output (without '\n'), nullopt at end of output or time-out.
    std::optional<std::string> ReadLine(int timeoutMs);
    // Reads lines until one equals `line`; false at end of output or time-out.
    bool WaitForLine(const std::string& line, int timeoutMs);
    // Exit status, or -1 when it did not end in time (it is then killed) or died from a signal.
    int Wait(int timeoutMs);
    void Signal(int sig);
    pid_t pid() const { return pid_; }
    // Everything read from standard output so far.
    const std::string& output() const { return all_; }

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::string pending_;
    std::string all_;
};

// In a forked child: sets env as ChildProcess::Start does, enters cwd and executes argv; never
// returns (status 127 when it cannot).
[[noreturn]] void ExecInChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                              const std::string& cwd);

// Runs a program to its end and returns its exit status (-1 on time-out or signal).
int RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
               const std::string& cwd = "", int timeoutMs = 30000, std::string* output = nullptr);

}  // namespace testsupport
