// The byte-stream interfaces.  StreamSink pushes: the user offers data (at least 1 byte) and is
// told how many bytes were taken (1..length); it sends the rest itself.  StreamSource pulls: the
// user offers a buffer (at least 1 byte free) and is told how many bytes arrived (1..free).  They
// differ only in who writes the bytes, so one set of calls serves both; setting up, freeing and
// installing the user's handler are FlowIface's.
#pragma once

#include "system/flow/FlowOp.h"

#include <cstdint>
#include <type_traits>

template <typename Byte>
using ByteStream = FlowIface<void(Byte* data, int data_len), void(int data_len)>;

typedef ByteStream<const uint8_t> StreamSink;
typedef ByteStream<uint8_t> StreamSource;

typedef StreamSink::handler_operation_type StreamSink_handler_send;
typedef StreamSink::handler_done_type StreamSink_handler_done;
typedef StreamSource::handler_operation_type StreamSource_handler_recv;
typedef StreamSource::handler_done_type StreamSource_handler_done;

// User side, idle only: sends data_len bytes (StreamSink) or offers that much space (StreamSource).
template <typename Byte>
void ByteStream_Start(ByteStream<Byte>* i, std::type_identity_t<Byte>* data, int data_len) {
    BASSERT(data_len >= 1);
    FlowIface_Start(i, data, data_len);
}

// Provider side: 1 <= data_len <= the length offered.
template <typename Byte>
void ByteStream_Done(ByteStream<Byte>* i, int data_len) {
    BASSERT(data_len >= 1 && data_len <= std::get<1>(i->op_args));
    FlowIface_Finish(i, data_len);
}
