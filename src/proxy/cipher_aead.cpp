#include "proxy/cipher_aead.h"

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/hkdf.h>
#include <cryptopp/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "proxy/engine_state.h"

namespace {

constexpr uint8_t kSubkeyInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};

}  // namespace

AEADCryptor::AEADCryptor(const char* method, const char* password, int keyLength, int saltLength, int tagLength,
                         int nonceLength)
    : CCryptor(method, password, keyLength, nonceLength),
      m_nSaltLength(std::clamp(saltLength, 0, 64)),
      m_nTagLength(tagLength),
      m_nNonceLength(std::clamp(nonceLength, 0, 32)) {
    m_nMasterKeyLength = m_nKeyLength;
    if (m_bKeyValid) {
        // The MD5 chain cut to the key length: the leading bytes of the derived key.
        std::memcpy(m_masterKey, m_key, m_nMasterKeyLength);
    }
}

AEADCryptor::~AEADCryptor() {
    sodium_memzero(m_masterKey, sizeof m_masterKey);
    sodium_memzero(m_encSubkey, sizeof m_encSubkey);
    sodium_memzero(m_decSubkey, sizeof m_decSubkey);
}

bool AEADCryptor::DeriveSubkey(bool encrypt) {
    try {
        CryptoPP::HKDF<CryptoPP::SHA1> hkdf;
        hkdf.DeriveKey(encrypt ? m_encSubkey : m_decSubkey, m_nKeyLength, m_masterKey, m_nMasterKeyLength,
                       encrypt ? m_encSalt : m_decSalt, m_nSaltLength, kSubkeyInfo, sizeof kSubkeyInfo);
    } catch (const CryptoPP::Exception&) {
        return false;
    }
    return OnSubkey(encrypt);
}

bool AEADCryptor::PrepareSend() {
    // At the first send rather than at Reset: a datagram cipher is reset for every message, and the
    // replies' resets never send.
    if (m_bEncKeyReady) return true;
    RandomBytes(m_encSalt, m_nSaltLength);
    m_bEncKeyReady = DeriveSubkey(true);
    return m_bEncKeyReady;
}

const uint8_t* AEADCryptor::EncryptionSalt() const {
    const_cast<AEADCryptor*>(this)->PrepareSend();
    return m_encSalt;
}

void AEADCryptor::ClearIncoming() {
    m_chunkBuffer.clear();
    m_chunkBuffer.shrink_to_fit();
    m_nChunkOffset = 0;
    m_nChunkLength = -1;
    m_plainPending.clear();
    m_plainPending.shrink_to_fit();
    m_nPlainOffset = 0;
}

void AEADCryptor::Reset() {
    CCryptor::Reset();
    m_bEncKeyReady = false;
    m_bSaltSent = 0;
    m_bSaltReceived = 0;
    std::memset(m_encNonce, 0, sizeof m_encNonce);
    std::memset(m_decNonce, 0, sizeof m_decNonce);
    ClearIncoming();
    m_bStreamBroken = false;
}

void AEADCryptor::TrimKeptBuffers() {
    // While data flows the buffers keep their blocks (a read of the next chunk reuses them); only an
    // idle stream is trimmed, to what it still holds.
    m_chunkBuffer.erase(m_chunkBuffer.begin(), m_chunkBuffer.begin() + static_cast<std::ptrdiff_t>(m_nChunkOffset));
    m_nChunkOffset = 0;
    m_chunkBuffer.shrink_to_fit();
    m_plainPending.erase(m_plainPending.begin(), m_plainPending.begin() + static_cast<std::ptrdiff_t>(m_nPlainOffset));
    m_nPlainOffset = 0;
    m_plainPending.shrink_to_fit();
    CCryptor::TrimKeptBuffers();
}

size_t AEADCryptor::HeldBytes() const {
    return m_chunkBuffer.capacity() + m_plainPending.capacity() + CCryptor::HeldBytes();
}

