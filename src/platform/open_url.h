// Opening a web address in the desktop user's browser (xdg-open), also while we run as root.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_user.h"

namespace platform {

enum class OpenUrlStatus {
    kOpened,         // xdg-open was started
    kRefused,        // not an address we open (see IsOpenableUrl)
    kNoDesktopUser,  // running as root and no desktop user was found: a browser never runs as root
    kNoOpener,       // no xdg-open in PATH
    kStartFailed,    // fork or exec failed
};

// Only http and https (any letter case) with a host, and no control characters: anything else
// would hand xdg-open a file, a program or another handler to run.
bool IsOpenableUrl(const std::string& url);

// Starts xdg-open on the URL: one argument, no shell.  As root it runs as the desktop user
// (FindDesktopUser: their groups, gid, uid and environment with the display); otherwise as
// ourselves.  The opener is detached (its own session, reparented away from us), never waited
// for and never killed.
OpenUrlStatus OpenUrl(const std::string& url);

// What a root process reads before the fork to start a program as the desktop user.
struct DesktopLaunch {
    DesktopUser user;
    // For BecomeDesktopUser in the child.
    std::vector<gid_t> groups;
    // DesktopUserEnvironment with the display.
    std::map<std::string, std::string> environment;
};
// The desktop user (FindDesktopUser from PKEXEC_UID, SUDO_UID and DesktopSessionsDir()) with their
// groups and environment; nullopt when there is none.
std::optional<DesktopLaunch> PrepareDesktopLaunch();

// Where the logind session files are read from (kLogindSessionsDir unless a test set another).
std::string DesktopSessionsDir();
// Where the logind session files are read from; "" restores the default.
void SetDesktopSessionsDirForTest(const std::string& dir);

}  // namespace platform
