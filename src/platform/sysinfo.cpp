#include "platform/sysinfo.h"

#include <sys/utsname.h>

#include <sstream>

#include "platform/fs.h"

namespace platform {

namespace {

// os-release values are shell-style: optionally quoted, with backslash escapes inside quotes.
std::string Unquote(const std::string& value) {
    if (value.size() < 2 || (value.front() != '"' && value.front() != '\'')) return value;
    const char quote = value.front();
    std::string out;
    for (size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c == quote) break;
        if (c == '\\' && quote == '"' && i + 1 < value.size()) {
            out += value[++i];
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

KernelInfo GetKernelInfo() {
    KernelInfo info;
    struct utsname u {};
    if (::uname(&u) != 0) return info;
    info.sysname = u.sysname;
    info.release = u.release;
    info.version = u.version;
    info.machine = u.machine;
    return info;
}

std::string ParseOsReleasePrettyName(const std::string& text) {
    std::istringstream in(text);
    std::string line, pretty, name;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = Unquote(line.substr(12));
        else if (line.rfind("NAME=", 0) == 0) name = Unquote(line.substr(5));
    }
    return pretty.empty() ? name : pretty;
}

std::string OsPrettyName() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (auto text = ReadFile(path)) {
            std::string name = ParseOsReleasePrettyName(*text);
            if (!name.empty()) return name;
        }
    }
    return "Linux";
}

bool Is64BitMachine() {
    const std::string m = GetKernelInfo().machine;
    return m.find("64") != std::string::npos || m == "s390x" || m == "alpha";
}

}  // namespace platform
