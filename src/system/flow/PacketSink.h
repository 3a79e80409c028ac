// Push interface for packets: the user sends one packet (at most MTU bytes) and waits for done.
// The provider owns the record; the user installs its done handler with FlowIface_SetUser.
// Starting the operation sets the provider's job, finishing it sets the user's done job (FlowOp).
#pragma once

#include "system/flow/FlowOp.h"

#include <cstdint>

typedef void (*PacketSink_handler_send)(void* user, uint8_t* data, int data_len);
typedef void (*PacketSink_handler_cancel)(void* user);
typedef void (*PacketSink_handler_done)(void* user);

struct PacketSink : FlowIface<void(uint8_t* data, int data_len), void()> {
    int mtu;
    PacketSink_handler_cancel handler_cancel;  // null unless the provider supports cancelling
};

// Provider side.  Freed with FlowIface_Free.
void PacketSink_Init(PacketSink* i, int mtu, PacketSink_handler_send handler_send, void* user, BReactor* reactor);
void PacketSink_EnableCancel(PacketSink* i, PacketSink_handler_cancel handler_cancel);
// The provider has taken the packet.
void PacketSink_Done(PacketSink* i);

// User side (after FlowIface_SetUser).
// 0 <= data_len <= MTU; idle only.  The data stays valid until done.
void PacketSink_Sender_Send(PacketSink* i, uint8_t* data, int data_len);
// Asks a cancel-capable provider to give up the packet in flight; it then reports done.
void PacketSink_Sender_RequestCancel(PacketSink* i);

int PacketSink_GetMTU(const PacketSink* i);
int PacketSink_HasCancel(const PacketSink* i);
