// The AEAD ciphers' decoders (see cipher_harness.h).
#include "cipher_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<const char*> kMethods = {
        "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    };
    if (size > 100000) return 0;
    fuzz::RunCipher(kMethods, true, data, size);
    return 0;
}
