// Real network peers on loopback for end-to-end tests and the benchmark: SOCKS servers run as
// child processes (microsocks, danted, proxy-runner) and small in-process servers (HTTP files,
// UDP echo).  Nothing here depends on GoogleTest, so the benchmark links it too.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace testsupport {

// A loopback port that was free a moment ago (bound to port 0, read, released); 0 on failure.
// Another program may take it before whoever it is handed to binds it: a child given such a port
// is checked with WaitUntilListening.
uint16_t PickFreeTcpPort();
uint16_t PickFreeUdpPort();
// A loopback TCP port where nothing listens, held while the object lives: bound but never
// listened on, so connects to it are refused and no other program can take it meanwhile.
class ClosedTcpPort {
public:
    ClosedTcpPort();
    ~ClosedTcpPort() { Release(); }
    ClosedTcpPort(const ClosedTcpPort&) = delete;
    ClosedTcpPort& operator=(const ClosedTcpPort&) = delete;
    uint16_t port() const { return port_; }
    // Gives the port up, for a server to start on it.
    void Release();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};
// Such a port, held until the test program ends; 0 on failure.
uint16_t ReserveClosedTcpPort();
// Connects to 127.0.0.1:port until a connection succeeds or the time runs out.
bool WaitForTcpPort(uint16_t port, int timeoutMs);
// Full path of an installed program (PATH, then /usr/sbin and /sbin), "" when absent.
std::string FindProgram(const std::string& name);
std::string ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::string& data);

// A program in its own process group, standard output and error appended to a log file.
// Stopping signals the whole group, so servers that fork workers (danted) go with it.
class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // env entries are set on top of this process's environment.  Returns once the program runs
    // (or failed to start and ended).
    bool Start(const std::vector<std::string>& argv, const std::string& logPath,
               const std::map<std::string, std::string>& env = {});
    // SIGTERM to the group, up to `graceMs` for the leader to end, then SIGKILL; returns the exit
    // status (-1 when it died from a signal or had to be killed, -2 when nothing was running).
    int Stop(int graceMs = 5000);
    // Exit status once the leader ends within the time, else nullopt (it keeps running).
    std::optional<int> WaitExit(int timeoutMs);
    bool Running();
    void Signal(int sig);  // to the leader only
    pid_t pid() const { return pid_; }
    std::string Log() const { return ReadWholeFile(logPath_); }
    // Waits until a log line starts with `prefix` and returns the rest of that line; nullopt on
    // time-out (stretched by the build's deadline scale) or when the program ended first.
    std::optional<std::string> WaitForLogLine(const std::string& prefix, int timeoutMs);

private:
    pid_t pid_ = -1;
    std::string logPath_;
    std::optional<int> exitStatus_;
};

// Waits until the program itself (its leader process) holds a TCP socket listening on the port
// of 127.0.0.1 or 0.0.0.0 and, with udp, a UDP socket bound to that port.  A connect alone would
// also reach another program that took the port first.  False when the program ended first or
// the time, stretched by the build's deadline scale, ran out.
bool WaitUntilListening(PeerProcess& process, uint16_t port, bool udp, int timeoutMs);

// microsocks on 127.0.0.1, optionally requiring RFC 1929 user name and password.
class MicrosocksPeer {
public:
    // fixedPort 0 picks a free port.
    bool Start(const std::string& workDir, const std::string& user = "", const std::string& password = "",
               uint16_t fixedPort = 0);
    void Stop() { process_.Stop(); }
    uint16_t port() const { return port_; }
    PeerProcess& process() { return process_; }

private:
    PeerProcess process_;
    uint16_t port_ = 0;
};

// danted (Dante) on 127.0.0.1 without authentication, serving SOCKS4 and SOCKS5 CONNECT, BIND and
// UDP ASSOCIATE towards loopback; its configuration and log live in workDir.
class DantedPeer {
public:
    bool Start(const std::string& workDir);
    void Stop() { process_.Stop(); }
    uint16_t port() const { return port_; }
    PeerProcess& process() { return process_; }

private:
    PeerProcess process_;
    uint16_t port_ = 0;
};

// Options of proxy-runner beyond type, host and port (empty ones are left out).
struct RunnerNode {
    int type = 5;
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string user;
    std::string password;
    std::string localUser;
    std::string localPassword;
    // Shadowsocks nodes (type 6).
    std::string method;
    std::string protocol;
    std::string protocolParam;
    std::string obfs;
    std::string obfsParam;
    // How long a relay send waits for either side (--relay-send-timeout-ms); 0: the normal time.
    int relaySendTimeoutMs = 0;
};

