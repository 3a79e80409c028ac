#include "platform/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_set>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform {

namespace {

// A descriptor that becomes readable when the process ends; -1 when the kernel has none.
int PidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool IsReadable(int fd) {
    struct pollfd pfd {
        fd, POLLIN, 0
    };
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR));
}

// Gone or a zombie.
bool ProcessEnded(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const size_t paren = stat->rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat->size()) return false;
    const char state = (*stat)[paren + 2];
    return state == 'Z' || state == 'X';
}

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

}  // namespace

int RunProgram(const std::vector<std::string>& argv, const RunOptions& options, RunResult* result) {
    RunResult local;
    RunResult& r = result ? *result : local;
    r = RunResult{};
    if (argv.empty() || argv[0].empty()) {
        r.error = "no program given";
        return -1;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (options.captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        r.error = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    UniqueFd outFd(pipeFds[0]);
    UniqueFd childOut(pipeFds[1]);

    pid_t pid = -1;
    int rc;
    {
        SpawnSetup setup;
        ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        if (options.captureOutput) {
            ::posix_spawn_file_actions_adddup2(&setup.actions, childOut.get(), 1);
            ::posix_spawn_file_actions_adddup2(&setup.actions, childOut.get(), 2);
        }
        // Sockets, lock files and the like of ours are none of the program's business.
        ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
        // Signals we ignore (SIGPIPE above all) would stay ignored across exec.
        sigset_t defaults, none;
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
            sigaddset(&defaults, sig);
        sigemptyset(&none);
        ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
        ::posix_spawnattr_setsigmask(&setup.attr, &none);
        ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    }
    childOut.reset();
    if (rc != 0) {
        r.error = "cannot run " + argv[0] + ": " + std::strerror(rc);
        return -1;
    }

    if (outFd) ::fcntl(outFd.get(), F_SETFL, ::fcntl(outFd.get(), F_GETFL) | O_NONBLOCK);
    const UniqueFd pidfdOwner(PidfdOpen(pid));
    const int pidfd = pidfdOwner.get();

    // Reads what is there now; false at end of file.
    auto readOutput = [&]() -> bool {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(outFd.get(), buf, sizeof buf);
            if (n > 0) {
                const size_t room =
                    options.maxOutputBytes > r.output.size() ? options.maxOutputBytes - r.output.size() : 0;
                r.output.append(buf, std::min(room, static_cast<size_t>(n)));
                continue;
            }
            if (n == 0) return false;
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    };

    enum class Phase { Running, Terminating, Killed } phase = Phase::Running;
    int64_t deadline = options.timeoutMs >= 0 ? MonotonicMs() + options.timeoutMs : -1;
    int status = 0;
    bool exited = false;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            exited = true;
        } else if (w < 0 && errno != EINTR) {
            r.error = std::string("waitpid: ") + std::strerror(errno);
            break;
        }
        if (exited) {
            // Whatever a left-over grandchild still writes is not waited for.
            if (outFd) readOutput();
            break;
        }

        int waitMs = -1;
        if (deadline >= 0) {
            const int64_t left = deadline - MonotonicMs();
            waitMs = left > 0 ? static_cast<int>(left) : 0;
        }
        // Without a pidfd the end of the child is only seen by looking again.
        if (pidfd < 0 && (waitMs < 0 || waitMs > 20)) waitMs = 20;
        struct pollfd pfds[2];
        nfds_t count = 0;
        if (pidfd >= 0) pfds[count++] = {pidfd, POLLIN, 0};
        const nfds_t outIndex = count;
        if (outFd) pfds[count++] = {outFd.get(), POLLIN, 0};
        int ready = count ? ::poll(pfds, count, waitMs) : ::poll(nullptr, 0, waitMs);
        if (ready > 0 && outFd && pfds[outIndex].revents) {
            if (!readOutput()) outFd.reset();
        }
        if (deadline >= 0 && MonotonicMs() >= deadline) {
            if (phase == Phase::Running) {
                r.timedOut = true;
                ::kill(pid, SIGTERM);
                phase = Phase::Terminating;
                deadline = MonotonicMs() + (options.killGraceMs > 0 ? options.killGraceMs : 0);
            } else if (phase == Phase::Terminating) {
                ::kill(pid, SIGKILL);
                phase = Phase::Killed;
                deadline = -1;
            }
        }
    }
    outFd.reset();

    if (!exited) return -1;
    if (r.timedOut) {
        r.error = argv[0] + " timed out after " + std::to_string(options.timeoutMs) + " ms";
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        r.error = argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
        return -1;
    }
    r.error = argv[0] + " ended abnormally";
    return -1;
}

