#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/thread_start.h"

namespace platform {

namespace {

constexpr char kRequest[] = "activate\n";
constexpr char kReply[] = "ok\n";

// The process at the other end of a connected socket runs as this one's user.
bool PeerIsUs(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The user's name, "user <uid>" when it has none.
std::string UserText(uid_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name && *found->pw_name)
        return found->pw_name;
    return "user " + std::to_string(uid);
}

std::string SafeName(const std::string& name) {
    std::string out;
    for (char c : name) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
        if (keep) out += c;
        else if (!out.empty() && out.back() != '_') out += '_';
    }
    while (!out.empty() && (out.back() == '_' || out.back() == '.')) out.pop_back();
    while (!out.empty() && out.front() == '.') out.erase(out.begin());
    if (out.size() > 80) out.resize(80);
    return out.empty() ? "instance" : out;
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Reads until `want` bytes or the deadline; returns what arrived.
std::string ReadSome(int fd, size_t want, int timeoutMs) {
    std::string got;
    const int64_t deadline = MonotonicMs() + timeoutMs;
    while (got.size() < want) {
        const int left = static_cast<int>(deadline - MonotonicMs());
        if (left <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[64];
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace

std::string SingleInstance::LockPathFor(const std::string& name) {
    return JoinPath(LockDir(), SafeName(name) + ".lock");
}

std::string SingleInstance::SocketPathFor(const std::string& name) {
    return JoinPath(LockDir(), SafeName(name) + ".sock");
}

SingleInstance::SingleInstance(const std::string& name) : name_(name) {
    Take();
}

void SingleInstance::Take() {
    const std::string dir = LockDir();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(errno, dir + ": cannot be made");
    struct stat st {};
    const UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd) {
        const int error = errno;
        // Root's folder is closed to everyone else: that is what another user's start meets.
        if (error == EACCES && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != ::geteuid())
            return Fail(error, dir + ": belongs to another user (" + UserText(st.st_uid) +
                                   ") and cannot be entered by this one");
        if (error == EACCES) return Fail(error, dir + ": cannot be entered by this user");
        return Fail(error, dir + ": not a folder");
    }
    // Whoever may enter the folder may take the name first or listen in our place.
    if (::fstat(dirFd.get(), &st) != 0) return Fail(errno, dir);
    if (st.st_uid != ::geteuid())
        return Fail(EPERM, dir + ": belongs to another user (" + UserText(st.st_uid) + "), not to this one");
    if (st.st_mode & 077) return Fail(EPERM, dir + ": other users may enter it (mode " + ModeText(st.st_mode) + ")");
    const std::string file = SafeName(name_) + ".lock";
    lockFd_.reset(::openat(dirFd.get(), file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lockFd_) return Fail(errno, JoinPath(dir, file));
    if (::fstat(lockFd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        lockFd_.reset();
        return Fail(EPERM, JoinPath(dir, file) + ": not a file of this user's own");
    }
    if (::flock(lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) alreadyExists_ = true;
        else Fail(errno, JoinPath(dir, file));
        lockFd_.reset();
    }
}

void SingleInstance::Fail(int error, const std::string& what) {
    lastError_ = error;
    problem_ = what + " (" + std::strerror(error) + ")";
}

SingleInstance::~SingleInstance() {
    StopActivationListener();
}

bool SingleInstance::StartActivationListener(std::function<void()> onActivate) {
    if (!lockFd_ || listener_.joinable()) return false;
    std::string path = SocketPathFor(name_);
    sockaddr_un addr{};
    if (!FillAddress(path, addr)) return false;
    // Only the lock holder gets here, so a socket file left there is stale.
    ::unlink(path.c_str());
    listenFd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listenFd_) return false;
    if (::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listenFd_.get(), 8) != 0) {
        listenFd_.reset();
        ::unlink(path.c_str());
        return false;
    }
    stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopFd_) {
        listenFd_.reset();
        ::unlink(path.c_str());
        return false;
    }
    onActivate_ = std::move(onActivate);
    listener_ = StartThread([this] { Serve(); });
    return true;
}

void SingleInstance::StopActivationListener() {
    if (listener_.joinable()) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stopFd_.get(), &one, sizeof one);
        listener_.join();
    }
    if (listenFd_) {
        listenFd_.reset();
        ::unlink(SocketPathFor(name_).c_str());
    }
    stopFd_.reset();
}

void SingleInstance::Serve() {
    for (;;) {
        pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) continue;
        if (PeerIsUs(fd.get()) && ReadSome(fd.get(), sizeof kRequest - 1, 2000) == kRequest) {
            ::send(fd.get(), kReply, sizeof kReply - 1, MSG_NOSIGNAL);
            fd.reset();
            if (onActivate_) onActivate_();
        }
    }
}

bool SingleInstance::RequestActivation(const std::string& name, int timeoutMs) {
    sockaddr_un addr{};
    if (!FillAddress(SocketPathFor(name), addr)) return false;
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // Only the same user's instance hears that we started.
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && PeerIsUs(fd.get()) &&
           ::send(fd.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1) &&
           ReadSome(fd.get(), sizeof kReply - 1, timeoutMs) == kReply;
}

}  // namespace platform
