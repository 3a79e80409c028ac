#include "netcfg/autostart.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "foundation/registry.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/user_files.h"

namespace netcfg {

namespace {

std::mutex g_targetMutex;
std::optional<AutoStartTarget> g_targetForTest;

std::optional<AutoStartTarget> DesktopTarget() {
    {
        std::lock_guard<std::mutex> lock(g_targetMutex);
        if (g_targetForTest) return g_targetForTest;
    }
    if (::geteuid() != 0) {
        AutoStartTarget self;
        self.user.uid = ::geteuid();
        self.user.gid = ::getegid();
        self.configDir = platform::UserConfigDir();
        return self;
    }
    // The user's own XDG_CONFIG_HOME is not ours to know: the default folder of their home.
    const auto user =
        platform::FindDesktopUser(std::getenv("PKEXEC_UID"), std::getenv("SUDO_UID"), platform::kLogindSessionsDir);
    if (!user || user->home.empty()) return std::nullopt;
    return AutoStartTarget{*user, platform::JoinPath(user->home, ".config")};
}

}  // namespace

int SetUserAutoStart(const AutoStartTarget& target, const wchar_t* data, bool set, const wchar_t* valueName) {
    const std::string fileName = AutoStartFileName(valueName);
    if (fileName.empty() || target.configDir.empty()) return 0;
    const std::string dir = platform::JoinPath(target.configDir, "autostart");
    const std::string file = platform::JoinPath(dir, fileName);
    if (!set) return platform::RunWithUserFileAccess(target.user, [&] { return platform::RemoveFile(file); }) ? 1 : 0;

    const std::string entry = AutoStartEntryText(data, valueName);
    if (entry.empty()) return 0;
    return platform::RunWithUserFileAccess(
               target.user,
               [&] { return platform::MakeDirs(dir, 0700) && platform::WriteFileAtomic(file, entry, 0644, true); })
               ? 1
               : 0;
}

int SetDesktopAutoStart(const wchar_t* data, bool set, const wchar_t* valueName) {
    const auto target = DesktopTarget();
    if (!target) {
        std::fprintf(stderr, "Zorvane: no desktop user found: the autostart entry is left alone\n");
        return 0;
    }
    return SetUserAutoStart(*target, data, set, valueName);
}

void SetAutoStartTargetForTest(const AutoStartTarget* target) {
    std::lock_guard<std::mutex> lock(g_targetMutex);
    if (target) g_targetForTest = *target;
    else g_targetForTest.reset();
}

}  // namespace netcfg