namespace {

// Base name of the process's program file; the name in /proc/PID/comm when the link cannot be
// read for lack of rights; "" for kernel threads and zombies, which have no link.
std::string ExecutableBaseName(const std::string& procDir) {
    char target[4096];
    const ssize_t n = ::readlink((procDir + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string path(target, static_cast<size_t>(n));
        // The program file was replaced or removed while the process runs.
        static const std::string kDeleted = " (deleted)";
        if (path.size() > kDeleted.size() &&
            path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
            path.resize(path.size() - kDeleted.size());
        return BaseName(path);
    }
    if (errno != EACCES && errno != EPERM) return std::string();
    auto comm = ReadFile(procDir + "/comm");
    if (!comm) return std::string();
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return *comm;
}

// argv[0] after its last '/' or '\'.  Programs under Wine show their Windows path there only.
std::string Argv0BaseName(const std::string& procDir) {
    const auto cmdline = ReadFile(procDir + "/cmdline");
    if (!cmdline) return std::string();
    const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
    const size_t cut = argv0.find_last_of("/\\");
    return cut == std::string::npos ? argv0 : argv0.substr(cut + 1);
}

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string AsciiLowerCase(std::string text) {
    for (char& c : text) c = AsciiLower(c);
    return text;
}

bool IsProgramName(const std::string& name) {
    return !name.empty() && name.find_first_of("/\\") == std::string::npos;
}

std::atomic<uint64_t> processScans{0};

// Ids of the processes for which match(/proc/PID) holds.
template <typename Match>
std::vector<pid_t> ScanProcesses(const Match& match) {
    ++processScans;
    std::vector<pid_t> ids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return ids;
    while (struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (!*name || std::strspn(name, "0123456789") != std::strlen(name)) continue;
        if (match(std::string("/proc/") + name)) ids.push_back(static_cast<pid_t>(std::atoi(name)));
    }
    ::closedir(dir);
    return ids;
}

// pidfd_open failed for want of the facility or of descriptors rather than of the process: it is
// then reached by its id, as before pidfds.
bool PidfdUnavailable(int error) {
    return error == ENOSYS || error == EMFILE || error == ENFILE || error == ENOMEM;
}

struct Target {
    pid_t pid;
    UniqueFd pidfd;  // none where the kernel gave none
    bool ended;
};

// SIGTERM to each, up to graceMs for them to end, then SIGKILL to those still running.  Never pid 1,
// ids below 1 or the calling process.  How many ended.
int EndProcesses(std::vector<Target> candidates, int graceMs) {
    const pid_t self = ::getpid();
    std::vector<Target> targets;
    for (Target& t : candidates) {
        if (t.pid <= 1 || t.pid == self) continue;
        // Through the pidfd the signal cannot reach a process that reused the id meanwhile.
        const int sent = t.pidfd ? PidfdSignal(t.pidfd.get(), SIGTERM) : ::kill(t.pid, SIGTERM);
        if (sent == 0) targets.push_back(std::move(t));
    }

    auto ended = [](Target& t) {
        if (!t.ended) t.ended = t.pidfd ? IsReadable(t.pidfd.get()) : ProcessEnded(t.pid);
        return t.ended;
    };
    auto waitAll = [&](int ms) {
        const int64_t deadline = MonotonicMs() + (ms > 0 ? ms : 0);
        for (;;) {
            bool all = true;
            for (auto& t : targets) all = ended(t) && all;
            const int64_t left = deadline - MonotonicMs();
            if (all || left <= 0) return;
            ::poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left, 10)));
        }
    };

