// Pull interface for a byte stream: the user offers a buffer (at least 1 byte free) and is told
// how many bytes arrived (at least 1).  Same job discipline as PacketSink.
#pragma once

#include "base/DebugObject.h"
#include "system/BReactor.h"

#include <cstdint>

typedef void (*StreamSource_handler_recv)(void* user, uint8_t* data, int data_avail);
typedef void (*StreamSource_handler_done)(void* user, int data_len);

enum {
    STREAMSOURCE_STATE_NONE = 1,
    STREAMSOURCE_STATE_OPERATION = 2,
    STREAMSOURCE_STATE_BUSY = 3,
    STREAMSOURCE_STATE_DONE = 4,
};

struct StreamSource {
    StreamSource_handler_recv handler_recv;
    void* user_provider;
    StreamSource_handler_done handler_done;
    void* user_user;
    BJob job_operation;
    BJob job_done;
    uint8_t* op_data;
    int op_avail;
    int done_len;
    int state;
    DebugObject d_obj;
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
