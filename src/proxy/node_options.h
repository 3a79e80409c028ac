// The node options of the tools that run one node (proxy-runner, connect-runner): the same
// names, the same checks, before anything runs.
#pragma once

#include <optional>
#include <vector>

#include "platform/tool_args.h"
#include "proxy/node_info.h"

// --type, --host, --port, --user, --password (a secret: also --password-file and
// ZORVANE_PASSWORD), --method, --protocol, --protocol-param, --obfs, --obfs-param.
std::vector<platform::ToolOption> NodeToolOptions();

// The lines of a usage text that say what each node option means.
extern const char kNodeToolUsage[];

// The node the options give, checked: type 4, 5 or 6, a host, a port; for type 6 a password and a
// known method (and protocol and obfs, when given), which types 4 and 5 refuse; for SOCKS5 a
// password with --user.  nullopt after printing the problem
// and the usage: exit with 2.
std::optional<NodeParams> NodeFromToolArgs(const platform::ToolArgs& args);
