// The network adapters the program works with: our TUN device (the "TAP adapter") and the local
// adapter whose gateway carries the proxy connection, found among the kernel's links.
//
// Linux has no adapter descriptions or connection keys, so they are made from link facts: our
// persistent TUN device velko<N> is an Ethernet (6) adapter "TAP-Windows Adapter V9" (" #N" from
// the second on), a wireless link a type 71 "Wireless Adapter", an Ethernet link backed by hardware
// a type 6 "Ethernet Adapter", any other Ethernet link (veth, bridge, ...) a type 6 "Virtual
// Ethernet".  Loopback, TUN devices not ours, WireGuard, PPP and other non-Ethernet links are never
// counted, renamed or configured.  The connection name is the link's alias, or its name when it
// has none; the adapter GUID is the interface name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/netsys.h"

namespace netcfg {

enum class LinkRole { kIgnored, kOwnTun, kWireless, kPhysicalEthernet, kVirtualEthernet };

LinkRole ClassifyLink(const platform::LinkInfo& link);
// N of a name velko<N> (decimal, no leading zero), else -1.
int OwnTunNumber(const std::string& name);
// The connection name: the alias, or the interface name when there is none.
std::wstring ConnectionNameOf(const platform::LinkInfo& link);
// The link (not ignored) whose connection name is `name`; nullopt when none is.
std::optional<platform::LinkInfo> FindConnection(const std::wstring& name);

// Adapter type and description made from a link's facts (ignored links get type 0).
struct AdapterDescription {
    uint32_t type = 0;
    std::wstring description;
};
AdapterDescription DescribeLink(const platform::LinkInfo& link);

// One adapter of the list the enumeration reads (every link not ignored).
struct AdapterInfo {
    std::string adapterName;  // the GUID: the interface name
    std::wstring description;
    uint32_t index = 0;
    uint32_t type = 6;
    std::string ipAddress = "0.0.0.0";  // first IPv4 address
    std::string ipMask = "0.0.0.0";
    std::string gateway;  // of the link's default route with the lowest metric; "" for none
    platform::LinkInfo link;
};
// The adapter list, or null when the links cannot be read.
std::unique_ptr<std::vector<AdapterInfo>> GetAdaptersInfoAlloc();

struct NetworkConnection {
    std::wstring connectionName;
    std::wstring description;
    std::wstring adapterGuid;
    uint32_t interfaceIndex = 0;
    uint32_t adapterType = 6;
    std::wstring ipAddress;
    std::wstring registryIpAddress;
    std::wstring mask;
    std::wstring unusedText;
    uint32_t unusedValue = 0;
    std::wstring dns1;
    std::wstring dns2;
    std::wstring dhcpDns1;
};

// Fills the list with the Ethernet (6) and wireless (71) adapters; returns how many adapters
// have a connection (every link not ignored).  DNS 1 and 2 are those set on the link by hand,
// which Linux does not have, so they come from the system's servers: the first as DHCP DNS 1, the
// second as DNS 2.
int EnumNetworkConnections(std::vector<NetworkConnection>& out);
// First address, mask and gateway of the adapter with that GUID (interface name).
int GetAdapterAddressByGuid(const std::wstring& guid, std::wstring& ip, std::wstring& mask, std::wstring& gateway);

// The scoring over a list of connections: which TAP adapter and which local adapter.
struct AdapterChoice {
    int tap = -1;  // index into the list, -1 for none
    int tapScore = 0;
    int local = -1;  // index into the list, -1 for none
    int localScore = 0;
    int tapCount = 0;
    // Indexes of TAP adapters that are not ours but hold the engine's address: reported, left
    // as they are, and their addresses taken as 0.0.0.0.
    std::vector<int> foreignHolders;
};
AdapterChoice ScoreAdapters(const std::vector<NetworkConnection>& connections);

struct DetectedAdapters {
    std::wstring localName, localGuid;
    uint32_t localIndex = 0;
    std::wstring tapName, tapGuid;
    uint32_t tapIndex = 0;
    std::wstring localDns1, localDns2, localDhcpDns1;
};
// Picks the adapters, names the TAP adapter's connection when it lacks the product word, adds the
// TAP adapters found to tapCount.  Returns 1.
int DetectNetworkAdapters(DetectedAdapters& out, int& tapCount);
// Puts what a detection found into the network settings (not saved); the local DNS counts as DHCP
// when neither server is set.
void StoreDetectedAdapters(const DetectedAdapters& found);
// Adapters found by the last detection that hold the engine's address without being ours (TAP
// adapters of other programs, foreign TUN devices); nobody changes them.
std::vector<std::wstring> ForeignAddressHolders();

// "VELKO <n>": n is the largest number in use by an Ethernet connection named "VELKO <number>",
// plus one.
std::wstring MakeTapConnectionName();
int IsConnectionNamed(const std::wstring& guid, const std::wstring& name);
int RenameTapConnection(const std::wstring& guid, const std::wstring& oldName, const std::wstring& newName);
// The best default route into the settings (local_connection_shortest_r_*), which it saves.
void ReadDefaultRoute();
// Detection, default route and the local connection's address into the settings, which it saves;
// returns the number of TAP adapters.
int GetBasicNetworkConfig();
// 1 when the link is not operational (down, without carrier) or no longer exists.
int IsInterfaceDisconnected(uint32_t index);

}  // namespace netcfg
