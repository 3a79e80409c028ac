#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include "proxy/obfs.h"

#include <cryptopp/aes.h>
#include <cryptopp/hmac.h>
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>

#include "foundation/text.h"
#include "proxy/engine_state.h"

namespace {

std::atomic<uint32_t> g_obfsInstanceCounter{0};

// Cuts at most maxLength bytes, backing off so that no UTF-8 sequence is split.
std::string CutUtf8(const std::string& text, size_t maxLength) {
    if (text.size() <= maxLength) return text;
    size_t cut = maxLength;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

int32_t ClampLength(int32_t length, int32_t capacity) {
    return std::clamp<int32_t>(length, 0, capacity);
}

// A valid pointer for the crypto library when a caller passes null with length 0.
const uint8_t* OrEmpty(const void* p) {
    static const uint8_t kEmpty[1] = {0};
    return p != nullptr ? static_cast<const uint8_t*>(p) : kEmpty;
}

}  // namespace

std::string SanitizePluginText(const std::string& text, size_t maxLength) {
    const size_t end = text.find_first_of(std::string("\0\r\n", 3));
    return CutUtf8(end == std::string::npos ? text : text.substr(0, end), maxLength);
}

// ---- CObfs ----

CObfs::CObfs(const std::string& name, const std::string& parameter)
    : instanceNumber_(g_obfsInstanceCounter.fetch_add(1) + 1),
      name_(name),
      parameter_(SanitizePluginText(parameter, kMaxPluginParameterLength)) {
}

CObfs::~CObfs() = default;

void CObfs::SetIvKey(const uint8_t* iv, int ivLength, const uint8_t* key, int keyLength) {
    ownOverhead_ = 0;
    if (iv != nullptr && ivLength > 0) {
        serverInfo_.ivLength = ClampLength(ivLength, sizeof serverInfo_.iv);
        std::memcpy(serverInfo_.iv, iv, static_cast<size_t>(serverInfo_.ivLength));
    }
    if (key != nullptr && keyLength > 0) {
        serverInfo_.keyLength = ClampLength(keyLength, sizeof serverInfo_.key);
        std::memcpy(serverInfo_.key, key, static_cast<size_t>(serverInfo_.keyLength));
    }
}

int CObfs::ClientPreEncrypt(uint8_t*& buffer, int length, int& outLength) {
    outLength = length;
    return kObfsOk;
}

int CObfs::ClientEncode(uint8_t*& buffer, int length, int capacity, int& outLength) {
    outLength = length;
    return kObfsOk;
}

int CObfs::DecodePiece(uint8_t*& buffer, int length, int& outLength, int& sendBack) {
    outLength = length;
    sendBack = 0;
    return kObfsOk;
}

int CObfs::ClientDecode(uint8_t*& buffer, int length, int capacity, int& outLength, int& sendBack) {
    outLength = 0;
    sendBack = 0;
    if (length < 0 || capacity <= 0 || (buffer == nullptr && length > 0)) return kObfsFailed;

    int result = kObfsOk;
    int produced = 0;
    if (length > 0) {
        result = DecodePiece(buffer, length, produced, sendBack);
        if (result == kObfsFailed) return kObfsFailed;
        produced = std::max(produced, 0);
    }
    if (pendingDecoded_.empty() && produced <= capacity) {
        outLength = produced;
        return produced > 0 ? kObfsOk : result;
    }
    // Earlier bytes go first; what does not fit waits for the next call.
    pendingDecoded_.insert(pendingDecoded_.end(), buffer, buffer + produced);
    const size_t give = std::min(pendingDecoded_.size(), static_cast<size_t>(capacity));
    // On an allocation failure the bytes stay queued for the next call.
    if (!ReplaceBuffer(buffer, pendingDecoded_.data(), give)) return kObfsFailed;
    pendingDecoded_.erase(pendingDecoded_.begin(), pendingDecoded_.begin() + give);
    outLength = static_cast<int>(give);
    return kObfsOk;
}

int CObfs::ClientPostDecrypt(uint8_t*& buffer, int length, int& outLength) {
    outLength = length;
    return kObfsOk;
}

int CObfs::ClientUdpPreEncrypt(uint8_t*& buffer, int length, int& outLength) {
    outLength = length;
    return kObfsOk;
}

int CObfs::ClientUdpPostDecrypt(uint8_t*& buffer, int length, int& outLength) {
    outLength = length;
    return kObfsOk;
}

void CObfs::SetServerInfo(ServerInfo info) {
    serverInfo_.host = SanitizePluginText(info.host, kMaxPluginHostLength);
    serverInfo_.port = info.port;
    serverInfo_.parameter = SanitizePluginText(info.parameter, kMaxPluginParameterLength);
    serverInfo_.sharedData = info.sharedData;
    serverInfo_.ivLength = ClampLength(info.ivLength, sizeof serverInfo_.iv);
    std::memcpy(serverInfo_.iv, info.iv, sizeof serverInfo_.iv);
    serverInfo_.keyLength = ClampLength(info.keyLength, sizeof serverInfo_.key);
    std::memcpy(serverInfo_.key, info.key, sizeof serverInfo_.key);
    if (info.recvIvLength > 0) {
        serverInfo_.recvIvLength = ClampLength(info.recvIvLength, sizeof serverInfo_.recvIv);
        std::memcpy(serverInfo_.recvIv, info.recvIv, sizeof serverInfo_.recvIv);
    }
    serverInfo_.tcpMss = info.tcpMss;
    serverInfo_.headLength = info.headLength;
    serverInfo_.overhead = info.overhead;
    serverInfo_.bufferSize = info.bufferSize;
}

void CObfs::SetServerInfo(const ServerInfo* info) {
    if (info == nullptr) return;
    ServerInfo copy = *info;
    SetServerInfo(copy);
}

bool CObfs::ReplaceBuffer(uint8_t*& buffer, const uint8_t* data, size_t length) {
    auto* fresh = static_cast<uint8_t*>(PrivateHeapAlloc(std::max<size_t>(length, 1)));
    if (fresh == nullptr) return false;
    if (length > 0) std::memcpy(fresh, data, length);
    PrivateHeapFree(buffer);
    buffer = fresh;
    return true;
}

// ---- CProtocolAuth ----

CProtocolAuth::CProtocolAuth(const std::string& name, const std::string& parameter) : CObfsBase(name, parameter) {
    ownOverhead_ = 9;
}

void CProtocolAuth::SetIvKey(const uint8_t* iv, int ivLength, const uint8_t* key, int keyLength) {
    CObfsBase::SetIvKey(iv, ivLength, key, keyLength);
    recvBuffer_.clear();
    recvBuffer_.shrink_to_fit();
    headerSent_ = 0;
}

void CProtocolAuth::AppendReceived(const uint8_t* data, size_t length) {
    if (length > 0) recvBuffer_.insert(recvBuffer_.end(), data, data + length);
}

void CProtocolAuth::DropReceived(size_t count) {
    recvBuffer_.erase(recvBuffer_.begin(),
                      recvBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min(count, recvBuffer_.size())));
}

