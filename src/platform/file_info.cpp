#include "platform/file_info.h"

#include <sys/stat.h>

namespace platform {

std::optional<FileStamps> GetFileStamps(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileStamps s;
    s.accessed = st.st_atime;
    s.modified = st.st_mtime;
    s.changed = st.st_ctime;
    return s;
}

bool IsSameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace platform
