// Identity and time stamps of files.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace platform {

struct FileStamps {
    std::time_t accessed = 0;
    std::time_t modified = 0;
    std::time_t changed = 0;  // status change (Linux keeps no creation time in stat)
};

// nullopt when the file cannot be examined.
std::optional<FileStamps> GetFileStamps(const std::string& path);
// Both paths name the same file (same device and inode, links followed); false when either is
// missing.
bool IsSameFile(const std::string& a, const std::string& b);

}  // namespace platform
