// Takes the single-instance guard by the name given, or plays what another process could put in
// its place.
//   single_instance_probe [--as UID] NAME
//     (as the user UID, its group the same number, when given).  First instance: prints "first",
//     waits for one activation request, prints "activated" and exits 0 (1 after 20 s without
//     one).  Later instance: asks the first to show itself, prints "second" (and "acknowledged"
//     when it answered) and exits 3.  No guard to be had: prints "no guard: <why>" and exits 4.
//   single_instance_probe --deaf NAME
//     A running instance that does not answer: takes the guard, listens on its socket, prints
//     "first", and then closes every request unanswered (printing "asked") until it is killed.
//   single_instance_probe --listen-as UID NAME
//     The guard's socket made by root and then served as the user UID: prints "listening", takes
//     one connection and prints "heard: <what came>" or "heard nothing", and exits 0.
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/single_instance_mutex.h"
#include "foundation/text.h"
#include "platform/single_instance.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: single_instance_probe [--as UID] NAME | --deaf NAME | --listen-as UID NAME\n");
    return 2;
}

bool BecomeUser(const char* uidText) {
    const auto id = static_cast<uid_t>(std::strtoul(uidText, nullptr, 10));
    return ::setgroups(0, nullptr) == 0 && ::setresgid(id, id, id) == 0 && ::setresuid(id, id, id) == 0;
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int BeAnInstance(const std::string& name) {
    SingleInstanceMutex mutex(Utf8ToWide(name).c_str());
    if (mutex.AlreadyExists()) {
        const bool acknowledged = mutex.ActivateRunningInstance();
        Say(acknowledged ? "second\nacknowledged" : "second");
        return 3;
    }
    if (mutex.LastError() != 0) {
        Say("no guard: " + mutex.Problem());
        return 4;
    }
    std::atomic<bool> activated{false};
    if (!mutex.ListenForActivation([&] { activated = true; })) {
        Say("listen failed");
        return 1;
    }
    Say("first");
    for (int i = 0; i < 2000 && !activated; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Say(activated ? "activated" : "timeout");
    return activated ? 0 : 1;
}

int Listen(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

int BeDeaf(const std::string& name) {
    SingleInstanceMutex mutex(Utf8ToWide(name).c_str());
    if (mutex.AlreadyExists() || mutex.LastError() != 0) {
        Say("no guard: " + mutex.Problem());
        return 4;
    }
    const int fd = Listen(platform::SingleInstance::SocketPathFor(name));
    if (fd < 0 || ::listen(fd, 8) != 0) {
        Say("listen failed");
        return 1;
    }
    Say("first");
    for (;;) {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        ::close(client);
        Say("asked");
    }
}

int ListenAs(const char* uid, const std::string& name) {
    const int fd = Listen(platform::SingleInstance::SocketPathFor(name));
    // The peer's credentials are those of the listen() call.
    if (fd < 0 || !BecomeUser(uid) || ::listen(fd, 8) != 0) {
        Say("listen failed");
        return 1;
    }
    Say("listening");
    const int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) return 1;
    std::string heard;
    char buffer[64];
    pollfd p{client, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        heard.append(buffer, static_cast<size_t>(n));
        if (heard.find('\n') != std::string::npos) break;
    }
    // An instance of the user that asked would answer now.
    if (!heard.empty()) ::send(client, "ok\n", 3, MSG_NOSIGNAL);
    while (!heard.empty() && heard.back() == '\n') heard.pop_back();
    Say(heard.empty() ? "heard nothing" : "heard: " + heard);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2) return BeAnInstance(argv[1]);
    if (argc == 3 && std::strcmp(argv[1], "--deaf") == 0) return BeDeaf(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--as") == 0) {
        if (!BecomeUser(argv[2])) {
            Say("cannot become user " + std::string(argv[2]));
            return 1;
        }
        return BeAnInstance(argv[3]);
    }
    if (argc == 4 && std::strcmp(argv[1], "--listen-as") == 0) return ListenAs(argv[2], argv[3]);
    return Usage();
}
