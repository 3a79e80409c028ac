#include "netcfg/privoxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/desktop_user.h"
#include "platform/fs.h"
#include "platform/socket_owner.h"
#include "platform/unique_fd.h"

namespace netcfg {

namespace {

constexpr int kReadyTimeoutMs = 5000;
constexpr int kStopGraceMs = 2000;
// Ports tried from kPrivoxyFirstPort on, then ports the kernel hands out.
constexpr int kPortTries = 3;
constexpr int kKernelPortTries = 3;

int64_t NowMs() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Whether host:port is free to bind; false when host is no IPv4 address or no socket is to be had.
bool PortFree(const std::string& host, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return false;
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

enum class Listener { kNone, kOurs, kAnother };

struct ListenerSeen {
    Listener kind = Listener::kNone;
    uid_t uid = 0;  // the owner of another process's listener
};

// Who takes a connection to host:port: one of this process's descriptors, another process's
// socket (and its owner), or none (also when the kernel cannot be asked).  A connect would succeed
// as well with someone else's listener, and the browser's requests would go there.  The process's
// descriptors are read as `user`, its own user, where given.
ListenerSeen WhoListens(pid_t pid, const std::optional<platform::ProcessUser>& user, const std::string& host,
                        int port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &local.sin_addr) != 1) return {};
    sockaddr_in anyone{};
    anyone.sin_family = AF_INET;
    const std::optional<platform::SocketRecord> found = platform::TcpSocketReached(local, anyone);
    if (!found) return {};
    if (pid > 0 && platform::ProcessHoldsSocket(pid, found->inode, user)) return {Listener::kOurs, found->uid};
    return {Listener::kAnother, found->uid};
}

int FirstFreePort(const std::string& host, int from) {
    for (int port = from; port < from + 200 && port < 65536; ++port)
        if (PortFree(host, port)) return port;
    return 0;
}

// A port of host that no socket is bound to, as the kernel hands one out: unlike a fixed range,
// no one can hold it in advance.  0 when none is to be had.
int PortTheKernelHandsOut(const std::string& host) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return 0;
    // Without SO_REUSEADDR: the kernel passes over ports that sockets holding it share.
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t length = sizeof sa;
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &length) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

// Whose the listener a connection would reach instead of privoxy's is, for the messages.
std::string HolderText(uid_t uid, const std::optional<platform::ProcessUser>& privoxyUser) {
    std::string who = "uid " + std::to_string(uid);
    if (const auto user = platform::DesktopUserOf(uid)) who += ", " + user->name;
    if (privoxyUser && uid == privoxyUser->uid) return "another process of privoxy's own user (" + who + ")";
    if (uid == ::geteuid()) return "another process of this program's user (" + who + ")";
    return "another user's process (" + who + ")";
}

// privoxy's URL patterns: "*.cn" is ".cn" there; a bare name stays.
std::string BypassPattern(std::string host) {
    while (!host.empty() && host.front() == '*') host.erase(0, 1);
    return host + "/";
}

}  // namespace

std::string PrivoxyFolder() {
    const std::wstring appDir = GetAppDir();
    if (appDir.empty()) return "";
    return platform::JoinPath(WideToUtf8(appDir), "temp/privoxy");
}

void RemovePrivoxyFiles(const std::string& dir) {
    platform::RemoveFile(dir + "/config");
    platform::RemoveFile(dir + "/privoxy.log");
    ::rmdir(dir.c_str());
}

namespace {

struct State {
    std::mutex mutex;
    pid_t pid = -1;
    std::string dir;
    std::string host;
    int port = 0;
    // The user it runs as; none when it runs as ours.
    std::optional<platform::ProcessUser> user;
    std::string program = "/usr/sbin/privoxy";

    ~State() { StopLocked(); }

    bool Alive() {
        if (pid <= 0) return false;
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == 0) return true;
        pid = -1;
        return false;
    }

