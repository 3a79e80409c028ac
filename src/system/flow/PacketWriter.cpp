#include "system/flow/PacketWriter.h"

#include "base/BAssert.h"

namespace {

void OutputRecv(void* user, uint8_t* data) {
    PacketWriter* o = static_cast<PacketWriter*>(user);
    o->offered = data;
}

}  // namespace

void PacketWriter_Init(PacketWriter* o, int mtu, BReactor* reactor) {
    o->offered = nullptr;
    o->writing = 0;
    PacketSource_Init(&o->iface, mtu, OutputRecv, o, reactor);
    DebugObject_Init(&o->d_obj);
}

int PacketWriter_StartPacket(PacketWriter* o, uint8_t** buf) {
    DebugObject_Access(&o->d_obj);
    BASSERT(!o->writing);
    if (!o->offered) return 0;
    o->writing = 1;
    *buf = o->offered;
    return 1;
}

void PacketWriter_EndPacket(PacketWriter* o, int len) {
    DebugObject_Access(&o->d_obj);
    BASSERT(o->writing);
    o->writing = 0;
    o->offered = nullptr;
    PacketSource_Done(&o->iface, len);
}
