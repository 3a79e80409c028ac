// Push interface for packets: the user sends one packet (at most MTU bytes) and waits for done.
// The provider owns the record; the user installs its done handler with PacketSink_Sender_Init.
// Starting the operation sets the provider's job, finishing it sets the user's done job (FlowOp).
#pragma once

#include "system/flow/FlowOp.h"

#include <cstdint>

typedef void (*PacketSink_handler_send)(void* user, uint8_t* data, int data_len);
typedef void (*PacketSink_handler_cancel)(void* user);
typedef void (*PacketSink_handler_done)(void* user);

struct PacketSink {
    int mtu;
    PacketSink_handler_send handler_send;
    PacketSink_handler_cancel handler_cancel;  // null unless the provider supports cancelling
    PacketSink_handler_done handler_done;
    uint8_t* op_data;
    int op_len;
    FlowOp op;
};

// Provider side.
void PacketSink_Init(PacketSink* i, int mtu, PacketSink_handler_send handler_send, void* user, BReactor* reactor);
void PacketSink_EnableCancel(PacketSink* i, PacketSink_handler_cancel handler_cancel);
void PacketSink_Free(PacketSink* i);
// The provider has taken the packet.
void PacketSink_Done(PacketSink* i);

// User side.
void PacketSink_Sender_Init(PacketSink* i, PacketSink_handler_done handler_done, void* user);
// 0 <= data_len <= MTU; idle only.  The data stays valid until done.
void PacketSink_Sender_Send(PacketSink* i, uint8_t* data, int data_len);
// Asks a cancel-capable provider to give up the packet in flight; it then reports done.
void PacketSink_Sender_RequestCancel(PacketSink* i);

int PacketSink_GetMTU(const PacketSink* i);
int PacketSink_HasCancel(const PacketSink* i);
// Idle: no packet in flight and no done pending.
int PacketSink_IsIdle(const PacketSink* i);