    void StopLocked() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            const int64_t deadline = NowMs() + kStopGraceMs;
            int status = 0;
            while (::waitpid(pid, &status, WNOHANG) == 0) {
                if (NowMs() >= deadline) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                    break;
                }
                ::usleep(10 * 1000);
            }
            pid = -1;
        }
        if (!dir.empty()) {
            RemovePrivoxyFiles(dir);
            dir.clear();
        }
        port = 0;
        host.clear();
        user.reset();
    }

    // One privoxy on this port, as runAs (ourselves when empty), its output to logFd; true once it
    // listens there itself.  False at once when another process took the port first; *why says
    // what went wrong.
    bool Launch(const std::optional<platform::DesktopUser>& runAs, int logFd, const std::string& listenHost,
                int listenPort, std::string* why) {
        const pid_t parent = ::getpid();
        // It enters its folder while still root and reaches the configuration through that working
        // folder (privoxy makes a relative name absolute), whatever the folders above let its
        // user reach.
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--no-daemon"),
                                   const_cast<char*>("/proc/self/cwd/config"), nullptr};
        // Its own environment: ours is root's, with tokens in proxy variables and root's HOME, and
        // its user reads /proc/<pid>/environ.
        char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        char* const env[] = {path, nullptr};
        const std::vector<gid_t> noGroups;
        const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (nullFd < 0) return false;
        const pid_t child = ::fork();
        if (child == 0) {
            // The mask survives exec: a caller that takes SIGTERM through sigwait (connect-runner)
            // would leave privoxy deaf to its stop and to the parent-death signal.
            platform::ResetSignalsForExec();
            ::dup2(nullFd, 0);
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
            ::syscall(SYS_close_range, 3U, ~0U, 0U);
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            // Every local user can reach its port: it never runs as root.
            if (runAs && platform::BecomeDesktopUser(*runAs, noGroups) != 0) ::_exit(127);
            // Set after the change of user, which clears it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            ::execve(argv[0], argv.data(), env);
            ::_exit(127);
        }
        ::close(nullFd);
        if (child < 0) {
            *why = std::string("privoxy could not be started (") + std::strerror(errno) + ")";
            return false;
        }
        pid = child;
        const int64_t deadline = NowMs() + kReadyTimeoutMs;
        *why = "privoxy ended before it listened there";
        while (Alive()) {
            const ListenerSeen listener = WhoListens(pid, user, listenHost, listenPort);
            if (listener.kind == Listener::kOurs) return true;
            // It cannot bind there now: someone took the port between our check and its bind.
            if (listener.kind == Listener::kAnother) {
                *why = HolderText(listener.uid, user) + " listens there";
                break;
            }
            if (NowMs() >= deadline) {
                *why = "privoxy did not listen there within " + std::to_string(kReadyTimeoutMs / 1000) + " s";
                break;
            }
            ::usleep(20 * 1000);
        }
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
        return false;
    }
};

State& GetState() {
    static State state;
    return state;
}

}  // namespace

std::string RenderPrivoxyConfig(int socksVersion, const std::string& socksHost, int socksPort,
                                const std::string& listenHost, int listenPort, const std::string& bypass,
                                const std::string& confDir) {
    std::ostringstream out;
    out << "confdir " << confDir << "\n"
        << "logdir " << confDir << "\n";
    if (platform::IsDirectory("/etc/privoxy/templates")) out << "templdir /etc/privoxy/templates\n";
    out << "listen-address " << listenHost << ":" << listenPort << "\n"
        << "toggle 1\n"
        << "enable-remote-toggle 0\n"
        << "enable-remote-http-toggle 0\n"
        << "enable-edit-actions 0\n"
        << "accept-intercepted-requests 0\n"
        << "forwarded-connect-retries 0\n"
        << (socksVersion == 4 ? "forward-socks4a" : "forward-socks5") << " / " << socksHost << ":" << socksPort
        << " .\n";
    // Later forward lines win, so the direct ones come after the catch-all.
    if (bypass != "unset") {
        std::stringstream list(bypass);
        std::string item;
        while (std::getline(list, item, ';')) {
            const size_t b = item.find_first_not_of(" \t");
            const size_t e = item.find_last_not_of(" \t");
            if (b == std::string::npos) continue;
            out << "forward " << BypassPattern(item.substr(b, e - b + 1)) << " .\n";
        }
    }
    return out.str();
}

bool RemovePrivoxyLeftover() {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Ours while it runs.
    if (s.Alive()) return true;
    const std::string dir = PrivoxyFolder();
    if (dir.empty()) return true;
    RemovePrivoxyFiles(dir);
    return !platform::FileExists(dir);
}

PrivoxyAddress GetPrivoxyAddress() {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.Alive()) return {};
    return {s.host, s.port};
}

std::string SetPrivoxyProgramForTest(const std::string& path) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string previous = s.program;
    s.program = path.empty() ? "/usr/sbin/privoxy" : path;
    return previous;
}

}  // namespace netcfg

