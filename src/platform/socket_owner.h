// Which user owns a local IPv4 socket, asked of the kernel's socket tables (NETLINK_SOCK_DIAG).
// One exact look-up per question, as the kernel finds the socket for a packet, not a walk
// through every socket of the system.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {

// A socket as the kernel's tables show it.
struct SocketRecord {
    uid_t uid;       // the user it was made as
    uint64_t inode;  // as a descriptor of it reads in /proc/<pid>/fd: "socket:[inode]"
};

// The TCP socket a connection from `remote` to `local` reaches, found as the kernel finds it for
// a packet: the connected socket of that pair, else the listener that takes it (bound to `local`
// or to any address on its port).  nullopt as for TcpSocketOwner.
std::optional<SocketRecord> TcpSocketReached(const sockaddr_in& local, const sockaddr_in& remote);

// True when one of the process's descriptors is that socket (needs the right to read
// /proc/<pid>/fd: the process's user, or root).
bool ProcessHoldsSocket(pid_t pid, uint64_t inode);

// The owner of the TCP socket of this network namespace whose own address is `local` and whose
// peer is `remote`; nullopt when there is none or the kernel cannot be asked (errno says why).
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

}  // namespace platform
