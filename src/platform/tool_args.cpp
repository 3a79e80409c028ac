#include "platform/tool_args.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/unique_fd.h"

namespace platform {

namespace {

constexpr size_t kMaxSecretFileBytes = 64 * 1024;
constexpr char kFileSuffix[] = "-file";

bool IsOptionLike(const char* arg) {
    return arg[0] == '-' && arg[1] != '\0';
}

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

void HideArgument(char* text) {
    if (text == nullptr) return;
    for (; *text != '\0'; ++text) *text = 'x';
}

std::optional<std::string> ReadSecretFile(const std::string& path, std::string* problem) {
    // Non-blocking: a FIFO put in the file's place must not hang the tool.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        *problem = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        *problem = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        *problem = path + " is not a regular file";
        return std::nullopt;
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        *problem = path + " can be read by other users (mode " + Octal(st.st_mode) + "): chmod 600 it";
        return std::nullopt;
    }
    // Whoever may write it chooses the secret, or swaps it for one of theirs.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *problem = path + " can be changed by other users (mode " + Octal(st.st_mode) + "): chmod 600 it";
        return std::nullopt;
    }
    if (st.st_uid != ::geteuid()) {
        *problem = path + " belongs to user " + std::to_string(st.st_uid) + ", not to the user running this (" +
                   std::to_string(::geteuid()) + "): a secret file must be one's own";
        return std::nullopt;
    }
    if (static_cast<size_t>(st.st_size) > kMaxSecretFileBytes) {
        *problem = path + " is larger than 64 KiB: it should hold the secret alone";
        return std::nullopt;
    }
    std::string data;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *problem = path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
        if (data.size() > kMaxSecretFileBytes) {
            *problem = path + " is larger than 64 KiB: it should hold the secret alone";
            return std::nullopt;
        }
    }
    const size_t end = data.find('\n');
    if (end != std::string::npos) data.resize(end);
    if (!data.empty() && data.back() == '\r') data.pop_back();
    if (data.empty()) {
        *problem = path + " holds no secret on its first line";
        return std::nullopt;
    }
    return data;
}

ToolArgs::ToolArgs(std::string program, std::string usage, std::vector<ToolOption> options, size_t minPositional,
                   size_t maxPositional)
    : program_(std::move(program)),
      usage_(std::move(usage)),
      options_(std::move(options)),
      minPositional_(minPositional),
      maxPositional_(maxPositional) {
}

std::string ToolArgs::EnvironmentName(const std::string& option) {
    std::string name = "ZORVANE_";
    for (char c : option.substr(option.find_first_not_of('-')))
        name += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return name;
}

const ToolOption* ToolArgs::Find(const std::string& name) const {
    for (const ToolOption& option : options_)
        if (option.name == name) return &option;
    return nullptr;
}

int ToolArgs::UsageError(const std::string& problem) const {
    std::fprintf(stderr, "%s: %s\n%s", program_.c_str(), problem.c_str(), usage_.c_str());
    return 2;
}

const ToolOption* ToolArgs::SecretAt(size_t position) const {
    for (const ToolOption& option : options_)
        if (option.kind == ToolOption::kSecret && option.positional == static_cast<int>(position)) return &option;
    return nullptr;
}

bool ToolArgs::Knows(const std::string& arg) const {
    if (arg == "--" || arg == "--help" || arg == "-h") return true;
    std::string name = arg.substr(0, arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos);
    if (Find(name) != nullptr) return true;
    const size_t suffix = sizeof kFileSuffix - 1;
    if (name.size() <= suffix || name.compare(name.size() - suffix, std::string::npos, kFileSuffix) != 0) return false;
    const ToolOption* option = Find(name.substr(0, name.size() - suffix));
    return option != nullptr && option->kind == ToolOption::kSecret;
}

std::string ToolArgs::PositionalName(const ToolOption& option) {
    return EnvironmentName(option.name).substr(sizeof "ZORVANE_" - 1) + " (argument " +
           std::to_string(option.positional + 1) + ")";
}

