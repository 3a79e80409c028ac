// datafile-pack: packs a file into the data-file container the program reads.
//
//   datafile-pack --version 1|2|3 [--base64] IN OUT
//
// Version 1, 2 or 3 selects the key (version bytes 01, 02 or 03 followed by 01 01 01); --base64
// writes the gzip-and-Base64 variant (packed rule files), which takes only versions 1 and 2.
// OUT is replaced in one step: it is written beside itself and renamed.  Exit status: 0 done,
// 1 the files could not be read or written, 2 wrong arguments.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/data_file.h"
#include "foundation/text.h"
#include "platform/fs.h"

namespace {

constexpr char kUsage[] =
    "usage: datafile-pack --version 1|2|3 [--base64] IN OUT\n"
    "  packs IN into the data-file container OUT\n"
    "  --version N  key version: 1, 2 or 3 (--base64 takes 1 or 2)\n"
    "  --base64     gzip the data and write the record as Base64 text (packed rule files)\n";

int UsageError(const std::string& message) {
    std::fprintf(stderr, "datafile-pack: %s\n%s", message.c_str(), kUsage);
    return 2;
}

int Failure(const std::string& message) {
    std::fprintf(stderr, "datafile-pack: %s\n", message.c_str());
    return 1;
}

std::string WriteErrorText(int code) {
    switch (code) {
    case kDataFileNoFile: return "cannot write the container (disk full, or larger than the 64 MiB a reader takes)";
    case kDataFileNoMemory: return "out of memory";
    case kDataFileBadLength: return "an empty file cannot be packed without --base64";
    case kDataFileBadVersion: return "this version cannot be read back in this form";
    default: return "packing failed with error " + std::to_string(code);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int version = 0;
    bool base64 = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--base64") {
            base64 = true;
        } else if (arg == "--version") {
            if (i + 1 >= argc) return UsageError("--version needs a value");
            const std::string value = argv[++i];
            if (value != "1" && value != "2" && value != "3")
                return UsageError("unknown version \"" + value + "\" (1, 2 or 3)");
            version = value[0] - '0';
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError("unknown option \"" + arg + "\"");
        } else {
            files.push_back(arg);
        }
    }
    if (version == 0) return UsageError("--version is required");
    if (files.size() != 2) return UsageError("expected IN and OUT");
    if (base64 && version == 3) return UsageError("--base64 takes version 1 or 2 (its reader refuses 3)");
    const std::string& in = files[0];
    const std::string& out = files[1];

    const std::optional<std::string> data = platform::ReadFile(in);
    if (!data) return Failure("cannot read " + in + ": " + std::strerror(errno));
    if (data->size() > kDataFileMaxBytes - kDataFileOverhead)
        return Failure(in + " is larger than the 64 MiB a container holds");

    const std::string temp = out + ".tmp-" + std::to_string(::getpid());
    int code;
    {
        auto builder = base64 ? std::make_unique<CFileBuilderCompressBase64>(Utf8ToWide(temp).c_str())
                              : std::make_unique<CFileBuilder>(Utf8ToWide(temp).c_str());
        const unsigned char bytes[4] = {static_cast<unsigned char>(version), 1, 1, 1};
        builder->SetVersion(bytes);
        if (!builder->Open(0, 0)) return Failure("cannot create " + temp + ": " + std::strerror(errno));
        code = builder->Write(data->data(), static_cast<int>(data->size()));
    }
    if (code != kDataFileOk) {
        ::unlink(temp.c_str());
        return Failure(WriteErrorText(code));
    }
    if (std::rename(temp.c_str(), out.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return Failure("cannot replace " + out + ": " + std::strerror(error));
    }
    return 0;
}
