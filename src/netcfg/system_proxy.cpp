#include "netcfg/system_proxy.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <sstream>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "netcfg/privoxy.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace netcfg {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

// What we change and save, in the order it is put back.
struct Key {
    std::string schema;
    std::string key;
};
const std::vector<Key>& SavedKeys() {
    static const std::vector<Key> keys = {
        {"org.gnome.system.proxy.http", "host"},
        {"org.gnome.system.proxy.http", "port"},
        {"org.gnome.system.proxy.https", "host"},
        {"org.gnome.system.proxy.https", "port"},
        {"org.gnome.system.proxy.ftp", "host"},
        {"org.gnome.system.proxy.socks", "host"},
        {kSchema, "ignore-hosts"},
        {kSchema, "mode"},
    };
    return keys;
}

int64_t NowMs() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string Trim(const std::string& text) {
    const size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

std::string QuoteString(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

std::atomic<SystemProxy*> testInstance{nullptr};

}  // namespace

std::vector<std::string> ParseStringArray(const std::string& text) {
    std::vector<std::string> items;
    size_t i = text.find('[');
    if (i == std::string::npos) return items;
    while (++i < text.size()) {
        const char quote = text[i];
        if (quote == ']') break;
        if (quote != '\'' && quote != '"') continue;
        std::string item;
        while (++i < text.size() && text[i] != quote) {
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            item += text[i];
        }
        items.push_back(item);
    }
    return items;
}

std::string RenderStringArray(const std::vector<std::string>& items) {
    if (items.empty()) return "@as []";
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + QuoteString(items[i]);
    return out + "]";
}

SystemProxy& SystemProxy::Instance() {
    if (SystemProxy* test = testInstance.load()) return *test;
    static SystemProxy instance{[] {
        Options options;
        // A caller that chose another settings back-end or folder (a headless run) keeps it.
        for (const char* name : {"GSETTINGS_BACKEND", "XDG_CONFIG_HOME"})
            if (const char* value = std::getenv(name)) options.extraEnv[name] = value;
        return options;
    }()};
    return instance;
}

SystemProxy* SystemProxy::SetInstanceForTest(SystemProxy* proxy) {
    return testInstance.exchange(proxy);
}

SystemProxy::SystemProxy(Options options) : options_(std::move(options)) {
}

std::string SystemProxy::SavedPath() const {
    if (!options_.savedPath.empty()) return options_.savedPath;
    const std::string dir =
        GetAppDir().empty() ? platform::DirName(platform::ExecutablePath()) : WideToUtf8(GetAppDir());
    return platform::JoinPath(dir, "config/system_proxy.saved");
}

// gsettings as the user, in a clean environment of theirs; its exit status, -1 when it could not
// run or ran out of time.
int SystemProxy::Gsettings(const DesktopUser& user, const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv = {options_.gsettings};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = platform::DesktopUserEnvironment(user, false);
    for (const auto& [name, value] : options_.extraEnv) env[name] = value;
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
    std::vector<char*> argvPtrs, envPtrs;
    for (auto& a : argv) argvPtrs.push_back(a.data());
    argvPtrs.push_back(nullptr);
    for (auto& e : envStrings) envPtrs.push_back(e.data());
    envPtrs.push_back(nullptr);

    // Everything the child needs is prepared here: after fork only async-signal-safe calls.
    const std::vector<gid_t> groups = platform::DesktopUserGroups(user);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(nullFd, 0);
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        if (platform::BecomeDesktopUser(user, groups) != 0) ::_exit(126);
        if (::chdir("/") != 0) ::_exit(126);
        ::execve(argvPtrs[0], argvPtrs.data(), envPtrs.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (nullFd >= 0) ::close(nullFd);
    if (child < 0) {
        ::close(pipeFds[0]);
        return -1;
    }
    std::string out;
    const int64_t deadline = NowMs() + options_.timeoutMs;
    bool timedOut = false;
    for (;;) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd pfd {
            pipeFds[0], POLLIN, 0
        };
        const int r = ::poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) out.append(buffer, n);
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(pipeFds[0]);
    if (timedOut) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) *output = out;
    if (timedOut || !WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) != 0) message_ = "gsettings " + args[0] + ": " + Trim(out);
    return WEXITSTATUS(status);
}

bool SystemProxy::List(const DesktopUser& user, std::map<std::string, std::string>& values) {
    // One listing of the schema and its children ("schema key value" lines) instead of a program
    // run per key: each run costs a process start as the desktop user.
    std::string listing;
    if (Gsettings(user, {"list-recursively", kSchema}, &listing) != 0) {
        if (message_.empty()) message_ = std::string("gsettings list-recursively ") + kSchema + " failed";
        return false;
    }
    std::map<std::string, std::string> listed;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const size_t schemaEnd = line.find(' ');
        const size_t keyEnd = schemaEnd == std::string::npos ? std::string::npos : line.find(' ', schemaEnd + 1);
        if (keyEnd == std::string::npos) continue;
        listed[line.substr(0, keyEnd)] = Trim(line.substr(keyEnd + 1));
    }
    values.clear();
    for (const Key& k : SavedKeys()) {
        const auto found = listed.find(k.schema + " " + k.key);
        if (found == listed.end()) {
            message_ = "gsettings does not list " + k.schema + " " + k.key;
            return false;
        }
        values[found->first] = found->second;
    }
    return true;
}

