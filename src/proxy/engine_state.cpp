#include "proxy/engine_state.h"

#include <malloc.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "proxy/testing.h"

std::atomic<int> g_bRelayRunning{0};
std::atomic<CNodeInfo*> g_pCurrentNode{nullptr};
std::atomic<int> g_nActiveSessions{0};
std::atomic<bool> g_bCryptoInitFailed{false};

LocalProxyConfig g_localProxyConfig;

void LocalProxyConfig::SetLocalCredentials(const std::string* user, const std::string* password) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (user != nullptr) localUser_ = *user;
    if (password != nullptr) localPassword_ = *password;
}

void LocalProxyConfig::GetLocalCredentials(std::string& user, std::string& password) const {
    std::lock_guard<std::mutex> guard(mutex_);
    user = localUser_;
    password = localPassword_;
}

void LocalProxyConfig::SetPacPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    pacPath_ = path;
}

std::string LocalProxyConfig::GetPacPath() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return pacPath_;
}

namespace {

// Function-local statics: usable from other translation units' static initialisers.
std::mutex& ProgramDirMutex() {
    static std::mutex m;
    return m;
}

std::wstring& ProgramDir() {
    static std::wstring dir;
    return dir;
}

constexpr size_t kMaxProgramDirLength = 999;

std::mutex& LogSinkMutex() {
    static std::mutex m;
    return m;
}

std::function<void(const std::string&)>& LogSink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}

std::atomic<bool> g_privateHeapCreated{false};

}  // namespace

void SetProxyProgramDir(const std::wstring& dir) {
    std::lock_guard<std::mutex> guard(ProgramDirMutex());
    ProgramDir() = dir.substr(0, kMaxProgramDirLength);
}

std::wstring GetProxyProgramDir() {
    std::lock_guard<std::mutex> guard(ProgramDirMutex());
    return ProgramDir();
}

void ProxyLog(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(LogSinkMutex());
    if (LogSink()) {
        LogSink()(line);
        return;
    }
    // One write per line, so lines of concurrent sessions do not interleave.
    std::fprintf(stderr, "%s\n", line);
}

void SetProxyLogSinkForTest(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> guard(LogSinkMutex());
    LogSink() = std::move(sink);
}

// The C heap serves every block, before and after CreatePrivateHeap, so one allocator frees all.
// Blocks are kept zero beyond the bytes asked for (up to their usable size), so Realloc only has
// to clear what a shrink gives up and what a growth adds.

void* PrivateHeapAlloc(size_t size) {
    if (size == 0) size = 1;
    void* block = calloc(1, size);
    if (block == nullptr) return nullptr;
    // calloc need not clear the slack beyond size; a later growth must not expose it.
    const size_t usable = malloc_usable_size(block);
    if (usable > size) std::memset(static_cast<char*>(block) + size, 0, usable - size);
    return block;
}

void* PrivateHeapAllocForWrite(size_t size) {
    if (size == 0) size = 1;
    void* block = malloc(size);
    if (block == nullptr) return nullptr;
    const size_t usable = malloc_usable_size(block);
    if (usable > size) std::memset(static_cast<char*>(block) + size, 0, usable - size);
    return block;
}

void* PrivateHeapRealloc(size_t size, void* block) {
    if (block == nullptr) return PrivateHeapAlloc(size);
    if (size == 0) size = 1;  // realloc(p, 0) would free the block
    const size_t oldUsable = malloc_usable_size(block);
    if (size < oldUsable) std::memset(static_cast<char*>(block) + size, 0, oldUsable - size);
    void* grown = realloc(block, size);
    if (grown == nullptr) return nullptr;  // the old block stays valid and unchanged
    const size_t newUsable = malloc_usable_size(grown);
    if (newUsable > oldUsable) std::memset(static_cast<char*>(grown) + oldUsable, 0, newUsable - oldUsable);
    return grown;
}

int PrivateHeapFree(void* block) {
    free(block);
    return 0;
}

void CreatePrivateHeap() {
    g_privateHeapCreated.store(true);
}

bool PrivateHeapExists() {
    return g_privateHeapCreated.load();
}
