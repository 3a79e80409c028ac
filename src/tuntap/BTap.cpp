#include "tuntap/BTap.h"
#include "tuntap/tcp_gather.h"

#include "base/BAssert.h"
#include "base/BLog.h"
#include "platform/net_init.h"
#include "platform/netsys.h"
#include "platform/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_BTap

namespace {

const char kSource[] = "tuntap\\BTap";

// Names that the kernel accepts as they are: no pattern ("%d"), no path characters.
bool ValidInterfaceName(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    if (name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '%' || c == ':' || c <= ' ' || c == 0x7f) return false;
    }
    return true;
}

// A name as a log line can show it.
std::string Printable(const std::string& name) {
    std::string out = name.substr(0, 2 * IFNAMSIZ);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = '?';
    }
    return out;
}

// The interface exists in this thread's network namespace (sysfs may show another one); errno
// says why not.
bool FindDevice(const std::string& name) {
    return ::if_nametoindex(name.c_str()) != 0;
}

int ReadMtu(const char* ifname, int* mtu) {
    const UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return 0;
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    const int rc = ::ioctl(s.get(), SIOCGIFMTU, &ifr);
    if (rc != 0) return 0;
    if (ifr.ifr_mtu < 0) {
        errno = EINVAL;
        return 0;
    }
    *mtu = ifr.ifr_mtu;
    return 1;
}

// The device's queue towards us must hold what the kernel answers for every connection while the
// engine is busy elsewhere: acknowledgements and window updates that it drops are waited for with
// the stack's retransmission time-out.  The kernel's 500 packets are a network card's measure.
// Returns the device's own length when it was changed, else 0.
int EnlargeQueue(const char* ifname) {
    const UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return 0;
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    if (::ioctl(s.get(), SIOCGIFTXQLEN, &ifr) != 0 || ifr.ifr_qlen >= platform::kTunQueueLength) return 0;
    const int own = ifr.ifr_qlen;
    ifr.ifr_qlen = platform::kTunQueueLength;
    if (::ioctl(s.get(), SIOCSIFTXQLEN, &ifr) != 0) {
        BLog(BLOG_WARNING, "could not lengthen the device's queue (%d)", errno);
        return 0;
    }
    return own;
}

// A device made by someone else is left with the queue it had.
void RestoreQueue(const char (&ifname)[IFNAMSIZ], int length) {
    const UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return;
    struct ifreq ifr {};
    std::memcpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    ifr.ifr_qlen = length;
    if (::ioctl(s.get(), SIOCSIFTXQLEN, &ifr) != 0 && errno != ENODEV)
        BLog(BLOG_WARNING, "could not give the device its queue back (%d)", errno);
}

// linux/if_tun.h of newer kernels: UDP segmentation offload.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

// The header size the engine reads and writes (tcp_gather.h).
constexpr int kOwnHeaderSize = int(TcpGather::kHeaderSize);

