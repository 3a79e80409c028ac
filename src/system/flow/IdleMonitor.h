// PacketSink -> PacketSink that calls a handler when no packet has been sent for an interval:
// the timer runs only while no packet is in flight (stopped on send, restarted on done) and
// restarts itself after each expiry.  Armed at set-up.
#pragma once

#include "base/DebugObject.h"
#include "system/flow/PacketSink.h"

typedef void (*IdleMonitor_handler)(void* user);

struct IdleMonitor {
    PacketSink* output;
    BReactor* reactor;
    PacketSink input;
    BReactorTimer timer;
    IdleMonitor_handler handler;
    void* user;
    DebugObject d_obj;
};

void IdleMonitor_Init(IdleMonitor* o, PacketSink* output, BReactor* reactor, btime_t interval_ms,
                      IdleMonitor_handler handler, void* user);
void IdleMonitor_Free(IdleMonitor* o);
PacketSink* IdleMonitor_GetInput(IdleMonitor* o);
