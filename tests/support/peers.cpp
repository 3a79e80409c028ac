#include "support/peers.h"

#include "support/deadline.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

extern char** environ;

namespace testsupport {

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

std::vector<UniqueFd> SocketsAs(uid_t uid, int family, int type, size_t count) {
    std::vector<UniqueFd> sockets;
    std::thread([&] {
        const uid_t before = static_cast<uid_t>(setfsuid(uid));
        if (static_cast<uid_t>(setfsuid(uid)) == uid) {
            while (sockets.size() < count) {
                UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
                if (!fd) break;
                sockets.push_back(std::move(fd));
            }
        }
        setfsuid(before);
    }).join();
    return sockets;
}

UniqueFd SocketAs(uid_t uid, int family, int type) {
    std::vector<UniqueFd> one = SocketsAs(uid, family, type, 1);
    return one.empty() ? UniqueFd() : std::move(one.front());
}

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint16_t PickFreePort(int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr = Loopback(0);
    uint16_t port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// Waits for the pid without blocking past the deadline; the status when it ended.
std::optional<int> ReapWithin(pid_t pid, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        if (MsLeft(deadline) == 0) return std::nullopt;
        SleepMs(10);
    }
}

// Inodes of the IPv4 sockets in a /proc/net table bound to the port on 127.0.0.1 or 0.0.0.0;
// with `state` only those in that state ("0A": listening).
std::set<unsigned long> SocketInodes(const char* table, uint16_t port, const char* state) {
    std::set<unsigned long> inodes;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || (state != nullptr && st != state)) continue;
        // The address as the kernel stores it, in network order printed as a host word.
        const std::string address = local.substr(0, colon);
        if (address != "0100007F" && address != "00000000") continue;
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
    }
    return inodes;
}

// True when one of the process's descriptors is one of the sockets.
bool HoldsSocket(pid_t pid, const std::set<unsigned long>& inodes) {
    if (inodes.empty()) return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || target.compare(0, 8, "socket:[") != 0) continue;
        if (inodes.count(std::strtoul(target.c_str() + 8, nullptr, 10))) return true;
    }
    return false;
}

// Distinct log names for every peer a test process starts: two peers in one folder never share a
// log, even when they were handed the same port.
std::string LogName(const std::string& workDir, const std::string& program, uint16_t port = 0) {
    static std::atomic<unsigned> serial{0};
    const std::string portPart = port != 0 ? "-" + std::to_string(port) : "";
    return workDir + "/" + program + portPart + "-" + std::to_string(++serial) + ".log";
}

// Starts a program on a port picked free and waits until it listens there itself; tries three
// ports, since another program may take one between the pick and the bind.  `start` starts
// the program for the port and returns false when it cannot.
bool StartOnPickedPort(PeerProcess& process, bool udp, int timeoutMs, uint16_t& portOut,
                       const std::function<bool(uint16_t)>& start) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const uint16_t port = PickFreeTcpPort();
        if (port == 0) continue;
        if (!start(port)) return false;
        if (WaitUntilListening(process, port, udp, timeoutMs)) {
            portOut = port;
            return true;
        }
        process.Stop();
    }
    return false;
}

}  // namespace

bool WaitUntilListening(PeerProcess& process, uint16_t port, bool udp, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ScaledMs(timeoutMs));
    for (;;) {
        if (!process.Running()) return false;
        const pid_t pid = process.pid();
        if (HoldsSocket(pid, SocketInodes("/proc/net/tcp", port, "0A")) &&
            (!udp || HoldsSocket(pid, SocketInodes("/proc/net/udp", port, nullptr))))
            return true;
        if (MsLeft(deadline) == 0) return false;
        SleepMs(20);
    }
}

ClosedTcpPort::ClosedTcpPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port_ = ntohs(addr.sin_port);
}

void ClosedTcpPort::Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

uint16_t ReserveClosedTcpPort() {
    // Never released: the port stays dead for every test of the program.
    static std::mutex mutex;
    static std::vector<std::unique_ptr<ClosedTcpPort>>* held = new std::vector<std::unique_ptr<ClosedTcpPort>>;
    std::lock_guard<std::mutex> lock(mutex);
    held->push_back(std::make_unique<ClosedTcpPort>());
    return held->back()->port();
}

uint16_t PickFreeTcpPort() {
    return PickFreePort(SOCK_STREAM);
}
uint16_t PickFreeUdpPort() {
    return PickFreePort(SOCK_DGRAM);
}

