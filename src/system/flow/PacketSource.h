// Pull interface for packets: the user offers a buffer of MTU bytes and waits for done(length).
// Same job discipline as PacketSink (FlowOp).
#pragma once

#include "system/flow/FlowOp.h"

#include <cstdint>

typedef void (*PacketSource_handler_recv)(void* user, uint8_t* data);
typedef void (*PacketSource_handler_done)(void* user, int data_len);

struct PacketSource {
    int mtu;
    PacketSource_handler_recv handler_recv;
    PacketSource_handler_done handler_done;
    uint8_t* op_data;
    int done_len;
    FlowOp op;
};

// Provider side.
void PacketSource_Init(PacketSource* i, int mtu, PacketSource_handler_recv handler_recv, void* user, BReactor* reactor);
void PacketSource_Free(PacketSource* i);
// The provider wrote a packet of 0..MTU bytes into the offered buffer.
void PacketSource_Done(PacketSource* i, int data_len);

// User side.
void PacketSource_Receiver_Init(PacketSource* i, PacketSource_handler_done handler_done, void* user);
// The buffer holds at least MTU bytes; idle only.
void PacketSource_Receiver_Recv(PacketSource* i, uint8_t* data);

int PacketSource_GetMTU(const PacketSource* i);
int PacketSource_IsIdle(const PacketSource* i);
