// The ShadowsocksR plug-in framework: the interface every protocol and obfs plug-in implements,
// the server information a session hands to them, the process-wide authentication data of the
// auth protocols, and the helpers the plug-ins share (random numbers, xorshift128+, digests,
// HMACs, one-block AES, checksums, the SOCKS address header size, the "uid:key" parameter).
//
// Buffers: every data buffer passed to or returned by the data operations lives in the private
// heap (PrivateHeapAlloc/PrivateHeapFree).  The caller owns the buffer it passes; an operation
// that produces different bytes allocates a new buffer, frees the one it was given and stores
// the new pointer in the caller's pointer.  Whatever the result, the caller frees the buffer it
// holds afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/lock.h"

class CAuthData;

// Results of the data operations.  Failure is 0 so that "if (!result)" reads as failure.
inline constexpr int kObfsFailed = 0;  // piece refused; the session discards it
inline constexpr int kObfsOk = 1;      // out length bytes to pass on (0: nothing now)
inline constexpr int kObfsKept = 2;    // input taken and held, waiting for more (out length 0)

// Outside texts are cut at the first NUL, CR or LF and to these many bytes: raw line breaks
// would let a parameter forge protocol lines (HTTP headers), and nothing legitimate needs more.
inline constexpr size_t kMaxPluginParameterLength = 2048;
inline constexpr size_t kMaxPluginHostLength = 255;
// Cuts text at the first NUL, CR or LF, then to at most maxLength bytes without splitting a
// UTF-8 sequence.
std::string SanitizePluginText(const std::string& text, size_t maxLength);

struct ServerInfo {
    std::string host;  // the node's server address as entered
    uint16_t port = 0;
    std::string parameter;  // the node's obfs parameter (given to both plug-ins)
    CAuthData* sharedData = nullptr;
    uint8_t iv[32] = {};
    int32_t ivLength = 0;
    uint8_t recvIv[32] = {};
    int32_t recvIvLength = 0;
    uint8_t key[32] = {};
    int32_t keyLength = 0;
    uint16_t tcpMss = 1452;
    int32_t headLength = 0;
    uint16_t overhead = 0;
    int32_t bufferSize = 0;
};

// Base of every protocol and obfs plug-in.  A plug-in object is used by one session thread.
class CObfs {
public:
    CObfs(const std::string& name, const std::string& parameter);
    virtual ~CObfs();
    CObfs(const CObfs&) = delete;
    CObfs& operator=(const CObfs&) = delete;

    const char* GetName() const { return name_.c_str(); }
    // The process-wide authentication data; null until GetSharedAuthData created it.
    CAuthData* GetSharedData() const;

    // Sets the own overhead to 0 and copies the IV and the key (each only when given with a
    // length above 0; at most 32 bytes).  Plug-ins extend it to reset their state.
    virtual void SetIvKey(const uint8_t* iv, int ivLength, const uint8_t* key, int keyLength);

    // Protocol step before the cipher on the way out.  An empty piece is legal input.
    virtual int ClientPreEncrypt(uint8_t*& buffer, int length, int& outLength);
    // Obfs step after the cipher on the way out.  Called also with an empty piece, which a
    // plug-in that kept data uses to release it (so length 0 may produce output).
    virtual int ClientEncode(uint8_t*& buffer, int length, int capacity, int& outLength);
    // Obfs step before the cipher on the way in.  Never hands back more than capacity bytes:
    // whatever does not fit stays queued (HasPendingDecoded) and comes first with the next call;
    // an empty piece only drains that queue.  sendBack asks the session to send an empty piece
    // through the outgoing chain at once.  Plug-ins override DecodePiece, not this.
    virtual int ClientDecode(uint8_t*& buffer, int length, int capacity, int& outLength, int& sendBack) final;
    bool HasPendingDecoded() const { return !pendingDecoded_.empty(); }
    // Outgoing bytes held back until the plug-in's handshake lets them go; a session must not
    // end its stream towards the node while there are any.
    virtual bool HoldsOutgoing() const { return false; }
    // Protocol step after the cipher on the way in.
    virtual int ClientPostDecrypt(uint8_t*& buffer, int length, int& outLength);
    // Protocol steps for one outgoing and one incoming datagram.  The incoming step works in place
    // and never replaces the buffer: it is the received datagram's own, not a heap block.
    virtual int ClientUdpPreEncrypt(uint8_t*& buffer, int length, int& outLength);
    virtual int ClientUdpPostDecrypt(uint8_t*& buffer, int length, int& outLength);

