#include "platform/fs.h"

#include "platform/file_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace platform {

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteThroughTemporary(const std::string& path, const std::string& data, mode_t mode, const FileOwner* owner) {
    std::random_device rd;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp%08x", static_cast<unsigned>(rd()));
    std::string tmp = path + suffix;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, data.data(), data.size()) &&
              (owner == nullptr || ::fchown(fd, owner->uid, owner->gid) == 0) && ::fchmod(fd, mode) == 0 &&
              ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
    }
    return ok;
}

}  // namespace

bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode, bool forceMode) {
    struct stat st {};
    mode_t finalMode = mode;
    // Only a regular file hands on its mode: a link to a device would make the file world-writable.
    if (!forceMode && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) finalMode = st.st_mode & 07777;
    return WriteThroughTemporary(path, data, finalMode, nullptr);
}

bool WriteFileAtomicAs(const std::string& path, const std::string& data, mode_t mode, const FileOwner& owner) {
    return WriteThroughTemporary(path, data, mode, &owner);
}

std::optional<std::string> ReadFile(const std::string& path, size_t maxBytes) {
    return ReadFileVersioned(path, nullptr, maxBytes);
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirs(const std::string& path, mode_t mode) {
    if (path.empty()) return false;
    if (IsDirectory(path)) return true;
    std::string parent = DirName(path);
    if (!parent.empty() && parent != path && !IsDirectory(parent)) MakeDirs(parent, mode);
    if (::mkdir(path.c_str(), mode) == 0) return true;
    return errno == EEXIST && IsDirectory(path);
}

bool RemoveFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::string JoinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (a.back() == '/') return a + (b.front() == '/' ? b.substr(1) : b);
    return b.front() == '/' ? a + b : a + "/" + b;
}

std::string DirName(const std::string& path) {
    size_t pos = path.find_last_of('/');
    if (pos == std::string::npos) return "";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

std::string BaseName(const std::string& path) {
    size_t pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace platform