// gsettings exits 0 even when the value went nowhere (dconf without its folder or its service):
// a set counts once the value reads back.
bool SystemProxy::Set(const DesktopUser& user, const std::vector<Setting>& settings) {
    bool ok = true;
    for (const Setting& s : settings) ok = Gsettings(user, {"set", s.schema, s.key, s.value}, nullptr) == 0 && ok;
    std::map<std::string, std::string> now;
    if (!ok || !List(user, now)) return false;
    for (const Setting& s : settings) {
        const std::string& read = now[s.schema + " " + s.key];
        // A list may come back quoted otherwise ("it's" for 'it\'s').
        const bool isList = s.value.rfind('[', 0) == 0 || s.value.rfind("@as", 0) == 0;
        if (isList ? ParseStringArray(read) == ParseStringArray(s.value) : read == s.value) continue;
        message_ = "the desktop's proxy settings did not change: " + s.schema + " " + s.key + " is " + read +
                   " after setting " + s.value;
        return false;
    }
    return true;
}

std::vector<SystemProxy::Saved> SystemProxy::ReadSaved() const {
    std::vector<Saved> saved;
    const auto text = platform::ReadFile(SavedPath());
    if (!text) return saved;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string schema, key, value;
        fields >> schema >> key;
        if (schema == "uid") {
            saved.push_back({key, {}});
            continue;
        }
        std::getline(fields, value);
        value = Trim(value);
        if (!saved.empty() && !schema.empty() && !key.empty() && !value.empty())
            saved.back().settings.push_back({schema, key, value});
    }
    return saved;
}

bool SystemProxy::WriteSaved(const std::vector<Saved>& saved) {
    const std::string path = SavedPath();
    if (saved.empty()) return platform::RemoveFile(path);
    std::string text;
    for (const Saved& user : saved) {
        text += "uid " + user.uid + "\n";
        for (const Setting& s : user.settings) text += s.schema + " " + s.key + " " + s.value + "\n";
    }
    platform::MakeDirs(platform::DirName(path));
    if (platform::WriteFileAtomic(path, text, 0600, true)) return true;
    message_ = "cannot save the system proxy values to " + path;
    return false;
}

bool SystemProxy::Change(const std::string& host, int port, bool skipChinese) {
    message_.clear();
    const auto user = FindDesktopUser(std::getenv("PKEXEC_UID"), std::getenv("SUDO_UID"), options_.sessionsDir);
    if (!user) {
        message_ = "no desktop user found: the system proxy is left alone";
        return false;
    }
    std::map<std::string, std::string> current;
    if (!List(*user, current)) return false;
    // The first change holds the user's own values; a second one must not save ours over them.
    // Other users' values wait in the same file until they are given back.
    std::vector<Saved> saved = ReadSaved();
    const std::string uid = std::to_string(user->uid);
    if (std::none_of(saved.begin(), saved.end(), [&](const Saved& s) { return s.uid == uid; })) {
        Saved own{uid, {}};
        for (const Key& k : SavedKeys()) own.settings.push_back({k.schema, k.key, current[k.schema + " " + k.key]});
        saved.push_back(std::move(own));
        if (!WriteSaved(saved)) return false;
    }
    std::vector<std::string> ignore = ParseStringArray(current[std::string(kSchema) + " ignore-hosts"]);
    if (skipChinese && std::find(ignore.begin(), ignore.end(), "*.cn") == ignore.end()) ignore.push_back("*.cn");
    return Set(*user, {
                          {"org.gnome.system.proxy.http", "host", QuoteString(host)},
                          {"org.gnome.system.proxy.http", "port", std::to_string(port)},
                          {"org.gnome.system.proxy.https", "host", QuoteString(host)},
                          {"org.gnome.system.proxy.https", "port", std::to_string(port)},
                          {"org.gnome.system.proxy.ftp", "host", "''"},
                          {"org.gnome.system.proxy.socks", "host", "''"},
                          {kSchema, "ignore-hosts", RenderStringArray(ignore)},
                          {kSchema, "mode", "'manual'"},
                      });
}

bool SystemProxy::Remove() {
    message_.clear();
    std::vector<Saved> kept;
    for (Saved& saved : ReadSaved()) {
        uid_t uid = 0;
        const auto [end, error] = std::from_chars(saved.uid.data(), saved.uid.data() + saved.uid.size(), uid);
        // Never written so: nobody to give these to.
        if (error != std::errc() || end != saved.uid.data() + saved.uid.size() || uid == 0) {
            message_ = "the saved system proxy values name no desktop user";
            continue;
        }
        // A user from a directory service may not be known yet early at start-up: the values wait.
        const auto user = platform::DesktopUserOf(uid);
        if (!user) {
            message_ = "user " + saved.uid + " is not known now: the saved system proxy values stay for the next try";
            kept.push_back(std::move(saved));
            continue;
        }
        // Kept on failure, so the next start tries again.
        if (!Set(*user, saved.settings)) kept.push_back(std::move(saved));
    }
    return WriteSaved(kept) && kept.empty();
}

}  // namespace netcfg

int ChangeSystemProxy(int skipChinese) {
    const netcfg::PrivoxyAddress address = netcfg::GetPrivoxyAddress();
    if (address.port == 0) return 0;
    return netcfg::SystemProxy::Instance().Change(address.host, address.port, skipChinese != 0) ? 1 : 0;
}

int RemoveSystemProxy() {
    return netcfg::SystemProxy::Instance().Remove() ? 1 : 0;
}
