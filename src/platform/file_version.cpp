#include "platform/file_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/unique_fd.h"

namespace platform {

namespace {

int64_t Ns(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

FileVersion VersionOf(const struct stat& st) {
    FileVersion v;
    v.device = static_cast<uint64_t>(st.st_dev);
    v.inode = static_cast<uint64_t>(st.st_ino);
    v.size = static_cast<int64_t>(st.st_size);
    v.modifiedNs = Ns(st.st_mtim);
    v.changedNs = Ns(st.st_ctim);
    return v;
}

}  // namespace

std::optional<FileVersion> GetFileVersion(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return VersionOf(st);
}

std::optional<std::string> ReadFileVersioned(const std::string& path, FileVersion* version, size_t maxBytes) {
    // A close that succeeds leaves errno alone, so a failed step's errno reaches the caller.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)) > maxBytes) {
        errno = ENOENT;
        return std::nullopt;
    }
    std::string out;
    out.reserve(static_cast<size_t>(std::max<off_t>(st.st_size, 0)));
    // Files of /proc report no size; a file growing while it is read stops at the limit too.
    char buf[65536];
    for (;;) {
        // One byte past the limit shows the file is larger.
        const size_t room = maxBytes - out.size();
        const ssize_t n = ::read(fd.get(), buf, room < sizeof buf ? room + 1 : sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > maxBytes) {
            errno = ENOENT;
            return std::nullopt;
        }
    }
    if (version) *version = VersionOf(st);
    return out;
}

int64_t FileClockNowNs() {
    timespec now{};
    // File times come from the kernel's coarse wall clock.
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return Ns(now);
}

}  // namespace platform
