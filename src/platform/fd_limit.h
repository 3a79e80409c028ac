// The process's descriptor limit (RLIMIT_NOFILE).
#pragma once

namespace platform {

// Raises the soft limit to the hard one: every relayed connection and UDP session costs
// descriptors.  False when the limit could not be read or raised.
bool RaiseDescriptorLimit();
// The soft limit now in force (a very large number when unlimited).
int DescriptorLimit();

}  // namespace platform
