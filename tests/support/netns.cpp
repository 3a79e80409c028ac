#include "support/netns.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"

namespace testsupport {

namespace {

bool LoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool EnterNewNetns() {
    return ::unshare(CLONE_NEWNET) == 0 && LoopbackUp();
}

bool CanUseNetns() {
    static const bool can = [] {
        if (::geteuid() != 0) return false;
        return RunInNewNetns([] { return 0; }) == 0;
    }();
    return can;
}

namespace {

bool RemountSys() {
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && ::umount2("/sys", MNT_DETACH) == 0 &&
           ::mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
}

int RunInChild(int flags, const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::unshare(flags) != 0) ::_exit(125);
        if ((flags & CLONE_NEWNET) && !LoopbackUp()) ::_exit(125);
        if ((flags & CLONE_NEWNS) && !RemountSys()) ::_exit(125);
        int rc = 126;
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int RunInNewNetns(const std::function<int()>& body) {
    return RunInChild(CLONE_NEWNET, body);
}

int RunWithEtcOverlay(bool newNetns, const std::function<int(const std::string& scratch)>& body) {
    // The folder is made here, where it can be removed again: the tmpfs on it lives only in the
    // child's mount namespace, so once the child is gone this side sees an empty folder, whatever
    // the body did or however it ended.
    char dir[] = "/tmp/zorvane-etc-XXXXXX";
    if (!::mkdtemp(dir)) return -1;
    const std::string d = dir;
    const int rc = RunInChild(CLONE_NEWNS | (newNetns ? CLONE_NEWNET : 0), [&] {
        if (::mount("tmpfs", d.c_str(), "tmpfs", 0, "mode=0700") != 0) return 125;
        // The overlay's top takes the upper folder's mode: /etc stays open to every user.
        ::mkdir((d + "/upper").c_str(), 0755);
        for (const char* sub : {"/work", "/scratch"}) ::mkdir((d + sub).c_str(), 0700);
        const std::string options = "lowerdir=/etc,upperdir=" + d + "/upper,workdir=" + d + "/work";
        if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return kNoOverlay;
        return body(d + "/scratch");
    });
    ::rmdir(d.c_str());
    return rc;
}

bool PrivateInstanceGuard() {
    if (::mkdir(platform::kLockDir, 0700) != 0 && errno != EEXIST) return false;
    return ::mount("tmpfs", platform::kLockDir, "tmpfs", 0, "mode=0700") == 0 &&
           ::mount("tmpfs", "/run/lock", "tmpfs", 0, "mode=1777") == 0;
}

int RunWithInstanceGuardOfItsOwn(bool newNetns, const std::function<void()>& body) {
    return RunWithEtcOverlay(newNetns, [&](const std::string&) {
        if (!PrivateInstanceGuard()) {
            ADD_FAILURE() << "cannot give the namespace a single-instance guard of its own";
            return 1;
        }
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}

int RunInNewNetnsWithSys(const std::function<int()>& body) {
    return RunInChild(CLONE_NEWNET | CLONE_NEWNS, body);
}

}  // namespace testsupport
