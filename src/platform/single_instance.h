// One instance per machine: an exclusive flock() on a lock file under the lock folder, and a Unix
// socket beside it on which the running instance takes "activate" requests from later starts.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace platform {

class SingleInstance {
public:
    // Takes the lock named by `name` (any text; reduced to a safe file name).  The lock is held
    // until the object is destroyed.
    explicit SingleInstance(const std::string& name);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Another process holds the lock.
    bool AlreadyExists() const { return alreadyExists_; }
    // errno of the failed open/flock, 0 when the lock was had or another instance holds it.
    int LastError() const { return lastError_; }

    // Holder only: serves activation requests on a thread of its own and calls onActivate (on that
    // thread) for each one from a process of the same user or root.  False when not the holder or
    // the socket cannot be set up.
    bool StartActivationListener(std::function<void()> onActivate);
    void StopActivationListener();

    // Asks the holder of `name` to show itself; true when it acknowledged.
    static bool RequestActivation(const std::string& name, int timeoutMs = 3000);

    static std::string LockPathFor(const std::string& name);
    static std::string SocketPathFor(const std::string& name);

private:
    void Serve();

    std::string name_;
    UniqueFd lockFd_;
    bool alreadyExists_ = false;
    int lastError_ = 0;
    UniqueFd listenFd_;
    UniqueFd stopFd_;
    std::thread listener_;
    std::function<void()> onActivate_;
};

}  // namespace platform
