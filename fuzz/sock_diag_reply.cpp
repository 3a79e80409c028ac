// A reply of the kernel's socket tables (NETLINK_SOCK_DIAG) to the owner look-up, and one read of
// a dump: any bytes, the port asked for in the input's last two.  An owner is only ever taken from
// a socket record, and a dump yields no more records than whole messages fit in the read.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "platform/socket_owner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint16_t port;
    std::memcpy(&port, data + size - 2, 2);
    const size_t length = size - 2;
    const auto owner = platform::ParseSockDiagOwner(length > 0 ? data : nullptr, length, port);
    if (owner) {
        // Only a whole SOCK_DIAG_BY_FAMILY message can have given it.
        nlmsghdr header;
        fuzz::Check(length >= sizeof header);
        bool record = false;
        for (size_t at = 0; at + sizeof header <= length;) {
            std::memcpy(&header, data + at, sizeof header);
            if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - at) break;
            record = record || header.nlmsg_type == SOCK_DIAG_BY_FAMILY;
            at += NLMSG_ALIGN(header.nlmsg_len);
        }
        fuzz::Check(record);
    }

    std::vector<platform::SockDiagSocket> sockets(1);  // appended to, never replaced
    const platform::SockDiagBatch batch = platform::ParseSockDiagDump(length > 0 ? data : nullptr, length, sockets);
    fuzz::Check(sockets.size() - 1 <= length / NLMSG_LENGTH(sizeof(inet_diag_msg)));
    if (batch != platform::SockDiagBatch::kMore) fuzz::Check(length >= sizeof(nlmsghdr));
    return 0;
}
