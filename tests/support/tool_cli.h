// The tools built beside the programs, run as a user runs them: what they print on each stream,
// their exit status, and what other users see of their command line while they run.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ToolResult {
    int status = -1;  // -1: killed at the time-out, or ended by a signal
    std::string out;
    std::string err;
};

// Runs the tool to its end, standard output and error apart; env and cwd as for
// ChildProcess::Start.
ToolResult RunTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                   const std::string& cwd = "", int timeoutMs = 30000);

// The checks every tool's command line passes: --help and -h print the usage on standard output
// with status 0; an unknown option and valueOption without its value end with status 2 and the
// problem and the usage on standard error (valueOption "": the tool takes no value).  With needsArguments, so does no
// argument at all. Runs in a fresh folder, which must stay empty (no tool takes --help for a file name).
void ExpectToolCommandLine(const std::string& tool, const std::string& valueOption, bool needsArguments);

// /proc/<pid>/cmdline, the arguments joined by spaces: what every local user can read.
std::string ProcessCommandLine(pid_t pid);

// Runs the tool with standard output and error on one pipe that is full already, so that its first
// write waits, and returns its command line as other users read it while it waits ("" when it
// ended without writing).  Then reads it out: *result holds the status, and in out all it wrote.
std::string CommandLineAtFirstOutput(const std::vector<std::string>& argv, ToolResult* result);

// Writes a secret file of the given mode.
void WriteSecretFile(const std::string& path, const std::string& text, mode_t mode = 0600);

}  // namespace testsupport
