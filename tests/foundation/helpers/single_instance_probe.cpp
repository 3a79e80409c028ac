// Takes the single-instance guard by the name given.  First instance: prints "first", waits for
// one activation request, prints "activated" and exits 0 (1 after 20 s without one).  Later
// instance: asks the first to show itself, prints "second" (and "acknowledged" when it answered)
// and exits 3.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "foundation/single_instance_mutex.h"
#include "foundation/text.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: single_instance_probe NAME\n");
        return 2;
    }
    std::wstring name = Utf8ToWide(argv[1]);
    SingleInstanceMutex mutex(name.c_str());
    if (mutex.AlreadyExists()) {
        bool acknowledged = mutex.ActivateRunningInstance();
        std::printf("second\n%s", acknowledged ? "acknowledged\n" : "");
        std::fflush(stdout);
        return 3;
    }
    std::atomic<bool> activated{false};
    if (!mutex.ListenForActivation([&] { activated = true; })) {
        std::printf("listen failed\n");
        return 1;
    }
    std::printf("first\n");
    std::fflush(stdout);
    for (int i = 0; i < 2000 && !activated; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf(activated ? "activated\n" : "timeout\n");
    std::fflush(stdout);
    return activated ? 0 : 1;
}