    virtual void SetServerInfo(ServerInfo info);
    // Nothing for null.
    virtual void SetServerInfo(const ServerInfo* info);

    const ServerInfo& GetServerInfo() const { return serverInfo_; }
    // The session learns the target's address header size after the plug-ins were set up.
    void SetHeadLength(int headLength) { serverInfo_.headLength = headLength; }
    // The bytes this plug-in adds to each piece; the session sums them for the protocol.
    int GetOverhead() const { return ownOverhead_; }
    uint32_t GetInstanceNumber() const { return instanceNumber_; }
    const std::string& GetParameter() const { return parameter_; }

protected:
    // The plug-in's own decode step (base: pass-through).  The framework bounds and queues its
    // output, so it may hand back any amount.
    virtual int DecodePiece(uint8_t*& buffer, int length, int& outLength, int& sendBack);

    // Replaces the caller's buffer by a private-heap copy of data (at least 1 byte allocated).
    // False, with the caller's buffer untouched, when the allocation fails.
    static bool ReplaceBuffer(uint8_t*& buffer, const uint8_t* data, size_t length);

    uint32_t instanceNumber_;
    std::string name_;
    std::string parameter_;
    int32_t ownOverhead_ = 0;
    ServerInfo serverInfo_;

private:
    std::vector<uint8_t> pendingDecoded_;
};

// Adds nothing; base of the TLS ticket obfs and of the auth protocols.
class CObfsBase : public CObfs {
public:
    using CObfs::CObfs;
};

// Base of the auth protocols: header-sent flag and the bytes received but not yet unframed.
class CProtocolAuth : public CObfsBase {
public:
    CProtocolAuth(const std::string& name, const std::string& parameter);
    // The base operation, then the receive buffer emptied and the flag cleared.
    void SetIvKey(const uint8_t* iv, int ivLength, const uint8_t* key, int keyLength) override;

protected:
    void AppendReceived(const uint8_t* data, size_t length);
    // Drops the first count bytes (all when count exceeds what is buffered).
    void DropReceived(size_t count);
    void ClearReceived() { recvBuffer_.clear(); }
    // Ends a decode pass: a failure drops everything held; otherwise the consumed bytes go and
    // the plain bytes, if any, replace the caller's buffer.  "Kept" when nothing came out and
    // an incomplete packet waits.
    int FinishReceive(bool failed, size_t consumed, bool completed, const std::vector<uint8_t>& plain, uint8_t*& buffer,
                      int& outLength);
    // The packed bytes in place of the caller's; nothing packed leaves the buffer as it is.
    static int HandBack(const std::vector<uint8_t>& packed, uint8_t*& buffer, int& outLength);

    // An outgoing piece cut into packets: while the header is unsent, packFirst takes the first
    // headLength() bytes and the header with them; the rest goes to packData in units of at most
    // unit bytes.
    template <class HeadLength, class PackFirst, class PackData>
    void CutIntoPackets(const uint8_t* data, int length, int unit, HeadLength&& headLength, PackFirst&& packFirst,
                        PackData&& packData) {
        int pos = 0;
        if (length > 0 && !headerSent_) {
            pos = headLength();
            packFirst(data, pos);
            headerSent_ = 1;
        }
        while (length - pos > unit) {
            packData(data + pos, unit);
            pos += unit;
        }
        if (length - pos > 0) packData(data + pos, length - pos);
    }

    // A whole outgoing piece cut into packets (as above) into one output, with reserve bytes set
    // aside first, and handed back in place of the caller's bytes; kObfsFailed for a negative
    // length or missing bytes.  packFirst and packData take (data, n, output).
    template <class HeadLength, class PackFirst, class PackData>
    int PackPiece(uint8_t*& buffer, int length, int& outLength, int unit, size_t reserve, HeadLength&& headLength,
                  PackFirst&& packFirst, PackData&& packData) {
        outLength = 0;
        if (length < 0 || (buffer == nullptr && length != 0)) return kObfsFailed;
        std::vector<uint8_t> out;
        out.reserve(reserve);
        CutIntoPackets(
            buffer, length, unit, headLength, [&](const uint8_t* data, int n) { packFirst(data, n, out); },
            [&](const uint8_t* data, int n) { packData(data, n, out); });
        return HandBack(out, buffer, outLength);
    }

