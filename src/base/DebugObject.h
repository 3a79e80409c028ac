// Debug-build guard for the engine's records: catches use after free and double free, and counts
// live objects so that tests can prove a teardown released everything.
#pragma once

#include <cstdint>

struct DebugObject {
#ifndef NDEBUG
    uint32_t magic;
#endif
};

void DebugObject_Init(DebugObject* o);
void DebugObject_Free(DebugObject* o);
// Asserts the object is initialised and not freed.
void DebugObject_Access(const DebugObject* o);
// Objects initialised and not yet freed, process-wide (always 0 in release builds).
long DebugObjectGlobal_Count();
