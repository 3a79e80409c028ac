// Which user owns a local IPv4 socket, asked of the kernel's socket tables (NETLINK_SOCK_DIAG).
// One exact look-up per question, as the kernel finds the socket for a packet, or a dump that the
// kernel filters down to the ports asked for, so the answer stays short.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace platform {

// A socket as the kernel's tables show it.
struct SocketRecord {
    uid_t uid;       // the user it was made as
    uint64_t inode;  // as a descriptor of it reads in /proc/<pid>/fd: "socket:[inode]"
};

// The TCP socket a connection from `remote` to `local` reaches, found as the kernel finds it for
// a packet: the connected socket of that pair, else the listener that takes it (bound to `local`
// or to any address on its port).  nullopt when there is none or the kernel cannot be asked (errno
// says why).  A socket its process has closed lingers a while with inode 0, owned by no one.
std::optional<SocketRecord> TcpSocketReached(const sockaddr_in& local, const sockaddr_in& remote);

// A process's user and group: all of its user and group ids.
struct ProcessUser {
    uid_t uid;
    gid_t gid;
};

// True when one of the process's descriptors is that socket.  Its /proc/<pid>/fd is read with
// the rights of `as` where given, which must be the process's own user and group: another user's
// descriptors are otherwise hidden from all but holders of CAP_SYS_PTRACE, which root may lack.
// Without `as`, with the caller's rights.
bool ProcessHoldsSocket(pid_t pid, uint64_t inode, const std::optional<ProcessUser>& as = std::nullopt);

// The owner of the TCP socket of this network namespace whose own address is `local` and whose
// peer is `remote`; nullopt when there is none, or only one its process has closed, which no one
// owns any more (errno ENOENT), or the kernel cannot be asked (errno says why).
std::optional<uid_t> TcpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote);

// The owner of the UDP socket that a datagram from `remote` to `local` reaches: the socket a
// datagram that came from `local` was sent from, and the one replies to it go to.
std::optional<uid_t> UdpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote);

// The owner in a SOCK_DIAG_BY_FAMILY reply: the uid of its first socket record whose own port is
// `localPort` (network order).  nullopt for an error reply (errno set from it), or when no such
// record is in it (errno ENOENT).
std::optional<uid_t> ParseSockDiagOwner(const uint8_t* reply, size_t length, uint16_t localPort);
// The same, the whole record.
std::optional<SocketRecord> ParseSockDiagRecord(const uint8_t* reply, size_t length, uint16_t localPort);

// A socket record of a SOCK_DIAG_BY_FAMILY dump.
struct SockDiagSocket {
    uint8_t family = 0;        // AF_INET or AF_INET6
    uint16_t port = 0;         // its own port, network order
    uint32_t address[4] = {};  // its own address, network order (IPv4: the first word)
    uid_t uid = 0;
    // An IPv6 socket that neither takes nor sends IPv4 (IPV6_V6ONLY).  The kernel says so for
    // unconnected sockets; a connected one has its own address set, which tells the same.
    bool v6only = false;
};

// Whether a socket of the dump can send from `from`: bound to its port and to its address or the
// wildcard address (an IPv6 socket that takes IPv4 also to either one mapped).  Sockets sharing a
// port with SO_REUSEADDR may belong to different users, and nothing in a datagram tells which of
// them sent it.
bool CanSendFrom(const SockDiagSocket& socket, const sockaddr_in& from);

// Calls `visit` for every UDP socket of this network namespace, IPv4 and IPv6, whose own port is
// one of `ports` (network order).  The kernel picks them, but it walks every UDP socket of the
// machine for each family's dump (two dumps per 256 ports): its time grows with the machine's UDP
// sockets, not with the number of ports asked for.  False when the kernel cannot be asked (errno
// says why); the sockets visited until then were visited.
bool VisitUdpSocketsOnPorts(const std::vector<uint16_t>& ports,
                            const std::function<void(const SockDiagSocket&)>& visit);

// What one read of a SOCK_DIAG_BY_FAMILY dump held.
enum class SockDiagBatch { kMore, kDone, kFailed };
// Appends the socket records of one read of a dump (several messages) to `sockets`.  kDone once the
// dump's end is in it; kFailed for an error reply or an error at the end (errno set from it), or a
// message that claims more bytes than the read holds (errno EPROTO).
SockDiagBatch ParseSockDiagDump(const uint8_t* reply, size_t length, std::vector<SockDiagSocket>& sockets);

}  // namespace platform