// The device's offloads as TUNSETOFFLOAD flags.  There is no call that reads those back: they are
// the offload features the kernel reports as active for the device, found by their names (the
// features' numbering differs between kernels).  False when they cannot be read.
bool ReadOffloads(const char* ifname, unsigned* flags) {
    const UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return false;
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    const auto ask = [&](void* data) {
        ifr.ifr_data = static_cast<char*>(data);
        return ::ioctl(s.get(), SIOCETHTOOL, &ifr) == 0;
    };

    std::vector<uint64_t> info(offsetof(ethtool_sset_info, data) / 8 + 1);
    auto* sset = reinterpret_cast<ethtool_sset_info*>(info.data());
    sset->cmd = ETHTOOL_GSSET_INFO;
    sset->sset_mask = uint64_t(1) << ETH_SS_FEATURES;
    if (!ask(sset) || !(sset->sset_mask & (uint64_t(1) << ETH_SS_FEATURES))) return false;
    uint32_t count;
    std::memcpy(&count, reinterpret_cast<const char*>(sset) + offsetof(ethtool_sset_info, data), sizeof(count));
    if (count == 0 || count > 4096) return false;

    std::vector<uint64_t> names((offsetof(ethtool_gstrings, data) + size_t(count) * ETH_GSTRING_LEN) / 8 + 1);
    auto* strings = reinterpret_cast<ethtool_gstrings*>(names.data());
    strings->cmd = ETHTOOL_GSTRINGS;
    strings->string_set = ETH_SS_FEATURES;
    strings->len = count;
    if (!ask(strings) || strings->len != count) return false;

    const uint32_t blocks = (count + 31) / 32;
    std::vector<uint64_t> state(
        (offsetof(ethtool_gfeatures, features) + blocks * sizeof(ethtool_get_features_block)) / 8 + 1);
    auto* features = reinterpret_cast<ethtool_gfeatures*>(state.data());
    features->cmd = ETHTOOL_GFEATURES;
    features->size = blocks;
    if (!ask(features)) return false;
    const auto* block = reinterpret_cast<const ethtool_get_features_block*>(reinterpret_cast<const char*>(features) +
                                                                            offsetof(ethtool_gfeatures, features));

    static const struct {
        const char* name;
        unsigned flags;
    } kOffloads[] = {
        {"tx-checksum-ip-generic", TUN_F_CSUM},
        {"tx-tcp-segmentation", TUN_F_TSO4},
        {"tx-tcp6-segmentation", TUN_F_TSO6},
        {"tx-tcp-ecn-segmentation", TUN_F_TSO_ECN},
        {"tx-udp-segmentation", TUN_F_USO4 | TUN_F_USO6},
    };
    const char* text = reinterpret_cast<const char*>(strings) + offsetof(ethtool_gstrings, data);
    bool checksumKnown = false;
    unsigned on = 0;
    for (uint32_t i = 0; i < count; i++) {
        const char* name = text + size_t(i) * ETH_GSTRING_LEN;
        for (const auto& offload : kOffloads) {
            if (std::strncmp(name, offload.name, ETH_GSTRING_LEN) != 0) continue;
            if (offload.flags == TUN_F_CSUM) checksumKnown = true;
            if (block[i / 32].active & (uint32_t(1) << (i % 32))) on |= offload.flags;
        }
    }
    if (!checksumKnown) return false;
    *flags = on;
    return true;
}

// The virtio-net header size and the offloads belong to the device and stay with a persistent one:
// a virtual machine manager sets a 12-byte header and offloads.  The engine reads and writes plain
// packets behind a 10-byte header, so it sets those while it holds the device.  Null, or what
// failed (followed by the device in the message) with errno kept; what was changed is in the
// object's own_ fields.
const char* TakeSettings(BTap* o, int fd, const char* ifname) {
    int size = 0;
    if (::ioctl(fd, TUNGETVNETHDRSZ, &size) != 0) return "ioctl(TUNGETVNETHDRSZ) failed on";
    if (size != kOwnHeaderSize) {
        int ours = kOwnHeaderSize;
        if (::ioctl(fd, TUNSETVNETHDRSZ, &ours) != 0) return "ioctl(TUNSETVNETHDRSZ) failed on";
        o->own_header_size = size;
    }
    unsigned offloads = 0;
    const bool known = ReadOffloads(ifname, &offloads);
    // Off even when none are on: nobody else can turn them on while the engine holds the device.
    if (::ioctl(fd, TUNSETOFFLOAD, 0ul) != 0) return "ioctl(TUNSETOFFLOAD) failed on";
    if (!known) {
        BLog(BLOG_WARNING, "could not read the offloads of device %s: they stay off when the engine lets go of it",
             ifname);
    } else if (offloads != 0) {
        o->own_offloads = int(offloads);
    }
    return nullptr;
}

// Through the device's descriptor, before it is closed; a device deleted meanwhile has no settings.
void GiveSettingsBack(const BTap* o, int fd, const char* ifname) {
    if (o->own_offloads > 0 && ::ioctl(fd, TUNSETOFFLOAD, (unsigned long)o->own_offloads) != 0 && errno != EBADFD)
        BLog(BLOG_WARNING, "could not give device %s its offloads back: %s", ifname, std::strerror(errno));
    int size = o->own_header_size;
    if (size > 0 && ::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0 && errno != EBADFD)
        BLog(BLOG_WARNING, "could not give device %s its header size back: %s", ifname, std::strerror(errno));
}

int ReadPerform(BReactorIo* io) {
    BTap* o = static_cast<BTap*>(io->user);
    for (;;) {
        uint8_t header[TcpGather::kHeaderSize];
        iovec parts[2] = {{header, sizeof(header)}, {o->read_buf, size_t(o->frame_mtu)}};
        const int first = o->vnet_hdr ? 0 : 1;
        ssize_t n = ::readv(o->fd, parts + first, 2 - first);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            io->succeeded = 0;
            io->bytes = 0;
            io->error = errno;
            return 1;
        }
        if (o->vnet_hdr) {
            if (n < ssize_t(sizeof(header))) continue;
            n -= ssize_t(sizeof(header));
        }
        // A packet larger than the device MTU cannot be passed on whole: skip it.
        if (n > o->frame_mtu) continue;
        if (o->vnet_hdr && !CompleteReadPacket(header, o->read_buf, size_t(n))) continue;
        io->succeeded = 1;
        io->bytes = uint32_t(n);
        io->error = 0;
        return 1;
    }
}