std::optional<int> ToolArgs::Parse(int argc, char** argv) {
    // Every secret leaves argv before anything is printed or returned: the first problem (or
    // --help) is kept while the rest is read on for its secrets.
    std::optional<int> outcome;
    std::string problem;
    const auto refuse = [&](std::string text) {
        if (outcome) return;
        outcome = 2;
        problem = std::move(text);
    };
    // Where each secret came from, as the user typed it: the second source names both.
    std::map<std::string, std::string> typed;
    const auto takeSource = [&](const std::string& secret, const std::string& as) {
        const auto first = typed.find(secret);
        if (first == typed.end()) {
            typed[secret] = as;
            return true;
        }
        refuse(first->second == as ? as + " is given twice"
                                   : first->second + " and " + as + " are both given: give one");
        return false;
    };
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        // In a secret's positional place anything but our own options is that secret, whatever its
        // first character: a password may well start with '-'.
        const ToolOption* secretHere = SecretAt(positional_.size());
        if (optionsEnd || !IsOptionLike(arg) || (secretHere != nullptr && !Knows(arg))) {
            positional_.push_back(arg);
            // A secret given in a positional place: hidden like one given after its option.
            if (secretHere != nullptr) {
                HideArgument(arg);
                if (takeSource(secretHere->name, PositionalName(*secretHere)))
                    values_[secretHere->name] = positional_.back();
            }
            continue;
        }
        std::string name = arg;
        if (name == "--") {
            optionsEnd = true;
            continue;
        }
        if (name == "--help" || name == "-h") {
            if (!outcome) outcome = 0;
            continue;
        }
        // "--name=value": the value starts after the sign, in argv's own memory.
        char* inlineValue = nullptr;
        if (const size_t sign = name.find('='); sign != std::string::npos && name.rfind("--", 0) == 0) {
            inlineValue = arg + sign + 1;
            name.resize(sign);
        }
        const ToolOption* option = Find(name);
        bool secretFile = false;
        if (option == nullptr && name.size() > sizeof kFileSuffix - 1 &&
            name.compare(name.size() - (sizeof kFileSuffix - 1), std::string::npos, kFileSuffix) == 0) {
            option = Find(name.substr(0, name.size() - (sizeof kFileSuffix - 1)));
            secretFile = option != nullptr && option->kind == ToolOption::kSecret;
            if (!secretFile) option = nullptr;
        }
        if (option == nullptr) {
            refuse("unknown option " + name);
            continue;
        }
        if (option->kind == ToolOption::kFlag) {
            if (inlineValue != nullptr) refuse(name + " takes no value");
            values_[name] = "";
            continue;
        }
        char* value = inlineValue;
        if (value == nullptr) {
            if (i + 1 >= argc) {
                refuse("missing value for " + name);
                break;
            }
            value = argv[++i];
        }
        if (secretFile) {
            if (takeSource(option->name, name)) secretFiles_[option->name] = value;
            continue;
        }
        const std::string text = value;
        if (option->kind == ToolOption::kSecret) {
            HideArgument(value);
            if (!takeSource(name, name)) continue;
        }
        if (option->kind == ToolOption::kDirectory && !outcome) {
            struct stat st {};
            if (text.empty() || ::stat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                refuse(name + " " + text + ": no such folder");
        }
        values_[name] = text;
    }
    if (positional_.size() < minPositional_) refuse("missing arguments");
    if (positional_.size() > maxPositional_) {
        // Where a secret is one of the arguments, a misplaced one may be a secret too.
        bool secretArguments = false;
        for (const ToolOption& option : options_) secretArguments = secretArguments || option.positional >= 0;
        refuse(secretArguments ? "too many arguments: at most " + std::to_string(maxPositional_)
                               : "unexpected argument " + positional_[maxPositional_]);
    }
    if (outcome == 0) {
        std::fputs(usage_.c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (outcome) return UsageError(problem);
    return TakeSecretSources();
}

std::optional<int> ToolArgs::TakeSecretSources() {
    for (const ToolOption& option : options_) {
        if (option.kind != ToolOption::kSecret) continue;
        const std::string variable = EnvironmentName(option.name);
        const char* fromEnvironment = std::getenv(variable.c_str());
        if (fromEnvironment != nullptr && !values_.count(option.name) && !secretFiles_.count(option.name)) {
            values_[option.name] = fromEnvironment;
            fromEnvironment_.insert(option.name);
        }
        // Nothing the tool starts inherits it.
        ::unsetenv(variable.c_str());
        const auto file = secretFiles_.find(option.name);
        if (file == secretFiles_.end()) continue;
        std::string problem;
        const std::optional<std::string> secret = ReadSecretFile(file->second, &problem);
        if (!secret) {
            std::fprintf(stderr, "%s: %s%s: %s\n", program_.c_str(), option.name.c_str(), kFileSuffix, problem.c_str());
            return 2;
        }
        values_[option.name] = *secret;
    }
    return std::nullopt;
}

std::string ToolArgs::GivenAs(const std::string& name) const {
    if (!Has(name) || fromEnvironment_.count(name)) return "";
    return secretFiles_.count(name) ? name + kFileSuffix : name;
}

std::string ToolArgs::Get(const std::string& name, const std::string& fallback) const {
    const auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

bool ToolArgs::Number(const std::string& name, long low, long high, long& out) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return true;
    const std::string& text = it->second;
    char* end = nullptr;
    errno = 0;
    // strtol would also take leading blanks and a plus sign.
    const bool digits = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-');
    const long value = digits ? std::strtol(text.c_str(), &end, 10) : 0;
    if (!digits || errno != 0 || *end != '\0' || value < low || value > high) {
        UsageError(name + " must be a number from " + std::to_string(low) + " to " + std::to_string(high));
        return false;
    }
    out = value;
    return true;
}

}  // namespace platform
