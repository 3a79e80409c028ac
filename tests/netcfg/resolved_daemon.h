// Debian's systemd-resolved, run by the test in the mount namespace of its child (/etc an overlay,
// as RunWithEtcOverlay makes it): a tmpfs over /run, a D-Bus system bus of its own there, the
// daemon's user in the overlay's /etc/passwd, and resolvectl first in PATH.  The package is
// unpacked by scripts/setup.sh into .deps/resolved (never installed: that would hand the
// machine's /etc/resolv.conf to it).  Everything goes with the child's namespaces.
#pragma once

#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/deadline.h"
#include "support/peers.h"
#include "support/tempdir.h"

#ifndef ZORVANE_RESOLVED_ROOT
#error "ZORVANE_RESOLVED_ROOT names the unpacked systemd-resolved"
#endif

namespace netcfgtest {

class ResolvedDaemon {
public:
    static std::string Root() { return ZORVANE_RESOLVED_ROOT; }
    static bool Unpacked() { return ::access((Root() + "/lib/systemd/systemd-resolved").c_str(), X_OK) == 0; }

    // Starts the bus and the daemon; false (with the reason in error()) when either did not come up.
    bool Start(const std::string& scratch) {
        if (!Unpacked()) return Fail("no " + Root() + "/lib/systemd/systemd-resolved: run scripts/setup.sh");
        // /etc/passwd is written below: only ever the overlay's.
        struct statfs etc {};
        if (::statfs("/etc", &etc) != 0 || etc.f_type != OVERLAYFS_SUPER_MAGIC) return Fail("/etc is no overlay here");
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return Fail("cannot mount a tmpfs on /run");
        ::mkdir("/run/dbus", 0755);
        ::mkdir("/run/systemd", 0755);
        testsupport::WriteTextFile(
            scratch + "/bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>system</type>\n  <auth>EXTERNAL</auth>\n"
            "  <listen>unix:path=/run/dbus/system_bus_socket</listen>\n"
            "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
            "    <allow send_type=\"method_call\"/>\n    <allow send_type=\"signal\"/>\n"
            "    <allow send_type=\"method_return\"/>\n    <allow send_type=\"error\"/>\n"
            "    <allow receive_type=\"method_call\"/>\n    <allow receive_type=\"signal\"/>\n"
            "    <allow receive_type=\"method_return\"/>\n    <allow receive_type=\"error\"/>\n"
            "  </policy>\n</busconfig>\n");
        if (!bus_.Start({testsupport::FindProgram("dbus-daemon"), "--config-file=" + scratch + "/bus.conf", "--nofork",
                         "--nopidfile"},
                        scratch + "/bus.log"))
            return Fail("dbus-daemon did not start");
        if (!testsupport::WaitFor([] { return ::access("/run/dbus/system_bus_socket", F_OK) == 0; }, 30000))
            return Fail("no system bus socket: " + bus_.Log());
        // The daemon drops to its own user.
        AppendLine("/etc/passwd", "systemd-resolve:x:991:991:systemd Resolver:/:/usr/sbin/nologin");
        AppendLine("/etc/group", "systemd-resolve:x:991:");
        const std::string libraries = Root() + "/usr/lib/x86_64-linux-gnu/systemd";
        if (!daemon_.Start({Root() + "/lib/systemd/systemd-resolved"}, scratch + "/resolved.log",
                           {{"LD_LIBRARY_PATH", libraries}, {"SYSTEMD_LOG_LEVEL", "debug"}}))
            return Fail("systemd-resolved did not start");
        bin_ = scratch + "/bin";
        testsupport::WriteTextFile(bin_ + "/resolvectl", "#!/bin/sh\nLD_LIBRARY_PATH=" + libraries + " exec " + Root() +
                                                             "/usr/bin/resolvectl \"$@\"\n");
        ::chmod((bin_ + "/resolvectl").c_str(), 0755);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (bin_ + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
        // Up once it answers on the bus.
        if (!testsupport::WaitFor([&] { return Resolvectl({"status"}) == 0; }, 30000))
            return Fail("systemd-resolved does not answer: " + daemon_.Log());
        return true;
    }

    int Resolvectl(const std::vector<std::string>& args, std::string* output = nullptr) {
        std::vector<std::string> argv = {bin_ + "/resolvectl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::RunProgram(argv, {}, "", 15000, output);
    }
    // The per-link settings the tests set or a revert resets, as resolvectl shows them.
    std::string LinkState(const std::string& link) {
        std::string all;
        for (const char* setting : {"dns", "domain", "default-route", "llmnr", "dnssec"}) {
            std::string out;
            Resolvectl({setting, link}, &out);
            all += std::string(setting) + ": " + out;
        }
        return all;
    }
    const std::string& resolvectl() const { return bin_; }
    const std::string& error() const { return error_; }
    std::string Log() const { return daemon_.Log(); }

    ~ResolvedDaemon() {
        daemon_.Stop();
        bus_.Stop();
    }

private:
    bool Fail(const std::string& why) {
        error_ = why;
        return false;
    }
    static void AppendLine(const std::string& path, const std::string& line) {
        testsupport::WriteTextFile(path, testsupport::ReadTextFile(path) + line + "\n");
    }

    testsupport::PeerProcess bus_, daemon_;
    std::string bin_, error_;
};

}  // namespace netcfgtest
