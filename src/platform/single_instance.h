// One instance per machine: an exclusive flock() on a lock file in the lock folder (LockDir, a
// folder of root's own that no other user can enter), and a Unix socket beside it on which the
// running instance takes "activate" requests from later starts of the same user.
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
    // until the object is destroyed.  The lock folder is made when missing; one found there is
    // used only when it is a folder of this user's own that nobody else may enter.
    explicit SingleInstance(const std::string& name);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Another process holds the lock.
    bool AlreadyExists() const { return alreadyExists_; }
    // errno of what failed, 0 when the lock was had or another instance holds it.
    int LastError() const { return lastError_; }
    // What failed, for the user ("" when nothing did).
    const std::string& Problem() const { return problem_; }

    // Holder only: serves activation requests on a thread of its own and calls onActivate (on that
    // thread) for each one from a process of the same user.  False when not the holder or the
    // socket cannot be set up.
    bool StartActivationListener(std::function<void()> onActivate);
    void StopActivationListener();

    // Asks the holder of `name` to show itself; true when it acknowledged.  A socket served by
    // another user is never told anything.
    static bool RequestActivation(const std::string& name, int timeoutMs = 3000);

    static std::string LockPathFor(const std::string& name);
    static std::string SocketPathFor(const std::string& name);

private:
    void Take();
    void Serve();
    void Fail(int error, const std::string& what);

    std::string name_;
    UniqueFd lockFd_;
    bool alreadyExists_ = false;
    int lastError_ = 0;
    std::string problem_;
    UniqueFd listenFd_;
    UniqueFd stopFd_;
    std::thread listener_;
    std::function<void()> onActivate_;
};

}  // namespace platform
