// Throughput and memory of the local SOCKS service (proxy-runner) in front of microsocks, against
// microsocks alone, all on loopback.  Usage:
//   proxy_bench [--bytes N[K|M|G]] [--sessions N] [--runner PATH] [--microsocks PATH]
// Bytes default to 1 GiB per direction and path; sessions (held open idle for the memory figure)
// default to 500.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"

namespace {

using testsupport::ConnectLoopback;
using testsupport::RecvExactTimed;
using testsupport::SendAllTimed;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 256 * 1024;
constexpr int kIoTimeoutMs = 60000;

// Requests of the sink/source server: one command byte and a 64-bit big-endian count.
constexpr char kSource = 'S';   // server sends count zero bytes, then closes
constexpr char kDiscard = 'D';  // server reads count bytes, then answers one byte
constexpr char kIdle = 'I';     // server holds the connection until the client closes it

class SinkSourceServer {
public:
    ~SinkSourceServer() { Stop(); }

    bool Start() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, SOMAXCONN) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return false;
        port_ = ntohs(addr.sin_port);
        acceptThread_ = std::thread([this] { AcceptLoop(); });
        return true;
    }

    void Stop() {
        stop_ = true;
        if (acceptThread_.joinable()) acceptThread_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    uint16_t port() const { return port_; }

private:
    void AcceptLoop() {
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            workers_.emplace_back([this, c] {
                Serve(c);
                ::close(c);
            });
        }
    }

    void Serve(int c) {
        unsigned char head[9];
        if (!RecvUntilStop(c, head, sizeof head)) return;
        uint64_t count = 0;
        for (int i = 1; i < 9; ++i) count = (count << 8) | head[i];
        std::vector<char> buf(kChunk, 0);
        if (head[0] == kSource) {
            for (uint64_t left = count; left > 0 && !stop_;) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
                if (!SendAllTimed(c, buf.data(), n, kIoTimeoutMs)) return;
                left -= n;
            }
        } else if (head[0] == kDiscard) {
            for (uint64_t left = count; left > 0 && !stop_;) {
                pollfd pfd{c, POLLIN, 0};
                if (::poll(&pfd, 1, 200) <= 0) continue;
                ssize_t n = ::recv(c, buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())), 0);
                if (n <= 0) return;
                left -= static_cast<uint64_t>(n);
            }
            SendAllTimed(c, "K", 1, kIoTimeoutMs);
        } else if (head[0] == kIdle) {
            char b;
            RecvUntilStop(c, &b, 1);
        }
    }

    bool RecvUntilStop(int c, void* out, size_t length) {
        char* p = static_cast<char*>(out);
        while (length > 0) {
            if (stop_) return false;
            pollfd pfd{c, POLLIN, 0};
            if (::poll(&pfd, 1, 200) <= 0) continue;
            ssize_t n = ::recv(c, p, length, 0);
            if (n <= 0) return false;
            p += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

// SOCKS5 CONNECT to 127.0.0.1:targetPort through the proxy; the connected socket or -1.
int Socks5Connect(uint16_t proxyPort, uint16_t targetPort) {
    int fd = ConnectLoopback(proxyPort, 5000);
    if (fd < 0) return -1;
    const unsigned char greeting[] = {5, 1, 0};
    const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(targetPort >> 8),
                                     static_cast<unsigned char>(targetPort & 0xff)};
    unsigned char reply[10];
    if (SendAllTimed(fd, greeting, sizeof greeting, 5000) && RecvExactTimed(fd, reply, 2, 10000) &&
        reply[0] == 5 && reply[1] == 0 && SendAllTimed(fd, request, sizeof request, 5000) &&
        RecvExactTimed(fd, reply, 10, 30000) && reply[0] == 5 && reply[1] == 0 && reply[3] == 1)
        return fd;
    ::close(fd);
    return -1;
}

// Opens a connection to the sink/source server, directly (proxyPort 0) or through the proxy.
int OpenToServer(uint16_t proxyPort, uint16_t serverPort) {
    return proxyPort ? Socks5Connect(proxyPort, serverPort) : ConnectLoopback(serverPort, 5000);
}

bool SendRequest(int fd, char command, uint64_t count) {
    unsigned char head[9];
    head[0] = static_cast<unsigned char>(command);
    for (int i = 8; i >= 1; --i, count >>= 8) head[i] = static_cast<unsigned char>(count & 0xff);
    return SendAllTimed(fd, head, sizeof head, 5000);
}

// MB/s (10^6 bytes) of one transfer of `bytes` from the server to us; nullopt on failure.
std::optional<double> MeasureDownload(uint16_t proxyPort, uint16_t serverPort, uint64_t bytes) {
    int fd = OpenToServer(proxyPort, serverPort);
    if (fd < 0) return std::nullopt;
    std::vector<char> buf(kChunk);
    auto start = Clock::now();
    bool ok = SendRequest(fd, kSource, bytes);
    uint64_t got = 0;
    while (ok && got < bytes) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, kIoTimeoutMs) <= 0) break;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    if (got != bytes) return std::nullopt;
    return static_cast<double>(bytes) / 1e6 / seconds;
}

