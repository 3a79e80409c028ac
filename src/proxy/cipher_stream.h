// The Shadowsocks stream ciphers: IV then ciphertext on a stream, IV then ciphertext per datagram.
#pragma once

#include <memory>

#include "proxy/cipher.h"

namespace CryptoPP {
class SymmetricCipher;
}

// Output equals input; no IV.
class CNoneCryptor : public CCryptor {
public:
    explicit CNoneCryptor(const char* password);

protected:
    bool StartEncryption() override { return true; }
    bool StartDecryption() override { return true; }
    bool EncryptBytes(const uint8_t* input, uint8_t* output, size_t length) override;
    bool DecryptBytes(const uint8_t* input, uint8_t* output, size_t length) override;
};

// A Crypto++ stream cipher or stream-like mode, one object per direction, keyed at the direction's
// first use.
class CLibraryStreamCryptor : public CCryptor {
public:
    ~CLibraryStreamCryptor() override;

protected:
    CLibraryStreamCryptor(const char* method, const char* password, int keyLength, int ivLength,
                          std::unique_ptr<CryptoPP::SymmetricCipher> encryptor,
                          std::unique_ptr<CryptoPP::SymmetricCipher> decryptor);

    bool StartEncryption() override;
    bool StartDecryption() override;
    bool EncryptBytes(const uint8_t* input, uint8_t* output, size_t length) override;
    bool DecryptBytes(const uint8_t* input, uint8_t* output, size_t length) override;

    std::unique_ptr<CryptoPP::SymmetricCipher> m_encryptor;
    std::unique_ptr<CryptoPP::SymmetricCipher> m_decryptor;
};

// AES in CFB mode with 128-bit feedback; bits 128, 192 or 256 (any other value counts as 256).
class CAESCfbCryptor : public CLibraryStreamCryptor {
public:
    CAESCfbCryptor(const char* password, int bits);
};

// AES in CTR mode; the IV is the first counter block, counted big-endian over all 16 bytes.
class CAESCtrCryptor : public CLibraryStreamCryptor {
public:
    CAESCtrCryptor(const char* password, int bits);
};

// Camellia in CFB mode with 128-bit feedback.
class CCamelliaCfbCryptor : public CLibraryStreamCryptor {
public:
    CCamelliaCfbCryptor(const char* password, int bits);
};

// Salsa20/20 with its 64-bit nonce.
class CSalsa20Criptor : public CLibraryStreamCryptor {
public:
    explicit CSalsa20Criptor(const char* password);
};

// RC4 keyed with the first 16 key bytes, or with MD5(16 key bytes || IV) when the MD5 flag is set
// ("rc4-md5" with IV 16, "rc4-md5-6" with IV 6, "rc4" without MD5 and IV 0).
class CRC4Cryptor : public CCryptor {
public:
    CRC4Cryptor(const char* password, int md5, int ivLength);
    ~CRC4Cryptor() override;

    // Puts the session key of one direction into the first 16 bytes of the key area.
    virtual void SelectSessionKey(int encrypt);

protected:
    bool StartEncryption() override;
    bool StartDecryption() override;
    bool EncryptBytes(const uint8_t* input, uint8_t* output, size_t length) override;
    bool DecryptBytes(const uint8_t* input, uint8_t* output, size_t length) override;

    uint8_t m_bMd5 = 0;
    // First half: the session key last selected; second half: the derived key, never changed.
    uint8_t m_keyArea[64] = {};
    std::unique_ptr<CryptoPP::SymmetricCipher> m_encryptor;
    std::unique_ptr<CryptoPP::SymmetricCipher> m_decryptor;
};

// The ChaCha20 classes keep no keystream: each call regenerates the partial block from the byte
// position.  Positions are 64-bit, so a connection may run past 4 GiB.
class CChaCha20StreamBase : public CCryptor {
public:
    void Reset() override;

protected:
    CChaCha20StreamBase(const char* method, const char* password, int ivLength)
        : CCryptor(method, password, 32, ivLength) {}

    bool StartEncryption() override { return true; }
    bool StartDecryption() override { return true; }
    bool EncryptBytes(const uint8_t* input, uint8_t* output, size_t length) override;
    bool DecryptBytes(const uint8_t* input, uint8_t* output, size_t length) override;

    // XOR with the keystream from block `block` on; false when the stream would run past its end.
    virtual bool XorFromBlock(uint8_t* output, const uint8_t* input, size_t length, const uint8_t* iv,
                              uint64_t block) = 0;
    // Bytes of keystream one IV gives.
    virtual uint64_t StreamLimit() const = 0;

    bool Transform(const uint8_t* iv, uint64_t& position, const uint8_t* input, uint8_t* output, size_t length);

    uint64_t m_nEncrypted = 0;  // bytes since the last Reset, per direction
    uint64_t m_nDecrypted = 0;
};

// ChaCha20 before RFC 7539: 64-bit nonce, 64-bit block counter.
class CChaCha20Cryptor : public CChaCha20StreamBase {
public:
    explicit CChaCha20Cryptor(const char* password);

protected:
    bool XorFromBlock(uint8_t* output, const uint8_t* input, size_t length, const uint8_t* iv, uint64_t block) override;
    uint64_t StreamLimit() const override { return UINT64_MAX; }
};

// ChaCha20 of RFC 7539: 96-bit nonce, 32-bit block counter (256 GiB per IV).
class CChaCha20IetfCryptor : public CChaCha20StreamBase {
public:
    explicit CChaCha20IetfCryptor(const char* password);

protected:
    bool XorFromBlock(uint8_t* output, const uint8_t* input, size_t length, const uint8_t* iv, uint64_t block) override;
    uint64_t StreamLimit() const override { return 64ULL << 32; }
};
