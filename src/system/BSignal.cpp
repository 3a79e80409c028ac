#include "system/BSignal.h"

#include "base/BAssert.h"
#include "base/BLog.h"

#include <errno.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_BSignal

namespace {

// The descriptor the signal handler writes to.  Created once and never closed, so a handler
// still running on another thread while BSignal_Free restores the old dispositions never writes
// to a descriptor that was closed and reused.
std::atomic<int> g_signal_fd{-1};
std::atomic<int> g_armed{0};

struct SignalState {
    BReactor* reactor;
    BSignal_handler handler;
    void* user;
    BReactorFd rfd;
    BReactorIo io;
    int io_registered;
    struct sigaction old_int;
    struct sigaction old_term;
    int started;
    int finished;
};
SignalState g_state;

void SignalHandler(int) {
    const int saved = errno;
    if (g_armed.load()) {
        const int fd = g_signal_fd.load();
        if (fd >= 0) {
            const uint64_t one = 1;
            ssize_t w = write(fd, &one, sizeof(one));
            (void)w;
        }
    }
    errno = saved;
}

int PerformRead(BReactorIo* io) {
    uint64_t value;
    const ssize_t n = read(g_state.rfd.fd, &value, sizeof(value));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    io->succeeded = n == sizeof(value);
    io->bytes = 0;
    io->error = n < 0 ? errno : 0;
    return 1;
}

void StartRead() {
    BReactorIo_Start(&g_state.io, &g_state.rfd, BREACTORIO_READ, PerformRead);
}

void IoHandler(void* user, int event, uint32_t bytes) {
    (void)user;
    (void)bytes;
    if (event == BREACTORIO_EVENT_FREEING) {
        BReactorIo_Free(&g_state.io);
        BReactorFd_Free(&g_state.rfd);
        g_state.io_registered = 0;
        return;
    }
    if (g_state.finished) return;
    StartRead();
    g_state.handler(g_state.user);
}

int EnsureSignalFd() {
    if (g_signal_fd.load() >= 0) return 1;
    // one count per signal, so that every signal calls the handler once
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
    if (fd < 0) return 0;
    g_signal_fd.store(fd);
    return 1;
}

}  // namespace

int BSignal_Init(BReactor* reactor, BSignal_handler handler, void* user) {
    g_state.reactor = reactor;
    g_state.handler = handler;
    g_state.user = user;
    BLog(BLOG_DEBUG, "BSignal initializing");

    if (!EnsureSignalFd()) {
        BLog(BLOG_ERROR, "eventfd failed");
        return 0;
    }
    // forget signals that arrived while nobody listened
    uint64_t stale;
    while (read(g_signal_fd.load(), &stale, sizeof(stale)) > 0) {
    }

    BReactorFd_Init(&g_state.rfd, reactor, g_signal_fd.load());
    BReactorIo_Init(&g_state.io, reactor, nullptr, IoHandler);
    g_state.io_registered = 1;

    struct sigaction sa {};
    sa.sa_handler = SignalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &sa, &g_state.old_int) != 0) {
        BLog(BLOG_ERROR, "sigaction failed");
        goto fail;
    }
    if (sigaction(SIGTERM, &sa, &g_state.old_term) != 0) {
        BLog(BLOG_ERROR, "sigaction failed");
        sigaction(SIGINT, &g_state.old_int, nullptr);
        goto fail;
    }

    g_state.started = 1;
    g_state.finished = 0;
    StartRead();
    g_armed.store(1);
    return 1;

fail:
    BReactorIo_Free(&g_state.io);
    g_state.io_registered = 0;
    BReactorFd_Free(&g_state.rfd);
    return 0;
}

void BSignal_Free(void) {
    g_armed.store(0);
    sigaction(SIGINT, &g_state.old_int, nullptr);
    sigaction(SIGTERM, &g_state.old_term, nullptr);
    if (g_state.io_registered) {
        BReactorIo_Free(&g_state.io);
        BReactorFd_Free(&g_state.rfd);
        g_state.io_registered = 0;
    }
    g_state.finished = 1;
    g_state.started = 0;
}
