// The command line of the tools built beside the programs: one reading of options for all of them.
//
// Every tool answers --help (-h) with its usage on standard output and status 0, and refuses an
// unknown option, a missing value or a missing argument with its usage on standard error and
// status 2.  An option's value follows it ("--port 80") or an equals sign ("--port=80").
//
// A secret (a password) never has to be typed on the command line, where every local user reads
// it in /proc/<pid>/cmdline: each secret option --NAME also comes from --NAME-file FILE (its first
// line; the file must be one's own, and a file other users may read or write is refused) or from
// the environment variable ZORVANE_NAME (upper case, '-' as '_': --local-password is
// ZORVANE_LOCAL_PASSWORD), which is then removed so no child inherits it.  A secret still given as
// an argument is overwritten in argv before anything is printed, as database clients do.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {

struct ToolOption {
    enum Kind {
        kFlag,       // no value
        kValue,      // a value
        kSecret,     // a value kept out of argv; also --NAME-file and ZORVANE_NAME
        kDirectory,  // a value naming a folder that must exist
    };
    std::string name;  // "--host"
    Kind kind = kValue;
    // For a secret: the index of a positional argument that gives it too (-1: none).
    int positional = -1;
};

class ToolArgs {
public:
    // usage: the whole text --help prints, starting with "usage: ".  Positional arguments are
    // those not starting with '-' (and all after "--"); minPositional..maxPositional of them.  In
    // the place of a secret's positional argument, anything but one of the tool's options is that
    // secret, whatever its first character.
    ToolArgs(std::string program, std::string usage, std::vector<ToolOption> options, size_t minPositional = 0,
             size_t maxPositional = 0);

    // Reads argv, clearing secrets in it, also when it refuses the command line or answers
    // --help.  nullopt: go on; otherwise the status to exit with now, the usage or the problem
    // already printed.  A problem never shows a secret's value.
    std::optional<int> Parse(int argc, char** argv);

    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    // The option as the command line gave it ("--password-file" for a secret read from a file); ""
    // when it did not (absent, or a secret from the environment).
    std::string GivenAs(const std::string& name) const;
    // The option's value (a secret's from wherever it came), or the fallback when not given.
    std::string Get(const std::string& name, const std::string& fallback = "") const;
    const std::vector<std::string>& positional() const { return positional_; }

    // The option as a decimal number low..high into out (left alone when the option is absent).
    // False, the problem printed, when it is given but no such number: exit with 2.
    bool Number(const std::string& name, long low, long high, long& out) const;

    // "PROGRAM: problem" and the usage on standard error; returns 2.
    int UsageError(const std::string& problem) const;
    const std::string& program() const { return program_; }

    // The environment variable a secret option also comes from ("--password": ZORVANE_PASSWORD).
    static std::string EnvironmentName(const std::string& option);

private:
    const ToolOption* Find(const std::string& name) const;
    // The secret whose positional argument this place is; null when none.
    const ToolOption* SecretAt(size_t position) const;
    // One of the tool's own options (with or without "=value"), "--", --help or -h.
    bool Knows(const std::string& arg) const;
    // "PASSWORD (argument 2)": how problems name a secret given as an argument.
    static std::string PositionalName(const ToolOption& option);
    std::optional<int> TakeSecretSources();

    std::string program_;
    std::string usage_;
    std::vector<ToolOption> options_;
    size_t minPositional_, maxPositional_;
    std::map<std::string, std::string> values_;
    std::map<std::string, std::string> secretFiles_;
    std::set<std::string> fromEnvironment_;
    std::vector<std::string> positional_;
};

// Overwrites the text in place with 'x' (same length), so /proc/<pid>/cmdline no longer holds it.
void HideArgument(char* text);

// The first line of a secret file, without its line end.  nullopt, with the reason in *problem,
// for a file that cannot be read, is not a regular file, is larger than 64 KiB, that the group or
// others may read or write, or that belongs to another user than the one running.
std::optional<std::string> ReadSecretFile(const std::string& path, std::string* problem);

}  // namespace platform
