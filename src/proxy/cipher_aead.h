// The Shadowsocks AEAD ciphers.  A stream is the salt followed by chunks, each a sealed 2-byte
// big-endian length (2 + tag bytes) and the sealed payload (length + tag bytes, length 1..0x3FFF),
// with the nonce counted up little-endian after every sealed message.  A datagram is the salt
// followed by the sealed payload under nonce zero.  The key of each direction is
// HKDF-SHA1(master key, salt, "ss-subkey").
#pragma once

#include <memory>
#include <vector>

#include "proxy/cipher.h"

class AEADCryptor : public CCryptor {
public:
    static constexpr int kMaxChunkPayload = 0x3FFF;

    ~AEADCryptor() override;

    int Encrypt(const uint8_t* input, int length, uint8_t** out, int* outLength, int udp) override;
    int Decrypt(const uint8_t* input, int length, uint8_t** out, int* outLength, int* needMore, int udp,
                int capacity = kNoLimit) override;
    void Reset() override;
    bool HasPendingOutput() const override;
    void TrimKeptBuffers() override;
    size_t HeldBytes() const override;
    int DatagramOverhead() const override;
    int SealDatagram(const uint8_t* input, int length, uint8_t* out, int room) override;
    int OpenDatagram(const uint8_t* input, int length, uint8_t* out, int capacity) override;

    virtual int EncryptStream(const uint8_t* input, int length, uint8_t** out, int* outLength);
    virtual int EncryptPacket(const uint8_t* input, int length, uint8_t** out, int* outLength);
    virtual int DecryptStream(const uint8_t* input, int length, uint8_t** out, int* outLength, int* needMore,
                              int capacity = kNoLimit);
    virtual int DecryptPacket(const uint8_t* input, int length, uint8_t** out, int* outLength, int* needMore,
                              int capacity = kNoLimit);
    // One message with the encryption subkey and nonce: ciphertext then tag into `output`
    // (length + tag bytes).  1, or 0 on failure.
    virtual int SealMessage(const uint8_t* input, int length, uint8_t* output, int* outLength) = 0;
    // Checks and opens one message (ciphertext then tag) with the decryption subkey and nonce into
    // `output` (length - tag bytes).  1, or 0 when the tag does not match or the library fails.
    virtual int OpenMessage(const uint8_t* input, int length, uint8_t* output, int* outLength) = 0;

    int SaltLength() const { return m_nSaltLength; }
    int TagLength() const { return m_nTagLength; }
    int NonceLength() const { return m_nNonceLength; }
    // The salt the next or current outgoing stream starts with.
    const uint8_t* EncryptionSalt() const;

protected:
    AEADCryptor(const char* method, const char* password, int keyLength, int saltLength, int tagLength,
                int nonceLength);

    // HKDF-SHA1 of the master key with the direction's salt into the direction's subkey.
    bool DeriveSubkey(bool encrypt);
    // Told when a direction's subkey changed, for classes that key a library object once per subkey.
    virtual bool OnSubkey(bool encrypt) { return true; }
    // Draws the encryption salt and derives its subkey, unless this cycle already has them.
    bool PrepareSend();

    uint8_t m_encSalt[64] = {};
    uint8_t m_decSalt[64] = {};
    int m_nSaltLength = 0;
    int m_nTagLength = 16;
    int m_nNonceLength = 12;
    uint8_t m_masterKey[64] = {};
    int m_nMasterKeyLength = 0;
    uint8_t m_encSubkey[64] = {};
    uint8_t m_decSubkey[64] = {};
    int m_bSaltSent = 0;
    int m_bSaltReceived = 0;
    uint8_t m_encNonce[32] = {};
    uint8_t m_decNonce[32] = {};
    bool m_bEncKeyReady = false;

private:
    void ClearIncoming();

    // Incoming stream bytes not yet opened, from m_nChunkOffset on.
    std::vector<uint8_t> m_chunkBuffer;
    size_t m_nChunkOffset = 0;
    // Payload length of the chunk whose sealed length was opened, -1 when the next length is due.
    int m_nChunkLength = -1;
    // Opened plaintext that did not fit the caller's capacity, from m_nPlainOffset on.
    std::vector<uint8_t> m_plainPending;
    size_t m_nPlainOffset = 0;
    // A forged or damaged chunk ends the incoming stream until Reset.
    bool m_bStreamBroken = false;
};

// AES-GCM with 12-byte nonce and 16-byte tag; key 16, 24 or 32.
class CAEADAesGcmCryptor : public AEADCryptor {
public:
    CAEADAesGcmCryptor(const char* method, const char* password, int keyLength, int nonceLength = 12,
                       int tagLength = 16);
    ~CAEADAesGcmCryptor() override;

    int SealMessage(const uint8_t* input, int length, uint8_t* output, int* outLength) override;
    int OpenMessage(const uint8_t* input, int length, uint8_t* output, int* outLength) override;

protected:
    bool OnSubkey(bool encrypt) override;

private:
    struct Gcm;
    std::unique_ptr<Gcm> m_gcm;
};

// An AEAD of libsodium, sealed and opened with its combined-mode encrypt and decrypt calls.
class CAEADSodiumCryptor : public AEADCryptor {
public:
    using SealCall = int (*)(unsigned char* c, unsigned long long* clen, const unsigned char* m,
                             unsigned long long mlen, const unsigned char* ad, unsigned long long adlen,
                             const unsigned char* nsec, const unsigned char* npub, const unsigned char* k);
    using OpenCall = int (*)(unsigned char* m, unsigned long long* mlen, unsigned char* nsec, const unsigned char* c,
                             unsigned long long clen, const unsigned char* ad, unsigned long long adlen,
                             const unsigned char* npub, const unsigned char* k);

    int SealMessage(const uint8_t* input, int length, uint8_t* output, int* outLength) override;
    int OpenMessage(const uint8_t* input, int length, uint8_t* output, int* outLength) override;

protected:
    CAEADSodiumCryptor(SealCall seal, OpenCall open, const char* method, const char* password, int keyLength,
                       int nonceLength, int tagLength);

private:
    SealCall seal_;
    OpenCall open_;
};

class CAEADChaCha20IetfPoly1305 : public CAEADSodiumCryptor {
public:
    CAEADChaCha20IetfPoly1305(const char* method, const char* password, int keyLength = 32, int nonceLength = 12,
                              int tagLength = 16);
};

class CAEADXChaCha20IetfPoly1305 : public CAEADSodiumCryptor {
public:
    CAEADXChaCha20IetfPoly1305(const char* method, const char* password, int keyLength = 32, int nonceLength = 24,
                               int tagLength = 16);
};
