#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include "proxy/cipher_stream.h"

#include <cryptopp/aes.h>
#include <cryptopp/arc4.h>
#include <cryptopp/camellia.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>
#include <cryptopp/salsa.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

int KeyBytesOfBits(int bits) {
    switch (bits) {
    case 128: return 16;
    case 192: return 24;
    default: return 32;
    }
}

std::string SizedName(const char* cipher, int bits, const char* mode) {
    return std::string(cipher) + "-" + std::to_string(KeyBytesOfBits(bits) * 8) + "-" + mode;
}

template <typename T>
std::unique_ptr<CryptoPP::SymmetricCipher> Make() {
    return std::make_unique<T>();
}

// A library step that reports failure by throwing: true when it did not.
template <typename Step>
bool Succeeds(Step&& step) {
    try {
        step();
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

}  // namespace

// --- none ---

CNoneCryptor::CNoneCryptor(const char* password) : CCryptor("none", password, 16, 0) {
}

bool CNoneCryptor::EncryptBytes(const uint8_t* input, uint8_t* output, size_t length) {
    std::memcpy(output, input, length);
    return true;
}

bool CNoneCryptor::DecryptBytes(const uint8_t* input, uint8_t* output, size_t length) {
    std::memmove(output, input, length);  // a datagram opened in place
    return true;
}

// --- Crypto++ stream modes ---

CLibraryStreamCryptor::CLibraryStreamCryptor(const char* method, const char* password, int keyLength, int ivLength,
                                             std::unique_ptr<CryptoPP::SymmetricCipher> encryptor,
                                             std::unique_ptr<CryptoPP::SymmetricCipher> decryptor)
    : CCryptor(method, password, keyLength, ivLength),
      m_encryptor(std::move(encryptor)),
      m_decryptor(std::move(decryptor)) {
}

CLibraryStreamCryptor::~CLibraryStreamCryptor() = default;

bool CLibraryStreamCryptor::StartEncryption() {
    return Succeeds([&] { m_encryptor->SetKeyWithIV(m_key, m_nKeyLength, m_sendIv, m_nIvLength); });
}

bool CLibraryStreamCryptor::StartDecryption() {
    return Succeeds([&] { m_decryptor->SetKeyWithIV(m_key, m_nKeyLength, m_receivedIv, m_nIvLength); });
}

bool CLibraryStreamCryptor::EncryptBytes(const uint8_t* input, uint8_t* output, size_t length) {
    return Succeeds([&] { m_encryptor->ProcessData(output, input, length); });
}

bool CLibraryStreamCryptor::DecryptBytes(const uint8_t* input, uint8_t* output, size_t length) {
    return Succeeds([&] { m_decryptor->ProcessData(output, input, length); });
}

CAESCfbCryptor::CAESCfbCryptor(const char* password, int bits)
    : CLibraryStreamCryptor(SizedName("aes", bits, "cfb").c_str(), password, KeyBytesOfBits(bits), 16,
                            Make<CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption>(),
                            Make<CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption>()) {
}

CAESCtrCryptor::CAESCtrCryptor(const char* password, int bits)
    : CLibraryStreamCryptor(SizedName("aes", bits, "ctr").c_str(), password, KeyBytesOfBits(bits), 16,
                            Make<CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption>(),
                            Make<CryptoPP::CTR_Mode<CryptoPP::AES>::Decryption>()) {
}

CCamelliaCfbCryptor::CCamelliaCfbCryptor(const char* password, int bits)
    : CLibraryStreamCryptor(SizedName("camellia", bits, "cfb").c_str(), password, KeyBytesOfBits(bits), 16,
                            Make<CryptoPP::CFB_Mode<CryptoPP::Camellia>::Encryption>(),
                            Make<CryptoPP::CFB_Mode<CryptoPP::Camellia>::Decryption>()) {
}

CSalsa20Criptor::CSalsa20Criptor(const char* password)
    : CLibraryStreamCryptor("salsa20", password, 32, 8, Make<CryptoPP::Salsa20::Encryption>(),
                            Make<CryptoPP::Salsa20::Encryption>()) {
}

// --- RC4 ---

namespace {

const char* Rc4MethodName(int md5, int ivLength) {
    if (!md5) return "rc4";
    return ivLength == 6 ? "rc4-md5-6" : "rc4-md5";
}

}  // namespace

CRC4Cryptor::CRC4Cryptor(const char* password, int md5, int ivLength)
    : CCryptor(Rc4MethodName(md5, ivLength), password, 16, ivLength),
      m_bMd5(md5 ? 1 : 0),
      m_encryptor(Make<CryptoPP::Weak::ARC4>()),
      m_decryptor(Make<CryptoPP::Weak::ARC4>()) {
    std::memcpy(m_keyArea, m_key, 32);
    std::memcpy(m_keyArea + 32, m_key, 32);
}

CRC4Cryptor::~CRC4Cryptor() {
    sodium_memzero(m_keyArea, sizeof m_keyArea);
}

void CRC4Cryptor::SelectSessionKey(int encrypt) {
    const uint8_t* iv = encrypt ? m_sendIv : m_receivedIv;
    if (!m_bMd5) {
        std::memcpy(m_keyArea, m_keyArea + 32, 16);
        return;
    }
    uint8_t material[16 + kMaxIvLength];
    std::memcpy(material, m_keyArea + 32, 16);
    std::memcpy(material + 16, iv, m_nIvLength);
    CryptoPP::Weak::MD5().CalculateDigest(m_keyArea, material, 16 + m_nIvLength);
}

bool CRC4Cryptor::StartEncryption() {
    SelectSessionKey(1);
    m_encryptor->SetKey(m_keyArea, 16);
    return true;
}

bool CRC4Cryptor::StartDecryption() {
    SelectSessionKey(0);
    m_decryptor->SetKey(m_keyArea, 16);
    return true;
}

bool CRC4Cryptor::EncryptBytes(const uint8_t* input, uint8_t* output, size_t length) {
    m_encryptor->ProcessData(output, input, length);
    return true;
}

bool CRC4Cryptor::DecryptBytes(const uint8_t* input, uint8_t* output, size_t length) {
    m_decryptor->ProcessData(output, input, length);
    return true;
}

// --- ChaCha20 ---

void CChaCha20StreamBase::Reset() {
    CCryptor::Reset();
    m_nEncrypted = 0;
    m_nDecrypted = 0;
}

bool CChaCha20StreamBase::Transform(const uint8_t* iv, uint64_t& position, const uint8_t* input, uint8_t* output,
                                    size_t length) {
    if (length == 0) return true;
    const uint64_t limit = StreamLimit();
    if (position > limit || length > limit - position) return false;

    size_t done = 0;
    const size_t offset = static_cast<size_t>(position % 64);
    if (offset != 0) {
        // The partial block: regenerate it from its start, so no keystream is kept between calls.
        uint8_t block[64] = {};
        done = std::min(length, 64 - offset);
        std::memcpy(block + offset, input, done);
        if (!XorFromBlock(block, block, offset + done, iv, position / 64)) return false;
        std::memcpy(output, block + offset, done);
        sodium_memzero(block, sizeof block);
    }
    if (done < length && !XorFromBlock(output + done, input + done, length - done, iv, (position + done) / 64)) {
        return false;
    }
    position += length;
    return true;
}

bool CChaCha20StreamBase::EncryptBytes(const uint8_t* input, uint8_t* output, size_t length) {
    return Transform(m_sendIv, m_nEncrypted, input, output, length);
}

bool CChaCha20StreamBase::DecryptBytes(const uint8_t* input, uint8_t* output, size_t length) {
    return Transform(m_receivedIv, m_nDecrypted, input, output, length);
}

CChaCha20Cryptor::CChaCha20Cryptor(const char* password) : CChaCha20StreamBase("chacha20", password, 8) {
}

bool CChaCha20Cryptor::XorFromBlock(uint8_t* output, const uint8_t* input, size_t length, const uint8_t* iv,
                                    uint64_t block) {
    return crypto_stream_chacha20_xor_ic(output, input, length, iv, block, m_key) == 0;
}

CChaCha20IetfCryptor::CChaCha20IetfCryptor(const char* password) : CChaCha20StreamBase("chacha20-ietf", password, 12) {
}

bool CChaCha20IetfCryptor::XorFromBlock(uint8_t* output, const uint8_t* input, size_t length, const uint8_t* iv,
                                        uint64_t block) {
    // Transform keeps the whole call inside the 2^32 blocks of one IV.
    if (block > UINT32_MAX) return false;
    return crypto_stream_chacha20_ietf_xor_ic(output, input, length, iv, static_cast<uint32_t>(block), m_key) == 0;
}