    // A decode pass over the bytes received so far, one packet at a time: unframe(packet,
    // available, plain) appends the packet's plain bytes and returns its size, 0 while it is
    // incomplete, -1 when it is bad (everything held is dropped).  refuseAll: no byte is valid yet.
    template <class Unframe>
    int ReceivePackets(uint8_t*& buffer, int length, int& outLength, bool refuseAll, Unframe&& unframe) {
        outLength = 0;
        if (length < 0 || (buffer == nullptr && length != 0)) return kObfsFailed;
        AppendReceived(buffer, static_cast<size_t>(length));
        std::vector<uint8_t> plain;
        size_t offset = 0;
        bool completed = false;
        bool failed = refuseAll && !recvBuffer_.empty();
        while (!failed && recvBuffer_.size() - offset > 4) {
            const long size = unframe(recvBuffer_.data() + offset, recvBuffer_.size() - offset, plain);
            failed = size < 0;
            if (size <= 0) break;
            offset += static_cast<size_t>(size);
            completed = true;
        }
        return FinishReceive(failed, offset, completed, plain, buffer, outLength);
    }

    int32_t headerSent_ = 0;
    std::vector<uint8_t> recvBuffer_;
};

// Base of the shared verification data; its one operation does nothing.
class CVerifyData {
public:
    virtual ~CVerifyData() = default;
    virtual void Regenerate() {}
};

// Client id and connection id shared by every auth protocol of the process.  The session puts
// the process-wide instance into ServerInfo::sharedData; a test may build its own.
class CAuthData : public CVerifyData {
public:
    CAuthData();
    // client id := 4 random bytes r, connection id := r (LE) AND 0x00FFFFFD.
    void Regenerate() override;
    // Regenerates when the connection id is above 0xFF000000.
    void NextConnectionId();
    // What the protocols do before each authentication header: NextConnectionId, then an
    // interlocked increment; returns the incremented value.
    uint32_t TakeConnectionId();
    void GetClientId(uint8_t out[4]);
    uint32_t GetConnectionId() const { return connectionId_.load(); }
    // Known ids for tests.
    void SetIds(const uint8_t clientId[4], uint32_t connectionId);

private:
    NamedLock lock_;
    uint8_t clientId_[4] = {};
    std::atomic<uint32_t> connectionId_{0};
};

// Creates the process-wide instance and regenerates it on the first call; regenerates it on
// every later call, so each connection period uses new ids.
CAuthData* GetSharedAuthData();

// ---- Injectable randomness and clock ----

// The sources of randomness and time the plug-ins use.  The defaults are real; tests install
// their own to compare plug-in output with known answers.
class CObfsHooks {
public:
    virtual ~CObfsHooks() = default;
    virtual void RandomBytes(void* buffer, size_t count);
    // Uniform in 0..n inclusive (as RandomInRange); 0 for n <= 0.
    virtual int RandomInRange(int n);
    // Current UNIX time, low 32 bits.
    virtual uint32_t UnixTime();
    // One step of the process-wide xorshift128+ generator.
    virtual uint64_t Xorshift128PlusNext();
};

// Installs hooks for the whole process (null restores the defaults); returns the previous ones.
// The hooks object must outlive its installation.
CObfsHooks* SetObfsHooks(CObfsHooks* hooks);

class ScopedObfsHooks {
public:
    explicit ScopedObfsHooks(CObfsHooks* hooks) : previous_(SetObfsHooks(hooks)) {}
    ~ScopedObfsHooks() { SetObfsHooks(previous_); }
    ScopedObfsHooks(const ScopedObfsHooks&) = delete;
    ScopedObfsHooks& operator=(const ScopedObfsHooks&) = delete;

private:
    CObfsHooks* previous_;
};

// ---- Helpers (through the installed hooks) ----

