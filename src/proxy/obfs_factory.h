// Creates ShadowsocksR protocol and obfs plug-ins by name.
#pragma once

#include "proxy/obfs.h"

// A new plug-in for name (compared without regard to case), or null for an unknown name or when
// memory runs out.  The caller deletes it.  Builds the CRC-32 table first.
CObfs* CreateObfsOrProtocol(const char* name, const char* parameter);
