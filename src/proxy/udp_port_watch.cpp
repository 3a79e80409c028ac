#include "proxy/udp_port_watch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/socket_owner.h"
#include "platform/thread_start.h"
#include "proxy/socks_client.h"

namespace {

// What one look found for the sockets that can send from one watched address.
struct Senders {
    size_t count = 0;
    uid_t uid = 0;       // the first one's user
    bool mixed = false;  // more than one user's
};

using Address = std::pair<uint32_t, uint16_t>;  // network order

struct Look {
    uint64_t sequence = 0;  // 0: none yet
    int64_t beganMs = 0;
    bool failed = false;
    int error = 0;
    // The watched addresses with at least one socket that can send from there.
    std::map<Address, Senders> senders;
};

// Longest single wait of a caller for a look, between two questions to keepWaiting.
constexpr int kWaitSliceMs = 200;

// The looking thread's nice value.  A look that falls behind holds every association's datagrams,
// so on a busy machine it has to win the CPU over the many threads that each serve one task; it
// uses little of it (a walk through the UDP table every 50-75 ms).
constexpr int kLookerNice = -10;

}  // namespace

// The one thread that looks at the kernel's UDP table for every watched address, and the latest
// look.  Lives as long as a watch holds it; its end stops and joins the thread.
class UdpPortLooker {
public:
    UdpPortLooker() : thread_(platform::StartThread([this] { Run(); })) {}
    ~UdpPortLooker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    UdpPortLooker(const UdpPortLooker&) = delete;
    UdpPortLooker& operator=(const UdpPortLooker&) = delete;

    // The shared one, started when none runs.
    static std::shared_ptr<UdpPortLooker> Shared() {
        // Never destroyed: session threads may still watch while the process exits.
        static auto* mutex = new std::mutex;
        static auto* shared = new std::weak_ptr<UdpPortLooker>;
        std::lock_guard<std::mutex> lock(*mutex);
        std::shared_ptr<UdpPortLooker> looker = shared->lock();
        if (!looker) {
            looker = std::make_shared<UdpPortLooker>();
            *shared = looker;
        }
        return looker;
    }

    // From the returned look on, the address is in every look.
    uint64_t Watch(const Address& address) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (watched_[address]++ == 0) wake_.notify_all();
        return begun_ + 1;
    }

    void Unwatch(const Address& address) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = watched_.find(address);
        if (it != watched_.end() && --it->second == 0) watched_.erase(it);
    }

    UdpPortVerdict Judge(const Address& address, uid_t user, uint64_t coveredFrom, int maxAgeMs,
                         const std::function<bool()>& keepWaiting) {
        std::unique_lock<std::mutex> lock(mutex_);
        uint64_t needed = coveredFrom;
        int64_t beganByMs = 0;
        if (maxAgeMs <= 0) needed = std::max(needed, begun_ + 1);
        else beganByMs = platform::MonotonicMs() - maxAgeMs;
        const auto fits = [&](uint64_t sequence, int64_t beganMs) {
            return sequence >= needed && beganMs >= beganByMs;
        };
        while (!fits(latest_.sequence, latest_.beganMs)) {
            // The look under way may do; else the next one must begin now.
            if (!fits(begun_, begunMs_) && !wanted_) {
                wanted_ = true;
                wake_.notify_all();
            }
            looked_.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs));
            if (!fits(latest_.sequence, latest_.beganMs) && !keepWaiting()) return UdpPortVerdict::kStopped;
        }
        if (latest_.failed) {
            errno = latest_.error;
            return UdpPortVerdict::kUnlisted;
        }
        const auto found = latest_.senders.find(address);
        if (found == latest_.senders.end()) return UdpPortVerdict::kNoSender;
        const Senders& senders = found->second;
        return senders.mixed || senders.uid != user ? UdpPortVerdict::kShared : UdpPortVerdict::kPrivate;
    }

