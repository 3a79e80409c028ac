#include "platform/net_init.h"

#include <sys/resource.h>

#include <csignal>

namespace platform {

bool InitSockets() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGPIPE, &sa, nullptr) != 0) return false;
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);  // best effort: the soft limit still works
    }
    return true;
}

}  // namespace platform
