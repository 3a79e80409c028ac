// Pull interface for packets: the user offers a buffer of MTU bytes and waits for done(length).
// Same job discipline as PacketSink (FlowIface).
#pragma once

#include "system/flow/FlowOp.h"

#include <cstdint>

typedef void (*PacketSource_handler_recv)(void* user, uint8_t* data);
typedef void (*PacketSource_handler_done)(void* user, int data_len);

struct PacketSource : FlowIface<void(uint8_t* data), void(int data_len)> {
    int mtu;
};

// Provider side.  Freed with FlowIface_Free.
void PacketSource_Init(PacketSource* i, int mtu, PacketSource_handler_recv handler_recv, void* user, BReactor* reactor);
// The provider wrote a packet of 0..MTU bytes into the offered buffer.
void PacketSource_Done(PacketSource* i, int data_len);

// User side (after FlowIface_SetUser).
// The buffer holds at least MTU bytes; idle only.
void PacketSource_Receiver_Recv(PacketSource* i, uint8_t* data);

int PacketSource_GetMTU(const PacketSource* i);
