// What tells one version of a file from another without reading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Device, inode, size and the modification and status-change times in nanoseconds.  A file
// replaced through rename gets a new inode; one rewritten in place a new size or time, unless the
// change falls into the same tick of the file system's clock (see FileClockNowNs).
struct FileVersion {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    bool operator==(const FileVersion&) const = default;
};

// nullopt (errno set) when the file cannot be examined.
std::optional<FileVersion> GetFileVersion(const std::string& path);
// Largest file read whole by default (64 MiB).
inline constexpr size_t kMaxReadFileBytes = size_t{64} << 20;
// The whole file and the version it was read from, both from one open file; nullopt (errno set)
// when it cannot be opened or read.  Only a regular file (or a link to one) of at most maxBytes
// is read: the open never waits (a FIFO would block it until a writer came), and a FIFO, a
// device such as /dev/zero, a socket, a folder or a larger file reads as missing (errno ENOENT),
// so no such file can stall or exhaust its reader.
std::optional<std::string> ReadFileVersioned(const std::string& path, FileVersion* version,
                                             size_t maxBytes = kMaxReadFileBytes);
// Now, in nanoseconds, on the clock file times are taken from.  A file whose last change lies
// before a moment read here gets new times from any later change, unless its file system keeps
// times coarser than the change's distance to that moment.
int64_t FileClockNowNs();

}  // namespace platform
