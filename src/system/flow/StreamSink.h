// Push interface for a byte stream: the user offers data (at least 1 byte) and is told how many
// bytes were taken (1..length); it sends the rest itself.  Same job discipline as PacketSink.
#pragma once

#include "system/flow/FlowOp.h"

#include <cstdint>

typedef void (*StreamSink_handler_send)(void* user, const uint8_t* data, int data_len);
typedef void (*StreamSink_handler_done)(void* user, int data_len);

struct StreamSink {
    StreamSink_handler_send handler_send;
    StreamSink_handler_done handler_done;
    const uint8_t* op_data;
    int op_len;
    int done_len;
    FlowOp op;
};

// Provider side.
void StreamSink_Init(StreamSink* i, StreamSink_handler_send handler_send, void* user, BReactor* reactor);
void StreamSink_Free(StreamSink* i);
// 1 <= data_len <= the length offered.
void StreamSink_Done(StreamSink* i, int data_len);

// User side.  The handler may be installed again while idle (a new owner takes the stream).
void StreamSink_Sender_Init(StreamSink* i, StreamSink_handler_done handler_done, void* user);
void StreamSink_Sender_Send(StreamSink* i, const uint8_t* data, int data_len);

int StreamSink_IsIdle(const StreamSink* i);
