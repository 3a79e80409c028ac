// Folders that refuse writes in ways root cannot bypass: a read-only bind mount, and a tmpfs
// that is full.  Each is made in a child process with a mount namespace of its own, so nobody
// else sees it and it goes away with the child.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace netcfgtest {

// Exit status of a child that could not make its mount namespace.
constexpr int kNoMountNamespace = 125;

// Forks; the child takes a private mount namespace and exits with body()'s value.  Returns that
// value, or -1 when the child could not run or was killed.
inline int RunWithPrivateMounts(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(kNoMountNamespace);
        int rc = 126;
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool CanMakePrivateMounts() {
    static const bool can = ::geteuid() == 0 && RunWithPrivateMounts([] { return 0; }) == 0;
    return can;
}

// Inside RunWithPrivateMounts: the folder becomes read-only for everyone, root included.
inline bool MakeReadOnly(const std::string& dir) {
    return ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// Inside RunWithPrivateMounts: an empty tmpfs of a few pages over the folder.
inline bool MountSmallTmpfs(const std::string& dir) {
    return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k,mode=0755") == 0;
}

// Takes every free byte of the file system that holds dir with a filler file.
inline bool FillUp(const std::string& dir) {
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    bool full = false;
    for (size_t size = block.size(); size > 0;) {
        if (::write(fd, block.data(), size) >= 0) continue;
        if (errno != ENOSPC) break;
        full = true;
        size /= 2;  // the rest of a page may still take a little
    }
    ::close(fd);
    return full;
}

}  // namespace netcfgtest