// ss-server (shadowsocks-libev) on 127.0.0.1 with one method and password; with udp, its UDP relay
// too (on the same port number).  Verbose, so its log tells what it did.
class SsServerPeer {
public:
    bool Start(const std::string& workDir, const std::string& method, const std::string& password, bool udp = true);
    void Stop() { process_.Stop(); }
    uint16_t port() const { return port_; }
    PeerProcess& process() { return process_; }

private:
    PeerProcess process_;
    uint16_t port_ = 0;
};

// ss-local (shadowsocks-libev's own client): a SOCKS5 service on 127.0.0.1 in front of an ss-server.
class SsLocalPeer {
public:
    bool Start(const std::string& workDir, uint16_t serverPort, const std::string& method, const std::string& password);
    void Stop() { process_.Stop(); }
    uint16_t port() const { return port_; }
    PeerProcess& process() { return process_; }

private:
    PeerProcess process_;
    uint16_t port_ = 0;
};

// proxy-runner with one node, on a port the system picks when it binds; Start returns once it
// reported that port.
class ProxyRunnerProcess {
public:
    bool Start(const std::string& runnerPath, const RunnerNode& node, const std::string& workDir,
               int readyTimeoutMs = 15000);
    int Stop(int graceMs = 5000) { return process_.Stop(graceMs); }
    uint16_t port() const { return port_; }
    PeerProcess& process() { return process_; }

private:
    PeerProcess process_;
    uint16_t port_ = 0;
};

// Serves the files of one folder over HTTP/1.0 on 127.0.0.1 (GET only, one thread per connection).
class HttpFileServer {
public:
    HttpFileServer() = default;
    ~HttpFileServer() { Stop(); }
    HttpFileServer(const HttpFileServer&) = delete;
    HttpFileServer& operator=(const HttpFileServer&) = delete;

    bool Start(const std::string& rootDir);
    void Stop();
    uint16_t port() const { return port_; }
    int requestsServed() const { return served_.load(); }

private:
    void AcceptLoop();
    void Serve(int fd);

    std::string root_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

// Sends every datagram back to its sender, on 127.0.0.1.
class UdpEchoServer {
public:
    UdpEchoServer() = default;
    ~UdpEchoServer() { Stop(); }
    UdpEchoServer(const UdpEchoServer&) = delete;
    UdpEchoServer& operator=(const UdpEchoServer&) = delete;

    bool Start();
    void Stop();
    uint16_t port() const { return port_; }
    int datagramsEchoed() const { return echoed_.load(); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> echoed_{0};
    std::thread thread_;
};

// On 127.0.0.1, answers each TCP connection only after its end of stream: it reads everything
// the client sends, sends it all back, then closes.  A path that ends the session at the
// client's end of stream (instead of carrying the half-close) loses the answer.
class EchoAtEndServer {
public:
    EchoAtEndServer() = default;
    ~EchoAtEndServer() { Stop(); }
    EchoAtEndServer(const EchoAtEndServer&) = delete;
    EchoAtEndServer& operator=(const EchoAtEndServer&) = delete;

    bool Start();
    void Stop();
    uint16_t port() const { return port_; }
    // Connections whose whole input was read and answered.
    int answered() const { return answered_.load(); }

private:
    void Serve(int fd);

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

// Blocking helpers on connected sockets with a time-out; false on error, end or time-out.
bool SendAllTimed(int fd, const void* data, size_t length, int timeoutMs);
bool RecvExactTimed(int fd, void* buffer, size_t length, int timeoutMs);
// Everything until the peer ends the stream; false when the time ran out or the stream broke.
bool ReadToEnd(int fd, std::string& out, int timeoutMs);
// A TCP connection to 127.0.0.1:port, -1 on failure.
int ConnectLoopback(uint16_t port, int timeoutMs);
// 127.0.0.1:port (host order) as a socket address.
sockaddr_in Loopback(uint16_t port);

// Sockets that belong to another user as the kernel's socket tables tell it: a socket is the
// user's it was made as (the file-system uid of the thread that made it, which a thread can
// change for itself alone).  Needs root; fewer than asked when one cannot be made.
std::vector<UniqueFd> SocketsAs(uid_t uid, int family, int type, size_t count);
UniqueFd SocketAs(uid_t uid, int family, int type);

}  // namespace testsupport
