#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include "proxy/cipher.h"

#include <cryptopp/md5.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>

#include <sodium.h>

#include "foundation/lock.h"
#include "proxy/engine_state.h"

namespace {

std::atomic<uint32_t> g_nextInstance{0};
std::atomic<uint64_t> g_derivations{0};
std::atomic<int> g_allocFailAfter{-1};

// Function-local statics: ciphers may be built from other translation units' initialisers.
NamedLock& KeyCacheLock() {
    static NamedLock lock(L"Unspecific");
    return lock;
}

std::map<std::string, std::string>& KeyCache() {
    static std::map<std::string, std::string> cache;
    return cache;
}

std::string CacheName(const std::string& method, const std::string& password) {
    return method + ":" + password;
}

void Md5(const uint8_t* data, size_t length, uint8_t digest[16]) {
    CryptoPP::Weak::MD5 md5;
    md5.CalculateDigest(digest, data, length);
}

}  // namespace

namespace {

// False for the allocation a test asked to fail.
bool AllocationAllowed() {
    int left = g_allocFailAfter.load();
    while (left >= 0) {
        if (g_allocFailAfter.compare_exchange_weak(left, left - 1)) return left != 0;
    }
    return true;
}

}  // namespace

void* CryptorAlloc(size_t size) {
    return AllocationAllowed() ? PrivateHeapAlloc(size) : nullptr;
}

void* CryptorAllocForWrite(size_t size) {
    return AllocationAllowed() ? PrivateHeapAllocForWrite(size) : nullptr;
}

void FailCryptorAllocationAfter(int successes) {
    g_allocFailAfter = successes < 0 ? -1 : successes;
}

bool IsKeyCached(const std::string& method, const std::string& password) {
    ScopedLock guard(&KeyCacheLock());
    return KeyCache().count(CacheName(method, password)) != 0;
}

uint64_t KeyDerivationCount() {
    return g_derivations.load();
}

bool DeriveKeyBytesToKey(const std::string& method, const std::string& password, uint8_t key[32]) {
    const std::string name = CacheName(method, password);
    {
        ScopedLock guard(&KeyCacheLock());
        auto it = KeyCache().find(name);
        if (it != KeyCache().end()) {
            std::memcpy(key, it->second.data(), 32);
            return true;
        }
    }

    uint8_t derived[32];
    Md5(reinterpret_cast<const uint8_t*>(password.data()), password.size(), derived);
    // Second block: MD5(first block || password).  A key with a zero half would be weak and would
    // not match the peer's, so a failed allocation fails the cipher and is not cached.
    uint8_t* chain = static_cast<uint8_t*>(CryptorAlloc(16 + password.size()));
    if (chain == nullptr) return false;
    std::memcpy(chain, derived, 16);
    if (!password.empty()) std::memcpy(chain + 16, password.data(), password.size());
    Md5(chain, 16 + password.size(), derived + 16);
    PrivateHeapFree(chain);
    g_derivations.fetch_add(1);

    try {
        std::string value(reinterpret_cast<const char*>(derived), 32);
        value.push_back('\0');
        ScopedLock guard(&KeyCacheLock());
        KeyCache().emplace(name, std::move(value));  // an entry made meanwhile stays
    } catch (const std::bad_alloc&) {
        // Not cached; the key itself is good.
    }
    std::memcpy(key, derived, 32);
    return true;
}

CCryptor::CCryptor(const char* method, const char* password, int keyLength, int ivLength)
    : m_method(method != nullptr ? method : ""),
      m_password(password != nullptr ? password : ""),
      m_nKeyLength(std::clamp(keyLength, 0, kMaxKeyLength)),
      m_nIvLength(std::clamp(ivLength, 0, kMaxIvLength)) {
    m_nInstance = g_nextInstance.fetch_add(1) + 1;
    m_bKeyValid = DeriveKeyBytesToKey(m_method, m_password, m_key);
}

CCryptor::~CCryptor() {
    std::fill(std::begin(m_key), std::end(m_key), 0);
}

void CCryptor::RandomBytes(uint8_t* buffer, int count) {
    if (buffer == nullptr || count <= 0) return;
    // IVs and salts straight from the kernel's generator: uniform bytes, and a re-seeded
    // generator per byte cost about 6 us a byte on every datagram.
    [[maybe_unused]] static const int ready = sodium_init();
    randombytes_buf(buffer, static_cast<size_t>(count));
}

void CCryptor::PasswordMd5(uint8_t* out) {
    if (out == nullptr) return;
    Md5(reinterpret_cast<const uint8_t*>(m_password.data()), m_password.size(), out);
}

void CCryptor::DrawSendIv() {
    if (m_bSendIvDrawn) return;
    RandomBytes(m_sendIv, m_nIvLength);
    m_bSendIvDrawn = true;
}

const uint8_t* CCryptor::SendIv() const {
    // Drawn lazily: a datagram cipher is reset for every message, and the replies' resets never send.
    const_cast<CCryptor*>(this)->DrawSendIv();
    return m_sendIv;
}

void CCryptor::Reset() {
    m_bIvSent = 0;
    m_bIvReceived = 0;
    m_bSendIvDrawn = false;
    m_pending.clear();
    m_pending.shrink_to_fit();
}

void CCryptor::TrimKeptBuffers() {
    m_pending.shrink_to_fit();
}

size_t CCryptor::HeldBytes() const {
    return m_pending.capacity();
}

bool CCryptor::HasPendingOutput() const {
    return m_bIvReceived != 0 && !m_pending.empty();
}