bool AEADCryptor::HasPendingOutput() const {
    if (m_nPlainOffset < m_plainPending.size()) return true;
    if (!m_bSaltReceived || m_bStreamBroken) return false;
    const size_t buffered = m_chunkBuffer.size() - m_nChunkOffset;
    if (m_nChunkLength < 0) return buffered >= static_cast<size_t>(2 + m_nTagLength);
    return buffered >= static_cast<size_t>(m_nChunkLength + m_nTagLength);
}

int AEADCryptor::Encrypt(const uint8_t* input, int length, uint8_t** out, int* outLength, int udp) {
    return udp ? EncryptPacket(input, length, out, outLength) : EncryptStream(input, length, out, outLength);
}

int AEADCryptor::Decrypt(const uint8_t* input, int length, uint8_t** out, int* outLength, int* needMore, int udp,
                         int capacity) {
    return udp ? DecryptPacket(input, length, out, outLength, needMore, capacity)
               : DecryptStream(input, length, out, outLength, needMore, capacity);
}

int AEADCryptor::EncryptStream(const uint8_t* input, int length, uint8_t** out, int* outLength) {
    if (out != nullptr) *out = nullptr;
    if (outLength != nullptr) *outLength = 0;
    if (out == nullptr || outLength == nullptr || length < 0 || (length > 0 && input == nullptr) || !m_bKeyValid ||
        !PrepareSend()) {
        return 0;
    }
    const size_t head = m_bSaltSent ? 0 : static_cast<size_t>(m_nSaltLength);
    const size_t chunks = (static_cast<size_t>(length) + kMaxChunkPayload - 1) / kMaxChunkPayload;
    const size_t total = head + chunks * (2 * static_cast<size_t>(m_nTagLength) + 2) + static_cast<size_t>(length);
    if (total > static_cast<size_t>(INT_MAX)) return 0;
    uint8_t* buffer = static_cast<uint8_t*>(CryptorAllocForWrite(total));
    if (buffer == nullptr) return 0;

    std::memcpy(buffer, m_encSalt, head);
    size_t written = head;
    for (size_t offset = 0; offset < static_cast<size_t>(length);) {
        const int piece = static_cast<int>(std::min<size_t>(kMaxChunkPayload, length - offset));
        const uint8_t prefix[2] = {static_cast<uint8_t>(piece >> 8), static_cast<uint8_t>(piece & 0xFF)};
        int sealed = 0;
        if (!SealMessage(prefix, 2, buffer + written, &sealed)) {
            PrivateHeapFree(buffer);
            return 0;
        }
        sodium_increment(m_encNonce, m_nNonceLength);
        written += sealed;
        if (!SealMessage(input + offset, piece, buffer + written, &sealed)) {
            PrivateHeapFree(buffer);
            return 0;
        }
        sodium_increment(m_encNonce, m_nNonceLength);
        written += sealed;
        offset += piece;
    }
    m_bSaltSent = 1;
    *out = buffer;
    *outLength = static_cast<int>(written);
    return 1;
}

int AEADCryptor::DatagramOverhead() const {
    return m_nSaltLength + m_nTagLength;
}

int AEADCryptor::SealDatagram(const uint8_t* input, int length, uint8_t* out, int room) {
    if (out == nullptr || length < 0 || (length > 0 && input == nullptr) || !m_bKeyValid || !PrepareSend()) return -1;
    if (room < DatagramOverhead() || length > room - DatagramOverhead()) return -1;
    std::memcpy(out, m_encSalt, m_nSaltLength);
    int sealed = 0;
    if (!SealMessage(input, length, out + m_nSaltLength, &sealed)) return -1;
    return m_nSaltLength + sealed;
}