void ReadCompleted(void* user, int event, uint32_t bytes) {
    BTap* o = static_cast<BTap*>(user);
    DebugObject_Access(&o->d_obj);
    if (event == BREACTORIO_EVENT_FREEING) {
        BReactorIo_Free(&o->read_io);
        return;
    }
    BASSERT(o->read_pending);
    o->read_pending = 0;
    if (event != BREACTORIO_EVENT_SUCCEEDED) {
        BLog(BLOG_ERROR, "read operation failed");
        o->handler_error(o->handler_error_user);
        return;
    }
    o->read_len = int(bytes);
    PacketSource_Done(&o->output, o->read_len);
}

// A read the loop performed when it found the device readable: the device had its turn.
void LoopReadCompleted(void* user, int event, uint32_t bytes) {
    BTap* o = static_cast<BTap*>(user);
    o->read_burst = 0;
    if (o->read_credit > 0) o->read_credit--;
    ReadCompleted(o, event, bytes);
}

// A round that writes more frames than the burst gets more answers than the burst: left in the
// device's queue they pile up round after round until the kernel drops them, and the lost
// acknowledgements leave their connections waiting for the stack's retransmission time-out.  So
// every frame written earns a read beyond the burst, up to the device's queue length in one go.
bool BurstUsedUp(const BTap* o) {
    return o->read_burst >= platform::kTunQueueLength || (o->read_burst >= BTAP_READ_BURST && o->read_credit == 0);
}

// A packet read at once, without waiting for the loop; false when none was waiting, or when the
// burst is used up and the other descriptors get their turn first.
bool ReadAtOnce(BTap* o) {
    if (BurstUsedUp(o) || !ReadPerform(&o->read_io)) return false;
    o->read_burst++;
    if (o->read_credit > 0) o->read_credit--;
    ReadCompleted(o, o->read_io.succeeded ? BREACTORIO_EVENT_SUCCEEDED : BREACTORIO_EVENT_FAILED, o->read_io.bytes);
    return true;
}

// The consumer asks for the next packet.  A packet already waiting in the device is taken at
// once, up to a burst, and passed on through the flow's jobs, which run before the loop turns to
// other descriptors: the kernel drops what does not fit into the device's queue (500 packets by
// default), and under load those are mostly the applications' acknowledgements and window
// updates, whose loss leaves their connections waiting for the stack's retransmission time-out.
// After a burst the read waits for the loop like any other, so sockets get their turn.
void OutputHandlerRecv(void* user, uint8_t* data) {
    BTap* o = static_cast<BTap*>(user);
    DebugObject_Access(&o->d_obj);
    BASSERT(!o->read_pending);
    o->read_buf = data;
    o->read_pending = 1;
    if (!ReadAtOnce(o)) BReactorIo_Start(&o->read_io, &o->rfd, BREACTORIO_READ, ReadPerform);
}

// Writes one frame (with the header when the device takes one) and waits while the device is
// full: the write is synchronous.
void WriteFrame(BTap* o, const uint8_t* header, const uint8_t* data, size_t length) {
    iovec parts[2] = {{const_cast<uint8_t*>(header), header ? TcpGather::kHeaderSize : 0},
                      {const_cast<uint8_t*>(data), length}};
    const size_t total = parts[0].iov_len + length;
    for (;;) {
        const ssize_t n = header ? ::writev(o->fd, parts, 2) : ::write(o->fd, data, length);
        if (n >= 0) {
            if (size_t(n) != total) BLog(BLOG_ERROR, "write operation didn't write everything");
            if (o->read_credit < platform::kTunQueueLength) o->read_credit++;
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            struct pollfd pfd {
                o->fd, POLLOUT, 0
            };
            if (::poll(&pfd, 1, 1000) > 0) continue;
        }
        BLog(BLOG_ERROR, "write failed (%d)", errno);
        return;
    }
}

void WriteGathered(BTap* o) {
    if (!o->gather || o->gather->Empty()) return;
    size_t length = 0;
    const uint8_t* frame = o->gather->Finish(&length);
    WriteFrame(o, frame, frame + TcpGather::kHeaderSize, length - TcpGather::kHeaderSize);
}

