#include "platform/tcp_table.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <sstream>

#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

std::mutex g_mutex;
std::string g_procNetDir;

std::string ProcNetDir() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_procNetDir.empty() ? std::string("/proc/net") : g_procNetDir;
}

// "0100007F:411A" (address:port, hex) -> port.
bool ParseLocalPort(const std::string& field, uint16_t& port) {
    const size_t colon = field.rfind(':');
    if (colon == std::string::npos || colon == 0 || field.size() - colon - 1 != 4) return false;
    unsigned value = 0;
    for (size_t i = colon + 1; i < field.size(); ++i) {
        const char c = field[i];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else return false;
        value = value * 16 + digit;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

// One bind attempt: 1 bound, 0 in use (or refused), -1 address not usable here.
int TryBind(int family, const void* address, uint16_t port) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) return (errno == EAFNOSUPPORT) ? -1 : 0;
    int rc;
    if (family == AF_INET) {
        struct sockaddr_in sin {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr = *static_cast<const struct in_addr*>(address);
        rc = ::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&sin), sizeof sin);
    } else {
        struct sockaddr_in6 sin6 {};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        sin6.sin6_addr = *static_cast<const struct in6_addr*>(address);
        rc = ::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&sin6), sizeof sin6);
    }
    const int saved = errno;
    fd.reset();
    if (rc == 0) return 1;
    return saved == EADDRNOTAVAIL ? -1 : 0;
}

}  // namespace

bool ParseProcNetTcp(const std::string& text, std::set<uint16_t>& ports) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line)) return false;
    // The header names the columns; the local address is the second one.
    {
        std::istringstream header(line);
        std::string first, second;
        if (!(header >> first >> second) || first != "sl" || second != "local_address") return false;
    }
    std::set<uint16_t> found;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local;
        if (!(row >> slot)) continue;  // blank line
        uint16_t port = 0;
        if (slot.empty() || slot.back() != ':' || !(row >> local) || !ParseLocalPort(local, port)) return false;
        found.insert(port);
    }
    ports.insert(found.begin(), found.end());
    return true;
}

std::optional<std::set<uint16_t>> TcpLocalPortsInUse() {
    const std::string dir = ProcNetDir();
    std::set<uint16_t> ports;
    const auto v4 = ReadFile(JoinPath(dir, "tcp"));
    if (!v4 || !ParseProcNetTcp(*v4, ports)) return std::nullopt;
    const auto v6 = ReadFile(JoinPath(dir, "tcp6"));
    if (!v6) {
        if (errno != ENOENT) return std::nullopt;
    } else if (!ParseProcNetTcp(*v6, ports)) {
        return std::nullopt;
    }
    return ports;
}

bool TcpPortBindable(uint16_t port) {
    const struct in_addr loopback { htonl(INADDR_LOOPBACK) };
    const struct in_addr any { htonl(INADDR_ANY) };
    const struct in6_addr any6 = IN6ADDR_ANY_INIT;
    int usable = 0;
    for (int r : {TryBind(AF_INET, &loopback, port), TryBind(AF_INET, &any, port), TryBind(AF_INET6, &any6, port)}) {
        if (r == 0) return false;
        if (r == 1) ++usable;
    }
    return usable > 0;
}

void SetProcNetDirOverride(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_procNetDir = dir;
}

}  // namespace platform
