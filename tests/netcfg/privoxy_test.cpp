// The local HTTP proxy: Debian's privoxy as our child, forwarding through the local SOCKS service
// (proxy-runner) to a SOCKS peer (microsocks) and on to an HTTP server, in a namespace of the
// test's own so its ports clash with nobody.
#include "netcfg/privoxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "netcfg_fixture.h"
#include "platform/desktop_user.h"
#include "platform/fs.h"
#include "platform/paths.h"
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

// Makes the folder of privoxy's stand-in (which runs as privoxy's user) enterable, and in it the
// FIFOs through which it talks to the test, open to any user.
void MakeStandInFifos(const testsupport::TempDir& dir, std::initializer_list<std::string> fifos) {
    ::chmod(dir.path().c_str(), 0755);
    for (const std::string& fifo : fifos) {
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ::chmod(fifo.c_str(), 0666);
    }
}

// Reads what privoxy's stand-in writes to the FIFO into text until a whole line is there (or
// `done` comes, or the time is up).
void WaitForALine(int fifo, std::string& text, const std::atomic<bool>& done, int timeoutMs) {
    testsupport::WaitFor(
        [&] {
            char buffer[64];
            const ssize_t n = ::read(fifo, buffer, sizeof buffer);
            if (n > 0) text.append(buffer, static_cast<size_t>(n));
            return text.find('\n') != std::string::npos || done;
        },
        timeoutMs, 2);
}

// Lets privoxy's stand-in waiting to read the FIFO go on: a line, once it reads there (none when
// `done` comes first, as when privoxy gave up on it).
void LetTheStandInGoOn(const std::string& fifo, const std::atomic<bool>& done) {
    UniqueFd go;
    testsupport::WaitFor(
        [&] {
            go.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            return go.valid() || done;
        },
        20000, 2);
    if (go) [[maybe_unused]]
        const ssize_t n = ::write(go.get(), "1\n", 2);
}

