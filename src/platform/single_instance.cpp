#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/fs.h"
#include "platform/paths.h"

namespace platform {

namespace {

constexpr char kRequest[] = "activate\n";
constexpr char kReply[] = "ok\n";

std::string SafeName(const std::string& name) {
    std::string out;
    for (char c : name) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < want) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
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
    std::string path = LockPathFor(name);
    // The lock folder is shared by all users: never follow a planted link.
    lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lockFd_ < 0 && errno == EACCES) {
        // Created by another account: a read-only descriptor still takes part in flock().
        lockFd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (lockFd_ < 0) {
        lastError_ = errno;
        return;
    }
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            alreadyExists_ = true;
        } else {
            lastError_ = errno;
        }
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

SingleInstance::~SingleInstance() {
    StopActivationListener();
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::StartActivationListener(std::function<void()> onActivate) {
    if (lockFd_ < 0 || listener_.joinable()) return false;
    std::string path = SocketPathFor(name_);
    sockaddr_un addr{};
    if (!FillAddress(path, addr)) return false;
    // Only the lock holder gets here, so a socket file left there is stale.
    ::unlink(path.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(listenFd_, 8) != 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(path.c_str());
        return false;
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(path.c_str());
        return false;
    }
    onActivate_ = std::move(onActivate);
    listener_ = std::thread([this] { Serve(); });
    return true;
}

void SingleInstance::StopActivationListener() {
    if (listener_.joinable()) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
        listener_.join();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(SocketPathFor(name_).c_str());
    }
    if (stopFd_ >= 0) {
        ::close(stopFd_);
        stopFd_ = -1;
    }
}

void SingleInstance::Serve() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        bool allowed = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                       (cred.uid == 0 || cred.uid == ::getuid());
        if (allowed && ReadSome(fd, sizeof kRequest - 1, 2000) == kRequest) {
            ::send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
            ::close(fd);
            if (onActivate_) onActivate_();
            continue;
        }
        ::close(fd);
    }
}

bool SingleInstance::RequestActivation(const std::string& name, int timeoutMs) {
    sockaddr_un addr{};
    if (!FillAddress(SocketPathFor(name), addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(sizeof kRequest - 1) &&
              ReadSome(fd, sizeof kReply - 1, timeoutMs) == kReply;
    ::close(fd);
    return ok;
}

}  // namespace platform
