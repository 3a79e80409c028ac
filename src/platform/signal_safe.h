// Helpers that may run inside a signal handler: no allocation, no locks, no stdio, no locale.
// Each uses only system calls that POSIX lists as async-signal-safe (or plain memory work).
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace platform {

// printf-style formatting into out (always terminated when cap > 0); returns the length written,
// cut to cap - 1.  Knows %d %i %u %x %X %s %c %p %% with the flags '-' and '0', a width, and the
// length modifiers l, ll, z and h; no floating point, no precision except ".N" on %s.
size_t SafeFormat(char* out, size_t cap, const char* format, ...) __attribute__((format(printf, 3, 4)));
size_t SafeFormatV(char* out, size_t cap, const char* format, va_list args);

// Reads this process's memory through /proc/self/mem, so that a bad address gives a short read
// instead of a second fault.  OpenSafeMemoryReader opens the file once (call it before it is
// needed, outside any handler); without it every read returns 0.
bool OpenSafeMemoryReader();
// Bytes read from address: size, or fewer when the range runs into memory that cannot be read.
size_t SafeReadMemory(uintptr_t address, void* out, size_t size);

// write() until all is written; false on an error.
bool SafeWriteAll(int fd, const void* data, size_t size);

// The thread id of the caller (gettid).
pid_t SafeThreadId();

// Calendar fields of seconds since 1970 (proleptic Gregorian, no time zone applied).
struct CivilTime {
    int year, month, day, hour, minute, second;
};
CivilTime CivilFromUnixSeconds(int64_t seconds);

// UTF-8 to UTF-16 (invalid bytes become U+FFFD); returns the units written, at most cap, never
// splitting a surrogate pair.  *consumed (may be null) gets the input bytes used.
size_t SafeUtf8ToUtf16(const char* in, size_t size, char16_t* out, size_t cap, size_t* consumed = nullptr);

// One line of /proc/<pid>/maps.
struct MapsEntry {
    uintptr_t start = 0;
    uintptr_t end = 0;
    char perms[5] = {};
    uint64_t offset = 0;
    const char* path = nullptr;  // points into the line; "" for an anonymous mapping
    size_t pathLength = 0;
};
bool ParseMapsLine(const char* line, size_t length, MapsEntry* out);

// Reads a text file line by line through one fixed buffer (lines longer than the buffer are cut).
class SafeLineReader {
public:
    explicit SafeLineReader(int fd) : fd_(fd) {}
    // The next line without its '\n'; false at the end or on an error.  The text stays valid
    // until the next call.
    bool Next(const char** line, size_t* length);

private:
    int fd_;
    char buffer_[4096 + 1];
    size_t begin_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
    bool skipping_ = false;
};

// The mapping of /proc/self/maps that holds address; false when none does.
bool FindMapping(uintptr_t address, MapsEntry* out, char* pathBuffer, size_t pathCap);

}  // namespace platform
