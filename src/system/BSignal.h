// Turns SIGINT and SIGTERM into a callback on the engine thread.  One instance per process.
// The signal handler only wakes the reactor through an eventfd; the user handler runs from the
// loop once per delivered signal.
#pragma once

#include "system/BReactor.h"

typedef void (*BSignal_handler)(void* user);

// Installs the handlers for SIGINT and SIGTERM; result 1, or 0 after logging.
int BSignal_Init(BReactor* reactor, BSignal_handler handler, void* user);
// Restores the previous dispositions; a signal arriving afterwards is not reported.
void BSignal_Free(void);
