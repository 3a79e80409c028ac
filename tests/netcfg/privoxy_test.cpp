// The local HTTP proxy: Debian's privoxy as our child, forwarding through the local SOCKS service
// (proxy-runner) to a SOCKS peer (microsocks) and on to an HTTP server, in a namespace of the
// test's own so its ports clash with nobody.
#include "netcfg/privoxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "netcfg_fixture.h"
#include "platform/desktop_user.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "support/env_guard.h"

namespace {

using netcfgtest::InNamespace;

constexpr char kBody[] = "through privoxy\n";

std::string Curl(int proxyPort, uint16_t httpPort, int* status) {
    std::string out;
    *status = testsupport::RunProgram(
        {testsupport::FindProgram("curl"), "-sS", "-f", "--max-time", "20", "-x",
         "http://127.0.0.1:" + std::to_string(proxyPort), "http://127.0.0.1:" + std::to_string(httpPort) + "/page.txt"},
        {}, "", 30000, &out);
    return out;
}

TEST(Privoxy, ForwardsThroughTheLocalServiceAndStops) {
    REQUIRE_NETNS();
    InNamespace([] {
        testsupport::TempDir dir;
        testsupport::WriteTextFile(dir / "www/page.txt", kBody);
        testsupport::HttpFileServer http;
        ASSERT_TRUE(http.Start(dir / "www"));
        testsupport::MicrosocksPeer node;
        ASSERT_TRUE(node.Start(dir.path()));
        testsupport::RunnerNode runnerNode;
        runnerNode.type = 5;
        runnerNode.port = node.port();
        testsupport::ProxyRunnerProcess local;
        ASSERT_TRUE(local.Start(ZORVANE_BUILD_DIR "/proxy-runner", runnerNode, dir.path()));

        ASSERT_EQ(start_privoxy(5, "127.0.0.1", local.port(), 0, 0, "127.0.0.1", 0, "unset"), 0);
        ASSERT_NE(is_privoxy_started(), 0);
        const netcfg::PrivoxyAddress address = netcfg::GetPrivoxyAddress();
        EXPECT_EQ(address.host, "127.0.0.1");
        EXPECT_GE(address.port, netcfg::kPrivoxyFirstPort);

        int status = -1;
        EXPECT_EQ(Curl(address.port, http.port(), &status), kBody);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(http.requestsServed(), 1);

        // With the SOCKS road gone, nothing reaches the server: privoxy does not go direct.
        local.Stop();
        Curl(address.port, http.port(), &status);
        EXPECT_NE(status, 0);
        EXPECT_EQ(http.requestsServed(), 1);

        stop_privoxy();
        EXPECT_EQ(is_privoxy_started(), 0);
        EXPECT_EQ(netcfg::GetPrivoxyAddress().port, 0);
        EXPECT_LT(testsupport::ConnectLoopback(static_cast<uint16_t>(address.port), 500), 0);
    });
}

TEST(Privoxy, TakesTheNextFreePortAndRefusesWhatCannotRun) {
    REQUIRE_NETNS();
    InNamespace([] {
        // Someone holds the first port: the next one is used.
        const int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(netcfg::kPrivoxyFirstPort);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(::listen(squatter, 4), 0);
        ASSERT_EQ(start_privoxy(5, "127.0.0.1", 1080, 0, 0, "127.0.0.1", 0, "unset"), 0);
        EXPECT_EQ(netcfg::GetPrivoxyAddress().port, netcfg::kPrivoxyFirstPort + 1);
        // A port asked for that is taken fails, and leaves nothing running.
        EXPECT_NE(start_privoxy(5, "127.0.0.1", 1080, 0, 0, "127.0.0.1", netcfg::kPrivoxyFirstPort, "unset"), 0);
        EXPECT_EQ(is_privoxy_started(), 0);
        ::close(squatter);

        const std::string previous = netcfg::SetPrivoxyProgramForTest("/nonexistent/privoxy");
        EXPECT_NE(start_privoxy(5, "127.0.0.1", 1080, 0, 0, "127.0.0.1", 0, "unset"), 0);
        EXPECT_EQ(is_privoxy_started(), 0);
        netcfg::SetPrivoxyProgramForTest(previous);
        EXPECT_NE(start_privoxy(5, "127.0.0.1", 0, 0, 0, "127.0.0.1", 0, "unset"), 0);
    });
}

// The fields of /proc/PID/status, their values without the surrounding blanks.
std::map<std::string, std::string> ProcStatus(pid_t pid) {
    std::map<std::string, std::string> fields;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const size_t b = line.find_first_not_of(" \t", colon + 1);
        const size_t e = line.find_last_not_of(" \t");
        fields[line.substr(0, colon)] = b == std::string::npos ? "" : line.substr(b, e - b + 1);
    }
    return fields;
}

