#include "system/flow/IdleMonitor.h"

namespace {

void InputSend(void* user, uint8_t* data, int data_len) {
    IdleMonitor* o = static_cast<IdleMonitor*>(user);
    BReactor_StopTimer(o->reactor, &o->timer);
    PacketSink_Sender_Send(o->output, data, data_len);
}

void OutputDone(void* user) {
    IdleMonitor* o = static_cast<IdleMonitor*>(user);
    BReactor_SetTimer(o->reactor, &o->timer);
    PacketSink_Done(&o->input);
}

void TimerHandler(void* user) {
    IdleMonitor* o = static_cast<IdleMonitor*>(user);
    BReactor_SetTimer(o->reactor, &o->timer);
    o->handler(o->user);
}

}  // namespace

void IdleMonitor_Init(IdleMonitor* o, PacketSink* output, BReactor* reactor, btime_t interval_ms,
                      IdleMonitor_handler handler, void* user) {
    o->output = output;
    o->reactor = reactor;
    o->handler = handler;
    o->user = user;
    PacketSink_Init(&o->input, PacketSink_GetMTU(output), InputSend, o, reactor);
    FlowIface_SetUser(output, OutputDone, o);
    BReactorTimer_Init(&o->timer, interval_ms, TimerHandler, o);
    BReactor_SetTimer(reactor, &o->timer);
    DebugObject_Init(&o->d_obj);
}

void IdleMonitor_Free(IdleMonitor* o) {
    DebugObject_Free(&o->d_obj);
    BReactor_StopTimer(o->reactor, &o->timer);
    FlowIface_Free(&o->input);
}

PacketSink* IdleMonitor_GetInput(IdleMonitor* o) {
    return &o->input;
}
