#include "proxy/obfs_plain.h"

// Every operation keeps the pass-through of the base; the parameter is never used.
CObfsPlain::CObfsPlain() : CObfs("plain", "") {
}