bool CCryptor::SealInto(const uint8_t* input, int length, uint8_t* out) {
    if (!m_bIvSent) {
        DrawSendIv();
        if (!StartEncryption()) return false;
        std::memcpy(out, m_sendIv, m_nIvLength);
        m_bIvSent = 1;
        out += m_nIvLength;
    }
    return length == 0 || EncryptBytes(input, out, static_cast<size_t>(length));
}

int CCryptor::Encrypt(const uint8_t* input, int length, uint8_t** out, int* outLength, int udp) {
    if (out != nullptr) *out = nullptr;
    if (outLength != nullptr) *outLength = 0;
    if (out == nullptr || outLength == nullptr || length < 0 || (length > 0 && input == nullptr) || !m_bKeyValid) {
        return 0;
    }
    const int head = m_bIvSent ? 0 : m_nIvLength;
    if (length > INT_MAX - head) return 0;
    return HandOutCryptorBuffer(
        static_cast<size_t>(head) + length,
        [&](uint8_t* buffer) { return SealInto(input, length, buffer) ? head + length : -1; }, out, outLength);
}

int CCryptor::DatagramOverhead() const {
    return m_nIvLength;
}

int CCryptor::SealDatagram(const uint8_t* input, int length, uint8_t* out, int room) {
    if (out == nullptr || length < 0 || (length > 0 && input == nullptr) || !m_bKeyValid) return -1;
    const int head = m_bIvSent ? 0 : m_nIvLength;
    if (room < head || length > room - head) return -1;
    return SealInto(input, length, out) ? head + length : -1;
}

int CCryptor::OpenDatagram(const uint8_t* input, int length, uint8_t* out, int capacity) {
    if (length < 0 || (length > 0 && input == nullptr) || capacity < 0 || !m_bKeyValid) return -1;
    m_pending.clear();
    const int head = m_bIvReceived ? 0 : m_nIvLength;
    if (length < head) return -1;  // shorter than its IV
    const int plain = length - head;
    if (plain > capacity || (plain > 0 && out == nullptr)) return -1;
    if (!m_bIvReceived) {
        // Without an IV (none, rc4) a call may come before any byte, with no data at all.
        if (head > 0) std::memcpy(m_receivedIv, input, head);
        if (!StartDecryption()) return -1;
        m_bIvReceived = 1;
    }
    if (plain == 0) return 0;
    // In place, the plaintext is made where its ciphertext lies and then moved to the front.
    uint8_t* at = out == input ? out + head : out;
    if (!DecryptBytes(input + head, at, static_cast<size_t>(plain))) return -1;
    if (at != out) std::memmove(out, at, static_cast<size_t>(plain));
    return plain;
}

int CCryptor::Decrypt(const uint8_t* input, int length, uint8_t** out, int* outLength, int* needMore, int udp,
                      int capacity) {
    if (out != nullptr) *out = nullptr;
    if (outLength != nullptr) *outLength = 0;
    if (needMore != nullptr) *needMore = 0;
    if (out == nullptr || outLength == nullptr || length < 0 || (length > 0 && input == nullptr) || capacity <= 0 ||
        !m_bKeyValid) {
        return 0;
    }
    if (udp) {
        const int head = m_bIvReceived ? 0 : m_nIvLength;
        if (length < head || length - head > capacity) return 0;
        uint8_t* buffer = nullptr;
        if (length > head) {
            buffer = static_cast<uint8_t*>(CryptorAllocForWrite(static_cast<size_t>(length - head)));
            if (buffer == nullptr) return 0;
        }
        const int plain = OpenDatagram(input, length, buffer, capacity);
        if (plain <= 0) {
            PrivateHeapFree(buffer);
            return plain == 0 ? 1 : 0;
        }
        *out = buffer;
        *outLength = plain;
        return 1;
    }

    // Work on the kept bytes followed by the new ones; without kept bytes, straight on the input.
    const uint8_t* data = input;
    size_t size = static_cast<size_t>(length);
    if (!m_pending.empty()) {
        if (length > 0) m_pending.insert(m_pending.end(), input, input + length);
        data = m_pending.data();
        size = m_pending.size();
    }
    auto keepFrom = [&](size_t position) {
        if (data == m_pending.data()) {
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(position));
        } else {
            m_pending.assign(data + position, data + size);
        }
    };

    size_t position = 0;
    if (!m_bIvReceived) {
        if (size < static_cast<size_t>(m_nIvLength)) {
            keepFrom(0);
            if (needMore != nullptr) *needMore = 1;
            return 1;
        }
        // Without an IV (none, rc4) a call may come before any byte, with no data at all.
        if (m_nIvLength > 0) std::memcpy(m_receivedIv, data, m_nIvLength);
        if (!StartDecryption()) {
            m_pending.clear();
            return 0;
        }
        m_bIvReceived = 1;
        position = m_nIvLength;
    }

    const size_t available = size - position;
    const size_t take = std::min(available, static_cast<size_t>(capacity));
    if (take == 0) {
        keepFrom(position);  // nothing after the IV yet: empty output, nothing incomplete
        return 1;
    }
    uint8_t* buffer = static_cast<uint8_t*>(CryptorAllocForWrite(take));
    if (buffer == nullptr) {
        keepFrom(position);  // nothing consumed: the next call can go on
        return 0;
    }
    if (!DecryptBytes(data + position, buffer, take)) {
        PrivateHeapFree(buffer);
        keepFrom(position);
        return 0;
    }
    keepFrom(position + take);
    *out = buffer;
    *outLength = static_cast<int>(take);
    return 1;
}
