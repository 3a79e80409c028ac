// Hooks for tests of the proxy (and for proxy-runner's test options).  Production code never calls
// them: they shorten waits a test would otherwise sit out, stand in for a clock, lower a limit, or
// hold a thread where a test widens a race.  Each shortened value goes back to normal with 0 (or
// null, or a negative reserve).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "proxy/node_test.h"

struct UdpSession;

// Tests take the service's log lines instead of standard error; an empty function gives them back.
void SetProxyLogSinkForTest(std::function<void(const std::string&)> sink);
// The deadline of the whole local handshake, in milliseconds.
void SetHandshakeDeadlineMsForTest(int ms);
// The limit of each single wait for the local client during the handshake (0: the normal 5 s).
void SetClientWaitMsForTest(int ms);
// The time-out of every relay send (towards either side), in milliseconds.
void SetRelaySendMsForTest(int ms);
// How long a UDP association trusts its last look at the sockets on the client's port, in
// milliseconds; -1: it looks again for every datagram.
void SetUdpPortRecheckMsForTest(int ms);
// How many times an idle relay has given its buffer's pages back so far.
uint64_t RelayBufferReleaseCountForTest();
// The DNS client's socket limit for sockets made from now on; returns the previous value.
int SetDnsSocketTimeoutMsForTest(int ms);
// The node test's limits; returns the previous ones.
NodeTestTimeouts SetNodeTestTimeoutsForTest(const NodeTestTimeouts& timeouts);

// The listener's session limits: per local user, and in all (0: the normal one).
void SetSessionLimitsForTest(size_t perUser, size_t total);

// The UDP gateway's descriptor reserve.
void SetUdpGwDescriptorReserveForTest(int reserve);
// What the gateway streams of each local user may hold together: sessions, relay threads and
// queued bytes (0: the normal share).
void SetUdpGwUserLimitsForTest(int sessions, int threads, int64_t queuedBytes);
// The clock of the gateway's session times, in seconds (null: time()).
void SetUdpGwClockForTest(int64_t (*clock)());
// Points where a test can hold a gateway thread: the reader right after it opened a record for a
// frame, the reader after it handled a frame, and a relay task after its clean-up while it still
// holds its record.
enum class UdpGwTestPoint { kOpened, kFrameHandled, kRelayEnded };
void SetUdpGwHookForTest(std::function<void(UdpGwTestPoint, UdpSession*)> hook);
