// The settings' endpoints in the forms their users take: the node tests' targets and the
// what-is-my-address URLs (UTF-8), read under the settings lock.
#pragma once

#include <string>
#include <vector>

#include "proxy/node_test.h"

// The TCP test hosts and the UDP test (host, resolver) pairs; a resolver "a.b.c.d:port" gives
// that port, else 53.  Empty entries are left out.
NodeTestTargets NodeTestTargetsFromSettings();
std::vector<std::string> AddressCheckUrlsFromSettings();
