// The signals that end a process on a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT),
// caught on an alternate stack so that a stack overflow can still be reported, and the x86_64
// registers of the interrupted thread.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

namespace platform {

using FatalSignalHandler = void (*)(int signo, siginfo_t* info, void* ucontext);

// Installs handler for every fatal signal (SA_SIGINFO | SA_ONSTACK, the others blocked while it
// runs) and gives the calling thread an alternate stack.  False when a sigaction failed.
bool InstallFatalSignalHandlers(FatalSignalHandler handler);
// Puts the default action back and raises the signal again for the calling thread: when the
// handler returns the process ends as it would have without one.
void RestoreDefaultAndReraise(int signo);

// An alternate signal stack for the calling thread, released when the thread ends (the main
// thread's; the threads the program starts get theirs from platform/thread_start.h).  Without one
// a stack overflow on a thread kills the process before any handler runs.  A thread that already
// has one large enough keeps it.  False when no stack could be had.
bool UseAltSignalStackOnThisThread();
// The size of the stacks UseAltSignalStackOnThisThread gives.
inline constexpr size_t kAltSignalStackSize = 128 * 1024;

// An alternate signal stack for the calling thread for as long as the object lives, unless the
// thread has one already; the destructor takes down only the one it installed.  The threads the
// program starts get one through platform/thread_start.h.
class AltSignalStackScope {
public:
    AltSignalStackScope();
    ~AltSignalStackScope();
    AltSignalStackScope(const AltSignalStackScope&) = delete;
    AltSignalStackScope& operator=(const AltSignalStackScope&) = delete;

    // True while the thread has a usable alternate stack (this one or the one it had).
    bool active() const { return active_; }

private:
    void* mapping_ = nullptr;
    size_t mappingSize_ = 0;
    stack_t previous_{};
    bool active_ = false;
};

// The registers of an interrupted thread (every field 64 bits, in this order; the raw crash dump
// stores the structure as it is).
struct CpuRegisters {
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip, eflags;
    uint64_t cs, ss, fs, gs;
    uint64_t err;     // the page-fault error code (bit 1: a write)
    uint64_t trapno;  // the processor's exception number
    uint64_t cr2;     // the faulting address of a page fault
};
static_assert(sizeof(CpuRegisters) == 25 * 8);

void RegistersFromContext(const void* ucontext, CpuRegisters* out);
// The registers of the caller, as if it had been interrupted right here.
void CaptureRegisters(CpuRegisters* out);

}  // namespace platform
