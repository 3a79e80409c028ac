// PacketSource -> PacketSink through a ring of 32-bit words: each packet takes a length word and
// its data rounded up to whole words.  Holds at least num_packets packets of the input's MTU (and
// more small ones); asks the input for a packet whenever a contiguous free region of one
// input-MTU packet exists and passes the oldest packet on whenever the output is idle.
#pragma once

#include "base/DebugObject.h"
#include "system/flow/PacketSink.h"
#include "system/flow/PacketSource.h"

#include <cstddef>

struct PacketRingBuffer {
    PacketSource* input;
    PacketSink* output;
    int input_mtu;
    size_t slot_words;  // words one input-MTU packet may need
    size_t size_words;
    uint32_t* ring;
    size_t rd;         // oldest packet
    size_t wr;         // next write position
    size_t used;       // words in use, including a skipped tail
    int input_busy;    // a receive into the ring is outstanding
    int output_busy;   // a packet is with the output
    size_t out_words;  // words of the packet with the output
    DebugObject d_obj;
};

// 1 <= num_packets < INT_MAX; the output's MTU must be at least the input's.  0 when the ring
// cannot be allocated.
int PacketRingBuffer_Init(PacketRingBuffer* o, PacketSource* input, PacketSink* output, int num_packets,
                          BReactor* reactor);
void PacketRingBuffer_Free(PacketRingBuffer* o);
