// Starting the program with the desktop session: an XDG autostart entry in the autostart folder
// of the user at the desktop (<their home>/.config/autostart/<valueName>.desktop), written and
// removed as that user.  Running as that user ourselves, our own configuration folder
// ($XDG_CONFIG_HOME or ~/.config) holds it.
#pragma once

#include <string>

#include "platform/desktop_user.h"

namespace netcfg {

struct AutoStartTarget {
    platform::DesktopUser user;
    std::string configDir;  // the folder that holds "autostart"
};

// Writes (set) or removes the entry whose Exec runs `data`.  Returns 0 for a value name or
// command SetAutoStart refuses, when there is no desktop user while we run as root, and when the
// write or removal fails; removing an absent entry is 1.
int SetDesktopAutoStart(const wchar_t* data, bool set, const wchar_t* valueName);
// The same for a given user and folder.
int SetUserAutoStart(const AutoStartTarget& target, const wchar_t* data, bool set, const wchar_t* valueName);
// Where SetDesktopAutoStart writes; null restores the desktop user's folder.
void SetAutoStartTargetForTest(const AutoStartTarget* target);

}  // namespace netcfg
