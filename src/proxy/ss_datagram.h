// One Shadowsocks UDP datagram each way: the address form (address header and payload) through the
// protocol plug-in's UDP framing and the cipher with a fresh IV.  The sessions' UDP ASSOCIATE, the
// UDP-gateway relay and the DNS client all seal and open their datagrams here.
#pragma once

#include <cstdint>
#include <vector>

class CCryptor;
class CObfs;

// Seals `form` into `out`.  Without a protocol plug-in only the cipher applies.  False (out left
// empty) when the plug-in or the cipher refuses it.
bool SealSsDatagram(CCryptor& cipher, CObfs* protocol, const uint8_t* form, int length, std::vector<uint8_t>& out);

// Opens a datagram in its own buffer and moves the address form to `out` (which may overlap it): its
// length, or 0 when it does not decrypt or unframe, comes out empty or would not fit `capacity`
// bytes.  The datagram's bytes are spent either way.
int OpenSsDatagram(CCryptor& cipher, CObfs* protocol, uint8_t* datagram, int length, uint8_t* out, int capacity);