// Once the round's jobs are done: what was gathered goes out, and the answers the kernel wrote
// into the device meanwhile are read now rather than when the device's turn comes round among
// hundreds of ready sockets.
void DeferredHandler(void* user) {
    BTap* o = static_cast<BTap*>(user);
    DebugObject_Access(&o->d_obj);
    WriteGathered(o);
    if (!o->read_pending || !BReactorIo_IsArmed(&o->read_io) || BurstUsedUp(o)) return;
    BReactorIo_Cancel(&o->read_io);
    if (!ReadAtOnce(o)) BReactorIo_Start(&o->read_io, &o->rfd, BREACTORIO_READ, ReadPerform);
}

// The open device becomes the object's: reads through the reactor, packets out of `output`.
void Attach(BTap* o, BReactor* reactor, int fd, const char* ifname, bool vnetHdr) {
    o->fd = fd;
    std::strncpy(o->ifname, ifname, IFNAMSIZ - 1);
    o->ifname[IFNAMSIZ - 1] = '\0';
    BReactorFd_Init(&o->rfd, reactor, fd);
    BReactorIo_Init(&o->read_io, reactor, o, LoopReadCompleted);
    PacketSource_Init(&o->output, o->frame_mtu, OutputHandlerRecv, o, reactor);
    o->read_pending = 0;
    o->read_burst = 0;
    o->read_credit = 0;
    o->read_buf = nullptr;
    o->read_len = 0;
    o->vnet_hdr = vnetHdr ? 1 : 0;
    o->own_queue_length = 0;
    if (vnetHdr) o->gather = std::make_unique<TcpGather>();
    BReactorDeferred_Init(&o->deferred, reactor, DeferredHandler, o);
    DebugObject_Init(&o->d_obj);
}

}  // namespace

int BTap_ParseDottedQuad(const char* text, uint32_t* out_network_order) {
    uint8_t bytes[4];
    const char* p = text;
    for (int part = 0; part < 4; part++) {
        int digits = 0;
        unsigned value = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > 3) return 0;
            value = value * 10 + unsigned(*p - '0');
            p++;
        }
        if (digits == 0 || value > 255) return 0;
        bytes[part] = uint8_t(value);
        if (part < 3) {
            if (*p != '.') return 0;
            p++;
        }
    }
    if (*p != '\0') return 0;
    std::memcpy(out_network_order, bytes, 4);
    return 1;
}

int BTap_ParseTunSpec(const char* spec, BTapTunSpec* out) {
    if (!spec) return 0;
    std::string fields[5];
    const char* p = spec;
    for (int i = 0; i < 4; i++) {
        const char* colon = std::strchr(p, ':');
        if (!colon) return 0;
        fields[i].assign(p, size_t(colon - p));
        p = colon + 1;
    }
    fields[4] = p;
    BTapTunSpec r;
    r.component_id = fields[0];
    r.name = fields[1];
    if (!BTap_ParseDottedQuad(fields[2].c_str(), &r.local) ||
        !BTap_ParseDottedQuad(fields[3].c_str(), &r.remote_network) ||
        !BTap_ParseDottedQuad(fields[4].c_str(), &r.remote_mask)) {
        return 0;
    }
    *out = r;
    return 1;
}

int BNetwork_GlobalInit(void) {
    static std::mutex mutex;
    static bool done = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (done) return 1;
    if (!platform::InitSockets()) {
        BLog_Write(BLOG_ERROR, BLOG_CHANNEL_BNetwork, "socket set-up failed");
        return 0;
    }
    done = true;
    return 1;
}

