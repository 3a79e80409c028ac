// The obfs plug-in "plain": every piece passes unchanged.  Plain Shadowsocks nodes use it.
#pragma once

#include "proxy/obfs.h"

class CObfsPlain : public CObfs {
public:
    CObfsPlain();
};
