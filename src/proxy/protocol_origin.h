// The protocol "origin": every piece and datagram passes unchanged.  Plain Shadowsocks nodes
// use it.
#pragma once

#include "proxy/obfs.h"

class CProtocolOrigin : public CObfs {
public:
    CProtocolOrigin();
};