// Our one child is privoxy; -1 when there is none.
pid_t PrivoxyPid() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::atoi(name.c_str());
        if (ProcStatus(pid)["PPid"] == std::to_string(::getpid())) return pid;
    }
    return -1;
}

// A listening socket of this process on 127.0.0.1:port.
UniqueFd ListenOn(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in sa = testsupport::Loopback(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 16) != 0)
        return UniqueFd();
    return fd;
}

// The moment privoxy binds, held open: privoxy's stand-in runs as privoxy would and, on the first
// port, asks the test (through the FIFO "ask") to take that port, waits until it has (FIFO
// "taken"), and stays without listening, as privoxy is between its start and its bind.  On any
// other port it is privoxy.  The test's listener is another process's as privoxy sees it, and the
// one a browser told of that port would reach.
class PortTakenAsPrivoxyBinds {
public:
    PortTakenAsPrivoxyBinds() {
        ::chmod(dir_.path().c_str(), 0755);
        for (const std::string& fifo : {ask_, taken_}) {
            EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            ::chmod(fifo.c_str(), 0666);
        }
        const std::string script = dir_ / "privoxy";
        testsupport::WriteTextFile(script,
                                   "#!/bin/sh\n"
                                   "port=$(sed -n 's/^listen-address 127\\.0\\.0\\.1:\\([0-9]*\\)$/\\1/p' config)\n"
                                   "if [ \"$port\" = " +
                                       std::to_string(netcfg::kPrivoxyFirstPort) +
                                       " ]; then\n"
                                       "    echo \"$port\" > " +
                                       ask_ +
                                       "\n"
                                       "    read taken < " +
                                       taken_ +
                                       "\n"
                                       "    exec sleep 60\n"
                                       "fi\n"
                                       "exec /usr/sbin/privoxy \"$@\"\n");
        ::chmod(script.c_str(), 0755);
        previous_ = netcfg::SetPrivoxyProgramForTest(script);
        thread_ = std::thread([this] { TakeThePortWhenAsked(); });
    }
    ~PortTakenAsPrivoxyBinds() {
        TakenPort();
        netcfg::SetPrivoxyProgramForTest(previous_);
    }

    // The port the test took, 0 when it was not asked; call once privoxy has been stopped.
    uint16_t TakenPort() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return taken_port_;
    }

