// The Shadowsocks cipher interface shared by the stream and AEAD classes, the password-to-key
// derivation with its process-wide cache, and the factory that builds a cipher from its name.
//
// Buffers handed back through an out-pointer come from the private heap (engine_state.h) and
// belong to the caller, who frees them with PrivateHeapFree.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy/engine_state.h"

class CCryptor {
public:
    // Decrypt's capacity when the caller takes everything.
    static constexpr int kNoLimit = INT_MAX;
    static constexpr int kMaxKeyLength = 32;
    static constexpr int kMaxIvLength = 32;

    virtual ~CCryptor();
    CCryptor(const CCryptor&) = delete;
    CCryptor& operator=(const CCryptor&) = delete;

    // One piece of the TCP stream (udp 0) or one whole datagram (udp 1).  On success *out is a new
    // buffer of *outLength bytes (the first piece of a stream carries the IV or salt in front).
    // Returns 1, or 0 on failure (then *out is null).
    virtual int Encrypt(const uint8_t* input, int length, uint8_t** out, int* outLength, int udp);

    // Returns 1 with the plaintext that could be completed, or 0 when the input is damaged or forged
    // (or memory ran out); *out is null when nothing came out.  *needMore is 1 on success when nothing
    // came out because the bytes so far do not complete an IV, salt or chunk: they are kept until more
    // arrive (a stream may be split anywhere).  At most `capacity` bytes come out; the rest is kept
    // and HasPendingOutput() tells that a call without input (length 0) will give more.  A datagram
    // that does not fit the capacity fails.
    virtual int Decrypt(const uint8_t* input, int length, uint8_t** out, int* outLength, int* needMore, int udp,
                        int capacity = kNoLimit);

    // One whole datagram straight into the caller's buffer, without a heap block: what Encrypt and
    // Decrypt do with udp 1.  SealDatagram needs room for DatagramOverhead() bytes beyond the message
    // and `out` apart from `input`; OpenDatagram fails a plaintext longer than `capacity`, and `out`
    // may be `input` itself (opened in place).  Both give the bytes written, or -1 on failure.
    virtual int DatagramOverhead() const;
    virtual int SealDatagram(const uint8_t* input, int length, uint8_t* out, int room);
    virtual int OpenDatagram(const uint8_t* input, int length, uint8_t* out, int capacity);

    // Starts a new IV cycle: a fresh send IV (drawn at its first use), both directions re-keyed at
    // their next use, anything kept for decryption dropped.  Called before each datagram and before
    // reusing the object for a new connection.
    virtual void Reset();
    // Random bytes for IVs and salts.
    virtual void RandomBytes(uint8_t* buffer, int count);
    // MD5 of the password (16 bytes).
    virtual void PasswordMd5(uint8_t* out);
    // Decrypt kept plaintext (or complete ciphertext) back because of its capacity.
    virtual bool HasPendingOutput() const;
    // Gives back the heap the incoming stream keeps beyond the bytes it still holds; the relay of a
    // session gone idle calls it.  Nothing held is lost.
    virtual void TrimKeptBuffers();
    // Heap bytes the incoming stream keeps between calls.
    virtual size_t HeldBytes() const;

    // False when the key could not be derived; such an object refuses every operation.
    bool IsValid() const { return m_bKeyValid; }
    const std::string& Method() const { return m_method; }
    const uint8_t* Key() const { return m_key; }
    int KeyLength() const { return m_nKeyLength; }
    // The IV the next or current outgoing stream starts with (the plug-ins are given it).
    const uint8_t* SendIv() const;
    int IvLength() const { return m_nIvLength; }
    uint32_t InstanceNumber() const { return m_nInstance; }

protected:
    CCryptor(const char* method, const char* password, int keyLength, int ivLength);

    // Stream classes: key the direction with (key, send IV) or (key, received IV) at its first use
    // after construction or Reset, then transform bytes, continuing the keystream or feedback chain.
    virtual bool StartEncryption() { return false; }
    virtual bool StartDecryption() { return false; }
    virtual bool EncryptBytes(const uint8_t* input, uint8_t* output, size_t length) { return false; }
    virtual bool DecryptBytes(const uint8_t* input, uint8_t* output, size_t length) { return false; }

    // The send IV for this cycle, drawn now unless it already was.
    void DrawSendIv();
    // The IV if it is still to be sent, then `length` bytes encrypted; `out` has room for both.
    bool SealInto(const uint8_t* input, int length, uint8_t* out);

    std::string m_method;
    std::string m_password;
    uint8_t m_key[kMaxKeyLength] = {};
    uint8_t m_bIvSent = 0;
    bool m_bSendIvDrawn = false;
    uint8_t m_sendIv[kMaxIvLength] = {};
    uint8_t m_bIvReceived = 0;
    uint8_t m_receivedIv[kMaxIvLength] = {};
    int m_nKeyLength = 0;
    int m_nIvLength = 0;
    uint32_t m_nInstance = 0;
    bool m_bKeyValid = false;

private:
    // Undecrypted stream bytes: a partial IV, or what did not fit the caller's capacity.
    std::vector<uint8_t> m_pending;
};

// Derives the 32-byte key of a password as EVP_BytesToKey with MD5 (no salt, one round):
// MD5(P) then MD5(MD5(P) || P).  Taken from the process-wide cache named "method:password" when
// present, else computed and stored.  False, with nothing cached, when the derivation fails.
bool DeriveKeyBytesToKey(const std::string& method, const std::string& password, uint8_t key[32]);
bool IsKeyCached(const std::string& method, const std::string& password);
// Derivations that were computed rather than taken from the cache, since start.
uint64_t KeyDerivationCount();

// The cipher for a method name (case ignored), or null for an unknown name, when memory runs out
// or the key cannot be derived.  "chacha20" and "chacha20-ietf" are null after a failed libsodium
// initialisation.
CCryptor* CreateCryptor(const char* method, const char* password);

// Allocation of every buffer the ciphers hand out or use for key derivation.
void* CryptorAlloc(size_t size);
// The same for an output the cipher writes whole at once: not cleared first.
void* CryptorAllocForWrite(size_t size);
// An output of `size` bytes that fill(buffer) writes, returning how many it wrote or < 0 when it
// failed: 1 with the buffer handed to the caller, else 0 with the buffer freed.
template <typename Fill>
int HandOutCryptorBuffer(size_t size, Fill&& fill, uint8_t** out, int* outLength) {
    auto* buffer = static_cast<uint8_t*>(CryptorAllocForWrite(size));
    if (buffer == nullptr) return 0;
    const int written = fill(buffer);
    if (written < 0) {
        PrivateHeapFree(buffer);
        return 0;
    }
    *out = buffer;
    *outLength = written;
    return 1;
}
// For tests: the next `successes` cipher allocations succeed, then one fails; -1 turns it off.
void FailCryptorAllocationAfter(int successes);
