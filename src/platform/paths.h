// Where the program and the user's files live.
#pragma once

#include <string>

namespace platform {

// Full path of the running program (/proc/self/exe); "" when it cannot be read.
std::string ExecutablePath();
// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
std::string UserConfigDir();
// The machine's configuration folder for desktop integration (autostart): /etc/xdg.
std::string SystemConfigDir();
// The machine's configuration folder of this program (machine-wide stored values): /etc/zorvane.
std::string SystemProgramConfigDir();
// The user's data folder (roaming application data): $XDG_DATA_HOME, else $HOME/.local/share.
std::string UserDataDir();
// The folder of the machine-wide single-instance lock and socket: a folder of root's own under /run,
// which only root can make (not the shared, world-writable /run/lock, where any local user could
// take the name first).
inline constexpr const char* kLockDir = "/run/zorvane";
std::string LockDir();

// Tests point these at their own folders; an empty text restores the default.
void SetUserConfigDirOverride(const std::string& dir);
void SetSystemConfigDirOverride(const std::string& dir);
void SetSystemProgramConfigDirOverride(const std::string& dir);
void SetUserDataDirOverride(const std::string& dir);

}  // namespace platform
