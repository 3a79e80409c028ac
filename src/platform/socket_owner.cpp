#include "platform/socket_owner.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

namespace {

// One SOCK_DIAG_BY_FAMILY request for the socket with this identity, as the kernel's look-up
// for that protocol reads it; what it found.
std::optional<SocketRecord> AskKernel(uint8_t protocol, const sockaddr_in& src, const sockaddr_in& dst,
                                      uint16_t localPort) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return std::nullopt;
    // The kernel answers within the send; the limit only keeps a kernel that does not from
    // holding the caller.
    const timeval limit{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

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

}  // namespace

std::optional<SocketRecord> TcpSocketReached(const sockaddr_in& local, const sockaddr_in& remote) {
    return AskKernel(IPPROTO_TCP, local, remote, local.sin_port);
}

bool ProcessHoldsSocket(pid_t pid, uint64_t inode) {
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

std::optional<uid_t> TcpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote) {
    return OwnerOf(AskKernel(IPPROTO_TCP, local, remote, local.sin_port));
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

}  // namespace platform
