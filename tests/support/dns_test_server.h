// A small DNS server on 127.0.0.1 for tests: answers A queries from a table (with CNAME chains)
// over UDP and TCP on the same port, or hands every query to a responder that returns canned
// reply bytes.  Header-only; nothing here depends on GoogleTest.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace testsupport {

// ---- Message pieces for canned replies ----

inline std::string DnsU16(uint16_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

inline std::string DnsU32(uint32_t v) {
    return DnsU16(static_cast<uint16_t>(v >> 16)) + DnsU16(static_cast<uint16_t>(v));
}

// Labels of a dotted name, each with its length byte, and the terminating zero byte.
inline std::string DnsWireName(const std::string& name) {
    std::string out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<char>(dot - start));
        out += name.substr(start, dot - start);
        start = dot + 1;
    }
    out.push_back('\0');
    return out;
}

// A compression pointer to offset.
inline std::string DnsPointer(uint16_t offset) {
    return DnsU16(static_cast<uint16_t>(0xC000 | offset));
}

inline std::string DnsHeaderBytes(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0,
                                  uint16_t ar = 0) {
    return DnsU16(id) + DnsU16(flags) + DnsU16(qd) + DnsU16(an) + DnsU16(ns) + DnsU16(ar);
}

// owner (wire form, or a pointer), type, class 1, TTL, data.
inline std::string DnsRecord(const std::string& owner, uint16_t type, uint32_t ttl, const std::string& data) {
    return owner + DnsU16(type) + DnsU16(1) + DnsU32(ttl) + DnsU16(static_cast<uint16_t>(data.size())) + data;
}

inline std::string DnsIPv4(const std::string& dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return std::string(reinterpret_cast<const char*>(&a.s_addr), 4);
}

// What a query says.  questionEnd: offset just after the question (where answers start).
struct DnsQueryInfo {
    bool ok = false;
    uint16_t id = 0;
    uint16_t flags = 0;
    uint16_t questionCount = 0;
    std::string name;
    std::vector<std::string> labels;  // as on the wire, empty ones included
    uint16_t type = 0;
    uint16_t questionClass = 0;
    size_t questionEnd = 0;
};

inline DnsQueryInfo ParseDnsQuery(const std::string& q) {
    DnsQueryInfo info;
    if (q.size() < 12) return info;
    auto u16 = [&](size_t at) {
        return static_cast<uint16_t>((static_cast<uint8_t>(q[at]) << 8) | static_cast<uint8_t>(q[at + 1]));
    };
    info.id = u16(0);
    info.flags = u16(2);
    info.questionCount = u16(4);
    size_t pos = 12;
    // Labels up to the zero byte; an empty label (a zero byte) ends the name on the wire, but a
    // trailing empty label shows up as a second zero byte, which the type then starts with.
    for (;;) {
        if (pos >= q.size()) return info;
        const uint8_t len = static_cast<uint8_t>(q[pos]);
        if (len == 0) {
            ++pos;
            break;
        }
        if (len >= 64 || pos + 1 + len > q.size()) return info;
        info.labels.push_back(q.substr(pos + 1, len));
        pos += 1 + len;
    }
    if (pos + 4 > q.size()) return info;
    info.type = u16(pos);
    info.questionClass = u16(pos + 2);
    info.questionEnd = pos + 4;
    for (size_t i = 0; i < info.labels.size(); ++i) info.name += (i ? "." : "") + info.labels[i];
    info.ok = true;
    return info;
}

class DnsTestServer {
public:
    // Gets the query, returns the reply bytes; an empty reply sends nothing.
    using Responder = std::function<std::string(const std::string& query)>;

    DnsTestServer() = default;
    ~DnsTestServer() { Stop(); }
    DnsTestServer(const DnsTestServer&) = delete;
    DnsTestServer& operator=(const DnsTestServer&) = delete;