int AEADCryptor::EncryptPacket(const uint8_t* input, int length, uint8_t** out, int* outLength) {
    if (out != nullptr) *out = nullptr;
    if (outLength != nullptr) *outLength = 0;
    if (out == nullptr || outLength == nullptr || length < 0 || length > INT_MAX - DatagramOverhead()) return 0;
    const int room = length + DatagramOverhead();
    return HandOutCryptorBuffer(
        static_cast<size_t>(room), [&](uint8_t* buffer) { return SealDatagram(input, length, buffer, room); }, out,
        outLength);
}

int AEADCryptor::DecryptStream(const uint8_t* input, int length, uint8_t** out, int* outLength, int* needMore,
                               int capacity) {
    if (out != nullptr) *out = nullptr;
    if (outLength != nullptr) *outLength = 0;
    if (needMore != nullptr) *needMore = 0;
    if (out == nullptr || outLength == nullptr || length < 0 || (length > 0 && input == nullptr) || capacity <= 0 ||
        !m_bKeyValid || m_bStreamBroken) {
        return 0;
    }

    // Work on the kept bytes followed by the new ones; without kept bytes, straight on the input.
    const uint8_t* data = input;
    size_t size = static_cast<size_t>(length);
    const bool fromBuffer = m_nChunkOffset < m_chunkBuffer.size();
    if (fromBuffer) {
        if (length > 0) m_chunkBuffer.insert(m_chunkBuffer.end(), input, input + length);
        data = m_chunkBuffer.data() + m_nChunkOffset;
        size = m_chunkBuffer.size() - m_nChunkOffset;
    }
    size_t position = 0;
    auto keepRest = [&]() {
        if (fromBuffer) {
            m_nChunkOffset += position;
            if (m_nChunkOffset == m_chunkBuffer.size()) {
                m_chunkBuffer.clear();
                m_nChunkOffset = 0;
            } else if (m_nChunkOffset >= 65536) {
                m_chunkBuffer.erase(m_chunkBuffer.begin(),
                                    m_chunkBuffer.begin() + static_cast<std::ptrdiff_t>(m_nChunkOffset));
                m_nChunkOffset = 0;
            }
        } else {
            m_chunkBuffer.assign(data + position, data + size);
            m_nChunkOffset = 0;
        }
    };
    uint8_t* buffer = nullptr;
    auto fail = [&]() {
        PrivateHeapFree(buffer);
        ClearIncoming();
        m_bStreamBroken = true;
        return 0;
    };

    if (!m_bSaltReceived) {
        if (size <= static_cast<size_t>(m_nSaltLength)) {
            keepRest();
            if (needMore != nullptr) *needMore = 1;
            return 1;
        }
        std::memcpy(m_decSalt, data, m_nSaltLength);
        if (!DeriveSubkey(false)) return fail();
        m_bSaltReceived = 1;
        position = m_nSaltLength;
    }

    // Plaintext is never longer than what it came from, so this bounds the output.
    const size_t pendingPlain = m_plainPending.size() - m_nPlainOffset;
    const size_t limit = static_cast<size_t>(capacity);
    const size_t bound = std::min(limit, pendingPlain + (size - position));
    if (bound > 0) {
        buffer = static_cast<uint8_t*>(CryptorAllocForWrite(bound));
        if (buffer == nullptr) {
            keepRest();
            return 0;
        }
    }

    size_t produced = 0;
    if (pendingPlain > 0) {
        produced = std::min(pendingPlain, limit);
        std::memcpy(buffer, m_plainPending.data() + m_nPlainOffset, produced);
        m_nPlainOffset += produced;
        if (m_nPlainOffset == m_plainPending.size()) {
            m_plainPending.clear();
            m_nPlainOffset = 0;
        }
    }

    const size_t sealedLength = 2 + static_cast<size_t>(m_nTagLength);
    while (produced < limit) {
        if (m_nChunkLength < 0) {
            if (size - position < sealedLength) break;
            uint8_t prefix[2];
            int opened = 0;
            if (!OpenMessage(data + position, static_cast<int>(sealedLength), prefix, &opened) || opened != 2) {
                return fail();
            }
            const int chunk = (prefix[0] << 8) | prefix[1];
            if (chunk > kMaxChunkPayload) return fail();
            sodium_increment(m_decNonce, m_nNonceLength);
            m_nChunkLength = chunk;
            position += sealedLength;
        }
        const size_t sealed = static_cast<size_t>(m_nChunkLength) + m_nTagLength;
        if (size - position < sealed) break;
        const size_t room = limit - produced;
        int opened = 0;
        if (static_cast<size_t>(m_nChunkLength) <= room) {
            if (!OpenMessage(data + position, static_cast<int>(sealed), buffer + produced, &opened)) return fail();
            produced += opened;
        } else {
            // Keep what does not fit for the next call.
            m_plainPending.assign(m_nChunkLength, 0);
            m_nPlainOffset = 0;
            if (!OpenMessage(data + position, static_cast<int>(sealed), m_plainPending.data(), &opened)) return fail();
            std::memcpy(buffer + produced, m_plainPending.data(), room);
            m_nPlainOffset = room;
            produced += room;
        }
        sodium_increment(m_decNonce, m_nNonceLength);
        position += sealed;
        m_nChunkLength = -1;
    }
    keepRest();

    if (produced == 0) {
        PrivateHeapFree(buffer);
        if (needMore != nullptr && !HasPendingOutput()) *needMore = 1;
        return 1;
    }
    // The bound counted the tags and lengths too; what they leave stays zero like any heap block.
    std::memset(buffer + produced, 0, bound - produced);
    *out = buffer;
    *outLength = static_cast<int>(produced);
    return 1;
}