int CProtocolAuth::FinishReceive(bool failed, size_t consumed, bool completed, const std::vector<uint8_t>& plain,
                                 uint8_t*& buffer, int& outLength) {
    if (failed) {
        ClearReceived();
        return kObfsFailed;
    }
    DropReceived(consumed);
    if (plain.empty()) return completed || recvBuffer_.empty() ? kObfsOk : kObfsKept;
    if (!ReplaceBuffer(buffer, plain.data(), plain.size())) {
        ClearReceived();
        return kObfsFailed;
    }
    outLength = static_cast<int>(plain.size());
    return kObfsOk;
}

int CProtocolAuth::HandBack(const std::vector<uint8_t>& packed, uint8_t*& buffer, int& outLength) {
    if (packed.empty()) return kObfsOk;
    if (!ReplaceBuffer(buffer, packed.data(), packed.size())) return kObfsFailed;
    outLength = static_cast<int>(packed.size());
    return kObfsOk;
}

// ---- CAuthData ----

namespace {

std::atomic<CAuthData*> g_sharedAuthData{nullptr};

NamedLock& AuthDataCreationLock() {
    static NamedLock lock(L"AuthDataCreation");
    return lock;
}

}  // namespace

CAuthData* CObfs::GetSharedData() const {
    return g_sharedAuthData.load();
}

CAuthData::CAuthData() : lock_(L"AuthData") {
}

void CAuthData::Regenerate() {
    uint8_t r[4];
    RandomBytes(r, sizeof r);
    ScopedLock guard(&lock_);
    std::memcpy(clientId_, r, sizeof clientId_);
    // Bit 1 stays clear, as the servers expect.
    connectionId_.store(LoadLe32(r) & 0x00FFFFFDu);
}

void CAuthData::NextConnectionId() {
    ScopedLock guard(&lock_);
    if (connectionId_.load() > 0xFF000000u) Regenerate();
}

uint32_t CAuthData::TakeConnectionId() {
    NextConnectionId();
    return connectionId_.fetch_add(1) + 1;
}

