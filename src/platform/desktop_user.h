// The user sitting at the desktop, for the things we start on their behalf (a browser, gsettings)
// while the program itself runs as root.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct DesktopUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    // DISPLAY of the session the user was found in ("" when unknown or not found that way).
    std::string display;
};

// systemd-logind's session files.
inline constexpr const char* kLogindSessionsDir = "/run/systemd/sessions";

// The user with that uid; nullopt for root and for an unknown uid.
std::optional<DesktopUser> DesktopUserOf(uid_t uid);
// The same by login name, for the system users a helper program runs as; nullopt for root.
std::optional<DesktopUser> DesktopUserNamed(const std::string& name);

// PKEXEC_UID, else SUDO_UID, else the owner of the active graphical (x11, wayland, mir) session in
// sessionsDir.  Never root: nullopt when the uid found is 0, unknown to the system, or none is found.
std::optional<DesktopUser> FindDesktopUser(const char* pkexecUid, const char* sudoUid, const std::string& sessionsDir);

// A clean environment of the user's own for a program started as them: HOME, USER, LOGNAME, PATH,
// and XDG_RUNTIME_DIR with DBUS_SESSION_BUS_ADDRESS when /run/user/<uid> exists.  withDisplay
// adds DISPLAY (ours, else the session's) and WAYLAND_DISPLAY (ours, else a wayland-0 socket in
// the runtime folder) when known.
std::map<std::string, std::string> DesktopUserEnvironment(const DesktopUser& user, bool withDisplay);

// The user's supplementary groups, read before a fork for BecomeDesktopUser.
std::vector<gid_t> DesktopUserGroups(const DesktopUser& user);

// In a child between fork and exec (async-signal-safe): takes on the user's groups (read before
// the fork), gid and uid for good.  0, or the errno of the step that failed (EPERM when root's
// uid is still there).
int BecomeDesktopUser(const DesktopUser& user, const std::vector<gid_t>& groups);

// In a child between fork and exec (async-signal-safe): no signal blocked and SIGPIPE back to
// its default, as a program we start expects them.
void ResetSignalsForExec();

// In a child between fork and exec (async-signal-safe), unless err already holds the errno of a
// step that failed: home (else /) as the working folder, then argv[0] run with argv and envp.
// When that fails, or err was set, the errno is written to errorFd and the child ends (127).
[[noreturn]] void ExecInHomeOrReport(int err, const char* home, char** argv, char** envp, int errorFd);

}  // namespace platform
