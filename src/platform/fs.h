// Files and folders.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/file_version.h"

namespace platform {

// Writes data to path through a temporary file in the same folder, fsync and rename, so readers
// see the old or the new file, never half of one.  A new file gets `mode`; an existing file keeps
// its mode unless forceMode is set (anything else in its place, such as a FIFO, is replaced by
// a file of `mode`).  Returns false (and leaves the old file) on any failure.
bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode = 0644, bool forceMode = false);
// The same, for another user: the file is that user's before it takes its name, so nothing is
// changed by name in a folder that user may write to.
struct FileOwner {
    uid_t uid;
    gid_t gid;
};
bool WriteFileAtomicAs(const std::string& path, const std::string& data, mode_t mode, const FileOwner& owner);
// Whole file; nullopt when it cannot be read (errno tells why).  Only a regular file of at most
// maxBytes: anything else reads as missing (see ReadFileVersioned).
std::optional<std::string> ReadFile(const std::string& path, size_t maxBytes = kMaxReadFileBytes);
// True for a regular file or a link to one.
bool IsRegularFile(const std::string& path);
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
// Creates the folder and its missing parents; true when it exists afterwards.
bool MakeDirs(const std::string& path, mode_t mode = 0755);
bool RemoveFile(const std::string& path);  // true also when it was not there
std::string JoinPath(const std::string& a, const std::string& b);
std::string DirName(const std::string& path);  // "" for a bare name
std::string BaseName(const std::string& path);

}  // namespace platform
