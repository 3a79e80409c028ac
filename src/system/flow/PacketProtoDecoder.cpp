#include "system/flow/PacketProtoDecoder.h"

#include "base/BAssert.h"
#include "base/BLog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_PacketProtoDecoder

namespace {

void StartReceive(PacketProtoDecoder* o) {
    if (o->buf_start + o->buf_used == o->buf_size) {
        std::memmove(o->buf, o->buf + o->buf_start, o->buf_used);
        o->buf_start = 0;
    }
    BASSERT(o->buf_start + o->buf_used < o->buf_size);
    ByteStream_Start(o->input, o->buf + o->buf_start + o->buf_used, o->buf_size - (o->buf_start + o->buf_used));
}

void Process(PacketProtoDecoder* o) {
    if (o->buf_used >= 2) {
        const uint8_t* p = o->buf + o->buf_start;
        const int len = p[0] | (p[1] << 8);
        if (len > o->output_mtu) {
            BLog(BLOG_NOTICE, "error: packet too large");
            o->buf_start = 0;
            o->buf_used = 0;
            StartReceive(o);
            o->handler_error(o->user);  // last: the owner may free us
            return;
        }
        if (o->buf_used >= 2 + len) {
            o->frame_len = len;
            PacketSink_Sender_Send(o->output, o->buf + o->buf_start + 2, len);
            return;
        }
    }
    StartReceive(o);
}

void InputDone(void* user, int len) {
    PacketProtoDecoder* o = static_cast<PacketProtoDecoder*>(user);
    o->buf_used += len;
    Process(o);
}

void OutputDone(void* user) {
    PacketProtoDecoder* o = static_cast<PacketProtoDecoder*>(user);
    o->buf_start += 2 + o->frame_len;
    o->buf_used -= 2 + o->frame_len;
    if (o->buf_used == 0) o->buf_start = 0;
    Process(o);
}

}  // namespace

int PacketProtoDecoder_Init(PacketProtoDecoder* o, StreamSource* input, PacketSink* output, BReactor* reactor,
                            void* user, PacketProtoDecoder_handler_error handler_error) {
    (void)reactor;
    o->input = input;
    o->output = output;
    o->user = user;
    o->handler_error = handler_error;
    o->output_mtu = PacketSink_GetMTU(output);
    o->buf_size = std::min(o->output_mtu, 65535) + 2;
    o->buf_start = 0;
    o->buf_used = 0;
    o->frame_len = 0;
    o->buf = static_cast<uint8_t*>(std::malloc(o->buf_size));
    if (!o->buf) return 0;
    FlowIface_SetUser(input, InputDone, o);
    FlowIface_SetUser(output, OutputDone, o);
    StartReceive(o);
    DebugObject_Init(&o->d_obj);
    return 1;
}

void PacketProtoDecoder_Free(PacketProtoDecoder* o) {
    DebugObject_Free(&o->d_obj);
    std::free(o->buf);
}
