#include "platform/socket_owner.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/thread_start.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

// The kernel answers within the send; the receive limit only keeps a kernel that does not from
// holding the caller.
UniqueFd OpenSockDiag() {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return fd;
    const timeval limit{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// One SOCK_DIAG_BY_FAMILY request for the socket with this identity, as the kernel's look-up
// for that protocol reads it; what it found.
std::optional<SocketRecord> AskKernel(uint8_t protocol, const sockaddr_in& src, const sockaddr_in& dst,
                                      uint16_t localPort) {
    UniqueFd fd = OpenSockDiag();
    if (!fd) return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = protocol;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = src.sin_port;
    message.request.id.idiag_dport = dst.sin_port;
    message.request.id.idiag_src[0] = src.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = dst.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return std::nullopt;
    // One socket record with a few attributes; a longer reply keeps its first record whole.
    alignas(nlmsghdr) uint8_t reply[8192];
    ssize_t n;
    do {
        n = ::recv(fd.get(), reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    return ParseSockDiagRecord(reply, static_cast<size_t>(n), localPort);
}

std::optional<uid_t> OwnerOf(const std::optional<SocketRecord>& record) {
    if (!record) return std::nullopt;
    return record->uid;
}

// The kernel's filter for a dump (inet_diag bytecode) that takes a socket whose own port is one
// of `ports` (host order, sorted, no repeats): a binary search, so each socket costs the kernel a
// few comparisons however many ports there are.  A comparison that holds goes on to the next
// operation, one that fails jumps to its `no` offset; landing exactly on the end takes the
// socket, landing 4 bytes past it rejects it.  The kernel checks every jump target by walking the
// filter from its start, so a filter of n ports costs it about n * n steps before the dump: hence
// at most kPortsPerFilter ports in one.
constexpr size_t kPortsPerFilter = 256;

std::vector<inet_diag_bc_op> PortSetFilter(const uint16_t* ports, size_t count) {
    std::vector<inet_diag_bc_op> code;
    std::vector<std::pair<size_t, bool>> exits;  // JMP operations that take (true) or reject
    const std::function<void(size_t, size_t)> emit = [&](size_t low, size_t high) {
        if (high - low == 1) {
            // Equal: on to the taking jump; else rejected.
            exits.emplace_back(code.size(), false);
            code.push_back({INET_DIAG_BC_S_EQ, 8, 0});
            code.push_back({0, 0, ports[low]});
            exits.emplace_back(code.size(), true);
            code.push_back({INET_DIAG_BC_JMP, 4, 0});
            return;
        }
        // At least the middle port: the upper half, which follows; else the lower half.
        const size_t middle = low + (high - low) / 2;
        const size_t at = code.size();
        code.push_back({INET_DIAG_BC_S_GE, 8, 0});
        code.push_back({0, 0, ports[middle]});
        emit(middle, high);
        code[at].no = static_cast<uint16_t>((code.size() - at) * sizeof(inet_diag_bc_op));
        emit(low, middle);
    };
    emit(0, count);
    const size_t total = code.size() * sizeof(inet_diag_bc_op);
    for (const auto& [index, take] : exits) {
        code[index].no = static_cast<uint16_t>(total - index * sizeof(inet_diag_bc_op) + (take ? 0 : 4));
    }
    return code;
}

// One dump of the family's UDP sockets that `filter` takes; each record goes to `visit`.  False
// when it failed (errno set).
bool DumpUdp(int fd, uint8_t family, const std::vector<inet_diag_bc_op>& filter,
             const std::function<void(const SockDiagSocket&)>& visit) {
    const size_t filterBytes = filter.size() * sizeof(inet_diag_bc_op);
    const size_t length = NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + NLA_HDRLEN + filterBytes;
    std::vector<uint8_t> message(length);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(length);
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = 1;
    inet_diag_req_v2 request{};
    request.sdiag_family = family;
    request.sdiag_protocol = IPPROTO_UDP;
    request.idiag_states = ~0u;
    nlattr attribute{};
    attribute.nla_type = INET_DIAG_REQ_BYTECODE;
    attribute.nla_len = static_cast<uint16_t>(NLA_HDRLEN + filterBytes);
    std::memcpy(message.data(), &header, sizeof header);
    std::memcpy(message.data() + NLMSG_HDRLEN, &request, sizeof request);
    std::memcpy(message.data() + NLMSG_LENGTH(sizeof request), &attribute, sizeof attribute);
    std::memcpy(message.data() + NLMSG_LENGTH(sizeof request) + NLA_HDRLEN, filter.data(), filterBytes);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, message.data(), length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(length))
        return false;
    // The kernel fills each read up to its own batch size, well below this.
    std::vector<uint8_t> reply(64 * 1024);
    std::vector<SockDiagSocket> batch;
    for (;;) {
        ssize_t n;
        do {
            n = ::recv(fd, reply.data(), reply.size(), MSG_TRUNC);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return false;
        if (static_cast<size_t>(n) > reply.size()) {
            errno = EMSGSIZE;
            return false;
        }
        batch.clear();
        const SockDiagBatch read = ParseSockDiagDump(reply.data(), static_cast<size_t>(n), batch);
        if (read == SockDiagBatch::kFailed) return false;
        for (const SockDiagSocket& socket : batch) visit(socket);
        if (read == SockDiagBatch::kDone) return true;
    }
}

// Whether the attributes after a socket record's fixed part (one whole message of `length`
// bytes) say IPV6_V6ONLY.
bool RecordSaysV6Only(const uint8_t* message, size_t length) {
    size_t at = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(inet_diag_msg)));
    while (at < length && length - at >= NLA_HDRLEN) {
        nlattr attribute;
        std::memcpy(&attribute, message + at, sizeof attribute);
        if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > length - at) break;
        if ((attribute.nla_type & NLA_TYPE_MASK) == INET_DIAG_SKV6ONLY && attribute.nla_len > NLA_HDRLEN)
            return message[at + NLA_HDRLEN] != 0;
        at += NLA_ALIGN(attribute.nla_len);
    }
    return false;
}

}  // namespace