// MB/s of one transfer of `bytes` from us to the server, until it confirmed the last byte.
std::optional<double> MeasureUpload(uint16_t proxyPort, uint16_t serverPort, uint64_t bytes) {
    int fd = OpenToServer(proxyPort, serverPort);
    if (fd < 0) return std::nullopt;
    std::vector<char> buf(kChunk, 0);
    auto start = Clock::now();
    bool ok = SendRequest(fd, kDiscard, bytes);
    for (uint64_t left = bytes; ok && left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        ok = SendAllTimed(fd, buf.data(), n, kIoTimeoutMs);
        left -= n;
    }
    char ack = 0;
    ok = ok && RecvExactTimed(fd, &ack, 1, kIoTimeoutMs) && ack == 'K';
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    if (!ok) return std::nullopt;
    return static_cast<double>(bytes) / 1e6 / seconds;
}

struct ProcMemory {
    long rssKb = -1;
    long hwmKb = -1;
    long threads = -1;
};

ProcMemory ReadProcMemory(pid_t pid) {
    ProcMemory m;
    std::string status = testsupport::ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
    auto field = [&](const char* name) -> long {
        size_t at = status.find(std::string("\n") + name + ":");
        return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(name) + 2);
    };
    m.rssKb = field("VmRSS");
    m.hwmKb = field("VmHWM");
    m.threads = field("Threads");
    return m;
}

std::optional<uint64_t> ParseSize(const std::string& text) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str()) return std::nullopt;
    std::string suffix = end;
    if (suffix.empty()) return value;
    if (suffix == "K" || suffix == "k") return value << 10;
    if (suffix == "M" || suffix == "m") return value << 20;
    if (suffix == "G" || suffix == "g") return value << 30;
    return std::nullopt;
}

std::string Figure(const std::optional<double>& v) {
    char buf[32];
    if (!v) return "failed";
    std::snprintf(buf, sizeof buf, "%.0f", *v);
    return buf;
}

