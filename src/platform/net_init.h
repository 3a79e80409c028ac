// The process's socket set-up, done once at start-up before any socket is made.
#pragma once

namespace platform {

// Process-wide socket set-up: SIGPIPE ignored (writes to a closed peer return EPIPE instead of
// ending the process) and the descriptor limit raised to its hard maximum, since every relayed
// connection costs descriptors.  False when SIGPIPE cannot be ignored.
bool InitSockets();

}  // namespace platform
