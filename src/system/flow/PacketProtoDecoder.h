// StreamSource -> PacketSink: cuts a byte stream of frames (2-byte little-endian length, then the
// payload) into packets.  A frame longer than the output's MTU is an error: the buffered data is
// dropped, "error: packet too large" is logged and the owner's error handler runs.
#pragma once

#include "base/DebugObject.h"
#include "system/flow/ByteStream.h"
#include "system/flow/PacketSink.h"

// Called as the last thing the decoder does; the owner may free the decoder inside.
typedef void (*PacketProtoDecoder_handler_error)(void* user);

struct PacketProtoDecoder {
    StreamSource* input;
    PacketSink* output;
    void* user;
    PacketProtoDecoder_handler_error handler_error;
    int output_mtu;
    int buf_size;
    int buf_start;
    int buf_used;
    int frame_len;  // payload length of the frame with the output
    uint8_t* buf;
    DebugObject d_obj;
};

// 0 when the buffer cannot be allocated.  Starts receiving at once.
int PacketProtoDecoder_Init(PacketProtoDecoder* o, StreamSource* input, PacketSink* output, BReactor* reactor,
                            void* user, PacketProtoDecoder_handler_error handler_error);
void PacketProtoDecoder_Free(PacketProtoDecoder* o);
