// Runs Ostrel up to its login window and ends it there with SIGTERM, as a session's end would.
// The signal is sent at once but held blocked across the start: Ostrel unblocks it once its
// handler is in place, so it always arrives as the orderly request and never as the default kill.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "support/child.h"

namespace apptest {

// output: what it wrote to its standard output, when given.
inline int RunOstrelToLogin(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                            const std::string& cwd, int timeoutMs = 60000, std::string* output = nullptr) {
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    testsupport::ChildProcess ostrel;
    const bool started = ostrel.Start(argv, env, cwd);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) return -2;
    ostrel.Signal(SIGTERM);
    const int status = ostrel.Wait(timeoutMs);
    if (output) *output = ostrel.output();
    return status;
}

}  // namespace apptest
