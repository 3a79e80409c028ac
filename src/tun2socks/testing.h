// Hooks for tests of the tunnel engine (and for engine-runner's test options).  Production code
// never calls them; the engine clock's hooks are in system/testing.h.
#pragma once

#include "system/BTime.h"

// The keep-alive and reconnect intervals of UDP-gateway clients initialised afterwards; 0 restores
// an interval's production value.  For a program of its own that a test starts, where the test
// cannot move the clock.
void SocksUdpGwClient_SetTimesForTest(btime_t keepalive_ms, btime_t reconnect_ms);

// The next start takes fd (one packet per read and per write, at most mtu bytes) as its device
// instead of opening the TUN device its spec names; the spec is then not looked at.  The engine
// owns fd from here on.  For fuzzing the TUN read path with a packet socket pair.
void tun2socks_set_device_fd_for_test(int fd, int mtu);