std::string Ratio(const std::optional<double>& a, const std::optional<double>& b) {
    char buf[32];
    if (!a || !b || *b <= 0) return "-";
    std::snprintf(buf, sizeof buf, "%.2f", *a / *b);
    return buf;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: proxy_bench [--bytes N[K|M|G]] [--sessions N] [--runner PATH] [--microsocks PATH]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t bytes = 1ull << 30;
    int sessions = 500;
    std::string runnerPath =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/proxy-runner";
    std::string microsocksPath = testsupport::FindProgram("microsocks");
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        std::string value = argv[++i];
        if (arg == "--bytes") {
            auto parsed = ParseSize(value);
            if (!parsed || *parsed == 0) return Usage();
            bytes = *parsed;
        } else if (arg == "--sessions") {
            sessions = std::atoi(value.c_str());
            if (sessions < 0) return Usage();
        } else if (arg == "--runner") {
            runnerPath = value;
        } else if (arg == "--microsocks") {
            microsocksPath = value;
        } else {
            return Usage();
        }
    }
    if (microsocksPath.empty() || ::access(microsocksPath.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "microsocks not found (apt-get install microsocks)\n");
        return 1;
    }
    if (::access(runnerPath.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "proxy-runner not found at %s (build it, or give --runner)\n", runnerPath.c_str());
        return 1;
    }
    // Idle sessions hold several descriptors each here and in the children, which inherit this.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }

    char tmpl[] = "/tmp/proxy-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string workDir = tmpl;
    int rc = 0;
    {
        SinkSourceServer server;
        testsupport::MicrosocksPeer microsocks;
        testsupport::ProxyRunnerProcess runner;
        testsupport::RunnerNode node;
        if (!server.Start() || !microsocks.Start(workDir)) {
            std::fprintf(stderr, "could not start the sink/source server or microsocks\n");
            rc = 1;
        } else {
            node.type = 5;
            node.port = microsocks.port();
            if (!runner.Start(runnerPath, node, workDir)) {
                std::fprintf(stderr, "proxy-runner did not start:\n%s\n", runner.process().Log().c_str());
                rc = 1;
            }
        }
        if (rc == 0) {
            ProcMemory idle = ReadProcMemory(runner.process().pid());
            std::printf("moving %llu bytes each way per path (MB = 10^6 bytes)\n\n",
                        static_cast<unsigned long long>(bytes));
            std::fflush(stdout);
            struct Row {
                const char* name;
                uint16_t proxyPort;
                std::optional<double> down, up;
            } rows[] = {
                {"loopback, no proxy", 0, {}, {}},
                {"microsocks", microsocks.port(), {}, {}},
                {"proxy-runner + microsocks", runner.port(), {}, {}},
            };
            for (auto& row : rows) {
                row.down = MeasureDownload(row.proxyPort, server.port(), bytes);
                row.up = MeasureUpload(row.proxyPort, server.port(), bytes);
                if (!row.down || !row.up) rc = 1;
            }
            std::printf("%-30s %14s %14s\n", "path", "download MB/s", "upload MB/s");
            for (const auto& row : rows)
                std::printf("%-30s %14s %14s\n", row.name, Figure(row.down).c_str(), Figure(row.up).c_str());
            std::printf("%-30s %14s %14s\n", "ratio runner / microsocks", Ratio(rows[2].down, rows[1].down).c_str(),
                        Ratio(rows[2].up, rows[1].up).c_str());

            // Idle sessions, each a SOCKS5 CONNECT through proxy-runner and microsocks to the server.
            std::vector<int> open;
            for (int i = 0; i < sessions; ++i) {
                int fd = Socks5Connect(runner.port(), server.port());
                if (fd < 0 || !SendRequest(fd, kIdle, 0)) {
                    if (fd >= 0) ::close(fd);
                    break;
                }
                open.push_back(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let every session settle
            ProcMemory loaded = ReadProcMemory(runner.process().pid());
            ProcMemory peerLoaded = ReadProcMemory(microsocks.process().pid());
            std::printf("\n%-34s %10s %10s %8s\n", "memory", "VmRSS kB", "VmHWM kB", "threads");
            std::printf("%-34s %10ld %10ld %8ld\n", "proxy-runner idle (start)", idle.rssKb, idle.hwmKb,
                        idle.threads);
            std::string label = "proxy-runner, " + std::to_string(open.size()) + " idle sessions";
            std::printf("%-34s %10ld %10ld %8ld\n", label.c_str(), loaded.rssKb, loaded.hwmKb, loaded.threads);
            label = "microsocks, same sessions";
            std::printf("%-34s %10ld %10ld %8ld\n", label.c_str(), peerLoaded.rssKb, peerLoaded.hwmKb,
                        peerLoaded.threads);
            if (static_cast<int>(open.size()) != sessions) {
                std::printf("only %zu of %d sessions could be opened\n", open.size(), sessions);
                rc = 1;
            }
            for (int fd : open) ::close(fd);
            int status = runner.Stop();
            if (status != 0) {
                std::printf("proxy-runner ended with status %d\n", status);
                rc = 1;
            }
        }
        microsocks.Stop();
        server.Stop();
    }
    std::error_code ec;
    std::filesystem::remove_all(workDir, ec);
    return rc;
}
