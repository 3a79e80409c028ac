// Facts about the running system: distribution name, kernel, machine word size.
#pragma once

#include <string>

namespace platform {

struct KernelInfo {
    std::string sysname;  // "Linux"
    std::string release;  // "6.1.0-18-amd64"
    std::string version;  // "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)"
    std::string machine;  // "x86_64"
};

// uname(2); empty fields when it fails.
KernelInfo GetKernelInfo();
// PRETTY_NAME of /etc/os-release (else /usr/lib/os-release), else NAME, else "Linux".
std::string OsPrettyName();
// The value of PRETTY_NAME (else NAME) in os-release text, unquoted; "" when there is none.
std::string ParseOsReleasePrettyName(const std::string& text);
// The machine's own architecture is a 64-bit one (whatever this program was built for).
bool Is64BitMachine();

}  // namespace platform