int start_privoxy(int socksVersion, const char* socksHost, int socksPort, int /*reserved1*/, int /*reserved2*/,
                  const char* listenHost, int listenPort, const char* bypass) {
    netcfg::State& s = netcfg::GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.StopLocked();
    const std::string socks = socksHost && *socksHost ? socksHost : "127.0.0.1";
    const std::string listen = listenHost && *listenHost ? listenHost : "127.0.0.1";
    if (socksPort <= 0 || socksPort > 65535 || listenPort < 0 || listenPort > 65535) return 1;
    if (::access(s.program.c_str(), X_OK) != 0) return 2;

    // Root runs it as privoxy's own user (Debian's package makes it), else as nobody.
    std::optional<platform::DesktopUser> runAs;
    if (::geteuid() == 0) {
        runAs = platform::DesktopUserNamed("privoxy");
        if (!runAs) runAs = platform::DesktopUserNamed("nobody");
        if (!runAs) {
            std::fprintf(stderr,
                         "Zorvane: the local HTTP proxy is not started: there is neither a \"privoxy\" nor a "
                         "\"nobody\" user to run it as, and it never runs as root\n");
            return 5;
        }
    }

    s.dir = netcfg::PrivoxyFolder();
    if (!s.dir.empty()) {
        // Ours alone: whatever is there was left by a run that ended without stopping it.
        netcfg::RemovePrivoxyFiles(s.dir);
        platform::MakeDirs(platform::DirName(s.dir));
        if (::mkdir(s.dir.c_str(), 0700) != 0) s.dir.clear();
    }
    if (s.dir.empty()) {
        char dirTemplate[] = "/tmp/zorvane-privoxy-XXXXXX";
        if (!::mkdtemp(dirTemplate)) return 3;
        s.dir = dirTemplate;
    }
    // The folder and the configuration stay ours; its user's group may read them, and no one else
    // change them: privoxy reads its configuration again whenever it changes, so whoever could
    // write it (every process of nobody's, where it runs as nobody) could send the browser's
    // traffic to a listener of their own.  privoxy writes nothing there: it logs to the
    // descriptor we hand it, and keeps no other file.
    const UniqueFd log(::open((s.dir + "/privoxy.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    const UniqueFd folder(::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!log || !folder ||
        (runAs && (::fchown(folder.get(), ::geteuid(), runAs->gid) != 0 || ::fchmod(folder.get(), 0750) != 0))) {
        s.StopLocked();
        return 3;
    }
    if (runAs) s.user = platform::ProcessUser{runAs->uid, runAs->gid};
    const std::string configPath = s.dir + "/config";
    // The port asked for, else the first free ones from kPrivoxyFirstPort on and then ports the
    // kernel hands out: any local user can hold a fixed range, and one who listens on its port as
    // privoxy starts would keep it from ever starting.
    const int tries = listenPort ? 1 : netcfg::kPortTries + netcfg::kKernelPortTries;
    int from = netcfg::kPrivoxyFirstPort;
    for (int attempt = 0; attempt < tries; ++attempt) {
        int port = listenPort;
        if (!listenPort) {
            port = attempt < netcfg::kPortTries ? netcfg::FirstFreePort(listen, from) : 0;
            if (port == 0) port = netcfg::PortTheKernelHandsOut(listen);
        }
        if (port == 0) {
            std::fprintf(stderr, "Zorvane: the local HTTP proxy is not started: no port of %s is free\n",
                         listen.c_str());
            break;
        }
        const std::string where = listen + ":" + std::to_string(port);
        const bool last = attempt + 1 == tries;
        std::string why;
        if (!netcfg::PortFree(listen, port)) {
            const netcfg::ListenerSeen holder = netcfg::WhoListens(-1, s.user, listen, port);
            why = holder.kind == netcfg::Listener::kAnother ? netcfg::HolderText(holder.uid, s.user) + " listens there"
                                                            : "it is taken";
        } else {
            const std::string config = netcfg::RenderPrivoxyConfig(socksVersion, socks, socksPort, listen, port,
                                                                   bypass ? bypass : "unset", s.dir);
            // Given to its group through the descriptor before it takes its name.
            const bool written = runAs
                                     ? platform::WriteFileAtomicAs(configPath, config, 0640, {::geteuid(), runAs->gid})
                                     : platform::WriteFileAtomic(configPath, config, 0600, true);
            if (!written) {
                std::fprintf(stderr, "Zorvane: the local HTTP proxy is not started: %s cannot be written (%s)\n",
                             configPath.c_str(), std::strerror(errno));
                break;
            }
            if (s.Launch(runAs, log.get(), listen, port, &why)) {
                s.host = listen;
                s.port = port;
                return 0;
            }
        }
        std::fprintf(stderr, "Zorvane: the local HTTP proxy cannot listen on %s: %s%s\n", where.c_str(), why.c_str(),
                     last ? "" : "; it tries another port");
        if (last) std::fprintf(stderr, "Zorvane: the local HTTP proxy is not started\n");
        from = port + 1;
    }
    s.StopLocked();
    return 4;
}

int is_privoxy_started() {
    netcfg::State& s = netcfg::GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.Alive() && s.port != 0 && netcfg::WhoListens(s.pid, s.user, s.host, s.port).kind == netcfg::Listener::kOurs
               ? 1
               : 0;
}

void stop_privoxy() {
    netcfg::State& s = netcfg::GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.StopLocked();
}
