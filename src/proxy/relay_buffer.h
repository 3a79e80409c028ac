// A relay's buffer on pages of its own.  No page is resident before bytes pass through it, and a
// relay that has gone idle gives its pages back, so an idle session holds no buffer memory
// whatever it carried before.  A heap block would not: calloc clears a recycled block whole, and
// a freed one stays resident in its arena.
#pragma once

#include <cstddef>
#include <cstdint>

class RelayBuffer {
public:
    explicit RelayBuffer(size_t size);
    ~RelayBuffer();
    RelayBuffer(const RelayBuffer&) = delete;
    RelayBuffer& operator=(const RelayBuffer&) = delete;

    // Null when the pages could not be had.
    uint8_t* data() const { return data_; }
    // Hands the pages back to the system; the buffer stays usable and reads as zero.
    void Release();
    // Bytes are about to pass through the buffer.
    void MarkUsed() { used_ = true; }
    // For a relay that has gone idle: releases the pages if bytes passed since the last release.
    // Whether it did.
    bool ReleaseIfUsed();

private:
    uint8_t* data_ = nullptr;
    size_t mappedSize_ = 0;
    bool used_ = false;
};
