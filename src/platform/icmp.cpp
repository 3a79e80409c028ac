#include "platform/icmp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

constexpr size_t kIcmpHeader = 8;
constexpr size_t kMaxPayload = 65535 - 20 - kIcmpHeader;

void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

std::string Errno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

uint16_t Load16(const unsigned char* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

uint16_t InternetChecksum(const void* data, size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t sum = 0;
    // Sums 16-bit words in memory order; the one's-complement sum is byte-order independent.
    while (length > 1) {
        sum += Load16(p);
        p += 2;
        length -= 2;
    }
    if (length == 1) {
        unsigned char last[2] = {*p, 0};
        sum += Load16(last);
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

bool IcmpEcho(uint32_t targetNetworkOrder, uint16_t id, uint16_t sequence, int ttl, const std::string& payload,
              int timeoutMs, IcmpEchoReply* reply, std::string* error, const std::atomic<bool>* cancel) {
    if (ttl < 1 || ttl > 255) {
        SetError(error, "time-to-live out of range");
        return false;
    }
    if (payload.size() > kMaxPayload) {
        SetError(error, "payload too large");
        return false;
    }
    if (timeoutMs < 0) timeoutMs = 0;
    const auto cancelled = [&] {
        if (!cancel || !cancel->load()) return false;
        SetError(error, "cancelled");
        return true;
    };
    if (cancelled()) return false;

    UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (fd.get() < 0) {
        SetError(error, Errno("socket"));
        return false;
    }
    if (::setsockopt(fd.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
        SetError(error, Errno("IP_TTL"));
        return false;
    }
    // Let the kernel drop everything but echo replies; the checks below still hold on their own.
    struct icmp_filter filter {};
    filter.data = ~(1U << ICMP_ECHOREPLY);
    (void)::setsockopt(fd.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter);

    std::vector<unsigned char> packet(kIcmpHeader + payload.size());
    packet[0] = ICMP_ECHO;
    packet[1] = 0;
    const uint16_t idN = htons(id), seqN = htons(sequence);
    std::memcpy(&packet[4], &idN, 2);
    std::memcpy(&packet[6], &seqN, 2);
    if (!payload.empty()) std::memcpy(&packet[kIcmpHeader], payload.data(), payload.size());
    const uint16_t sum = InternetChecksum(packet.data(), packet.size());
    std::memcpy(&packet[2], &sum, 2);

    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = targetNetworkOrder;
    const int64_t start = platform::MonotonicMs();
    ssize_t sent;
    do {
        sent = ::sendto(fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<const struct sockaddr*>(&to),
                        sizeof to);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(packet.size())) {
        SetError(error, sent < 0 ? Errno("sendto") : std::string("short send"));
        return false;
    }

    const int64_t deadline = start + timeoutMs;
    std::vector<unsigned char> buf(65536);
    for (;;) {
        if (cancelled()) return false;
        const int64_t now = platform::MonotonicMs();
        const int64_t left = deadline - now;
        // With a cancel flag the wait goes in slices, so that calling it off is seen in time.
        const int64_t wait = cancel ? std::min<int64_t>(left, kIcmpCancelSliceMs) : left;
        struct pollfd pfd {
            fd.get(), POLLIN, 0
        };
        int ready = ::poll(&pfd, 1, wait > 0 ? static_cast<int>(wait) : 0);
        if (ready < 0) {
            if (errno == EINTR) continue;
            SetError(error, Errno("poll"));
            return false;
        }
        if (ready == 0) {
            if (left > wait) continue;
            SetError(error, "timed out");
            return false;
        }
        ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            SetError(error, Errno("recv"));
            return false;
        }
        // A raw IPv4 socket hands over the whole datagram, IP header included.
        size_t length = static_cast<size_t>(n);
        if (length < 20 || (buf[0] >> 4) != 4) continue;
        const size_t headerLength = static_cast<size_t>(buf[0] & 0x0F) * 4;
        const size_t totalLength = ntohs(Load16(&buf[2]));
        if (totalLength < length) length = totalLength;
        if (headerLength < 20 || length < headerLength + kIcmpHeader) continue;
        uint32_t source;
        std::memcpy(&source, &buf[12], 4);
        const unsigned char* icmp = &buf[headerLength];
        const size_t icmpLength = length - headerLength;
        if (source != targetNetworkOrder || icmp[0] != ICMP_ECHOREPLY || icmp[1] != 0) continue;
        if (Load16(icmp + 4) != idN || Load16(icmp + 6) != seqN) continue;
        if (InternetChecksum(icmp, icmpLength) != 0) continue;
        if (reply) {
            reply->address = source;
            const int64_t rtt = platform::MonotonicMs() - start;
            reply->roundTripMs = static_cast<uint32_t>(rtt > 0 ? rtt : 0);
            reply->payload.assign(reinterpret_cast<const char*>(icmp + kIcmpHeader), icmpLength - kIcmpHeader);
        }
        return true;
    }
}

}  // namespace platform
