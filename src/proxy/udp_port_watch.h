// Whose sockets can send from the UDP address of a local client's association.  Nothing in a
// datagram tells which socket on a shared port sent it, so an association takes datagrams from its
// client's address only while every socket that can send from there is its client's user's.  The
// kernel tells that only by walking every UDP socket of the machine (tens of nanoseconds each), so
// one thread looks at the table for every association at once, a little more often than a finding
// is trusted, and a datagram is judged by the latest look without waiting for one.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>

class UdpPortLooker;

enum class UdpPortVerdict {
    kPrivate,   // every socket that can send from there is the user's, and there is one
    kShared,    // another user's socket can send from there
    kNoSender,  // no socket can send from there (the sender has gone)
    kUnlisted,  // the kernel could not be asked (errno says why)
    kStopped,   // the caller gave up waiting for a look
};

// One association's watch on one address at a time (the one it was last asked about).  Not
// shared between threads; any number of them share one looking thread, which runs while one of
// them watches an address and is joined when the last one ends.
class UdpPortWatch {
public:
    UdpPortWatch() = default;
    ~UdpPortWatch();
    UdpPortWatch(const UdpPortWatch&) = delete;
    UdpPortWatch& operator=(const UdpPortWatch&) = delete;

    // The verdict on `address` (IPv4) for `user` from a look that began at most `maxAgeMs` ago,
    // and after the address was first asked about: a datagram from a new address waits for one
    // look, later ones only when the looks have fallen that far behind.  maxAgeMs 0: a look that
    // begins after this call.  While it waits it asks keepWaiting() at least every 200 ms and
    // returns kStopped when that says no.
    UdpPortVerdict Judge(const sockaddr_in& address, uid_t user, int maxAgeMs,
                         const std::function<bool()>& keepWaiting);

private:
    std::shared_ptr<UdpPortLooker> looker_;
    bool watching_ = false;
    uint32_t address_ = 0;  // network order
    uint16_t port_ = 0;     // network order
    // The first look that covers the address.
    uint64_t coveredFrom_ = 0;
};
