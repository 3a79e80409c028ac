// Ignores SIGTERM, says "ready" on stdout and waits to be killed: a program that only SIGKILL ends.
#include <signal.h>
#include <unistd.h>

int main() {
    ::signal(SIGTERM, SIG_IGN);
    const char ready[] = "ready\n";
    if (::write(1, ready, sizeof ready - 1) < 0) return 1;
    for (int i = 0; i < 600; ++i) ::sleep(1);
    return 0;
}
