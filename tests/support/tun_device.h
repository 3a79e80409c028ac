// A persistent TUN device as another program leaves it: a virtual machine manager sets the size of
// the virtio-net header and offloads on the device it uses, and the device keeps them.  Everything
// here acts in the calling thread's network namespace.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/ethtool.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

// Attaches to the device with the virtio-net header (making it, persistent, when it is missing),
// sets the header size and the offloads (TUNSETOFFLOAD flags), and lets go.  0, or errno.
inline int SetTunDeviceElsewhere(const std::string& name, int headerSize, unsigned offloads) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    int rc = 0;
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0 || ::ioctl(fd, TUNSETPERSIST, 1ul) != 0 ||
        ::ioctl(fd, TUNSETVNETHDRSZ, &headerSize) != 0 || ::ioctl(fd, TUNSETOFFLOAD, (unsigned long)offloads) != 0)
        rc = errno;
    ::close(fd);
    return rc;
}

// The header size the device keeps (asked through a descriptor of the caller's, attached for the
// question), or -1.
inline int TunHeaderSize(const std::string& name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    int size = -1;
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0 || ::ioctl(fd, TUNGETVNETHDRSZ, &size) != 0) size = -1;
    ::close(fd);
    return size;
}

inline bool Ethtool(const std::string& name, void* data) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_data = static_cast<char*>(data);
    const bool ok = ::ioctl(s, SIOCETHTOOL, &ifr) == 0;
    ::close(s);
    return ok;
}

// Whether a feature of the older single-feature calls (ETHTOOL_GTXCSUM: checksum offload,
// ETHTOOL_GTSO: any TCP segmentation offload) is on; -1 when it cannot be asked.
inline int TunOffloadOn(const std::string& name, uint32_t command) {
    ethtool_value value{};
    value.cmd = command;
    return Ethtool(name, &value) ? int(value.data != 0) : -1;
}

// Every feature of the device that is on, as the kernel's words of bits; empty when it cannot be
// asked.  Equal words: the device behaves the same.
inline std::vector<uint32_t> TunActiveFeatures(const std::string& name) {
    std::vector<uint32_t> raw(2);
    raw[0] = ETHTOOL_GFEATURES;
    if (!Ethtool(name, raw.data())) return {};
    const uint32_t blocks = raw[1];
    // cmd and size, then four words per block: available, requested, active, never changed.
    raw.assign(2 + 4 * size_t(blocks), 0);
    raw[0] = ETHTOOL_GFEATURES;
    raw[1] = blocks;
    if (!Ethtool(name, raw.data())) return {};
    std::vector<uint32_t> active;
    for (uint32_t i = 0; i < blocks; i++) active.push_back(raw[2 + 4 * i + 2]);
    return active;
}

}  // namespace testsupport