void CAuthData::GetClientId(uint8_t out[4]) {
    ScopedLock guard(&lock_);
    std::memcpy(out, clientId_, sizeof clientId_);
}

void CAuthData::SetIds(const uint8_t clientId[4], uint32_t connectionId) {
    ScopedLock guard(&lock_);
    std::memcpy(clientId_, clientId, sizeof clientId_);
    connectionId_.store(connectionId);
}

CAuthData* GetSharedAuthData() {
    ScopedLock guard(&AuthDataCreationLock());
    CAuthData* data = g_sharedAuthData.load();
    if (data == nullptr) {
        // Lives for the whole process: sessions of every connection period point at it.
        data = new CAuthData();
        g_sharedAuthData.store(data);
    }
    data->Regenerate();
    return data;
}

// ---- Hooks ----

namespace {

std::atomic<CObfsHooks*> g_obfsHooks{nullptr};

CObfsHooks& DefaultHooks() {
    static CObfsHooks hooks;
    return hooks;
}

CObfsHooks& Hooks() {
    CObfsHooks* installed = g_obfsHooks.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : DefaultHooks();
}

std::mutex& SharedXorshiftMutex() {
    static std::mutex m;
    return m;
}

Xorshift128PlusState& SharedXorshiftState() {
    static Xorshift128PlusState state = kXorshift128PlusStart;
    return state;
}

}  // namespace

void CObfsHooks::RandomBytes(void* buffer, size_t count) {
    // Made at the first use: as a plain thread-local its 5000 bytes would be cleared in every
    // thread of the process.
    thread_local std::unique_ptr<std::random_device> device;
    if (!device) device = std::make_unique<std::random_device>();
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const uint32_t value = (*device)();
        const size_t n = std::min<size_t>(count, 4);
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
        out += n;
        count -= n;
    }
}

int CObfsHooks::RandomInRange(int n) {
    return ::RandomInRange(n);
}

uint32_t CObfsHooks::UnixTime() {
    return static_cast<uint32_t>(std::time(nullptr));
}

uint64_t CObfsHooks::Xorshift128PlusNext() {
    std::lock_guard<std::mutex> guard(SharedXorshiftMutex());
    return SharedXorshiftState().Next();
}

CObfsHooks* SetObfsHooks(CObfsHooks* hooks) {
    return g_obfsHooks.exchange(hooks, std::memory_order_acq_rel);
}

void RandomBytes(void* buffer, size_t count) {
    if (buffer != nullptr && count > 0) Hooks().RandomBytes(buffer, count);
}

int ObfsRandomInRange(int n) {
    return Hooks().RandomInRange(n);
}

uint32_t ObfsUnixTime() {
    return Hooks().UnixTime();
}

uint64_t Xorshift128PlusNext() {
    return Hooks().Xorshift128PlusNext();
}

uint64_t Xorshift128PlusState::Next() {
    uint64_t x = s0;
    const uint64_t y = s1;
    s0 = y;
    x ^= x << 23;
    x ^= y ^ (x >> 17) ^ (y >> 26);
    s1 = x;
    return x + y;
}

// ---- Small helpers ----

int GetHeadSize(const uint8_t* data, int length) {
    if (data == nullptr || length < 2) return 30;
    switch (data[0] & 0x07) {
    case 1: return 7;
    case 2:
    case 3: return data[1] + 4;
    case 4: return 19;
    default: return 30;
    }
}

namespace {

uint32_t g_crc32Table[256];
std::atomic<bool> g_crc32TableBuilt{false};

NamedLock& Crc32TableLock() {
    static NamedLock lock(L"Crc32Table");
    return lock;
}

}  // namespace

void EnsureCrc32Table() {
    if (g_crc32TableBuilt.load(std::memory_order_acquire)) return;
    ScopedLock guard(&Crc32TableLock());
    if (g_crc32TableBuilt.load(std::memory_order_relaxed)) return;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        g_crc32Table[i] = c;
    }
    g_crc32TableBuilt.store(true, std::memory_order_release);
}

