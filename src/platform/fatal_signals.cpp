#include "platform/fatal_signals.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};

size_t PageSize() {
    return size_t(::sysconf(_SC_PAGESIZE));
}

bool HasAltStack() {
    stack_t current{};
    return ::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
           current.ss_size >= kAltSignalStackSize;
}

}  // namespace

AltSignalStackScope::AltSignalStackScope() {
    if (HasAltStack()) {
        active_ = true;
        return;
    }
    // A smaller one (a sanitizer's) is put back afterwards.
    stack_t previous{};
    if (::sigaltstack(nullptr, &previous) != 0) previous.ss_flags = SS_DISABLE;
    const size_t page = PageSize();
    const size_t size = kAltSignalStackSize + page;
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return;
    // A handler that overruns the stack faults on the guard instead of writing over other memory.
    ::mprotect(mapping, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = kAltSignalStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(mapping, size);
        return;
    }
    mapping_ = mapping;
    mappingSize_ = size;
    previous_ = previous;
    active_ = true;
}

AltSignalStackScope::~AltSignalStackScope() {
    if (mapping_ == nullptr) return;
    stack_t current{};
    // Only take down the stack when it is still ours.
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(mapping_) + PageSize()) {
        stack_t back = previous_;
        if (back.ss_flags & SS_DISABLE) back = stack_t{nullptr, SS_DISABLE, 0};
        ::sigaltstack(&back, nullptr);
    }
    ::munmap(mapping_, mappingSize_);
}

bool UseAltSignalStackOnThisThread() {
    // Made at the first call on a thread, taken down when the thread ends.
    thread_local AltSignalStackScope stack;
    return stack.active();
}

bool InstallFatalSignalHandlers(FatalSignalHandler handler) {
    UseAltSignalStackOnThisThread();
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signo : kFatalSignals) sigaddset(&action.sa_mask, signo);
    bool ok = true;
    for (int signo : kFatalSignals) ok = ::sigaction(signo, &action, nullptr) == 0 && ok;
    return ok;
}

void RestoreDefaultAndReraise(int signo) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
    // Blocked while the handler runs: delivered as soon as it returns.  A fault that is not
    // pending this way (the handler returns to the faulting instruction) strikes again anyway.
    ::raise(signo);
}

void RegistersFromContext(const void* ucontext, CpuRegisters* out) {
    std::memset(out, 0, sizeof *out);
    if (ucontext == nullptr) return;
    const greg_t* g = static_cast<const ucontext_t*>(ucontext)->uc_mcontext.gregs;
    out->rax = uint64_t(g[REG_RAX]);
    out->rbx = uint64_t(g[REG_RBX]);
    out->rcx = uint64_t(g[REG_RCX]);
    out->rdx = uint64_t(g[REG_RDX]);
    out->rsi = uint64_t(g[REG_RSI]);
    out->rdi = uint64_t(g[REG_RDI]);
    out->rbp = uint64_t(g[REG_RBP]);
    out->rsp = uint64_t(g[REG_RSP]);
    out->r8 = uint64_t(g[REG_R8]);
    out->r9 = uint64_t(g[REG_R9]);
    out->r10 = uint64_t(g[REG_R10]);
    out->r11 = uint64_t(g[REG_R11]);
    out->r12 = uint64_t(g[REG_R12]);
    out->r13 = uint64_t(g[REG_R13]);
    out->r14 = uint64_t(g[REG_R14]);
    out->r15 = uint64_t(g[REG_R15]);
    out->rip = uint64_t(g[REG_RIP]);
    out->eflags = uint64_t(g[REG_EFL]);
    // cs, gs, fs and ss share one word, 16 bits each.
    const auto segments = uint64_t(g[REG_CSGSFS]);
    out->cs = segments & 0xFFFF;
    out->gs = (segments >> 16) & 0xFFFF;
    out->fs = (segments >> 32) & 0xFFFF;
    out->ss = (segments >> 48) & 0xFFFF;
    out->err = uint64_t(g[REG_ERR]);
    out->trapno = uint64_t(g[REG_TRAPNO]);
    out->cr2 = uint64_t(g[REG_CR2]);
}

void CaptureRegisters(CpuRegisters* out) {
    ucontext_t context;
    if (::getcontext(&context) != 0) {
        std::memset(out, 0, sizeof *out);
        return;
    }
    RegistersFromContext(&context, out);
}

}  // namespace platform
