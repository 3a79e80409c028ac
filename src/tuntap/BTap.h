// The engine's virtual adapter: an existing Linux TUN device (IP packets without any link
// header), opened by interface name.  Packets are read one per read through a PacketSource: those
// already waiting are taken at once, a burst at a time, the others when the reactor finds the
// device readable.  Packets written go to the kernel before the loop turns from its jobs to
// anything else; a device opened by name takes the segments a round writes for one TCP
// connection together (tcp_gather.h).  The device is then read again at once, since the kernel
// answers what it got into the device's short queue.
#pragma once

#include "base/DebugObject.h"
#include "system/BReactor.h"
#include "system/flow/PacketSource.h"
#include "tuntap/tcp_gather.h"

#include <net/if.h>

#include <cstdint>
#include <memory>
#include <string>

// Packets read one after the other before the next read waits for the loop, and more while frames
// written are still unmatched by reads (the kernel answers about one packet to each), up to the
// device's queue.
enum { BTAP_READ_BURST = 256 };

// Called when reading from the device fails; the engine then ends.
typedef void (*BTap_handler_error)(void* user);

struct BTap {
    BReactor* reactor;
    BTap_handler_error handler_error;
    void* handler_error_user;
    int frame_mtu;  // the largest packet read or written
    int fd;
    BReactorFd rfd;
    BReactorIo read_io;
    PacketSource output;
    int read_pending;
    int read_burst;   // packets taken at once since the last read that waited for the loop
    int read_credit;  // frames written and not yet matched by a read
    uint8_t* read_buf;
    int read_len;
    // A device opened by name carries the virtio-net header both ways, and the written segments
    // are gathered until the deferred call writes them.
    int vnet_hdr;
    std::unique_ptr<TcpGather> gather;
    int own_queue_length;  // the device's queue length before we lengthened it, 0 when unchanged
    int own_header_size;   // its virtio-net header size before we set ours, 0 when unchanged
    int own_offloads;      // its offloads (TUNSETOFFLOAD flags) before we turned them off, 0 when none
    BReactorDeferred deferred;
    char ifname[IFNAMSIZ];
    DebugObject d_obj;
};

// The device spec "component:interface:local:network:mask".  The first four ':' split
// the fields; everything after the fourth belongs to the mask.
struct BTapTunSpec {
    std::string component_id;
    std::string name;  // the TUN interface's name
    uint32_t local;    // the three addresses, network order
    uint32_t remote_network;
    uint32_t remote_mask;
};

// 1 and the parsed fields, or 0.
int BTap_ParseTunSpec(const char* spec, BTapTunSpec* out);
// Exactly four '.'-separated parts of 1 to 3 decimal digits, each at most 255 ("010" is 10).
int BTap_ParseDottedQuad(const char* text, uint32_t* out_network_order);

// Once per process: socket set-up for the engine's own sockets.  1, or 0 after logging.
int BNetwork_GlobalInit(void);

// Opens the named TUN device, which must already exist (it is never created here).  1, or 0
// after logging; nothing stays open on failure.
int BTap_Init(BTap* o, BReactor* reactor, const char* devspec, BTap_handler_error handler_error, void* user);
// Cancels a read in flight and closes the device.
// The same on a descriptor that is already open and carries one packet per read and per write
// (a TUN device opened elsewhere, or a packet socket pair that feeds the engine in fuzzing);
// mtu: the largest packet.  The object owns fd from here on, also when it returns 0.
int BTap_InitFd(BTap* o, BReactor* reactor, int fd, int mtu, BTap_handler_error handler_error, void* user);
void BTap_Free(BTap* o);
int BTap_GetMTU(const BTap* o);
// Writes one packet and returns when the device took it.  Packets shorter than 14 bytes are not
// written; failures are only logged.
void BTap_Send(BTap* o, const uint8_t* data, int data_len);
// Packets read from the device, up to the MTU each.
PacketSource* BTap_GetOutput(BTap* o);
