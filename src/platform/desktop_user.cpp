#include "platform/desktop_user.h"

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/fs.h"

namespace platform {

namespace {

std::optional<uid_t> ParseUid(const char* text) {
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno || *end || value > 0x7fffffffUL) return std::nullopt;
    return static_cast<uid_t>(value);
}

std::map<std::string, std::string> ReadKeyValues(const std::string& path) {
    std::map<std::string, std::string> values;
    const auto text = ReadFile(path);
    if (!text) return values;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

bool IsSocket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

namespace {

// lookup is getpwuid_r or getpwnam_r bound to its key.
template <typename Lookup>
std::optional<DesktopUser> UserFromPasswd(const Lookup& lookup) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (lookup(&pw, buffer.data(), buffer.size(), &found) != 0 || !found || pw.pw_uid == 0) return std::nullopt;
    return DesktopUser{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir ? pw.pw_dir : "/", ""};
}

}  // namespace

std::optional<DesktopUser> DesktopUserOf(uid_t uid) {
    if (uid == 0) return std::nullopt;
    return UserFromPasswd([&](passwd* pw, char* buffer, size_t size, passwd** found) {
        return ::getpwuid_r(uid, pw, buffer, size, found);
    });
}

std::optional<DesktopUser> DesktopUserNamed(const std::string& name) {
    return UserFromPasswd([&](passwd* pw, char* buffer, size_t size, passwd** found) {
        return ::getpwnam_r(name.c_str(), pw, buffer, size, found);
    });
}

std::optional<DesktopUser> FindDesktopUser(const char* pkexecUid, const char* sudoUid, const std::string& sessionsDir) {
    for (const char* given : {pkexecUid, sudoUid}) {
        if (const auto uid = ParseUid(given)) return DesktopUserOf(*uid);
    }
    DIR* dir = ::opendir(sessionsDir.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        auto values = ReadKeyValues(sessionsDir + "/" + name);
        const std::string& type = values["TYPE"];
        if (values["ACTIVE"] != "1" || (type != "x11" && type != "wayland" && type != "mir")) continue;
        if (const auto uid = ParseUid(values["UID"].c_str())) {
            if (auto user = DesktopUserOf(*uid)) {
                user->display = values["DISPLAY"];
                return user;
            }
        }
    }
    return std::nullopt;
}

std::map<std::string, std::string> DesktopUserEnvironment(const DesktopUser& user, bool withDisplay) {
    std::map<std::string, std::string> env = {
        {"HOME", user.home}, {"USER", user.name}, {"LOGNAME", user.name}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    const std::string runtimeDir = "/run/user/" + std::to_string(user.uid);
    const bool hasRuntimeDir = IsDirectory(runtimeDir);
    if (hasRuntimeDir) {
        env["XDG_RUNTIME_DIR"] = runtimeDir;
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtimeDir + "/bus";
    }
    if (withDisplay) {
        const char* display = std::getenv("DISPLAY");
        if (display && *display) {
            env["DISPLAY"] = display;
        } else if (!user.display.empty()) {
            env["DISPLAY"] = user.display;
        }
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (wayland && *wayland) {
            env["WAYLAND_DISPLAY"] = wayland;
        } else if (hasRuntimeDir && IsSocket(runtimeDir + "/wayland-0")) {
            env["WAYLAND_DISPLAY"] = "wayland-0";
        }
    }
    return env;
}

int BecomeDesktopUser(const DesktopUser& user, const std::vector<gid_t>& groups) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0) {
        return errno;
    }
    return ::getuid() == 0 || ::geteuid() == 0 ? EPERM : 0;
}

std::vector<gid_t> DesktopUserGroups(const DesktopUser& user) {
    int count = 64;
    std::vector<gid_t> groups(count);
    if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
        groups.resize(count);
        ::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count);
    }
    groups.resize(std::max(count, 0));
    return groups;
}

void ResetSignalsForExec() {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
}

void ExecInHomeOrReport(int err, const char* home, char** argv, char** envp, int errorFd) {
    if (err == 0 && ::chdir(home) != 0 && ::chdir("/") != 0) err = errno;
    if (err == 0) {
        ::execve(argv[0], argv, envp);
        err = errno;
    }
    ssize_t ignored = ::write(errorFd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

}  // namespace platform
