// Opening a web address in the desktop user's browser (xdg-open), also while we run as root.
#pragma once

#include <string>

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

// Where the logind session files are read from (kLogindSessionsDir unless a test set another).
std::string DesktopSessionsDir();
// Where the logind session files are read from; "" restores the default.
void SetDesktopSessionsDirForTest(const std::string& dir);

}  // namespace platform
