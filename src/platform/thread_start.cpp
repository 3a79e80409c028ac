#include "platform/thread_start.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace platform {

namespace {

struct PthreadStart {
    void* (*entry)(void*);
    void* arg;
};

void* PthreadEntry(void* raw) {
    const PthreadStart start = *static_cast<PthreadStart*>(raw);
    delete static_cast<PthreadStart*>(raw);
    AltSignalStackScope stack;
    return start.entry(start.arg);
}

}  // namespace

int StartPthread(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*), void* arg) {
    auto* start = new (std::nothrow) PthreadStart{entry, arg};
    if (start == nullptr) return EAGAIN;
    const int rc = ::pthread_create(thread, attr, PthreadEntry, start);
    if (rc != 0) delete start;
    return rc;
}

bool SetCurrentThreadNice(int nice) {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice) == 0;
}

}  // namespace platform