int AEADCryptor::OpenDatagram(const uint8_t* input, int length, uint8_t* out, int capacity) {
    if (input == nullptr || out == nullptr || capacity < 0 || !m_bKeyValid) return -1;
    if (length <= m_nSaltLength + m_nTagLength) return -1;
    const int payload = length - m_nSaltLength - m_nTagLength;
    if (payload > capacity) return -1;
    std::memcpy(m_decSalt, input, m_nSaltLength);
    if (!DeriveSubkey(false)) return -1;
    // In place, the plaintext is made where its ciphertext lies and then moved to the front.
    uint8_t* at = out == input ? out + m_nSaltLength : out;
    int opened = 0;
    if (!OpenMessage(input + m_nSaltLength, length - m_nSaltLength, at, &opened)) {
        sodium_memzero(at, static_cast<size_t>(payload));  // nothing of a forged datagram is left behind
        return -1;
    }
    if (at != out) std::memmove(out, at, static_cast<size_t>(opened));
    return opened;
}

int AEADCryptor::DecryptPacket(const uint8_t* input, int length, uint8_t** out, int* outLength, int* needMore,
                               int capacity) {
    if (out != nullptr) *out = nullptr;
    if (outLength != nullptr) *outLength = 0;
    if (needMore != nullptr) *needMore = 0;
    if (out == nullptr || outLength == nullptr || input == nullptr || capacity <= 0) return 0;
    if (length <= m_nSaltLength + m_nTagLength || length - m_nSaltLength - m_nTagLength > capacity) return 0;
    const int payload = length - m_nSaltLength - m_nTagLength;
    return HandOutCryptorBuffer(
        static_cast<size_t>(payload), [&](uint8_t* buffer) { return OpenDatagram(input, length, buffer, capacity); },
        out, outLength);
}

// --- AES-GCM ---

struct CAEADAesGcmCryptor::Gcm {
    CryptoPP::GCM<CryptoPP::AES>::Encryption encryptor;
    CryptoPP::GCM<CryptoPP::AES>::Decryption decryptor;
};

CAEADAesGcmCryptor::CAEADAesGcmCryptor(const char* method, const char* password, int keyLength, int nonceLength,
                                       int tagLength)
    : AEADCryptor(method, password, keyLength, keyLength, tagLength, nonceLength), m_gcm(std::make_unique<Gcm>()) {
}

