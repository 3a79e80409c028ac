#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/fs.h"

namespace platform {

namespace {

std::mutex g_mutex;
std::string g_userConfig, g_systemConfig, g_systemProgramConfig, g_userData;

std::string HomeDir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir) return result->pw_dir;
    return "/";
}

std::string XdgDir(const char* var, const char* fallbackBelowHome) {
    const char* value = std::getenv(var);
    // The XDG rules ignore relative paths.
    if (value && value[0] == '/') return value;
    return JoinPath(HomeDir(), fallbackBelowHome);
}

std::string Overridden(const std::string& value, const std::string& fallback) {
    return value.empty() ? fallback : value;
}

}  // namespace

std::string ExecutablePath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
}

std::string UserConfigDir() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return Overridden(g_userConfig, XdgDir("XDG_CONFIG_HOME", ".config"));
}

std::string SystemConfigDir() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return Overridden(g_systemConfig, "/etc/xdg");
}

std::string SystemProgramConfigDir() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return Overridden(g_systemProgramConfig, "/etc/zorvane");
}

std::string UserDataDir() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return Overridden(g_userData, XdgDir("XDG_DATA_HOME", ".local/share"));
}

std::string LockDir() {
    return kLockDir;
}

void SetUserConfigDirOverride(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_userConfig = dir;
}

void SetSystemConfigDirOverride(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_systemConfig = dir;
}

void SetSystemProgramConfigDirOverride(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_systemProgramConfig = dir;
}

void SetUserDataDirOverride(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_userData = dir;
}

}  // namespace platform
