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

#include <optional>
#include <string>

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

}  // namespace netcfg