void RandomBytes(void* buffer, size_t count);
int ObfsRandomInRange(int n);
uint32_t ObfsUnixTime();
uint64_t Xorshift128PlusNext();

// xorshift128+ on a state a plug-in holds (the process-wide generator starts at
// kXorshift128PlusStart and is never reseeded).
struct Xorshift128PlusState {
    uint64_t s0 = 0;
    uint64_t s1 = 0;
    uint64_t Next();
};
inline constexpr Xorshift128PlusState kXorshift128PlusStart{0x10000000u, 0xFFFFFFFFu};

// Size of the SOCKS address header at the start of data: 30 when unknown.
int GetHeadSize(const uint8_t* data, int length);

// CRC-32 of IEEE 802.3.  The table is built once, under its lock, on first need;
// CreateObfsOrProtocol builds it before the first plug-in exists.
void EnsureCrc32Table();
uint32_t Crc32(const void* data, size_t length);
// The same value written little-endian into out.
void Crc32(const void* data, size_t length, uint8_t out[4]);
// Adler-32 of RFC 1950, starting from 1.
uint32_t Adler32(const void* data, size_t length);

void HmacMd5(const void* key, const void* data, size_t keyLength, size_t dataLength, uint8_t out[16]);
void HmacSha1(const void* key, const void* data, size_t keyLength, size_t dataLength, uint8_t out[20]);
// The key is the concatenation of the two parts.
void HmacSha1(const void* key1, size_t key1Length, const void* key2, size_t key2Length, const void* data,
              size_t dataLength, uint8_t out[20]);
void Md5Digest(uint8_t out[16], const void* data, size_t length);
void Sha1Digest(uint8_t out[20], const void* data, size_t length);
// AES-128-CBC with a zero IV over exactly one block, i.e. AES-128 of the block.
void Aes128CbcEncryptBlock(const uint8_t key[16], const uint8_t input[16], uint8_t output[16]);

// Byte order helpers for the wire layouts.
inline void StoreLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}
inline uint16_t LoadLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t LoadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadLe64(const uint8_t* p) {
    return static_cast<uint64_t>(LoadLe32(p)) | (static_cast<uint64_t>(LoadLe32(p + 4)) << 32);
}
inline uint16_t LoadBe16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// ---- The "uid:key" protocol parameter ----

inline constexpr size_t kMaxUserIdTextLength = 15;
inline constexpr size_t kMaxUserKeyTextLength = 127;

struct ProtocolUser {
    // True when the parameter had the form user id, colon, key text.
    bool fromParameter = false;
    uint8_t userId[4] = {};
    // The key text (at most 127 bytes) when fromParameter, else the server information's key.
    // Kept whole: the server uses the whole text, so it must not be cut to a 32-byte field.
    std::string key;
};

// With "uid:key": the text before the first colon (at most 15 characters) read as a decimal
// number (as a 32-bit strtol) into 4 bytes LE, the text after it (at most 127 characters) as the
// key text.  Otherwise a random user id and the server information's key.  The parameter is
// treated as outside text (SanitizePluginText).
ProtocolUser ParseProtocolUser(const std::string& parameter, const ServerInfo& info);

// ---- The pieces of one session, in the order the session drives them ----

// A cipher step: transforms buffer (private heap, replaced as by the plug-ins) of length bytes
// in place of length; false on failure.
using ObfsCipherStep = std::function<bool(uint8_t*& buffer, int& length)>;

// One outgoing TCP piece: protocol ClientPreEncrypt, the cipher (skipped for an empty piece),
// obfs ClientEncode.  The obfs step runs also for an empty piece, so a plug-in that kept data
// can send it.  Returns a data-operation result; length is what to send (0: nothing now).
int RunClientSendSteps(CObfs& protocol, const ObfsCipherStep& encrypt, CObfs& obfs, uint8_t*& buffer, int& length);
// One incoming TCP piece: obfs ClientDecode (bounded by capacity), the cipher, protocol
// ClientPostDecrypt.  Stops after the obfs step when it passes nothing on.  sendBack as set by
// the obfs plug-in.
int RunClientRecvSteps(CObfs& obfs, const ObfsCipherStep& decrypt, CObfs& protocol, uint8_t*& buffer, int& length,
                       int capacity, int& sendBack);
