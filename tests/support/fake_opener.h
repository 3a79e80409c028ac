// A fake xdg-open first in PATH: each run writes one record (uid, parent pid, a few environment
// values and its arguments) into the folder's calls/, then waits until the test releases it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/deadline.h"
#include "support/env_guard.h"
#include "support/tempdir.h"

namespace testsupport {

struct OpenerCall {
    std::string uid;
    std::string ppid;
    std::map<std::string, std::string> env;  // HOME, USER, DISPLAY, XDG_RUNTIME_DIR
    std::vector<std::string> args;
};

class FakeOpener {
public:
    // Puts the fake first in PATH; folders are open to every user, so it also runs as nobody.
    FakeOpener() {
        ::chmod(dir_.path().c_str(), 0777);
        ::mkdir((dir_ / "bin").c_str(), 0755);
        ::mkdir((dir_ / "calls").c_str(), 0777);
        ::chmod((dir_ / "calls").c_str(), 0777);  // past the umask
        const std::string script = dir_ / "bin/xdg-open";
        std::ofstream(script) << "#!/bin/sh\n"
                              << "out='" << (dir_ / "calls") << "'\n"
                              << "{ id -u; echo \"$PPID\"; echo \"HOME=$HOME\"; echo \"USER=$USER\";"
                              << " echo \"DISPLAY=$DISPLAY\"; echo \"XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR\";"
                              << " for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; } > \"$out/$$.tmp\"\n"
                              << "mv \"$out/$$.tmp\" \"$out/$$.call\"\n"
                              << "while [ ! -e '" << (dir_ / "calls/release") << "' ]; do sleep 0.02; done\n"
                              << "touch \"$out/$$.done\"\n";
        ::chmod(script.c_str(), 0755);
        const char* path = std::getenv("PATH");
        env_.Set("PATH", (dir_ / "bin" + ":" + (path ? path : "/usr/bin:/bin")).c_str());
    }
    // Lets every run end and waits (with a deadline) until those recorded have.
    ~FakeOpener() {
        std::ofstream(dir_ / "calls/release") << "";
        const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::milliseconds(10000));
        while (CountEnding(".done") < CountEnding(".call") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FakeOpener(const FakeOpener&) = delete;
    FakeOpener& operator=(const FakeOpener&) = delete;

    EnvGuard& env() { return env_; }
    std::string path() const { return dir_.path(); }

    // The records written so far.
    std::vector<OpenerCall> Calls() const {
        std::vector<OpenerCall> calls;
        for (const std::string& name : Names(".call")) {
            std::ifstream in(dir_ / ("calls/" + name));
            OpenerCall call;
            std::getline(in, call.uid);
            std::getline(in, call.ppid);
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("arg=", 0) == 0) {
                    call.args.push_back(line.substr(4));
                } else if (const size_t eq = line.find('='); eq != std::string::npos) {
                    call.env[line.substr(0, eq)] = line.substr(eq + 1);
                }
            }
            calls.push_back(call);
        }
        return calls;
    }
    // Waits for at least n records; false at the deadline.
    bool WaitForCalls(size_t n, int timeoutMs = 10000) const {
        const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::milliseconds(timeoutMs));
        while (CountEnding(".call") < n) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Runs still waiting for the release.
    size_t Running() const { return CountEnding(".call") - CountEnding(".done"); }

private:
    std::vector<std::string> Names(const std::string& suffix) const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir((dir_ / "calls").c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name.size() > suffix.size() &&
                    name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                    names.push_back(name);
            }
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    size_t CountEnding(const std::string& suffix) const { return Names(suffix).size(); }

    TempDir dir_;
    EnvGuard env_;
};

}  // namespace testsupport
