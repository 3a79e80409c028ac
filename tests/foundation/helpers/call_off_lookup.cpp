// Starts a request that can be called off, calls it off once a byte (or the end) arrives on
// standard input, and exits through exit() as a program does, its atexit handlers and static
// destructors included, while libcurl may still wait for a name server.
//   call_off_lookup URL
// Exit status 0 when it was told to call off, 1 when its input ended first, 2 on a bad command line.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/http_client.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: call_off_lookup URL\n");
        return 2;
    }
    std::atomic<bool> cancel{false};
    std::thread request([&] {
        HttpClient client;
        client.SetCancelFlag(&cancel);
        client.Get(argv[1]);
    });
    char byte = 0;
    const bool told = ::read(0, &byte, 1) == 1;
    cancel = true;
    request.join();
    std::exit(told ? 0 : 1);
}
