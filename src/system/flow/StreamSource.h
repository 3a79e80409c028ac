// Pull interface for a byte stream: the user offers a buffer (at least 1 byte free) and is told
// how many bytes arrived (at least 1).  Same job discipline as PacketSink.
#pragma once

#include "system/flow/FlowOp.h"

#include <cstdint>

typedef void (*StreamSource_handler_recv)(void* user, uint8_t* data, int data_avail);
typedef void (*StreamSource_handler_done)(void* user, int data_len);

struct StreamSource {
    StreamSource_handler_recv handler_recv;
    StreamSource_handler_done handler_done;
    uint8_t* op_data;
    int op_avail;
    int done_len;
    FlowOp op;
};

// Provider side.
void StreamSource_Init(StreamSource* i, StreamSource_handler_recv handler_recv, void* user, BReactor* reactor);
void StreamSource_Free(StreamSource* i);
// 1 <= data_len <= the space offered.
void StreamSource_Done(StreamSource* i, int data_len);

// User side.  The handler may be installed again while idle (a new owner takes the stream).
void StreamSource_Receiver_Init(StreamSource* i, StreamSource_handler_done handler_done, void* user);
void StreamSource_Receiver_Recv(StreamSource* i, uint8_t* data, int data_avail);

int StreamSource_IsIdle(const StreamSource* i);
