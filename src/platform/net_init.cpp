#include "platform/net_init.h"

#include <csignal>

#include "platform/fd_limit.h"

namespace platform {

bool InitSockets() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGPIPE, &sa, nullptr) != 0) return false;
    RaiseDescriptorLimit();  // best effort: the soft limit still works
    return true;
}

}  // namespace platform