// The moment privoxy binds, held open: privoxy's stand-in runs as privoxy would and, on the first
// port, asks the test (through the FIFO "ask") to take that port, waits until it has (FIFO
// "taken"), and stays without listening, as privoxy is between its start and its bind.  On any
// other port it is privoxy.  The test's listener is another process's as privoxy sees it, and the
// one a browser told of that port would reach.
class PortTakenAsPrivoxyBinds {
public:
    PortTakenAsPrivoxyBinds() {
        MakeStandInFifos(dir_, {ask_, taken_});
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
        WaitForALine(ask.get(), text, done_, 20000);
        const int port = std::atoi(text.c_str());
        if (text.empty() || port <= 0 || port > 65535) return;
        listener_ = ListenOn(static_cast<uint16_t>(port));
        if (!listener_) return;
        taken_port_ = static_cast<uint16_t>(port);
        LetTheStandInGoOn(taken_, done_);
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

// What this process writes to standard error from now until Finish.
class StandardErrorCapture {
public:
    StandardErrorCapture() : saved_(::dup(STDERR_FILENO)) {
        const UniqueFd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ::dup2(file.get(), STDERR_FILENO);
    }
    ~StandardErrorCapture() { Finish(); }
    std::string Finish() {
        if (saved_) {
            ::dup2(saved_.get(), STDERR_FILENO);
            saved_.reset();
        }
        return testsupport::ReadWholeFile(path_);
    }

private:
    testsupport::TempDir dir_;
    const std::string path_ = dir_ / "stderr";
    UniqueFd saved_;
};

// A local user who holds every port of the range privoxy starts from: bound with SO_REUSEADDR and
// not listening, each passes the check that it is free.  On the port privoxy is started on it
// listens before privoxy binds (privoxy's stand-in tells it the port and then waits, as one who
// watches privoxy's program being started learns the moment), and wins it.  On a port outside its
// range the stand-in is privoxy.
class SquatterOnTheWholeRange {
public:
    static constexpr int kPorts = 120;

    explicit SquatterOnTheWholeRange(uid_t uid) {
        MakeStandInFifos(dir_, {ask_, go_});
        sockets_ = testsupport::SocketsAs(uid, AF_INET, SOCK_STREAM, kPorts);
        bound_ = sockets_.size() == kPorts;
        for (int i = 0; bound_ && i < kPorts; ++i) {
            const int one = 1;
            ::setsockopt(sockets_[i].get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            const sockaddr_in sa = testsupport::Loopback(static_cast<uint16_t>(netcfg::kPrivoxyFirstPort + i));
            bound_ = ::bind(sockets_[i].get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
        }
        const std::string script = dir_ / "privoxy";
        testsupport::WriteTextFile(script,
                                   "#!/bin/sh\n"
                                   "port=$(sed -n 's/^listen-address 127\\.0\\.0\\.1:\\([0-9]*\\)$/\\1/p' config)\n"
                                   "echo \"$port\" > " +
                                       ask_ + "\nread go < " + go_ + "\nexec /usr/sbin/privoxy \"$@\"\n");
        ::chmod(script.c_str(), 0755);
        previous_ = netcfg::SetPrivoxyProgramForTest(script);
        // Open before privoxy's first start, so its stand-in never waits for a reader.
        ask_fd_.reset(::open(ask_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        thread_ = std::thread([this] { Serve(); });
    }
    ~SquatterOnTheWholeRange() {
        done_ = true;
        thread_.join();
        netcfg::SetPrivoxyProgramForTest(previous_);
    }

    bool Ready() const { return bound_ && ask_fd_.valid(); }
    // The ports it listened on as privoxy started there; read once privoxy is stopped.
    std::vector<int> Taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }
    // Its sockets a connection has reached.
    int Received() {
        int received = 0;
        for (UniqueFd& fd : sockets_) {
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) ++received;
        }
        return received;
    }

private:
    void Serve() {
        std::string text;
        while (!done_) {
            WaitForALine(ask_fd_.get(), text, done_, 60000);
            for (size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1))
                Answer(std::atoi(text.substr(0, end).c_str()));
        }
    }

    void Answer(int port) {
        const int index = port - netcfg::kPrivoxyFirstPort;
        if (index >= 0 && index < kPorts && ::listen(sockets_[index].get(), 16) == 0) {
            // Its stand-in waits until privoxy gives up on it.
            std::lock_guard<std::mutex> lock(mutex_);
            taken_.push_back(port);
            return;
        }
        LetTheStandInGoOn(go_, done_);
    }

    testsupport::TempDir dir_;
    const std::string ask_ = dir_ / "ask", go_ = dir_ / "go";
    std::string previous_;
    std::vector<UniqueFd> sockets_;
    bool bound_ = false;
    UniqueFd ask_fd_;
    std::mutex mutex_;
    std::vector<int> taken_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Any local user can hold the ports privoxy starts from, and listen on the one it is started on
// first.  That user keeps the port taken and nothing more: privoxy goes on to a port the kernel
// hands out, standard error names each port taken and who holds it, and no connection reaches
// that user.  A port asked for that such a user takes fails, saying so.
TEST(Privoxy, AUserHoldingItsPortRangeNeitherKeepsItFromStartingNorReceivesAConnection) {
    REQUIRE_NETNS();
    InNamespace([] {
        const auto squatterUser = platform::DesktopUserNamed("daemon");
        ASSERT_TRUE(squatterUser);
        const std::string takenBy =
            ": another user's process (uid " + std::to_string(squatterUser->uid) + ", daemon) listens there";
        const struct {
            int listenPort;
            bool starts;
        } cases[] = {{0, true}, {netcfg::kPrivoxyFirstPort, false}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.listenPort);
            SquatterOnTheWholeRange squatter(squatterUser->uid);
            ASSERT_TRUE(squatter.Ready());
            StandardErrorCapture standardError;
            const int status = start_privoxy(5, "127.0.0.1", 1080, 0, 0, "127.0.0.1", c.listenPort, "unset");
            const std::string said = standardError.Finish();
            const netcfg::PrivoxyAddress address = netcfg::GetPrivoxyAddress();
            const int started = is_privoxy_started();
            const int received = squatter.Received();
            stop_privoxy();
            const std::vector<int> taken = squatter.Taken();
            ASSERT_FALSE(taken.empty()) << "privoxy was never started on a port of the range";
            EXPECT_EQ(taken.front(), netcfg::kPrivoxyFirstPort);
            for (const int port : taken)
                EXPECT_NE(said.find("cannot listen on 127.0.0.1:" + std::to_string(port) + takenBy), std::string::npos)
                    << said;
            if (c.starts) {
                EXPECT_EQ(status, 0) << said;
                EXPECT_NE(started, 0);
                EXPECT_TRUE(address.port < netcfg::kPrivoxyFirstPort ||
                            address.port >= netcfg::kPrivoxyFirstPort + SquatterOnTheWholeRange::kPorts)
                    << address.port;
            } else {
                EXPECT_NE(status, 0);
                EXPECT_EQ(started, 0);
                EXPECT_EQ(taken, std::vector<int>{netcfg::kPrivoxyFirstPort});
                EXPECT_NE(said.find("the local HTTP proxy is not started"), std::string::npos) << said;
            }
            EXPECT_EQ(received, 0);
        }
    });
}

// privoxy reads its configuration again when it changes (as root, the only one who may, rewrites
// it) and then listens where it says: the port it left is no longer its own, whoever listens there
// now.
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

// Every local user can reach its port, so it never runs as root: it runs as privoxy's own user.
// Its folder and configuration stay root's, its user's group may read them (it reaches them
// through its working folder, even in a program folder below one only root may enter) and only
// root changes them; its output goes to the log descriptor we hand it.
TEST(Privoxy, RunsAsItsOwnUserWithFilesThatUserMayReadButNotChange) {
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
        // Whatever is made over to another user or group is changed through a descriptor, never by
        // a name someone could have swapped.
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
            gid_t group;
            mode_t mode;
        } files[] = {
            {folder, user->gid, 0750},
            {folder + "/config", user->gid, 0640},
            {folder + "/privoxy.log", 0, 0600},  // written through the descriptor we hand it
        };
        for (const auto& f : files) {
            SCOPED_TRACE(f.path);
            struct stat st {};
            ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0U);
            EXPECT_EQ(st.st_gid, f.group);
            EXPECT_EQ(st.st_mode & 07777, f.mode);
        }
        stop_privoxy();
        EXPECT_FALSE(platform::FileExists(folder));
    });
}

