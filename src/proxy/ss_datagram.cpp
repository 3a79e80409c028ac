#include "proxy/ss_datagram.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "proxy/cipher.h"
#include "proxy/engine_state.h"
#include "proxy/obfs.h"

bool SealSsDatagram(CCryptor& cipher, CObfs* protocol, const uint8_t* form, int length, std::vector<uint8_t>& out) {
    out.clear();
    if (form == nullptr || length <= 0) return false;
    const uint8_t* message = form;
    int framed = length;
    // The plug-in frames a heap copy (and may replace it); without one the cipher reads the form itself.
    PrivateHeapBuffer plain;
    if (protocol != nullptr) {
        plain.p = static_cast<uint8_t*>(PrivateHeapAllocForWrite(static_cast<size_t>(length)));
        if (plain.p == nullptr) return false;
        std::memcpy(plain.p, form, static_cast<size_t>(length));
        if (!protocol->ClientUdpPreEncrypt(plain.p, length, framed)) return false;
        message = plain.p;
    }
    // Every datagram starts a new IV.
    cipher.Reset();
    if (framed > INT_MAX - cipher.DatagramOverhead()) return false;
    out.resize(static_cast<size_t>(framed) + cipher.DatagramOverhead());
    const int sealed = cipher.SealDatagram(message, framed, out.data(), static_cast<int>(out.size()));
    if (sealed <= 0) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(sealed));
    return true;
}

int OpenSsDatagram(CCryptor& cipher, CObfs* protocol, uint8_t* datagram, int length, uint8_t* out, int capacity) {
    if (datagram == nullptr || length <= 0 || out == nullptr || capacity <= 0) return 0;
    cipher.Reset();
    // Opened and unframed in the datagram's own buffer, then moved to `out`: no heap block.
    const int plainLength = cipher.OpenDatagram(datagram, length, datagram, capacity);
    if (plainLength <= 0) return 0;
    int formLength = plainLength;
    uint8_t* plain = datagram;
    if (protocol != nullptr && !protocol->ClientUdpPostDecrypt(plain, plainLength, formLength)) return 0;
    if (formLength <= 0 || formLength > capacity) return 0;
    if (out != datagram) std::memmove(out, datagram, static_cast<size_t>(formLength));
    return formLength;
}
