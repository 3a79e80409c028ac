#include "proxy/relay_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "proxy/testing.h"

namespace {

std::atomic<uint64_t> g_releases{0};

}  // namespace

uint64_t RelayBufferReleaseCountForTest() {
    return g_releases.load();
}

RelayBuffer::RelayBuffer(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t rounded = ((size == 0 ? 1 : size) + page - 1) / page * page;
    void* mapping = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return;
    // Buffers side by side would merge into one region that transparent huge pages could back
    // with 2 MiB at once.
    madvise(mapping, rounded, MADV_NOHUGEPAGE);
    data_ = static_cast<uint8_t*>(mapping);
    mappedSize_ = rounded;
}

RelayBuffer::~RelayBuffer() {
    if (data_ != nullptr) munmap(data_, mappedSize_);
}

bool RelayBuffer::ReleaseIfUsed() {
    if (!used_) return false;
    used_ = false;
    Release();
    return true;
}

void RelayBuffer::Release() {
    // MADV_FREE would leave the pages counted until the system is short of memory.
    if (data_ != nullptr && madvise(data_, mappedSize_, MADV_DONTNEED) == 0) g_releases.fetch_add(1);
}