private:
    void TakeThePortWhenAsked() {
        const UniqueFd ask(::open(ask_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        std::string text;
        testsupport::WaitFor(
            [&] {
                char buffer[16];
                const ssize_t n = ::read(ask.get(), buffer, sizeof buffer);
                if (n > 0) text.append(buffer, static_cast<size_t>(n));
                return text.find('\n') != std::string::npos || done_;
            },
            20000, 2);
        const int port = std::atoi(text.c_str());
        if (text.empty() || port <= 0 || port > 65535) return;
        listener_ = ListenOn(static_cast<uint16_t>(port));
        if (!listener_) return;
        taken_port_ = static_cast<uint16_t>(port);
        UniqueFd taken;
        testsupport::WaitFor(
            [&] {
                taken.reset(::open(taken_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
                return taken.valid() || done_;
            },
            20000, 2);
        // Not read when privoxy was given up on at once.
        if (taken) [[maybe_unused]]
            const ssize_t n = ::write(taken.get(), "1\n", 2);
    }

    testsupport::TempDir dir_;
    const std::string ask_ = dir_ / "ask", taken_ = dir_ / "taken";
    std::string previous_;
    UniqueFd listener_;
    uint16_t taken_port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Another process takes the chosen port between the check that it is free and privoxy's own bind
// (a local user who binds it for 2 ms every 2 ms wins that gap now and then): privoxy is not
// ready, however well a connect to that port goes.  Choosing the port itself it goes on to the
// next one; on the port asked for it fails.  Never is the other process's port reported.
TEST(Privoxy, APortAnotherProcessTookAsPrivoxyBindsIsNeverReported) {
    REQUIRE_NETNS();
    InNamespace([] {
        const struct {
            int listenPort;
            bool starts;
        } cases[] = {{0, true}, {netcfg::kPrivoxyFirstPort, false}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.listenPort);
            PortTakenAsPrivoxyBinds race;
            const int status = start_privoxy(5, "127.0.0.1", 1080, 0, 0, "127.0.0.1", c.listenPort, "unset");
            const netcfg::PrivoxyAddress address = netcfg::GetPrivoxyAddress();
            const int started = is_privoxy_started();
            stop_privoxy();
            ASSERT_EQ(race.TakenPort(), netcfg::kPrivoxyFirstPort) << "the port was not taken as privoxy bound";
            if (c.starts) {
                EXPECT_EQ(status, 0);
                EXPECT_EQ(address.port, netcfg::kPrivoxyFirstPort + 1);
                EXPECT_NE(started, 0);
            } else {
                EXPECT_NE(status, 0);
                EXPECT_EQ(address.port, 0);
                EXPECT_EQ(started, 0);
            }
        }
    });
}

// privoxy reads its configuration again when it changes (its folder is its user's) and then
// listens where it says: the port it left is no longer its own, whoever listens there now.
TEST(Privoxy, IsNotStartedWhenItsPortIsAnotherProcesssListener) {
    REQUIRE_NETNS();
    InNamespace([] {
        ASSERT_EQ(start_privoxy(5, "127.0.0.1", 1080, 0, 0, "127.0.0.1", 0, "unset"), 0);
        const int port = netcfg::GetPrivoxyAddress().port;
        ASSERT_NE(is_privoxy_started(), 0);
        const std::string config = "/proc/" + std::to_string(PrivoxyPid()) + "/cwd/config";
        std::string text = testsupport::ReadWholeFile(config);
        const std::string from = "listen-address 127.0.0.1:" + std::to_string(port) + "\n";
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, from.size(), "listen-address 127.0.0.1:" + std::to_string(port + 1) + "\n");
        struct stat before {};
        ASSERT_EQ(::stat(config.c_str(), &before), 0);
        ASSERT_TRUE(testsupport::WriteWholeFile(config, text));
        // A change privoxy sees whatever the granularity of its clock.
        const timespec times[2] = {{before.st_atim.tv_sec + 10, 0}, {before.st_mtim.tv_sec + 10, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, config.c_str(), times, 0), 0);
        // It reads the configuration again as a request comes.
        int status = -1;
        Curl(port, 1, &status);
        ASSERT_TRUE(testsupport::WaitForTcpPort(static_cast<uint16_t>(port + 1), 10000));
        const UniqueFd other = ListenOn(static_cast<uint16_t>(port));
        ASSERT_TRUE(other);

        EXPECT_EQ(is_privoxy_started(), 0);
        stop_privoxy();
    });
}

// A caller that blocks SIGTERM to take it through sigwait must not pass the block on: privoxy
// would then outlive its stop and its parent.  privoxy itself blocks every signal for a moment
// while it takes a connection (the readiness check's among them), so the mask counts once it is
// back to waiting.
TEST(Privoxy, RunsWithNoSignalBlockedWhateverItsStarterBlocks) {
    REQUIRE_NETNS();
    InNamespace([] {
        sigset_t term, old;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
        ASSERT_EQ(start_privoxy(5, "127.0.0.1", 1080, 0, 0, "127.0.0.1", 0, "unset"), 0);
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        const pid_t pid = PrivoxyPid();
        std::string blocked;
        const bool none =
            pid > 0 && testsupport::WaitFor(
                           [&] {
                               blocked = ProcStatus(pid)["SigBlk"];
                               return !blocked.empty() && blocked.find_first_not_of('0') == std::string::npos;
                           },
                           5000, 5);
        stop_privoxy();
        ASSERT_GT(pid, 0) << "no child found";
        EXPECT_TRUE(none) << blocked;
    });
}

// From here on chown, lchown and fchownat fail with EPERM in this process; fchown works.
void ForbidChangingOwnersByName() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_chown, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_lchown, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchownat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program), 0);
    ASSERT_NE(::lchown("/", 0, 0), 0);
}

