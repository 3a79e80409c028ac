#include "system/flow/PacketSource.h"

#include "base/BAssert.h"

void PacketSource_Init(PacketSource* i, int mtu, PacketSource_handler_recv handler_recv, void* user,
                       BReactor* reactor) {
    BASSERT(mtu >= 0);
    FlowIface_Init(i, handler_recv, user, reactor);
    i->mtu = mtu;
}

void PacketSource_Done(PacketSource* i, int data_len) {
    BASSERT(data_len >= 0 && data_len <= i->mtu);
    FlowIface_Finish(i, data_len);
}

void PacketSource_Receiver_Recv(PacketSource* i, uint8_t* data) {
    FlowIface_Start(i, data);
}

int PacketSource_GetMTU(const PacketSource* i) {
    return i->mtu;
}
