// Which local TCP ports are in use, for picking a free listening port.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace platform {

// Local ports of every TCP socket of the current network namespace in any state (listening,
// connected, TIME_WAIT, ...), IPv4 and IPv6, from /proc/net/tcp and /proc/net/tcp6.  nullopt when
// the tables cannot be read, so that a failure is never taken for "nothing in use".  A missing
// tcp6 table (IPv6 disabled) is not a failure.
std::optional<std::set<uint16_t>> TcpLocalPortsInUse();

// Adds the local ports of one table in the /proc/net/tcp format to `ports`; false when the text
// is not such a table (the ports of a bad table are not added).
bool ParseProcNetTcp(const std::string& text, std::set<uint16_t>& ports);

// Tries to bind a TCP socket to the port on 127.0.0.1, 0.0.0.0 and [::] (without SO_REUSEADDR,
// so a socket in TIME_WAIT also blocks it); true when every bind that the system supports
// succeeds.  Used when the tables cannot be read.
bool TcpPortBindable(uint16_t port);

// Tests point the folder holding tcp and tcp6 somewhere else; "" restores /proc/net.
void SetProcNetDirOverride(const std::string& dir);

}  // namespace platform
