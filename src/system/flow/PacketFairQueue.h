// Many flows, each a PacketSink, merged into one PacketSink.  The flow that has sent the fewest
// bytes (time = bytes sent + 1 per packet) goes next; a flow that was idle starts no lower than
// the smallest time of the flows waiting or sending, so it cannot claim an old advantage.
#pragma once

#include "base/BList.h"
#include "base/DebugObject.h"
#include "system/flow/PacketSink.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct PacketFairQueue;

typedef void (*PacketFairQueueFlow_handler_busy)(void* user);

struct PacketFairQueueFlow {
    PacketFairQueue* m;
    PacketSink input;
    uint64_t time;
    int have_packet;  // a packet waits in the heap
    size_t heap_index;
    uint8_t* data;
    int data_len;
    PacketFairQueueFlow_handler_busy handler_busy;
    void* busy_user;
    BListLinks<PacketFairQueueFlow> flows_links;
    DebugObject d_obj;
};

struct PacketFairQueue {
    PacketSink* output;
    BReactor* reactor;
    uint64_t packet_weight;
    std::vector<PacketFairQueueFlow*> waiting;                            // min-heap by (time, record address)
    BList<PacketFairQueueFlow, &PacketFairQueueFlow::flows_links> flows;  // every flow
    PacketFairQueueFlow* sending_flow;
    PacketFairQueueFlow* previous_flow;  // the flow that sent last
    int sending_len;
    int freeing;
    BJob schedule_job;
    DebugObject d_obj;
};

// The output must be usable (MTU >= 0); result 0 otherwise.
int PacketFairQueue_Init(PacketFairQueue* m, PacketSink* output, BReactor* reactor);
// All flows must be freed first (or PacketFairQueue_PrepareFree called).
void PacketFairQueue_Free(PacketFairQueue* m);
// Allows freeing flows while one is sending (teardown with the output going away).
void PacketFairQueue_PrepareFree(PacketFairQueue* m);
int PacketFairQueue_GetMTU(const PacketFairQueue* m);

void PacketFairQueueFlow_Init(PacketFairQueueFlow* flow, PacketFairQueue* m);
// Removes the flow from the queue and clears the sending and last-sender marks pointing to it.
void PacketFairQueueFlow_Free(PacketFairQueueFlow* flow);
// The flow's packet is with the output.
int PacketFairQueueFlow_IsBusy(const PacketFairQueueFlow* flow);
// While busy: `handler` runs once, when the flow is no longer busy.
void PacketFairQueueFlow_SetBusyHandler(PacketFairQueueFlow* flow, PacketFairQueueFlow_handler_busy handler,
                                        void* user);
PacketSink* PacketFairQueueFlow_GetInput(PacketFairQueueFlow* flow);
