// The system's resolver pointed at a name server the test runs, for a child made by
// RunWithEtcOverlay(true, ...): /etc/resolv.conf there names only 127.0.0.1, and a Port53Server
// answers on 127.0.0.1:53 of the child's own network namespace.  Names set silent are never
// answered, as a name server that has gone away: every lookup of them waits for the resolver's
// own time-out unless it is called off.  Header-only; nothing here depends on GoogleTest.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "support/dns_test_server.h"
#include "support/tempdir.h"

namespace testsupport {

// Inside RunWithEtcOverlay: lookups go to /etc/hosts (localhost only), then to 127.0.0.1.  The
// files are replaced, not written through: they may be links to files outside /etc.  Without
// options the resolver keeps its own time-outs.
inline void UseLoopbackNameServer(const std::string& resolvOptions = "") {
    for (const char* file : {"/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf"}) std::filesystem::remove(file);
    WriteTextFile("/etc/resolv.conf",
                  "nameserver 127.0.0.1\n" + (resolvOptions.empty() ? "" : "options " + resolvOptions + "\n"));
    WriteTextFile("/etc/hosts", "127.0.0.1 localhost\n");
    WriteTextFile("/etc/nsswitch.conf", "hosts: files dns\n");
}

// Answers UDP queries on 127.0.0.1:53 from the table of a DnsTestServer.
class Port53Server {
public:
    explicit Port53Server(DnsTestServer& table) : table_(table) {}
    ~Port53Server() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Port53Server(const Port53Server&) = delete;
    Port53Server& operator=(const Port53Server&) = delete;

    // Queries for this name get no answer at all.
    void Silence(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        silent_.insert(name);
    }
    // How many queries for silent names arrived.
    int SilentQueries() const { return silentQueries_.load(); }

    bool Start() {
        fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        thread_ = std::thread([this] { Serve(); });
        return true;
    }

private:
    void Serve() {
        char buffer[1500];
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            const std::string query(buffer, static_cast<size_t>(n));
            bool silent = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                silent = silent_.count(ParseDnsQuery(query).name) != 0;
            }
            if (silent) {
                ++silentQueries_;
                continue;
            }
            const std::string reply = table_.Answer(query);
            if (!reply.empty())
                ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    DnsTestServer& table_;
    std::mutex mutex_;
    std::set<std::string> silent_;
    std::atomic<int> silentQueries_{0};
    UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Inside RunWithEtcOverlay(true, ...): the resolver pointed at a Port53Server that answers from
// `table` and never answers the `silent` names, for the body.  The body's result, or 90 when port
// 53 could not be had.
inline int WithLoopbackNameServer(DnsTestServer& table, const std::set<std::string>& silent,
                                  const std::string& resolvOptions, const std::function<int(Port53Server&)>& body) {
    UseLoopbackNameServer(resolvOptions);
    Port53Server names(table);
    for (const std::string& name : silent) names.Silence(name);
    if (!names.Start()) return 90;
    return body(names);
}

}  // namespace testsupport
