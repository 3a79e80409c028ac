#include "base/DebugObject.h"

#include "base/BAssert.h"

#include <atomic>

namespace {

#ifndef NDEBUG
constexpr uint32_t kAlive = 0x31415926;
constexpr uint32_t kFreed = 0xdeadbeef;
#endif
std::atomic<long> g_live{0};

}  // namespace

void DebugObject_Init(DebugObject* o) {
#ifndef NDEBUG
    o->magic = kAlive;
    g_live.fetch_add(1, std::memory_order_relaxed);
#else
    (void)o;
#endif
}

void DebugObject_Free(DebugObject* o) {
#ifndef NDEBUG
    BASSERT_FORCE_SRC(o->magic == kAlive, "base\\DebugObject");
    o->magic = kFreed;
    g_live.fetch_sub(1, std::memory_order_relaxed);
#else
    (void)o;
#endif
}

void DebugObject_Access(const DebugObject* o) {
#ifndef NDEBUG
    BASSERT_FORCE_SRC(o->magic == kAlive, "base\\DebugObject");
#else
    (void)o;
#endif
}

long DebugObjectGlobal_Count() {
    return g_live.load(std::memory_order_relaxed);
}
