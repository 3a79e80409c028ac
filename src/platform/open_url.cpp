#include "platform/open_url.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/desktop_user.h"

extern char** environ;

namespace platform {

namespace {

std::mutex g_sessionsDirLock;
std::string g_sessionsDir;

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= text.size()) return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// First executable "xdg-open" along our PATH.
std::string FindOpener() {
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') {
            const std::string candidate = dir + "/xdg-open";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::string();
}

// Only async-signal-safe calls from here on: we may have threads.  Writes errno to errorFd and
// ends when the program cannot be started.
[[noreturn]] void ExecDetached(int errorFd, const DesktopUser* user, const std::vector<gid_t>& groups, char** argv,
                               char** envp, const char* home) {
    const int nullFd = ::open("/dev/null", O_RDWR);
    if (nullFd >= 0) {
        ::dup2(nullFd, 0);
        ::dup2(nullFd, 1);
        ::dup2(nullFd, 2);
    }
    if (errorFd != 3) {
        ::dup2(errorFd, 3);
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    ResetSignalsForExec();
    // initgroups, setgid and setuid, with the group list read before the fork.
    const int err = user ? BecomeDesktopUser(*user, groups) : 0;
    ExecInHomeOrReport(err, home, argv, envp, 3);
}

}  // namespace

bool IsOpenableUrl(const std::string& url) {
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    size_t rest;
    if (StartsWithNoCase(url, "http://")) {
        rest = 7;
    } else if (StartsWithNoCase(url, "https://")) {
        rest = 8;
    } else {
        return false;
    }
    std::string authority = url.substr(rest, url.find_first_of("/?#\\", rest) - rest);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    std::string host;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return !host.empty() && host.find(' ') == std::string::npos;
}

OpenUrlStatus OpenUrl(const std::string& url) {
    if (!IsOpenableUrl(url)) return OpenUrlStatus::kRefused;
    std::string opener = FindOpener();
    if (opener.empty()) return OpenUrlStatus::kNoOpener;

    std::optional<DesktopLaunch> launch;
    std::vector<std::string> envStrings;
    std::string home = "/";
    if (::geteuid() == 0) {
        launch = PrepareDesktopLaunch();
        if (!launch) return OpenUrlStatus::kNoDesktopUser;
        for (const auto& [name, value] : launch->environment) envStrings.push_back(name + "=" + value);
        home = launch->user.home;
    }
    const DesktopUser* user = launch ? &launch->user : nullptr;
    const std::vector<gid_t> groups = launch ? launch->groups : std::vector<gid_t>();
    std::string arg = url;
    char* argv[] = {opener.data(), arg.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    char** env = user ? envp.data() : environ;

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return OpenUrlStatus::kStartFailed;
    const pid_t middle = ::fork();
    if (middle == 0) {
        // The middle process ends at once, so the opener is nobody's child of ours.
        ::setsid();
        const pid_t opener = ::fork();
        if (opener == 0) ExecDetached(pipeFds[1], user, groups, argv, env, home.c_str());
        ::_exit(opener < 0 ? 1 : 0);
    }
    ::close(pipeFds[1]);
    if (middle < 0) {
        ::close(pipeFds[0]);
        return OpenUrlStatus::kStartFailed;
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // End of file: the opener's exec closed its end.  Bytes: the errno of a failed start.
    int err = 0;
    ssize_t n;
    while ((n = ::read(pipeFds[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(pipeFds[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || n > 0) return OpenUrlStatus::kStartFailed;
    return OpenUrlStatus::kOpened;
}

std::optional<DesktopLaunch> PrepareDesktopLaunch() {
    std::optional<DesktopUser> user =
        FindDesktopUser(std::getenv("PKEXEC_UID"), std::getenv("SUDO_UID"), DesktopSessionsDir());
    if (!user) return std::nullopt;
    DesktopLaunch launch;
    launch.groups = DesktopUserGroups(*user);
    launch.environment = DesktopUserEnvironment(*user, true);
    launch.user = std::move(*user);
    return launch;
}

std::string DesktopSessionsDir() {
    std::lock_guard<std::mutex> guard(g_sessionsDirLock);
    return g_sessionsDir.empty() ? kLogindSessionsDir : g_sessionsDir;
}

void SetDesktopSessionsDirForTest(const std::string& dir) {
    std::lock_guard<std::mutex> guard(g_sessionsDirLock);
    g_sessionsDir = dir;
}

}  // namespace platform
