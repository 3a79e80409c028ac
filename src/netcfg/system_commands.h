// The system commands of the network configuration: the TUN device ("driver"), the adapter's
// fixed address plan, interface metrics, DNS servers and connection names.  Programs run without
// a shell; links, addresses and routes go through rtnetlink (platform::CurrentNetSys).  Every
// operation that fails (a refused request, a command that exits non-zero, a name that is not a
// connection) returns 0; success is 1.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace netcfg {

// The address plan of the adapter.
inline constexpr const wchar_t* kTapAddress = L"10.198.75.60";
inline constexpr const wchar_t* kTapMask = L"255.255.255.0";
inline constexpr const wchar_t* kTapNetwork = L"10.198.75.0";
inline constexpr const wchar_t* kTapGateway = L"10.198.75.61";
inline constexpr int kTapPrefixLen = 24;

// Runs argv (argv[0] searched in PATH) and waits for it, up to a minute.  With outputFd not -1,
// what the program writes goes there.  1 when it ran and exited with status 0.
int RunProcessAndWait(const std::vector<std::string>& argv, int outputFd = -1);
// "ip route" with the arguments.
int RunRouteCommand(const std::vector<std::string>& args, int outputFd = -1);

// Creates the persistent TUN device velko<N> with the smallest free N from 1, with the alias
// "VELKO <N>", and sets it up.
int InstallTapDriver(const std::wstring& programFolder, int outputFd = -1);
// Deletes every velko<N> TUN device; without force, those in use (a reader has them open) stay.
int RemoveTapDriver(const std::wstring& programFolder, bool force, int outputFd = -1);

// Interface metrics are the program's own (Linux links have none): the route manager adds them
// to the metrics of the routes it adds.
int SetInterfaceMetricV4(const std::wstring& connectionName, int metric, int outputFd = -1);
int SetInterfaceMetricV6(const std::wstring& connectionName, int metric, int outputFd = -1);
// The metric stored for an interface name, if any.
std::optional<int> StoredInterfaceMetricV4(const std::string& interfaceName);
std::optional<int> StoredInterfaceMetricV6(const std::string& interfaceName);
// A connection's stored metrics, read before a change so that a failed connect can put them back
// (none stored stays none).
struct InterfaceMetrics {
    std::optional<int> v4, v6;
};
InterfaceMetrics GetInterfaceMetrics(const std::wstring& connectionName);
int RestoreInterfaceMetrics(const std::wstring& connectionName, const InterfaceMetrics& saved);

// Our TUN device only: 10.198.75.60/24 as its one address, link up; with the gateway also a
// default route via 10.198.75.61 with metric gatewayMetric.
int SetTapStaticAddress(const std::wstring& connectionName, bool withGateway, int gatewayMetric, int outputFd = -1);
// The address without the gateway.
int ResetTapAddress(const std::wstring& connectionName);
// No static address and no gateway.  Nothing (and 1) for an empty name.
int SetTapDhcp(const std::wstring& connectionName);

// DNS servers of a connection (IPv4 addresses only); see dns_config.h for where they go.
int SetPrimaryDns(const std::wstring& connectionName, const std::wstring& server);
int AddSecondaryDns(const std::wstring& connectionName, const std::wstring& server);
// SetPrimaryDns with server1 when given, then AddSecondaryDns with server2 when given.
int SetInterfaceDns(const std::wstring& connectionName, const std::wstring& server1, const std::wstring& server2);
// Back to the servers the system gave the connection.
int SetInterfaceDnsDhcp(const std::wstring& connectionName);

// Gives the connection named oldName the name newName (its alias).  Fails when another connection
// already has that name.
int RenameConnection(const std::wstring& oldName, const std::wstring& newName);
int FlushDns(int outputFd = -1);
// Deletes every route of the program's route protocol: whatever an earlier run left, the two
// half-default routes through the engine's address among them.
int DeleteStaleDefaultRoutes(int outputFd = -1);
// The DHCP client service has no counterpart here: nothing to do.
int EnsureDhcpService();

}  // namespace netcfg