uint32_t Crc32(const void* data, size_t length) {
    // Also here: a checksum taken before any plug-in was created must not use an empty table.
    EnsureCrc32Table();
    const uint8_t* p = OrEmpty(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) crc = g_crc32Table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void Crc32(const void* data, size_t length, uint8_t out[4]) {
    StoreLe32(out, Crc32(data, length));
}

uint32_t Adler32(const void* data, size_t length) {
    constexpr uint32_t kBase = 65521;
    constexpr size_t kFoldEvery = 5552;
    const uint8_t* p = OrEmpty(data);
    uint32_t a = 1, b = 0;
    while (length > 0) {
        const size_t n = std::min(length, kFoldEvery);
        for (size_t i = 0; i < n; ++i) {
            a += p[i];
            b += a;
        }
        a %= kBase;
        b %= kBase;
        p += n;
        length -= n;
    }
    return (b << 16) | a;
}

void HmacMd5(const void* key, const void* data, size_t keyLength, size_t dataLength, uint8_t out[16]) {
    CryptoPP::HMAC<CryptoPP::Weak::MD5> mac(OrEmpty(key), keyLength);
    mac.CalculateDigest(out, OrEmpty(data), dataLength);
}

void HmacSha1(const void* key, const void* data, size_t keyLength, size_t dataLength, uint8_t out[20]) {
    CryptoPP::HMAC<CryptoPP::SHA1> mac(OrEmpty(key), keyLength);
    mac.CalculateDigest(out, OrEmpty(data), dataLength);
}

void HmacSha1(const void* key1, size_t key1Length, const void* key2, size_t key2Length, const void* data,
              size_t dataLength, uint8_t out[20]) {
    std::vector<uint8_t> key(key1Length + key2Length);
    if (key1Length > 0) std::memcpy(key.data(), key1, key1Length);
    if (key2Length > 0) std::memcpy(key.data() + key1Length, key2, key2Length);
    HmacSha1(key.data(), data, key.size(), dataLength, out);
}

void Md5Digest(uint8_t out[16], const void* data, size_t length) {
    CryptoPP::Weak::MD5().CalculateDigest(out, OrEmpty(data), length);
}

void Sha1Digest(uint8_t out[20], const void* data, size_t length) {
    CryptoPP::SHA1().CalculateDigest(out, OrEmpty(data), length);
}

void Aes128CbcEncryptBlock(const uint8_t key[16], const uint8_t input[16], uint8_t output[16]) {
    // CBC with an all-zero IV over one block is the block cipher itself.
    CryptoPP::AES::Encryption aes(key, 16);
    aes.ProcessBlock(input, output);
}

// ---- "uid:key" ----

ProtocolUser ParseProtocolUser(const std::string& parameter, const ServerInfo& info) {
    ProtocolUser user;
    const std::string text = SanitizePluginText(parameter, kMaxPluginParameterLength);
    const size_t colon = text.find(':');
    if (!text.empty() && colon != std::string::npos) {
        const std::string idText = text.substr(0, std::min(colon, kMaxUserIdTextLength));
        // strtol of a 32-bit long: out-of-range numbers saturate, as the servers' users expect.
        long long value = std::strtoll(idText.c_str(), nullptr, 10);
        value = std::clamp<long long>(value, INT32_MIN, INT32_MAX);
        StoreLe32(user.userId, static_cast<uint32_t>(static_cast<int32_t>(value)));
        user.key = CutUtf8(text.substr(colon + 1), kMaxUserKeyTextLength);
        user.fromParameter = true;
    } else {
        RandomBytes(user.userId, sizeof user.userId);
        const int32_t keyLength = ClampLength(info.keyLength, sizeof info.key);
        user.key.assign(reinterpret_cast<const char*>(info.key), static_cast<size_t>(keyLength));
    }
    return user;
}

// ---- The session's steps ----

int RunClientSendSteps(CObfs& protocol, const ObfsCipherStep& encrypt, CObfs& obfs, uint8_t*& buffer, int& length) {
    int out = 0;
    if (!protocol.ClientPreEncrypt(buffer, length, out)) {
        length = 0;
        return kObfsFailed;
    }
    length = out;
    if (length > 0 && encrypt && !encrypt(buffer, length)) {
        length = 0;
        return kObfsFailed;
    }
    // Runs for an empty piece too: that is how a plug-in's kept handshake data leaves.
    const int result = obfs.ClientEncode(buffer, length, length, out);
    length = result ? out : 0;
    return result;
}

int RunClientRecvSteps(CObfs& obfs, const ObfsCipherStep& decrypt, CObfs& protocol, uint8_t*& buffer, int& length,
                       int capacity, int& sendBack) {
    int out = 0;
    int result = obfs.ClientDecode(buffer, length, capacity, out, sendBack);
    if (!result || out == 0) {
        length = 0;
        return result;
    }
    length = out;
    if (decrypt && !decrypt(buffer, length)) {
        length = 0;
        return kObfsFailed;
    }
    result = protocol.ClientPostDecrypt(buffer, length, out);
    length = result ? out : 0;
    return result;
}
