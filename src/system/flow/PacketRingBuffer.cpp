#include "system/flow/PacketRingBuffer.h"

#include "base/BAssert.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

// Written at a position where the rest of the ring is skipped and data goes on at the start.
constexpr uint32_t kWrap = 0xffffffffu;

size_t WordsFor(int len) {
    return 1 + (static_cast<size_t>(len) + 3) / 4;
}

void TryOutput(PacketRingBuffer* o);

void TryInput(PacketRingBuffer* o) {
    if (o->input_busy) return;
    size_t avail;
    if (o->used == 0) {
        o->rd = o->wr = 0;
        avail = o->size_words;
    } else if (o->wr > o->rd) {
        avail = o->size_words - o->wr;
        if (avail < o->slot_words && o->rd >= o->slot_words) {
            // not enough room at the end, but at the start: skip the tail
            o->ring[o->wr] = kWrap;
            o->used += avail;
            o->wr = 0;
            avail = o->rd;
        }
    } else if (o->wr < o->rd) {
        avail = o->rd - o->wr;
    } else {
        avail = 0;  // full
    }
    if (avail < o->slot_words) return;
    o->input_busy = 1;
    PacketSource_Receiver_Recv(o->input, reinterpret_cast<uint8_t*>(o->ring + o->wr + 1));
}

void TryOutput(PacketRingBuffer* o) {
    if (o->output_busy || o->used == 0) return;
    if (o->ring[o->rd] == kWrap) {
        o->used -= o->size_words - o->rd;
        o->rd = 0;
        if (o->used == 0) return;  // only a receive in progress lies beyond the wrap
    }
    const int len = static_cast<int>(o->ring[o->rd]);
    o->out_words = WordsFor(len);
    o->output_busy = 1;
    PacketSink_Sender_Send(o->output, reinterpret_cast<uint8_t*>(o->ring + o->rd + 1), len);
}

void InputDone(void* user, int len) {
    PacketRingBuffer* o = static_cast<PacketRingBuffer*>(user);
    BASSERT(o->input_busy);
    const size_t words = WordsFor(len);
    o->ring[o->wr] = static_cast<uint32_t>(len);
    o->wr += words;
    o->used += words;
    if (o->wr == o->size_words) o->wr = 0;
    o->input_busy = 0;
    TryOutput(o);
    TryInput(o);
}

void OutputDone(void* user) {
    PacketRingBuffer* o = static_cast<PacketRingBuffer*>(user);
    BASSERT(o->output_busy);
    o->rd += o->out_words;
    o->used -= o->out_words;
    if (o->rd == o->size_words) o->rd = 0;
    o->output_busy = 0;
    TryInput(o);
    TryOutput(o);
}

}  // namespace

int PacketRingBuffer_Init(PacketRingBuffer* o, PacketSource* input, PacketSink* output, int num_packets,
                          BReactor* reactor) {
    (void)reactor;
    BASSERT(PacketSink_GetMTU(output) >= PacketSource_GetMTU(input));
    if (num_packets < 1 || num_packets == INT_MAX) return 0;
    o->input = input;
    o->output = output;
    o->input_mtu = PacketSource_GetMTU(input);
    o->slot_words = WordsFor(o->input_mtu);
    // one packet more than asked, so that a skipped tail never costs a wanted packet
    const size_t slots = static_cast<size_t>(num_packets) + 1;
    if (o->slot_words > SIZE_MAX / 4 / slots) return 0;
    o->size_words = slots * o->slot_words;
    o->ring = static_cast<uint32_t*>(std::malloc(o->size_words * sizeof(uint32_t)));
    if (!o->ring) return 0;
    o->rd = o->wr = o->used = 0;
    o->input_busy = 0;
    o->output_busy = 0;
    o->out_words = 0;
    FlowIface_SetUser(input, InputDone, o);
    FlowIface_SetUser(output, OutputDone, o);
    TryInput(o);
    DebugObject_Init(&o->d_obj);
    return 1;
}

void PacketRingBuffer_Free(PacketRingBuffer* o) {
    DebugObject_Free(&o->d_obj);
    std::free(o->ring);
}
