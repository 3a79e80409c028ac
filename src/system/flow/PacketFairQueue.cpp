#include "system/flow/PacketFairQueue.h"
#include "system/IndexedHeap.h"

#include "base/BAssert.h"

#include <functional>

namespace {

bool FlowBefore(const PacketFairQueueFlow* a, const PacketFairQueueFlow* b) {
    if (a->time != b->time) return a->time < b->time;
    return std::less<const PacketFairQueueFlow*>()(a, b);
}

using FlowHeap = IndexedHeap<PacketFairQueueFlow, FlowBefore>;

void ScheduleJob(void* user) {
    PacketFairQueue* m = static_cast<PacketFairQueue*>(user);
    if (m->sending_flow || m->waiting.empty() || !FlowIface_IsIdle(m->output)) return;
    PacketFairQueueFlow* f = m->waiting[0];
    FlowHeap::Remove(m->waiting, f);
    f->have_packet = 0;
    m->sending_flow = f;
    m->sending_len = f->data_len;
    PacketSink_Sender_Send(m->output, f->data, f->data_len);
}

void FlowInputSend(void* user, uint8_t* data, int data_len) {
    PacketFairQueueFlow* flow = static_cast<PacketFairQueueFlow*>(user);
    PacketFairQueue* m = flow->m;
    BASSERT(!flow->have_packet && m->sending_flow != flow);

    if (flow != m->previous_flow) {
        // an idle flow cannot claim an advantage older than the flows that are active now
        bool have_min = false;
        uint64_t min_time = 0;
        if (!m->waiting.empty()) {
            min_time = m->waiting[0]->time;
            have_min = true;
        }
        if (m->sending_flow && (!have_min || m->sending_flow->time < min_time)) {
            min_time = m->sending_flow->time;
            have_min = true;
        }
        if (have_min && flow->time < min_time) flow->time = min_time;
    }

    flow->data = data;
    flow->data_len = data_len;
    flow->have_packet = 1;
    FlowHeap::Insert(m->waiting, flow);
    if (!m->sending_flow) BJob_Set(&m->schedule_job);
}

void OutputDone(void* user) {
    PacketFairQueue* m = static_cast<PacketFairQueue*>(user);
    PacketFairQueueFlow* f = m->sending_flow;
    m->sending_flow = nullptr;
    PacketFairQueueFlow_handler_busy busy_handler = nullptr;
    void* busy_user = nullptr;

    if (f) {
        const uint64_t amount = static_cast<uint64_t>(m->sending_len) + m->packet_weight;
        if (f->time > UINT64_MAX - amount) {
            // rebase every flow on the smallest time; the order stays the same
            uint64_t min_time = f->time;
            for (PacketFairQueueFlow* g = m->flows.first; g; g = g->flows_links.next) {
                if (g->time < min_time) min_time = g->time;
            }
            for (PacketFairQueueFlow* g = m->flows.first; g; g = g->flows_links.next) g->time -= min_time;
        }
        f->time += amount;
        m->previous_flow = f;
        PacketSink_Done(&f->input);
        busy_handler = f->handler_busy;
        busy_user = f->busy_user;
        f->handler_busy = nullptr;
    }

    if (!m->waiting.empty()) BJob_Set(&m->schedule_job);
    if (busy_handler) busy_handler(busy_user);  // last: it may free the flow
}

}  // namespace

int PacketFairQueue_Init(PacketFairQueue* m, PacketSink* output, BReactor* reactor) {
    if (PacketSink_GetMTU(output) < 0) return 0;
    m->output = output;
    m->reactor = reactor;
    m->packet_weight = 1;
    m->waiting.clear();
    m->flows = {};
    m->sending_flow = nullptr;
    m->previous_flow = nullptr;
    m->sending_len = 0;
    m->freeing = 0;
    BJob_Init(&m->schedule_job, reactor, ScheduleJob, m);
    FlowIface_SetUser(output, OutputDone, m);
    DebugObject_Init(&m->d_obj);
    return 1;
}

void PacketFairQueue_Free(PacketFairQueue* m) {
    DebugObject_Free(&m->d_obj);
    BASSERT(m->flows.IsEmpty());
    BJob_Free(&m->schedule_job);
    m->waiting.clear();
    m->waiting.shrink_to_fit();
}

void PacketFairQueue_PrepareFree(PacketFairQueue* m) {
    m->freeing = 1;
}

int PacketFairQueue_GetMTU(const PacketFairQueue* m) {
    return PacketSink_GetMTU(m->output);
}

void PacketFairQueueFlow_Init(PacketFairQueueFlow* flow, PacketFairQueue* m) {
    DebugObject_Access(&m->d_obj);
    flow->m = m;
    PacketSink_Init(&flow->input, PacketSink_GetMTU(m->output), FlowInputSend, flow, m->reactor);
    flow->time = 0;
    flow->have_packet = 0;
    flow->heap_index = 0;
    flow->data = nullptr;
    flow->data_len = 0;
    flow->handler_busy = nullptr;
    flow->busy_user = nullptr;
    m->flows.Prepend(flow);
    DebugObject_Init(&flow->d_obj);
}

void PacketFairQueueFlow_Free(PacketFairQueueFlow* flow) {
    DebugObject_Free(&flow->d_obj);
    PacketFairQueue* m = flow->m;
    if (flow->have_packet) FlowHeap::Remove(m->waiting, flow);
    if (m->sending_flow == flow) m->sending_flow = nullptr;
    if (m->previous_flow == flow) m->previous_flow = nullptr;
    m->flows.Remove(flow);
    FlowIface_Free(&flow->input);
}

int PacketFairQueueFlow_IsBusy(const PacketFairQueueFlow* flow) {
    return flow->m->sending_flow == flow;
}

void PacketFairQueueFlow_SetBusyHandler(PacketFairQueueFlow* flow, PacketFairQueueFlow_handler_busy handler,
                                        void* user) {
    BASSERT(PacketFairQueueFlow_IsBusy(flow));
    flow->handler_busy = handler;
    flow->busy_user = user;
}

PacketSink* PacketFairQueueFlow_GetInput(PacketFairQueueFlow* flow) {
    return &flow->input;
}
