#include "platform/name_lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/clock.h"

namespace platform {

namespace {

bool AresLibraryReady() {
    static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    return ready;
}

struct Query {
    bool done = false;
    int status = ARES_ENOTINITIALIZED;
    std::vector<std::string> addresses;
};

std::string AddressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    }
    return text;
}

void OnAnswer(void* arg, int status, int, ares_addrinfo* result) {
    auto* query = static_cast<Query*>(arg);
    query->done = true;
    query->status = status;
    if (result == nullptr) return;
    for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
        if (node->ai_addr == nullptr) continue;
        std::string text = AddressText(node->ai_addr);
        if (!text.empty() &&
            std::find(query->addresses.begin(), query->addresses.end(), text) == query->addresses.end())
            query->addresses.push_back(std::move(text));
    }
    ares_freeaddrinfo(result);
}

// One channel per lookup: the configuration is read afresh and nothing is shared between threads.
class Channel {
public:
    Channel() { ok_ = AresLibraryReady() && ares_init(&channel_) == ARES_SUCCESS; }
    ~Channel() {
        if (ok_) ares_destroy(channel_);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool ok() const { return ok_; }
    ares_channel get() const { return channel_; }

private:
    ares_channel channel_ = nullptr;
    bool ok_ = false;
};

// The resolver's next time-out in milliseconds, at most capMs.
int NextWaitMs(ares_channel channel, int capMs) {
    timeval tv{};
    const timeval* next = ares_timeout(channel, nullptr, &tv);
    if (next == nullptr) return capMs;
    const int64_t ms = static_cast<int64_t>(next->tv_sec) * 1000 + (next->tv_usec + 999) / 1000;
    return static_cast<int>(std::min<int64_t>(ms, capMs));
}

// Waits for the channel's sockets at most waitMs and lets c-ares handle what came, its time-outs
// included.  False when the wait itself failed.
bool Step(ares_channel channel, int waitMs) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    int count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        const bool read = ARES_GETSOCK_READABLE(bits, i);
        const bool write = ARES_GETSOCK_WRITABLE(bits, i);
        if (!read && !write) break;
        fds[count++] = pollfd{sockets[i], static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(count), waitMs);
    if (ready < 0) return errno == EINTR;
    for (int i = 0; ready > 0 && i < count; ++i) {
        if (fds[i].revents == 0) continue;
        const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool writable = (fds[i].revents & POLLOUT) != 0;
        ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    return true;
}

LookupStatus StatusOf(const Query& query) {
    switch (query.status) {
    case ARES_SUCCESS: return query.addresses.empty() ? LookupStatus::kNotFound : LookupStatus::kFound;
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME: return LookupStatus::kNotFound;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION: return LookupStatus::kCancelled;
    default: return LookupStatus::kFailed;
    }
}

}  // namespace

LookupStatus LookupHostAddresses(const std::string& host, const LookupOptions& options,
                                 std::vector<std::string>& addresses) {
    if (host.empty()) return LookupStatus::kNotFound;
    if (options.cancel != nullptr && options.cancel->load()) return LookupStatus::kCancelled;
    Channel channel;
    if (!channel.ok()) return LookupStatus::kFailed;
    Query query;
    ares_addrinfo_hints hints{};
    hints.ai_family = options.family;
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, &OnAnswer, &query);
    const int64_t deadline = options.limitMs < 0 ? INT64_MAX : MonotonicMs() + options.limitMs;
    bool failed = false;
    while (!query.done) {
        if (options.cancel != nullptr && options.cancel->load()) {
            ares_cancel(channel.get());
            break;
        }
        const int64_t left = deadline - MonotonicMs();
        int cap = static_cast<int>(std::min<int64_t>(left, INT_MAX));
        if (options.cancel != nullptr) cap = std::min(cap, kLookupCancelSliceMs);
        if (left <= 0 || !Step(channel.get(), NextWaitMs(channel.get(), cap))) {
            failed = true;
            ares_cancel(channel.get());
            break;
        }
    }
    if (failed) return LookupStatus::kFailed;
    const LookupStatus status = StatusOf(query);
    if (status == LookupStatus::kFound) addresses = std::move(query.addresses);
    return status;
}

}  // namespace platform