int BTap_Init(BTap* o, BReactor* reactor, const char* devspec, BTap_handler_error handler_error, void* user) {
    o->reactor = reactor;
    o->handler_error = handler_error;
    o->handler_error_user = user;
    o->fd = -1;

    if (!devspec) {
        BLog(BLOG_ERROR, "no device specification provided");
        return 0;
    }
    BTapTunSpec spec;
    if (!BTap_ParseTunSpec(devspec, &spec)) {
        BLog(BLOG_ERROR, "failed to parse TUN device specification");
        return 0;
    }
    BLog(BLOG_INFO, "Looking for TAP-Win32 with component ID %s, name %s", spec.component_id.c_str(),
         spec.name.c_str());
    if (!ValidInterfaceName(spec.name)) {
        BLog(BLOG_ERROR, "Could not find device %s: not an interface name", Printable(spec.name).c_str());
        return 0;
    }
    const char* name = spec.name.c_str();
    if (!FindDevice(spec.name)) {
        BLog(BLOG_ERROR, "Could not find device %s: %s", name, std::strerror(errno));
        return 0;
    }

    BLog(BLOG_INFO, "Opening device %s", name);
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        BLog(BLOG_ERROR, "open /dev/net/tun failed: %s", std::strerror(errno));
        return 0;
    }
    o->own_header_size = 0;
    o->own_offloads = 0;
    const char* failure = nullptr;
    int error = 0;
    const char* hint = "";
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    // With the virtio-net header the device takes large segments (tcp_gather.h).
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        failure = "ioctl(TUNSETIFF) failed on";
        error = errno;
        // What the kernel says for a TAP device, another kind of interface, or a TUN device of
        // several queues.
        if (error == EINVAL) hint = " (not a TUN device of one queue)";
    } else {
        // TUNSETIFF creates a device when the name is free (the device went away after the check
        // above).  Such a device is not persistent: closing the descriptor removes it again.
        struct ifreq got {};
        if (::ioctl(fd, TUNGETIFF, &got) != 0) {
            failure = "ioctl(TUNGETIFF) failed on";
            error = errno;
        } else if (!(got.ifr_flags & IFF_PERSIST) || std::strncmp(got.ifr_name, name, IFNAMSIZ) != 0) {
            failure = "Could not find device";
            error = ENODEV;
        } else if (!ReadMtu(name, &o->frame_mtu)) {
            failure = "ioctl(SIOCGIFMTU) failed on";
            error = errno;
        } else if ((failure = TakeSettings(o, fd, name))) {
            error = errno;
            GiveSettingsBack(o, fd, name);
        }
    }
    if (failure) {
        BLog(BLOG_ERROR, "%s %s: %s%s", failure, name, std::strerror(error), hint);
        BASSERT_FORCE_SRC(::close(fd) == 0, kSource);
        return 0;
    }
    const int ownQueueLength = EnlargeQueue(name);
    BLog(BLOG_INFO, "Device opened");
    Attach(o, reactor, fd, ifr.ifr_name, true);
    o->own_queue_length = ownQueueLength;
    return 1;
}

int BTap_InitFd(BTap* o, BReactor* reactor, int fd, int mtu, BTap_handler_error handler_error, void* user) {
    o->reactor = reactor;
    o->handler_error = handler_error;
    o->handler_error_user = user;
    o->fd = -1;
    o->own_header_size = 0;
    o->own_offloads = 0;
    const int flags = ::fcntl(fd, F_GETFL);
    if (mtu <= 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        BLog(BLOG_ERROR, "unusable packet descriptor");
        ::close(fd);
        return 0;
    }
    o->frame_mtu = mtu;
    Attach(o, reactor, fd, "fd", false);
    return 1;
}

void BTap_Free(BTap* o) {
    DebugObject_Free(&o->d_obj);
    FlowIface_Free(&o->output);
    if (o->read_pending) {
        BLog(BLOG_DEBUG, "waiting for receiving to finish");
        o->read_pending = 0;
    }
    BReactorDeferred_Free(&o->deferred);
    o->gather.reset();
    // Cancels a read in flight: nothing reaches the handler afterwards.
    BReactorIo_Free(&o->read_io);
    BReactorFd_Free(&o->rfd);
    GiveSettingsBack(o, o->fd, o->ifname);
    BASSERT_FORCE_SRC(::close(o->fd) == 0, kSource);
    o->fd = -1;
    if (o->own_queue_length > 0) RestoreQueue(o->ifname, o->own_queue_length);
}

int BTap_GetMTU(const BTap* o) {
    return o->frame_mtu;
}

void BTap_Send(BTap* o, const uint8_t* data, int data_len) {
    DebugObject_Access(&o->d_obj);
    if (data_len < 14) return;
    if (o->gather) {
        const size_t length = size_t(data_len);
        if (!o->gather->Extend(data, length)) {
            // Whatever was gathered goes first: the order of the packets stays.
            WriteGathered(o);
            if (!o->gather->Begin(data, length)) {
                uint8_t header[TcpGather::kHeaderSize];
                TcpGather::PlainHeader(header);
                WriteFrame(o, header, data, length);
            }
        }
    } else {
        WriteFrame(o, nullptr, data, size_t(data_len));
    }
    BReactorDeferred_Set(&o->deferred);
}

PacketSource* BTap_GetOutput(BTap* o) {
    return &o->output;
}
