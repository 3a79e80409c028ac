// File work in a desktop user's home while we run as root.  It runs on a thread of its own whose
// file-system uid, gid and groups are the user's: the kernel checks every path as it would for
// them and what is made belongs to them, so a link they planted cannot turn the write onto a file
// they could not write themselves.
#pragma once

#include <functional>

#include "platform/desktop_user.h"

namespace platform {

// Runs fn with the user's file-system identity and returns its result; false without running it
// when that identity cannot be taken (not root and not that user).
bool RunWithUserFileAccess(const DesktopUser& user, const std::function<bool()>& fn);

}  // namespace platform
