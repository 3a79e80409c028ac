#include "proxy/ss_datagram.h"

#include <algorithm>
#include <cstring>

#include "proxy/cipher.h"
#include "proxy/engine_state.h"
#include "proxy/obfs.h"

bool SealSsDatagram(CCryptor& cipher, CObfs* protocol, const uint8_t* form, int length, std::vector<uint8_t>& out) {
    out.clear();
    if (form == nullptr || length <= 0) return false;
    PrivateHeapBuffer plain(static_cast<size_t>(length));
    if (plain.p == nullptr) return false;
    std::memcpy(plain.p, form, static_cast<size_t>(length));
    int framed = length;
    if (protocol != nullptr && !protocol->ClientUdpPreEncrypt(plain.p, length, framed)) return false;
    // Every datagram starts a new IV.
    cipher.Reset();
    PrivateHeapBuffer sealed;
    int sealedLength = 0;
    if (!cipher.Encrypt(plain.p, framed, &sealed.p, &sealedLength, 1) || sealed.p == nullptr || sealedLength <= 0) {
        return false;
    }
    out.assign(sealed.p, sealed.p + sealedLength);
    return true;
}

int OpenSsDatagram(CCryptor& cipher, CObfs* protocol, const uint8_t* datagram, int length, uint8_t* out, int capacity) {
    if (datagram == nullptr || length <= 0 || out == nullptr || capacity <= 0) return 0;
    cipher.Reset();
    PrivateHeapBuffer plain;
    int plainLength = 0;
    int needMore = 0;
    if (!cipher.Decrypt(datagram, length, &plain.p, &plainLength, &needMore, 1, capacity) || plain.p == nullptr ||
        plainLength <= 0) {
        return 0;
    }
    int formLength = plainLength;
    if (protocol != nullptr && !protocol->ClientUdpPostDecrypt(plain.p, plainLength, formLength)) return 0;
    if (formLength <= 0 || formLength > capacity) return 0;
    std::memcpy(out, plain.p, static_cast<size_t>(formLength));
    return formLength;
}