// The changes a process of this user made in privoxy's folder, reached as such a process reaches
// it: through /proc/<privoxy>/cwd, whatever the folders above let it enter ("cannot read config"
// as well when it could not read the configuration, which privoxy must).  theirs is a folder of
// that user's own on the same file system, where it writes the file it puts in place of the
// configuration.
std::vector<std::string> ChangesItsUserMakes(pid_t privoxy, const platform::DesktopUser& user,
                                             const std::string& theirs) {
    const std::string cwd = "/proc/" + std::to_string(privoxy) + "/cwd";
    const std::string planted = theirs + "/config";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {"pipe"};
    const pid_t child = ::fork();
    if (child == 0) {
        const auto report = [&](const char* what) {
            [[maybe_unused]] const ssize_t n = ::write(out[1], what, std::strlen(what));
            [[maybe_unused]] const ssize_t m = ::write(out[1], "\n", 1);
        };
        if (platform::BecomeDesktopUser(user, {}) != 0 || ::chdir(cwd.c_str()) != 0) {
            report("become its user");
            ::_exit(1);
        }
        const int readable = ::open("config", O_RDONLY | O_CLOEXEC);
        if (readable < 0) report("cannot read config");
        constexpr char kForward[] = "forward-socks5 / 127.0.0.1:1 .\n";
        const int writable = ::open("config", O_WRONLY | O_APPEND | O_CLOEXEC);
        if (writable >= 0 && ::write(writable, kForward, sizeof kForward - 1) > 0) report("write config");
        if (::chmod("config", 0666) == 0) report("chmod config");
        if (::open("planted", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644) >= 0) report("create an entry");
        const int own = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (own >= 0 && ::write(own, kForward, sizeof kForward - 1) > 0 && ::rename(planted.c_str(), "config") == 0)
            report("replace config");
        if (::rename("config", "moved") == 0) report("rename config");
        if (::unlink("config") == 0) report("unlink config");
        if (::unlink("privoxy.log") == 0) report("unlink privoxy.log");
        if (::chmod(".", 0777) == 0) report("chmod folder");
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;)
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    ::close(out[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    std::vector<std::string> changes;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) changes.push_back(line);
    if (child < 0) changes.push_back("fork");
    return changes;
}

// A copy of /etc/passwd without these users, in RunWithEtcOverlay's body; "files" alone, or
// systemd would make up nobody.
void WithoutUsers(const std::set<std::string>& names) {
    std::string passwd;
    std::istringstream in(testsupport::ReadWholeFile("/etc/passwd"));
    for (std::string line; std::getline(in, line);)
        if (names.count(line.substr(0, line.find(':'))) == 0) passwd += line + "\n";
    testsupport::WriteTextFile("/etc/passwd", passwd);
    testsupport::WriteTextFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\n");
}

// privoxy reads its configuration again whenever it changes: a forward line another process of
// its user wrote there would send the browser's traffic to that process.  Where privoxy runs as
// nobody, every process of nobody's is such a process.  They may read the folder and the
// configuration (nothing secret is in it), and change none of it: not the file, not its mode,
// not an entry of the folder.
TEST(Privoxy, ItsUserCanReadButNeitherChangeNorReplaceItsConfiguration) {
    REQUIRE_NETNS();
    const auto check = [](const std::string& runsAs) {
        const auto user = platform::DesktopUserNamed(runsAs);
        EXPECT_TRUE(user);
        if (!user) return 1;
        testsupport::TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const std::string programDir = dir / "program", theirs = dir / "theirs";
        EXPECT_TRUE(platform::MakeDirs(programDir));
        EXPECT_EQ(::mkdir(theirs.c_str(), 0700), 0);
        EXPECT_EQ(::chown(theirs.c_str(), user->uid, user->gid), 0);
        SetAppDir(Utf8ToWide(programDir));
        EXPECT_EQ(start_privoxy(5, "127.0.0.1", 1080, 0, 0, "127.0.0.1", 0, "unset"), 0);
        const pid_t pid = PrivoxyPid();
        EXPECT_GT(pid, 0);
        if (pid <= 0) return 1;
        const std::string uid = std::to_string(user->uid);
        EXPECT_EQ(ProcStatus(pid)["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
        const std::string config = programDir + "/temp/privoxy/config";
        const std::string before = testsupport::ReadWholeFile(config);

        EXPECT_EQ(ChangesItsUserMakes(pid, *user, theirs), std::vector<std::string>{});
        EXPECT_EQ(testsupport::ReadWholeFile(config), before);
        EXPECT_NE(is_privoxy_started(), 0);
        stop_privoxy();
        return ::testing::Test::HasFailure() ? 1 : 0;
    };
    // As Debian's package makes it.
    if (platform::DesktopUserNamed("privoxy")) {
        SCOPED_TRACE("privoxy");
        EXPECT_EQ(testsupport::RunInNewNetnsWithSys([&] { return check("privoxy"); }), 0)
            << "see the failures printed above";
    }
    SCOPED_TRACE("nobody");
    const int rc = testsupport::RunWithEtcOverlay(true, [&](const std::string&) {
        WithoutUsers({"privoxy"});
        return check("nobody");
    });
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay file system here (nobody's case)";
    EXPECT_EQ(rc, 0) << "see the failures printed above";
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

// Root in a container, or in a service whose unit drops it, lacks CAP_SYS_PTRACE, without which
// it cannot read another user's descriptors: privoxy, which runs as a user of its own, must still
// start and be known by its own listener, and a process that took its port must still never be
// reported nor reached.  The tests that show it run again in a process whose bounding set lacks
// that right.
TEST(Privoxy, StartsAndKnowsItsOwnListenerWithoutTheRightToTraceItsUser) {
    REQUIRE_NETNS();
    const std::string setpriv = testsupport::FindProgram("setpriv");
    ASSERT_FALSE(setpriv.empty()) << "no setpriv";
    const auto withoutTheRight = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {setpriv, "--bounding-set", "-sys_ptrace", "--inh-caps", "-sys_ptrace", "--"});
        return argv;
    };
    std::string status;
    ASSERT_EQ(testsupport::RunProgram(withoutTheRight({"/bin/cat", "/proc/self/status"}), {}, "", 10000, &status), 0);
    const size_t capEff = status.find("CapEff:");
    ASSERT_NE(capEff, std::string::npos) << status;
    const unsigned long long effective = std::strtoull(status.c_str() + capEff + 7, nullptr, 16);
    ASSERT_EQ(effective & (1ULL << CAP_SYS_PTRACE), 0u) << status;
    ASSERT_NE(effective & (1ULL << CAP_NET_ADMIN), 0u) << status;

    const std::string tests[] = {
        "Privoxy.ForwardsThroughTheLocalServiceAndStops",
        "Privoxy.APortAnotherProcessTookAsPrivoxyBindsIsNeverReported",
        "Privoxy.AUserHoldingItsPortRangeNeitherKeepsItFromStartingNorReceivesAConnection",
    };
    std::string filter;
    for (const std::string& test : tests) filter += (filter.empty() ? "" : ":") + test;
    std::string output;
    const int rc = testsupport::RunProgram(withoutTheRight({platform::ExecutablePath(), "--gtest_filter=" + filter}),
                                           {}, "", testsupport::ScaledMs(100000), &output);
    EXPECT_EQ(rc, 0) << output;
    for (const std::string& test : tests)
        EXPECT_NE(output.find("[       OK ] " + test + " ("), std::string::npos) << test;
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
        WithoutUsers({"privoxy", "nobody"});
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
