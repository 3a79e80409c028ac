// Host-name lookups that another thread can call off.  The lookup runs on the calling thread with
// c-ares, which reads the system's resolver configuration (/etc/hosts, /etc/resolv.conf and the
// order of files and DNS in /etc/nsswitch.conf) at every lookup.  Unlike getaddrinfo(), a lookup
// that is called off while a name server stays silent returns within kLookupCancelSliceMs and
// leaves nothing running behind it: no thread, no pending query.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace platform {

enum class LookupStatus {
    kFound,      // at least one address
    kNotFound,   // the name has no address of the family asked for
    kFailed,     // no answer: a time-out (the resolver's or the caller's), no server reached
    kCancelled,  // called off
};

// How often a lookup looks at its cancel flag while it waits.
inline constexpr int kLookupCancelSliceMs = 50;

struct LookupOptions {
    int family = 0;  // AF_INET, AF_INET6 or AF_UNSPEC (0)
    // Once set, the lookup ends with kCancelled; null: it cannot be called off.
    const std::atomic<bool>* cancel = nullptr;
    // An upper limit of the caller's on top of the resolver's own time-outs; -1 for none.
    int limitMs = -1;
};

// The addresses of host as text (dotted IPv4, or IPv6 without brackets), in the resolver's order
// and without repeats.  An address literal is its own answer.
LookupStatus LookupHostAddresses(const std::string& host, const LookupOptions& options,
                                 std::vector<std::string>& addresses);

}  // namespace platform
