// Running system programs and finding and ending processes by executable name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

struct RunOptions {
    // After this many milliseconds the program gets SIGTERM, and SIGKILL when it is still there
    // after killGraceMs.  Negative: no time-out.
    int timeoutMs = -1;
    int killGraceMs = 1000;
    // Collect what the program writes to stdout and stderr (one stream, in order).  Otherwise it
    // writes to ours.
    bool captureOutput = false;
    // Captured output beyond this is read and dropped, so a chatty program never blocks.
    size_t maxOutputBytes = 16 * 1024 * 1024;
};

struct RunResult {
    std::string output;  // when captured
    std::string error;   // why -1 was returned
    bool timedOut = false;
};

// Runs argv[0] (searched in PATH when it has no '/') with the arguments, without a shell, stdin
// from /dev/null and no descriptors of ours but stdout and stderr.  Returns the exit status, or -1
// when it could not be started, was ended by a signal or ran out of time (result->error says
// which).
int RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {}, RunResult* result = nullptr);

// Ids of running processes whose executable's base name equals exeBaseName exactly
// (/proc/PID/exe; the name in /proc/PID/comm when the link cannot be read for lack of rights).
std::vector<pid_t> FindProcessIds(const std::string& exeBaseName);

// Ids of running processes whose program is programName, ignoring ASCII case: the executable's
// base name as FindProcessIds reads it, or the base name of argv[0] split at '/' and '\' (a
// Windows program under Wine shows "game.exe" only there).  A name holding '/' or '\' matches
// nothing.
std::vector<pid_t> FindProcessIdsByProgramName(const std::string& programName);

// The running processes of some programs, read from /proc once, for looking up many names against
// one reading (an event list may name thousands of programs).  Each process listed is held by a
// pidfd from the moment it is read: what is done to it later reaches that process or none, never
// one that took its id meanwhile.
class ProcessNames {
public:
    // Lists the processes of these programs (names as Find takes them); the others are read past.
    explicit ProcessNames(const std::vector<std::string>& programNames);
    // Ids of the listed processes of that program that have not ended since; matches as
    // FindProcessIdsByProgramName does.
    std::vector<pid_t> Find(const std::string& programName) const;
    // Ends the listed processes of that program as TerminateProcesses does, through what holds
    // them, and takes them out; returns how many ended.
    int Terminate(const std::string& programName, int graceMs);

private:
    // Lower-case executable and argv[0] base names; a process is listed once per distinct name.
    std::multimap<std::string, pid_t> byName_;
    // What holds each listed process (no descriptor where the kernel gives none).
    std::map<pid_t, UniqueFd> held_;
};

// How many times the running processes have been read from /proc so far.
uint64_t ProcessScansForTest();

// Sends SIGTERM to each process, waits up to graceMs for them to end, then sends SIGKILL to
// those still running.  Never touches pid 1, ids below 1 or the calling process.  Returns how
// many of them ended.
int TerminateProcesses(const std::vector<pid_t>& ids, int graceMs);

}  // namespace platform