std::optional<SocketRecord> TcpSocketReached(const sockaddr_in& local, const sockaddr_in& remote) {
    return AskKernel(IPPROTO_TCP, local, remote, local.sin_port);
}

namespace {

bool FdTableHolds(pid_t pid, uint64_t inode) {
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    if (dir == nullptr) return false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    bool held = false;
    while (!held) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        char target[64];
        const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
        held = n == static_cast<ssize_t>(wanted.size()) && wanted.compare(0, wanted.size(), target, n) == 0;
    }
    ::closedir(dir);
    return held;
}

}  // namespace

bool ProcessHoldsSocket(pid_t pid, uint64_t inode, const std::optional<ProcessUser>& as) {
    if (!as || (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == as->uid &&
                static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == as->gid))
        return FdTableHolds(pid, inode);
    // The kernel lets a reader whose file-system ids are all of the process's own ids read its
    // descriptors.  Those ids belong to one thread, which ends with them: nothing else of this
    // process runs a moment with them.
    bool held = false;
    try {
        StartThread([&] {
            ::setfsgid(as->gid);
            ::setfsuid(as->uid);
            if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == as->uid &&
                static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == as->gid)
                held = FdTableHolds(pid, inode);
        }).join();
    } catch (const std::system_error&) {
        return false;
    }
    return held;
}

std::optional<uid_t> TcpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote) {
    const std::optional<SocketRecord> record = AskKernel(IPPROTO_TCP, local, remote, local.sin_port);
    // A socket its process closed lingers without an owner (no inode), reading as root's.
    if (record && record->inode == 0) {
        errno = ENOENT;
        return std::nullopt;
    }
    return OwnerOf(record);
}

std::optional<uid_t> UdpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote) {
    // The UDP look-up takes the identity the other way round: source is where the datagram
    // comes from, destination the socket's own address.
    return OwnerOf(AskKernel(IPPROTO_UDP, remote, local, local.sin_port));
}

std::optional<uid_t> ParseSockDiagOwner(const uint8_t* reply, size_t length, uint16_t localPort) {
    return OwnerOf(ParseSockDiagRecord(reply, length, localPort));
}

