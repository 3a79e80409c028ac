#include "platform/user_files.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "platform/thread_start.h"

namespace platform {

bool RunWithUserFileAccess(const DesktopUser& user, const std::function<bool()>& fn) {
    bool result = false;
    // The ids of a thread die with it, so nothing else ever runs under them.
    std::thread worker = StartThread([&] {
        if (::geteuid() == 0) {
            // The raw call: glibc's setgroups changes every thread of the process.
            const gid_t groups[1] = {user.gid};
            if (::syscall(SYS_setgroups, 1, groups) != 0) return;
        }
        // setfsuid and setfsgid answer the previous id: a second call tells whether the first took.
        ::setfsgid(user.gid);
        if (static_cast<gid_t>(::setfsgid(user.gid)) != user.gid) return;
        ::setfsuid(user.uid);
        if (static_cast<uid_t>(::setfsuid(user.uid)) != user.uid) return;
        result = fn();
    });
    worker.join();
    return result;
}

}  // namespace platform
