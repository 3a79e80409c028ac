// CreateCryptor: the table of method names, with the cipher family and key size each one takes.
#include <sodium.h>
#include <strings.h>

#include <mutex>
#include <new>

#include "proxy/cipher.h"
#include "proxy/cipher_aead.h"
#include "proxy/cipher_stream.h"
#include "proxy/engine_state.h"

namespace {

enum class Kind {
    None,
    AesCfb,
    AesCtr,
    CamelliaCfb,
    Rc4Md5,
    Rc4Md5Six,
    Rc4,
    Salsa20,
    ChaCha20,
    ChaCha20Ietf,
    AesGcm,
    ChaChaPoly,
    XChaChaPoly
};

struct Row {
    const char* name;
    Kind kind;
    int size;  // key bits of the block ciphers, key bytes of GCM
};

// Matched in this order.
constexpr Row kRows[] = {
    {"none", Kind::None, 0},
    {"aes-256-cfb", Kind::AesCfb, 256},
    {"aes-192-cfb", Kind::AesCfb, 192},
    {"aes-128-cfb", Kind::AesCfb, 128},
    {"aes-128-ctr", Kind::AesCtr, 128},
    {"aes-192-ctr", Kind::AesCtr, 192},
    {"aes-256-ctr", Kind::AesCtr, 256},
    {"camellia-128-cfb", Kind::CamelliaCfb, 128},
    {"camellia-192-cfb", Kind::CamelliaCfb, 192},
    {"camellia-256-cfb", Kind::CamelliaCfb, 256},
    {"rc4-md5", Kind::Rc4Md5, 0},
    {"rc4-md5-6", Kind::Rc4Md5Six, 0},
    {"rc4", Kind::Rc4, 0},
    {"salsa20", Kind::Salsa20, 0},
    {"chacha20", Kind::ChaCha20, 0},
    {"chacha20-ietf", Kind::ChaCha20Ietf, 0},
    {"aes-128-gcm", Kind::AesGcm, 16},
    {"aes-192-gcm", Kind::AesGcm, 24},
    {"aes-256-gcm", Kind::AesGcm, 32},
    {"chacha20-ietf-poly1305", Kind::ChaChaPoly, 0},
    {"xchacha20-ietf-poly1305", Kind::XChaChaPoly, 0},
};

CCryptor* Build(const Row& row, const char* password) {
    switch (row.kind) {
    case Kind::None: return new CNoneCryptor(password);
    case Kind::AesCfb: return new CAESCfbCryptor(password, row.size);
    case Kind::AesCtr: return new CAESCtrCryptor(password, row.size);
    case Kind::CamelliaCfb: return new CCamelliaCfbCryptor(password, row.size);
    case Kind::Rc4Md5: return new CRC4Cryptor(password, 1, 16);
    case Kind::Rc4Md5Six: return new CRC4Cryptor(password, 1, 6);
    case Kind::Rc4: return new CRC4Cryptor(password, 0, 0);
    case Kind::Salsa20: return new CSalsa20Criptor(password);
    case Kind::ChaCha20: return new CChaCha20Cryptor(password);
    case Kind::ChaCha20Ietf: return new CChaCha20IetfCryptor(password);
    case Kind::AesGcm: return new CAEADAesGcmCryptor(row.name, password, row.size, 12, 16);
    case Kind::ChaChaPoly: return new CAEADChaCha20IetfPoly1305(row.name, password, 32, 12, 16);
    case Kind::XChaChaPoly: return new CAEADXChaCha20IetfPoly1305(row.name, password, 32, 24, 16);
    }
    return nullptr;
}

}  // namespace

CCryptor* CreateCryptor(const char* method, const char* password) {
    if (method == nullptr) return nullptr;
    // The engine start initialises libsodium too; this only picks its fast code paths early.
    static std::once_flag sodiumOnce;
    std::call_once(sodiumOnce, [] {
        if (sodium_init() < 0) return;  // g_bCryptoInitFailed is the engine's to set
    });

    for (const Row& row : kRows) {
        if (strcasecmp(method, row.name) != 0) continue;
        if ((row.kind == Kind::ChaCha20 || row.kind == Kind::ChaCha20Ietf) && g_bCryptoInitFailed) return nullptr;
        CCryptor* cryptor = nullptr;
        try {
            cryptor = Build(row, password);
        } catch (const std::exception&) {
            return nullptr;
        }
        if (cryptor != nullptr && !cryptor->IsValid()) {
            delete cryptor;
            return nullptr;
        }
        return cryptor;
    }
    return nullptr;
}