std::optional<SocketRecord> ParseSockDiagRecord(const uint8_t* reply, size_t length, uint16_t localPort) {
    size_t at = 0;
    while (reply != nullptr && at <= length && length - at >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, reply + at, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - at) break;
        if (header.nlmsg_type == NLMSG_DONE) break;
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr error{};
            if (header.nlmsg_len >= NLMSG_LENGTH(sizeof error)) {
                std::memcpy(&error, reply + at + NLMSG_HDRLEN, sizeof error);
                errno = error.error < 0 && error.error > -4096 ? -error.error : EPROTO;
            } else {
                errno = EPROTO;
            }
            return std::nullopt;
        }
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            inet_diag_msg record;
            std::memcpy(&record, reply + at + NLMSG_HDRLEN, sizeof record);
            if (record.id.idiag_sport == localPort) return SocketRecord{record.idiag_uid, record.idiag_inode};
        }
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    errno = ENOENT;
    return std::nullopt;
}

bool CanSendFrom(const SockDiagSocket& socket, const sockaddr_in& from) {
    if (socket.port != from.sin_port) return false;
    const uint32_t address = from.sin_addr.s_addr;
    if (socket.family == AF_INET) return socket.address[0] == address || socket.address[0] == INADDR_ANY;
    if (socket.family != AF_INET6 || socket.v6only) return false;
    // ::, or ::ffff:a.b.c.d with the address or 0.0.0.0.
    if (socket.address[0] != 0 || socket.address[1] != 0) return false;
    if (socket.address[2] == 0) return socket.address[3] == 0;
    return socket.address[2] == htonl(0xFFFF) && (socket.address[3] == address || socket.address[3] == INADDR_ANY);
}

bool VisitUdpSocketsOnPorts(const std::vector<uint16_t>& ports,
                            const std::function<void(const SockDiagSocket&)>& visit) {
    std::vector<uint16_t> sorted;
    sorted.reserve(ports.size());
    for (const uint16_t port : ports) sorted.push_back(ntohs(port));
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (sorted.empty()) return true;
    UniqueFd fd = OpenSockDiag();
    if (!fd) return false;
    for (size_t first = 0; first < sorted.size(); first += kPortsPerFilter) {
        const std::vector<inet_diag_bc_op> filter =
            PortSetFilter(sorted.data() + first, std::min(kPortsPerFilter, sorted.size() - first));
        // An IPv6 socket bound to :: sends from IPv4 addresses too.
        for (const uint8_t family : {static_cast<uint8_t>(AF_INET), static_cast<uint8_t>(AF_INET6)}) {
            if (!DumpUdp(fd.get(), family, filter, visit)) return false;
        }
    }
    return true;
}

SockDiagBatch ParseSockDiagDump(const uint8_t* reply, size_t length, std::vector<SockDiagSocket>& sockets) {
    size_t at = 0;
    while (reply != nullptr && length - at >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, reply + at, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - at) {
            errno = EPROTO;
            return SockDiagBatch::kFailed;
        }
        if (header.nlmsg_type == NLMSG_DONE) {
            // The end may carry the dump's error.
            int32_t status = 0;
            if (header.nlmsg_len >= NLMSG_LENGTH(sizeof status)) std::memcpy(&status, reply + at + NLMSG_HDRLEN, 4);
            if (status < 0) {
                errno = status > -4096 ? -status : EPROTO;
                return SockDiagBatch::kFailed;
            }
            return SockDiagBatch::kDone;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr error{};
            errno = EPROTO;
            if (header.nlmsg_len >= NLMSG_LENGTH(sizeof error)) {
                std::memcpy(&error, reply + at + NLMSG_HDRLEN, sizeof error);
                if (error.error < 0 && error.error > -4096) errno = -error.error;
            }
            return SockDiagBatch::kFailed;
        }
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            inet_diag_msg record;
            std::memcpy(&record, reply + at + NLMSG_HDRLEN, sizeof record);
            SockDiagSocket socket;
            socket.family = record.idiag_family;
            socket.port = record.id.idiag_sport;
            std::memcpy(socket.address, record.id.idiag_src, sizeof socket.address);
            socket.uid = static_cast<uid_t>(record.idiag_uid);
            socket.v6only = RecordSaysV6Only(reply + at, header.nlmsg_len);
            sockets.push_back(socket);
        }
        const size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= length - at) break;
        at += step;
    }
    return SockDiagBatch::kMore;
}

}  // namespace platform