    bool Start() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            udp_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in addr = Loopback(0);
            if (!udp_ || ::bind(udp_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail();
            socklen_t len = sizeof addr;
            ::getsockname(udp_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
            port_ = ntohs(addr.sin_port);
            tcp_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            int one = 1;
            ::setsockopt(tcp_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in same = Loopback(port_);
            if (tcp_ && ::bind(tcp_.get(), reinterpret_cast<sockaddr*>(&same), sizeof same) == 0 &&
                ::listen(tcp_.get(), 8) == 0) {
                stop_ = false;
                thread_ = std::thread([this] { Loop(); });
                return true;
            }
            // The TCP port was taken: try another number.
            CloseFds();
        }
        return false;
    }

    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        CloseFds();
    }

    uint16_t port() const { return port_; }

    void AddA(const std::string& name, const std::string& address) {
        std::lock_guard<std::mutex> lock(mutex_);
        a_[Lower(name)].push_back(address);
    }
    // The name's addresses become this one.
    void ReplaceA(const std::string& name, const std::string& address) {
        std::lock_guard<std::mutex> lock(mutex_);
        a_[Lower(name)] = {address};
    }
    void AddCname(const std::string& name, const std::string& canonical) {
        std::lock_guard<std::mutex> lock(mutex_);
        cname_[Lower(name)] = canonical;
    }
    void SetResponder(Responder responder) {
        std::lock_guard<std::mutex> lock(mutex_);
        responder_ = std::move(responder);
    }

    int queries() const { return queries_.load(); }
    std::string lastQuery() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastQuery_;
    }

    // The table's answer: the question, a CNAME record when the name has one (its owner a pointer
    // to the question), then the A records of the final name (their owner a pointer to the
    // canonical name in the CNAME data).  NXDOMAIN for an unknown name.
    std::string Answer(const std::string& query) const {
        const DnsQueryInfo q = ParseDnsQuery(query);
        if (!q.ok) return std::string();
        const std::string question = query.substr(12, q.questionEnd - 12);
        const uint16_t baseFlags = static_cast<uint16_t>(0x8080 | (q.flags & 0x0100));
        std::string answers;
        uint16_t count = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        std::string name = Lower(q.name);
        uint16_t owner = 12;
        auto cn = cname_.find(name);
        if (cn != cname_.end() && q.type == 1) {
            const size_t dataOffset = 12 + question.size() + answers.size() + 12;
            answers += DnsRecord(DnsPointer(owner), 5, 300, DnsWireName(cn->second));
            ++count;
            owner = static_cast<uint16_t>(dataOffset);
            name = Lower(cn->second);
        }
        auto a = a_.find(name);
        if (a != a_.end() && q.type == 1) {
            for (const std::string& address : a->second) {
                answers += DnsRecord(DnsPointer(owner), 1, 60, DnsIPv4(address));
                ++count;
            }
        }
        const uint16_t flags = static_cast<uint16_t>(baseFlags | (count == 0 ? 3 : 0));
        return DnsHeaderBytes(q.id, flags, 1, count) + question + answers;
    }

private:
    static sockaddr_in Loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    static std::string Lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    bool Fail() {
        CloseFds();
        return false;
    }
    void CloseFds() {
        udp_.reset();
        tcp_.reset();
    }

    std::string Reply(const std::string& query) {
        ++queries_;
        Responder responder;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastQuery_ = query;
            responder = responder_;
        }
        return responder ? responder(query) : Answer(query);
    }

    void Loop() {
        while (!stop_) {
            pollfd fds[2] = {{udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                char buf[4096];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(udp_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) {
                    const std::string reply = Reply(std::string(buf, static_cast<size_t>(n)));
                    if (!reply.empty()) {
                        ::sendto(udp_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                    }
                }
            }
            if (fds[1].revents & POLLIN) ServeTcp();
        }
    }

    void ServeTcp() {
        const UniqueFd conn(::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) return;
        const int fd = conn.get();
        std::string in;
        size_t need = 2;
        char buf[4096];
        while (in.size() < need) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            if (in.size() >= 2) need = 2 + ((static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]));
        }
        if (in.size() >= need && need > 2) {
            const std::string reply = Reply(in.substr(2, need - 2));
            if (!reply.empty()) {
                const std::string framed = DnsU16(static_cast<uint16_t>(reply.size())) + reply;
                ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
            }
        }
    }

    UniqueFd udp_;
    UniqueFd tcp_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> a_;
    std::map<std::string, std::string> cname_;
    Responder responder_;
    std::string lastQuery_;
};

}  // namespace testsupport
