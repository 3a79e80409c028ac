// Starting, stopping and watching the tunnel engine with the arguments of the address plan: the
// TUN device's spec, the engine's own address, the local SOCKS service and, when UDP is relayed,
// the local UDP gateway.
#pragma once

#include <string>

namespace netcfg {

struct Tun2SocksStartRequest {
    std::wstring unusedText;
    std::wstring tapConnectionName;  // tap_connection_name
    int unusedValue = 0;
    int socksPort = 0;  // the local SOCKS service's listen port
    int udpRelay = 0;   // non-zero: UDP goes through the gateway at 127.0.0.1:7300
};

// The device spec the engine is given for a connection: "tap0901:<interface>:10.198.75.60:
// 10.198.75.0:255.255.255.0" with the interface whose connection name it is; "" when no device of
// ours has that name.
std::string TapDeviceSpec(const std::wstring& connectionName);
// 1 when the engine runs afterwards.  A running engine is left as it is (1); a connection name
// that is not one of our devices starts nothing (0).
int StartTun2Socks(Tun2SocksStartRequest request);
// Ends the engine and waits for its thread; at once when none runs.
void StopTun2Socks();
int IsTun2SocksRunning();

}  // namespace netcfg
