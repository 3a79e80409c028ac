// Process-wide values every session of the proxy engine reads, the local-service endpoint record
// and the engine's heap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class CNodeInfo;

// Every relay loop ends when this is 0.
extern std::atomic<int> g_bRelayRunning;
// The node new sessions use; borrowed from the node store, never cleared.
extern std::atomic<CNodeInfo*> g_pCurrentNode;
// Live sessions and UDP-gateway sessions.
extern std::atomic<int> g_nActiveSessions;
// libsodium could not be initialised: "chacha20" and "chacha20-ietf" are unavailable.
extern std::atomic<bool> g_bCryptoInitFailed;

struct LocalProxyConfig {
    std::atomic<uint16_t> listenPort{16666};
    uint16_t gatewayPort = 7300;
    int connectRetryLimit = 3;
    std::atomic<int> udpIvFlag{0};

    // The SOCKS credentials local clients must give; empty for none.
    void SetLocalCredentials(const std::string* user, const std::string* password);
    void GetLocalCredentials(std::string& user, std::string& password) const;
    void SetPacPath(const std::string& path);
    std::string GetPacPath() const;

private:
    mutable std::mutex mutex_;
    std::string localUser_;
    std::string localPassword_;
    std::string spare_;
    std::string pacPath_;
};

extern LocalProxyConfig g_localProxyConfig;

// One line on standard error about a local connection the service closed on its own (no node, a
// refused handshake, a node it cannot reach): no client is dropped without a trace.
void ProxyLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The program folder given to InitProxyCore.
void SetProxyProgramDir(const std::wstring& dir);
std::wstring GetProxyProgramDir();

// Buffers of ciphers, plug-ins, relays and gateway frames.  Alloc and Realloc give zero-filled
// memory (Realloc zero-fills the grown part); Free accepts null and returns 0.
void* PrivateHeapAlloc(size_t size);
void* PrivateHeapRealloc(size_t size, void* block);
// A block whose first size bytes the caller overwrites at once, so they are not cleared first (a
// cipher's output: clearing 16 KiB costs a tenth of its encryption).  The rest is zero as above.
void* PrivateHeapAllocForWrite(size_t size);
int PrivateHeapFree(void* block);
// A private-heap block that frees itself; the plug-ins and the cipher may replace the pointer.
struct PrivateHeapBuffer {
    uint8_t* p = nullptr;
    PrivateHeapBuffer() = default;
    explicit PrivateHeapBuffer(size_t size) : p(static_cast<uint8_t*>(PrivateHeapAlloc(size > 0 ? size : 1))) {}
    ~PrivateHeapBuffer() { PrivateHeapFree(p); }
    PrivateHeapBuffer(const PrivateHeapBuffer&) = delete;
    PrivateHeapBuffer& operator=(const PrivateHeapBuffer&) = delete;
};
// Marks the heap as created (the C heap serves it; kept for the start-up order).
void CreatePrivateHeap();
bool PrivateHeapExists();