CAEADAesGcmCryptor::~CAEADAesGcmCryptor() = default;

bool CAEADAesGcmCryptor::OnSubkey(bool encrypt) {
    if (!m_gcm) return true;
    try {
        // Keyed once per subkey; each message then sets its own nonce.
        if (encrypt) {
            m_gcm->encryptor.SetKeyWithIV(m_encSubkey, m_nKeyLength, m_encNonce, m_nNonceLength);
        } else {
            m_gcm->decryptor.SetKeyWithIV(m_decSubkey, m_nKeyLength, m_decNonce, m_nNonceLength);
        }
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

int CAEADAesGcmCryptor::SealMessage(const uint8_t* input, int length, uint8_t* output, int* outLength) {
    if (length < 0 || output == nullptr || !PrepareSend()) return 0;
    try {
        m_gcm->encryptor.EncryptAndAuthenticate(output, output + length, m_nTagLength, m_encNonce, m_nNonceLength,
                                                nullptr, 0, input, length);
    } catch (const CryptoPP::Exception&) {
        return 0;
    }
    if (outLength != nullptr) *outLength = length + m_nTagLength;
    return 1;
}

int CAEADAesGcmCryptor::OpenMessage(const uint8_t* input, int length, uint8_t* output, int* outLength) {
    if (input == nullptr || length < m_nTagLength) return 0;
    const int plain = length - m_nTagLength;
    bool verified = false;
    try {
        verified = m_gcm->decryptor.DecryptAndVerify(output, input + plain, m_nTagLength, m_decNonce, m_nNonceLength,
                                                     nullptr, 0, input, plain);
    } catch (const CryptoPP::Exception&) {
        return 0;
    }
    if (!verified) return 0;
    if (outLength != nullptr) *outLength = plain;
    return 1;
}

// --- ChaCha20-Poly1305 ---

CAEADSodiumCryptor::CAEADSodiumCryptor(SealCall seal, OpenCall open, const char* method, const char* password,
                                       int keyLength, int nonceLength, int tagLength)
    : AEADCryptor(method, password, keyLength, keyLength, tagLength, nonceLength), seal_(seal), open_(open) {
}

int CAEADSodiumCryptor::SealMessage(const uint8_t* input, int length, uint8_t* output, int* outLength) {
    if (length < 0 || output == nullptr || !PrepareSend()) return 0;
    unsigned long long written = 0;
    if (seal_(output, &written, input, length, nullptr, 0, nullptr, m_encNonce, m_encSubkey) != 0) return 0;
    if (outLength != nullptr) *outLength = static_cast<int>(written);
    return 1;
}

int CAEADSodiumCryptor::OpenMessage(const uint8_t* input, int length, uint8_t* output, int* outLength) {
    if (input == nullptr || length < m_nTagLength) return 0;
    unsigned long long written = 0;
    if (open_(output, &written, nullptr, input, length, nullptr, 0, m_decNonce, m_decSubkey) != 0) return 0;
    if (outLength != nullptr) *outLength = static_cast<int>(written);
    return 1;
}

CAEADChaCha20IetfPoly1305::CAEADChaCha20IetfPoly1305(const char* method, const char* password, int keyLength,
                                                     int nonceLength, int tagLength)
    : CAEADSodiumCryptor(crypto_aead_chacha20poly1305_ietf_encrypt, crypto_aead_chacha20poly1305_ietf_decrypt, method,
                         password, keyLength, nonceLength, tagLength) {
}

CAEADXChaCha20IetfPoly1305::CAEADXChaCha20IetfPoly1305(const char* method, const char* password, int keyLength,
                                                       int nonceLength, int tagLength)
    : CAEADSodiumCryptor(crypto_aead_xchacha20poly1305_ietf_encrypt, crypto_aead_xchacha20poly1305_ietf_decrypt, method,
                         password, keyLength, nonceLength, tagLength) {
}