// Every local user can reach its port, so it never runs as root: it runs as privoxy's own user, and
// its folder and configuration are for that user alone, even in a program folder below one that
// only root may enter.
TEST(Privoxy, RunsAsItsOwnUserWithFilesForThatUserAlone) {
    REQUIRE_NETNS();
    InNamespace([] {
        auto user = platform::DesktopUserNamed("privoxy");
        if (!user) user = platform::DesktopUserNamed("nobody");
        ASSERT_TRUE(user);
        testsupport::TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
        const std::string programDir = dir / "program";
        ASSERT_TRUE(platform::MakeDirs(programDir));
        SetAppDir(Utf8ToWide(programDir));
        // The folder is that user's, who may swap any name in it for a link or another file:
        // what is made over to the user is changed through a descriptor, never by a name there.
        ForbidChangingOwnersByName();

        ASSERT_EQ(start_privoxy(5, "127.0.0.1", 1080, 0, 0, "127.0.0.1", 0, "unset"), 0);
        EXPECT_NE(is_privoxy_started(), 0);
        std::map<std::string, std::string> status = ProcStatus(PrivoxyPid());
        const std::string uid = std::to_string(user->uid), gid = std::to_string(user->gid);
        EXPECT_EQ(status["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
        EXPECT_EQ(status["Gid"], gid + "\t" + gid + "\t" + gid + "\t" + gid);
        EXPECT_EQ(status["Groups"], "");

        const std::string folder = programDir + "/temp/privoxy";
        const struct {
            std::string path;
            uid_t owner;
            mode_t mode;
        } files[] = {
            {folder, user->uid, 0700},
            {folder + "/config", user->uid, 0600},
            {folder + "/privoxy.log", 0, 0600},  // written through the descriptor we hand it
        };
        for (const auto& f : files) {
            SCOPED_TRACE(f.path);
            struct stat st {};
            ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, f.owner);
            EXPECT_EQ(st.st_mode & 07777, f.mode);
        }
        stop_privoxy();
        EXPECT_FALSE(platform::FileExists(folder));
    });
}

// Its user may read /proc/<pid>/environ: nothing of its starter's environment, which is root's
// with tokens in proxy variables, reaches it.
TEST(Privoxy, StartsWithAnEnvironmentOfItsOwn) {
    REQUIRE_NETNS();
    InNamespace([] {
        testsupport::EnvGuard env;
        env.Set("HTTPS_PROXY", "http://user:TOKEN-5e1f0c@proxy.invalid:3128");
        env.Set("HOME", "/root");
        std::set<std::string> ours;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            ours.insert(text.substr(0, text.find('=')));
        }
        ASSERT_EQ(start_privoxy(5, "127.0.0.1", 1080, 0, 0, "127.0.0.1", 0, "unset"), 0);
        const std::string itsOwn = testsupport::ReadWholeFile("/proc/" + std::to_string(PrivoxyPid()) + "/environ");
        stop_privoxy();
        ASSERT_FALSE(itsOwn.empty());
        EXPECT_EQ(itsOwn.find("TOKEN-5e1f0c"), std::string::npos);
        std::istringstream entries(itsOwn);
        for (std::string entry; std::getline(entries, entry, '\0');) {
            const std::string name = entry.substr(0, entry.find('='));
            EXPECT_TRUE(name == "PATH" || ours.count(name) == 0) << entry;
        }
    });
}

TEST(Privoxy, ConfigurationForwardsEverythingAndBypassesListedHosts) {
    struct Case {
        int socksVersion;
        const char* bypass;
        std::vector<std::string> forwardLines;
    };
    const Case cases[] = {
        {5, "unset", {"forward-socks5 / 127.0.0.1:16666 ."}},
        {4, "unset", {"forward-socks4a / 127.0.0.1:16666 ."}},
        {5, "localhost; *.cn;;", {"forward-socks5 / 127.0.0.1:16666 .", "forward localhost/ .", "forward .cn/ ."}},
    };
    for (const Case& c : cases) {
        const std::string config =
            netcfg::RenderPrivoxyConfig(c.socksVersion, "127.0.0.1", 16666, "127.0.0.1", 8118, c.bypass, "/d");
        SCOPED_TRACE(config);
        EXPECT_NE(config.find("listen-address 127.0.0.1:8118\n"), std::string::npos);
        std::vector<std::string> forwards;
        std::istringstream in(config);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("forward", 0) == 0 && line.rfind("forwarded-", 0) != 0) forwards.push_back(line);
        // Order matters: privoxy lets the last matching line win.
        EXPECT_EQ(forwards, c.forwardLines);
    }
}

// With neither user it does not start (never as root), and standard error says why.
TEST(Privoxy, SaysWhyItDoesNotStartWithoutAUserToRunAs) {
    REQUIRE_NETNS();
    const int rc = testsupport::RunWithEtcOverlay(true, [](const std::string& scratch) {
        // /etc is an overlay of this process's own; "files" alone, or systemd would make up nobody.
        std::string passwd;
        std::istringstream in(testsupport::ReadWholeFile("/etc/passwd"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("privoxy:", 0) != 0 && line.rfind("nobody:", 0) != 0) passwd += line + "\n";
        testsupport::WriteTextFile("/etc/passwd", passwd);
        testsupport::WriteTextFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\n");
        EXPECT_FALSE(platform::DesktopUserNamed("privoxy"));
        EXPECT_FALSE(platform::DesktopUserNamed("nobody"));

        const std::string log = scratch + "/stderr";
        const int saved = ::dup(STDERR_FILENO);
        const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDERR_FILENO);
        const int status = start_privoxy(5, "127.0.0.1", 1080, 0, 0, "127.0.0.1", 0, "unset");
        ::dup2(saved, STDERR_FILENO);
        ::close(file);
        ::close(saved);
        EXPECT_EQ(status, 5);
        EXPECT_EQ(is_privoxy_started(), 0);
        EXPECT_EQ(testsupport::ReadWholeFile(log),
                  "Zorvane: the local HTTP proxy is not started: there is neither a \"privoxy\" nor a \"nobody\" "
                  "user to run it as, and it never runs as root\n");
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay file system here";
    EXPECT_EQ(rc, 0) << "see the failures printed above";
}

}  // namespace
