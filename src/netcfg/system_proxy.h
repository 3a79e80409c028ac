// The desktop's system proxy (GNOME, org.gnome.system.proxy through gsettings), pointed at the
// local HTTP proxy while a browser-only mode is connected.  gsettings runs as the desktop user,
// never as root: with no desktop user nothing is changed.  The values found before the first
// change go to a file first, so a run that crashed while connected is undone at the next start.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_user.h"

// Points the system proxy at our running HTTP proxy; skipChinese adds "*.cn" to the hosts that
// bypass it.  Non-zero on success.
int ChangeSystemProxy(int skipChinese);
// Puts back the values saved by ChangeSystemProxy; non-zero on success (also when nothing was saved).
int RemoveSystemProxy();

namespace netcfg {

// The user whose desktop we change (platform/desktop_user.h): never root.
using platform::DesktopUser;
using platform::FindDesktopUser;

// The strings of a GVariant string array as gsettings prints it ("['a', 'b']", "@as []").
std::vector<std::string> ParseStringArray(const std::string& text);
std::string RenderStringArray(const std::vector<std::string>& items);

class SystemProxy {
public:
    struct Options {
        std::string gsettings = "/usr/bin/gsettings";
        std::string savedPath;  // config/system_proxy.saved in the program folder when empty
        std::string sessionsDir = platform::kLogindSessionsDir;
        // Set on top of the user's basic environment for gsettings (tests: GSETTINGS_BACKEND,
        // XDG_CONFIG_HOME).
        std::map<std::string, std::string> extraEnv;
        int timeoutMs = 10000;
    };

    static SystemProxy& Instance();
    // Puts an instance in place for Instance() (null: the process's own); returns the previous.
    static SystemProxy* SetInstanceForTest(SystemProxy* proxy);

    explicit SystemProxy(Options options);

    // Manual proxy host:port for HTTP and HTTPS (FTP and SOCKS cleared); the user's old values are
    // saved unless a saved set of theirs is already there (the first change holds their own).
    // False unless every value reads back as set.
    bool Change(const std::string& host, int port, bool skipChinese);
    // Restores each user's saved values as that user and forgets them once they read back; the
    // values of a user not known now stay for the next call.  True when nothing stays saved.
    bool Remove();
    // Start-up: a saved file left by a crashed run is restored.
    bool RestoreLeftover() { return Remove(); }
    // Why the last call failed or did nothing.
    const std::string& lastMessage() const { return message_; }

private:
    struct Setting {
        std::string schema;
        std::string key;
        std::string value;  // as gsettings prints and takes it
    };
    // One user's values as found before the first change.
    struct Saved {
        std::string uid;
        std::vector<Setting> settings;
    };

    int Gsettings(const DesktopUser& user, const std::vector<std::string>& args, std::string* output);
    // The values of the keys we change, "schema key" to value.
    bool List(const DesktopUser& user, std::map<std::string, std::string>& values);
    // Sets the values and reads them back.
    bool Set(const DesktopUser& user, const std::vector<Setting>& settings);
    std::string SavedPath() const;
    std::vector<Saved> ReadSaved() const;
    // An empty list removes the file.
    bool WriteSaved(const std::vector<Saved>& saved);

    Options options_;
    std::string message_;
};

}  // namespace netcfg