private:
    // While something is watched: a look early enough that it is done before the latest one stops
    // being trusted, with as much again to spare for a machine too busy to run this thread at once
    // (as long as the last look took and as late as it began), between a half and three
    // quarters of the time a finding is trusted; and a look as soon as a caller needs a newer one.
    // With findings trusted for no time at all, only the latter.
    void Run() {
        platform::SetCurrentThreadNice(kLookerNice);
        std::unique_lock<std::mutex> lock(mutex_);
        int64_t tookMs = 0, lateMs = 0;
        while (!stop_) {
            if (watched_.empty()) {
                wake_.wait(lock);
                continue;
            }
            if (!wanted_) {
                const int trustedMs = UdpPortRecheckMs();
                if (trustedMs <= 0) {
                    wake_.wait(lock);
                    continue;
                }
                const int64_t periodMs =
                    std::clamp<int64_t>(trustedMs - 2 * (tookMs + lateMs), trustedMs / 2, trustedMs * 3 / 4);
                const int64_t dueMs = begunMs_ + periodMs;
                const int64_t nowMs = platform::MonotonicMs();
                if (begun_ != 0 && nowMs < dueMs) {
                    wake_.wait_for(lock, std::chrono::milliseconds(dueMs - nowMs));
                    continue;
                }
                lateMs = begun_ != 0 ? nowMs - dueMs : 0;
            }
            wanted_ = false;
            Look look;
            look.sequence = ++begun_;
            look.beganMs = begunMs_ = platform::MonotonicMs();
            std::vector<Address> addresses;
            addresses.reserve(watched_.size());
            for (const auto& [address, count] : watched_) addresses.push_back(address);
            lock.unlock();
            Take(addresses, look);
            lock.lock();
            tookMs = platform::MonotonicMs() - look.beganMs;
            latest_ = std::move(look);
            looked_.notify_all();
        }
    }

    // One look at the sockets on the watched addresses' ports, both families.
    static void Take(const std::vector<Address>& addresses, Look& look) {
        std::vector<uint16_t> ports;
        ports.reserve(addresses.size());
        for (const Address& address : addresses) ports.push_back(address.second);
        std::multimap<uint16_t, sockaddr_in> byPort;
        for (const Address& address : addresses) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = address.first;
            from.sin_port = address.second;
            byPort.emplace(address.second, from);
        }
        const bool listed = platform::VisitUdpSocketsOnPorts(ports, [&](const platform::SockDiagSocket& socket) {
            const auto [first, last] = byPort.equal_range(socket.port);
            for (auto it = first; it != last; ++it) {
                if (!platform::CanSendFrom(socket, it->second)) continue;
                Senders& senders = look.senders[{it->second.sin_addr.s_addr, it->second.sin_port}];
                if (senders.count++ == 0) senders.uid = socket.uid;
                else if (senders.uid != socket.uid) senders.mixed = true;
            }
        });
        if (!listed) {
            look.failed = true;
            look.error = errno;
            look.senders.clear();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;    // for the thread: something watched, a look wanted, the end
    std::condition_variable looked_;  // for callers: a look is done
    bool stop_ = false;
    std::map<Address, int> watched_;  // how many watches hold each
    bool wanted_ = false;             // a caller needs a look that begins now
    uint64_t begun_ = 0;              // the last look begun
    int64_t begunMs_ = 0;
    Look latest_;  // the last look done
    std::thread thread_;
};

UdpPortWatch::~UdpPortWatch() {
    if (watching_) looker_->Unwatch({address_, port_});
}

UdpPortVerdict UdpPortWatch::Judge(const sockaddr_in& address, uid_t user, int maxAgeMs,
                                   const std::function<bool()>& keepWaiting) {
    if (!looker_) looker_ = UdpPortLooker::Shared();
    if (!watching_ || address.sin_addr.s_addr != address_ || address.sin_port != port_) {
        if (watching_) looker_->Unwatch({address_, port_});
        address_ = address.sin_addr.s_addr;
        port_ = address.sin_port;
        coveredFrom_ = looker_->Watch({address_, port_});
        watching_ = true;
    }
    return looker_->Judge({address_, port_}, user, coveredFrom_, maxAgeMs, keepWaiting);
}
