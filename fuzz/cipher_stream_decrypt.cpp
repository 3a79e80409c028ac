// The stream ciphers' decoders (see cipher_harness.h).
#include "cipher_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<const char*> kMethods = {
        "aes-128-cfb",
        "aes-192-cfb",
        "aes-256-cfb",
        "aes-128-ctr",
        "aes-192-ctr",
        "aes-256-ctr",
        "salsa20",
        "chacha20",
        "chacha20-ietf",
        "camellia-128-cfb",
        "camellia-192-cfb",
        "camellia-256-cfb",
        "rc4-md5-6",
        "rc4-md5",
        "rc4",
        "none",
    };
    if (size > 100000) return 0;
    fuzz::RunCipher(kMethods, false, data, size);
    return 0;
}