    waitAll(graceMs);
    bool killed = false;
    for (auto& t : targets) {
        if (ended(t)) continue;
        if (t.pidfd) PidfdSignal(t.pidfd.get(), SIGKILL);
        else ::kill(t.pid, SIGKILL);
        killed = true;
    }
    if (killed) waitAll(2000);

    int count = 0;
    for (auto& t : targets) {
        if (ended(t)) ++count;
    }
    return count;
}

}  // namespace

std::vector<pid_t> FindProcessIds(const std::string& exeBaseName) {
    if (exeBaseName.empty() || exeBaseName.find('/') != std::string::npos) return {};
    return ScanProcesses([&](const std::string& procDir) {
        const std::string exeName = ExecutableBaseName(procDir);
        return !exeName.empty() && exeName == exeBaseName;
    });
}

std::vector<pid_t> FindProcessIdsByProgramName(const std::string& programName) {
    if (!IsProgramName(programName)) return {};
    return ProcessNames({programName}).Find(programName);
}

ProcessNames::ProcessNames(const std::vector<std::string>& programNames) {
    std::unordered_set<std::string> wanted;
    for (const std::string& name : programNames)
        if (IsProgramName(name)) wanted.insert(AsciiLowerCase(name));
    ScanProcesses([&](const std::string& procDir) {
        const pid_t pid = static_cast<pid_t>(std::atoi(procDir.c_str() + 6));
        // Held before its names are read: names read after it ended may be another process's,
        // but what is held then is the ended one, which nothing reaches any more.
        UniqueFd pidfd(PidfdOpen(pid));
        if (!pidfd && !PidfdUnavailable(errno)) return false;  // gone already
        const std::string exeName = AsciiLowerCase(ExecutableBaseName(procDir));
        const std::string argv0Name = AsciiLowerCase(Argv0BaseName(procDir));
        const bool exeWanted = !exeName.empty() && wanted.count(exeName) != 0;
        const bool argv0Wanted = !argv0Name.empty() && argv0Name != exeName && wanted.count(argv0Name) != 0;
        if (!exeWanted && !argv0Wanted) return false;
        if (pidfd && IsReadable(pidfd.get())) return false;  // ended while being read
        if (exeWanted) byName_.emplace(exeName, pid);
        if (argv0Wanted) byName_.emplace(argv0Name, pid);
        held_[pid] = std::move(pidfd);
        return false;
    });
}

std::vector<pid_t> ProcessNames::Find(const std::string& programName) const {
    std::vector<pid_t> ids;
    if (!IsProgramName(programName)) return ids;
    const auto [first, last] = byName_.equal_range(AsciiLowerCase(programName));
    for (auto it = first; it != last; ++it) {
        const auto held = held_.find(it->second);
        if (held != held_.end() && held->second && IsReadable(held->second.get())) continue;
        ids.push_back(it->second);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

int ProcessNames::Terminate(const std::string& programName, int graceMs) {
    std::vector<Target> targets;
    if (IsProgramName(programName)) {
        const auto [first, last] = byName_.equal_range(AsciiLowerCase(programName));
        for (auto it = first; it != last; ++it) {
            const auto held = held_.find(it->second);
            if (held == held_.end()) continue;
            targets.push_back({held->first, std::move(held->second), false});
            held_.erase(held);
        }
    }
    // Taken out under every name it was listed by.
    std::erase_if(byName_, [&](const auto& entry) { return held_.count(entry.second) == 0; });
    return EndProcesses(std::move(targets), graceMs);
}

uint64_t ProcessScansForTest() {
    return processScans.load();
}

int TerminateProcesses(const std::vector<pid_t>& ids, int graceMs) {
    std::set<pid_t> seen;
    std::vector<Target> targets;
    for (pid_t id : ids) {
        if (!seen.insert(id).second) continue;
        UniqueFd pidfd(PidfdOpen(id));
        if (!pidfd && !PidfdUnavailable(errno)) continue;  // gone already, or not a process id
        targets.push_back({id, std::move(pidfd), false});
    }
    return EndProcesses(std::move(targets), graceMs);
}

}  // namespace platform
