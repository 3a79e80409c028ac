// Crashes the way its argument asks, with the crash report installed first as the program does.
//   crash_on_request read|write|divide|throw|overflow|overflow-thread|overflow-std-thread|illegal|breakpoint|
//                    two-threads|wait
// ("wait": nothing faults; it says "waiting" on standard output, its handler in place, and
// waits for a fatal signal another process sends.)
// The threads it starts come from the program's own thread start (platform/thread_start.h), as
// every thread of the program does.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "foundation/crash_report.h"
#include "platform/thread_start.h"

namespace {

volatile int g_never = 0;

__attribute__((noinline)) int ReadLowAddress() {
    return *reinterpret_cast<volatile int*>(uintptr_t(0x10));
}

__attribute__((noinline)) void WriteReadOnlyPage() {
    void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

// idivl %ecx (f7 f9), out of the sanitizers' sight.
__attribute__((noinline)) int Divide(int a, int b) {
    int q = a;
    asm volatile("cltd\n\tidivl %%ecx" : "+a"(q) : "c"(b) : "edx", "cc");
    return q;
}

__attribute__((noinline)) int Recurse(int depth) {
    volatile char frame[512];
    frame[0] = char(depth);
    if (g_never) return frame[0];
    return Recurse(depth + 1) + frame[0];
}

void* OverflowOnThread(void*) {
    Recurse(0);
    return nullptr;
}

std::atomic<int> g_ready{0};

void FaultTogether() {
    g_ready++;
    while (g_ready.load() < 2) {
    }
    ReadLowAddress();
}

}  // namespace

int main(int argc, char** argv) {
    InstallCrashHandler();
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "read") == 0) return ReadLowAddress();
    if (std::strcmp(mode, "write") == 0) WriteReadOnlyPage();
    if (std::strcmp(mode, "divide") == 0) return Divide(argc, g_never);
    if (std::strcmp(mode, "throw") == 0) throw std::runtime_error("crash on request");
    if (std::strcmp(mode, "overflow") == 0) return Recurse(0);
    if (std::strcmp(mode, "illegal") == 0) __builtin_trap();
    if (std::strcmp(mode, "breakpoint") == 0) asm volatile("int3");
    if (std::strcmp(mode, "overflow-thread") == 0) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        pthread_t thread;
        platform::StartPthread(&thread, &attr, OverflowOnThread, nullptr);
        pthread_join(thread, nullptr);
    }
    if (std::strcmp(mode, "overflow-std-thread") == 0) platform::StartThread(Recurse, 0).join();
    if (std::strcmp(mode, "two-threads") == 0) {
        std::thread a = platform::StartThread(FaultTogether), b = platform::StartThread(FaultTogether);
        a.join();
        b.join();
    }
    if (std::strcmp(mode, "wait") == 0) {
        std::puts("waiting");
        std::fflush(stdout);
        for (;;) ::pause();
    }
    std::fprintf(stderr, "crash_on_request: nothing crashed for '%s'\n", mode);
    return 3;
}
