#include "proxy/protocol_origin.h"

// Every operation keeps the pass-through of the base; the parameter is never used.
CProtocolOrigin::CProtocolOrigin() : CObfs("origin", "") {
}
