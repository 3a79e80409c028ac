// Runs a piece of a test in a child process inside a fresh network namespace of its own, with
// only the loopback interface, brought up.  Nothing there reaches the outside network.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// True when the process may create network namespaces (CI runs as root).
bool CanUseNetns();
// Moves the calling process into a fresh network namespace with loopback up.  For a program of
// its own that has started no thread yet (a test helper); false when that failed.
bool EnterNewNetns();
// Forks; the child unshares its network namespace, sets lo up and returns body()'s value as its
// exit status.  Returns that status, or -1 when the child could not run or was killed.
int RunInNewNetns(const std::function<int()>& body);
// The same in a mount namespace of its own as well, with /sys mounted anew so that
// /sys/class/net shows the new namespace's links.
int RunInNewNetnsWithSys(const std::function<int()>& body);
// In a child with a mount namespace of its own where /etc is an overlay (writes land in a tmpfs,
// the machine's files stay as they are) and, with newNetns, a network namespace as
// RunInNewNetnsWithSys makes.  body gets a scratch folder on that tmpfs.  Returns body's value,
// kNoOverlay when no overlay could be mounted, -1 when the child could not run.
inline constexpr int kNoOverlay = 124;
int RunWithEtcOverlay(bool newNetns, const std::function<int(const std::string& scratch)>& body);
// For a process in a mount namespace of its own (RunWithEtcOverlay's child): a single-instance
// guard folder of its own (Ostrel's, a tmpfs only root may enter) and a shared lock folder of its
// own (/run/lock), so an Ostrel started there meets neither the machine's instance nor another
// test's.  The guard folder is made on the machine when missing, as Ostrel makes it.  False when
// a mount failed.
bool PrivateInstanceGuard();
// RunWithEtcOverlay's child with PrivateInstanceGuard's folders as well: what the body starts or
// takes meets no other test's and leaves nothing in the machine's guard folder.  The body's
// failures are the test's: 0 when it had none, else 1 (also when the guard could not be set up);
// kNoOverlay or -1 as RunWithEtcOverlay.
int RunWithInstanceGuardOfItsOwn(bool newNetns, const std::function<void()>& body);

}  // namespace testsupport

// Skips the current test unless namespaces can be made here.
#define REQUIRE_NETNS()                                                                       \
    do {                                                                                      \
        if (!::testsupport::CanUseNetns()) GTEST_SKIP() << "needs root (network namespaces)"; \
    } while (0)