int ConnectLoopback(uint16_t port, int timeoutMs) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr = Loopback(port);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (r != 0 && errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (::poll(&pfd, 1, timeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            r = 0;
    }
    if (r != 0) {
        ::close(fd);
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool WaitForTcpPort(uint16_t port, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int fd = ConnectLoopback(port, 500);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (MsLeft(deadline) == 0) return false;
        SleepMs(20);
    }
}

std::string FindProgram(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = ::getenv("PATH")) {
        std::stringstream ss(path);
        std::string dir;
        while (std::getline(ss, dir, ':'))
            if (!dir.empty()) dirs.push_back(dir);
    }
    dirs.insert(dirs.end(), {"/usr/local/sbin", "/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    for (const auto& dir : dirs) {
        std::string full = dir + "/" + name;
        if (::access(full.c_str(), X_OK) == 0) return full;
    }
    return "";
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteWholeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return out.good();
}

bool SendAllTimed(int fd, const void* data, size_t length, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        pollfd pfd{fd, POLLOUT, 0};
        int r = ::poll(&pfd, 1, MsLeft(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool RecvExactTimed(int fd, void* buffer, size_t length, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char* p = static_cast<char*>(buffer);
    while (length > 0) {
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, MsLeft(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = ::recv(fd, p, length, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// ---- PeerProcess ----

PeerProcess::~PeerProcess() {
    Stop();
}

bool PeerProcess::Start(const std::vector<std::string>& argv, const std::string& logPath,
                        const std::map<std::string, std::string>& env) {
    if (argv.empty() || pid_ > 0) return false;
    logPath_ = logPath;
    exitStatus_.reset();
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) return false;
    int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    // Everything the child needs is built before fork: the parent has threads.
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        if (!env.count(key)) envStore.push_back(entry);
    }
    for (const auto& [key, value] : env) envStore.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Closed in the child by its exec (or exit): until then the child still holds copies of all
    // our descriptors, listening sockets included, and must not be taken for the program.
    int execed[2];
    if (::pipe2(execed, O_CLOEXEC) != 0) {
        ::close(logFd);
        if (nullFd >= 0) ::close(nullFd);
        return false;
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(logFd);
        if (nullFd >= 0) ::close(nullFd);
        ::close(execed[0]);
        ::close(execed[1]);
        return false;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        // A test that dies before its clean-up still takes the peer with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (nullFd >= 0) ::dup2(nullFd, STDIN_FILENO);
        ::dup2(logFd, STDOUT_FILENO);
        ::dup2(logFd, STDERR_FILENO);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so a Stop right after Start finds the group
    ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    pid_ = pid;
    ::close(execed[1]);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        pollfd pfd{execed[0], POLLIN, 0};
        const int r = ::poll(&pfd, 1, MsLeft(deadline));
        if (r < 0 && errno == EINTR) continue;
        char byte;
        if (r <= 0 || ::read(execed[0], &byte, 1) <= 0) break;
    }
    ::close(execed[0]);
    return true;
}

bool PeerProcess::Running() {
    if (pid_ <= 0) return false;
    if (auto status = ReapWithin(pid_, 0)) {
        exitStatus_ = status;
        pid_ = -1;
        return false;
    }
    return true;
}

std::optional<int> PeerProcess::WaitExit(int timeoutMs) {
    if (pid_ <= 0) return exitStatus_;
    if (auto status = ReapWithin(pid_, timeoutMs)) {
        exitStatus_ = status;
        pid_ = -1;
        return status;
    }
    return std::nullopt;
}

void PeerProcess::Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

int PeerProcess::Stop(int graceMs) {
    if (pid_ <= 0) return exitStatus_ ? *exitStatus_ : -2;
    pid_t group = pid_;
    ::kill(-group, SIGTERM);
    std::optional<int> status = ReapWithin(pid_, graceMs);
    if (!status) {
        ::kill(-group, SIGKILL);
        status = ReapWithin(pid_, 5000);
        if (status) status = -1;
    }
    // Workers the leader forked (not our children) get a moment to follow, then are killed.
    for (int i = 0; i < 50 && ::kill(-group, 0) == 0; ++i) SleepMs(20);
    if (::kill(-group, 0) == 0) ::kill(-group, SIGKILL);
    exitStatus_ = status ? *status : -1;
    pid_ = -1;
    return *exitStatus_;
}

std::optional<std::string> PeerProcess::WaitForLogLine(const std::string& prefix, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ScaledMs(timeoutMs));
    for (;;) {
        bool alive = Running();
        std::istringstream log(Log());
        std::string line;
        while (std::getline(log, line)) {
            if (!log.eof() && line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
        }
        if (!alive || MsLeft(deadline) == 0) return std::nullopt;
        SleepMs(20);
    }
}

// ---- SOCKS servers ----

bool MicrosocksPeer::Start(const std::string& workDir, const std::string& user, const std::string& password,
                           uint16_t fixedPort) {
    std::string program = FindProgram("microsocks");
    if (program.empty()) return false;
    auto start = [&](uint16_t port) {
        std::vector<std::string> argv{program, "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
        return process_.Start(argv, LogName(workDir, "microsocks", port));
    };
    if (fixedPort == 0) return StartOnPickedPort(process_, false, 5000, port_, start);
    if (!start(fixedPort)) return false;
    if (WaitUntilListening(process_, fixedPort, false, 5000)) {
        port_ = fixedPort;
        return true;
    }
    process_.Stop();
    return false;
}

bool DantedPeer::Start(const std::string& workDir) {
    std::string program = FindProgram("danted");
    if (program.empty()) return false;
    return StartOnPickedPort(process_, false, 10000, port_, [&](uint16_t port) {
        const std::string log = LogName(workDir, "danted", port);
        const std::string conf = log.substr(0, log.size() - 4) + ".conf";
        std::ostringstream text;
        text << "logoutput: " << log << "\n"
             << "internal: 127.0.0.1 port = " << port << "\n"
             << "external: 127.0.0.1\n"
             << "clientmethod: none\n"
             << "socksmethod: none\n";
        if (::geteuid() == 0) text << "user.privileged: root\nuser.unprivileged: nobody\n";
        text << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
             << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: bind connect udpassociate }\n"
             << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: bindreply udpreply }\n";
        if (!WriteWholeFile(conf, text.str())) return false;
        // Its lock and shared-memory files go to TMPDIR, which the unprivileged user must reach.
        return process_.Start({program, "-f", conf, "-N", "1"}, log.substr(0, log.size() - 4) + ".out",
                              {{"TMPDIR", "/tmp"}});
    });
}

bool SsServerPeer::Start(const std::string& workDir, const std::string& method, const std::string& password, bool udp) {
    std::string program = FindProgram("ss-server");
    if (program.empty()) return false;
    // With udp its relay takes the same port number, which must be its own too.
    return StartOnPickedPort(process_, udp, 5000, port_, [&](uint16_t port) {
        // -d keeps its resolver on loopback: names it cannot find in /etc/hosts go nowhere.
        std::vector<std::string> argv{program,  "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                      password, "-m", method,      "-d", "127.0.0.1",          "-v"};
        if (udp) argv.push_back("-u");
        return process_.Start(argv, LogName(workDir, "ss-server", port));
    });
}

bool SsLocalPeer::Start(const std::string& workDir, uint16_t serverPort, const std::string& method,
                        const std::string& password) {
    std::string program = FindProgram("ss-local");
    if (program.empty()) return false;
    return StartOnPickedPort(process_, false, 5000, port_, [&](uint16_t port) {
        std::vector<std::string> argv{program,
                                      "-s",
                                      "127.0.0.1",
                                      "-p",
                                      std::to_string(serverPort),
                                      "-b",
                                      "127.0.0.1",
                                      "-l",
                                      std::to_string(port),
                                      "-k",
                                      password,
                                      "-m",
                                      method};
        return process_.Start(argv, LogName(workDir, "ss-local", port));
    });
}

bool ProxyRunnerProcess::Start(const std::string& runnerPath, const RunnerNode& node, const std::string& workDir,
                               int readyTimeoutMs) {
    // Port 0: it binds a port the system picks, which nobody can take from it in between.
    std::vector<std::string> argv{runnerPath, "--type", std::to_string(node.type), "--host",
                                  node.host,  "--port", std::to_string(node.port), "--listen-port",
                                  "0"};
    if (!node.user.empty()) argv.insert(argv.end(), {"--user", node.user});
    if (!node.password.empty()) argv.insert(argv.end(), {"--password", node.password});
    if (!node.localUser.empty() || !node.localPassword.empty())
        argv.insert(argv.end(), {"--local-user", node.localUser, "--local-password", node.localPassword});
    const std::pair<const char*, const std::string*> shadowsocks[] = {{"--method", &node.method},
                                                                      {"--protocol", &node.protocol},
                                                                      {"--protocol-param", &node.protocolParam},
                                                                      {"--obfs", &node.obfs},
                                                                      {"--obfs-param", &node.obfsParam}};
    for (const auto& [option, value] : shadowsocks)
        if (!value->empty()) argv.insert(argv.end(), {option, *value});
    if (node.relaySendTimeoutMs > 0)
        argv.insert(argv.end(), {"--relay-send-timeout-ms", std::to_string(node.relaySendTimeoutMs)});
    if (!process_.Start(argv, LogName(workDir, "proxy-runner"))) return false;
    auto rest = process_.WaitForLogLine("listening 127.0.0.1:", readyTimeoutMs);
    if (!rest) return false;
    int port = std::atoi(rest->c_str());
    if (port <= 0 || port > 65535) return false;
    port_ = static_cast<uint16_t>(port);
    return true;
}

// ---- HTTP file server ----

// A TCP listener on 127.0.0.1 at a port the kernel picks; -1 on failure.
static int ListenOnLoopback(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

bool HttpFileServer::Start(const std::string& rootDir) {
    root_ = rootDir;
    stop_ = false;
    listenFd_ = ListenOnLoopback(&port_);
    if (listenFd_ < 0) return false;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void HttpFileServer::Stop() {
    stop_ = true;
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

void HttpFileServer::AcceptLoop() {
    while (!stop_) {
        pollfd pfd{listenFd_, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        workers_.emplace_back([this, fd] {
            Serve(fd);
            ::close(fd);
        });
    }
}

void HttpFileServer::Serve(int fd) {
    std::string request;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
        if (stop_ || MsLeft(deadline) == 0) return;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char buf[1024];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, static_cast<size_t>(n));
    }
    std::istringstream first(request.substr(0, request.find("\r\n")));
    std::string method, target, version;
    first >> method >> target >> version;
    std::string name = target.empty() ? "" : target.substr(1);
    std::string body;
    bool found = method == "GET" && target.size() > 1 && target[0] == '/' && name.find("..") == std::string::npos &&
                 name.find('/') == std::string::npos;
    if (found) {
        struct stat st;
        std::string path = root_ + "/" + name;
        found = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (found) body = ReadWholeFile(path);
    }
    std::string head = found ? "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             : "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    // Counted before the answer goes out: a client that has read it finds it counted.
    if (found) ++served_;
    if (!SendAllTimed(fd, head.data(), head.size(), 10000)) return;
    // Sent in slices so Stop is not held up by a reader that went away.
    for (size_t off = 0; off < body.size() && !stop_;) {
        size_t n = std::min<size_t>(body.size() - off, 256 * 1024);
        if (!SendAllTimed(fd, body.data() + off, n, 10000)) return;
        off += n;
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the close (a close with unread input would reset).
    char sink[256];
    pollfd pfd{fd, POLLIN, 0};
    for (int i = 0; i < 50 && !stop_; ++i) {
        if (::poll(&pfd, 1, 100) > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
}

// ---- UDP echo ----

bool UdpEchoServer::Start() {
    stop_ = false;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        std::vector<char> buf(65536);
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) continue;
            // Counted before the reply leaves: a client that has its reply sees it counted.
            ++echoed_;
            if (::sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen) != n)
                --echoed_;
        }
    });
    return true;
}

void UdpEchoServer::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// ---- Echo at the end of the stream ----

bool EchoAtEndServer::Start() {
    stop_ = false;
    listenFd_ = ListenOnLoopback(&port_);
    if (listenFd_ < 0) return false;
    acceptThread_ = std::thread([this] {
        while (!stop_) {
            pollfd pfd{listenFd_, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            workers_.emplace_back([this, fd] {
                Serve(fd);
                ::close(fd);
            });
        }
    });
    return true;
}

void EchoAtEndServer::Stop() {
    stop_ = true;
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

void EchoAtEndServer::Serve(int fd) {
    std::string input;
    std::vector<char> buf(65536);
    auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        if (stop_ || MsLeft(deadline) == 0) return;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) return;
        if (n == 0) break;
        input.append(buf.data(), static_cast<size_t>(n));
    }
    if (!SendAllTimed(fd, input.data(), input.size(), 30000)) return;
    ++answered_;
}

bool ReadToEnd(int fd, std::string& out, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<char> buf(65536);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n == 0) return true;
        if (n < 0) return false;
        out.append(buf.data(), static_cast<size_t>(n));
    }
}

}  // namespace testsupport
