// datafile-pack: packs a file into the data-file container the program reads.
//
//   datafile-pack --version 1|2|3 [--base64] IN OUT
//
// Version 1, 2 or 3 selects the key (version bytes 01, 02 or 03 followed by 01 01 01); --base64
// writes the gzip-and-Base64 variant (packed rule files), which takes only versions 1 and 2.
// OUT is replaced in one step: it is written beside itself and renamed.  Exit status: 0 done,
// 1 the files could not be read or written, 2 wrong arguments.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "foundation/data_file.h"
#include "platform/fs.h"
#include "platform/tool_args.h"

namespace {

constexpr char kUsage[] =
    "usage: datafile-pack --version 1|2|3 [--base64] IN OUT\n"
    "Packs the file IN into the data-file container OUT (config/agent.dat, packed rules/*.rules).\n"
    "  --version N  key version: 1, 2 or 3 (--base64 takes 1 or 2)\n"
    "  --base64     gzip the data and write the record as Base64 text (packed rule files)\n";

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

// The record a builder of this kind writes, made in memory: OUT is written by the one atomic writer.
template <class Builder>
int PackRecord(const unsigned char version[4], const std::string& data, std::string& record) {
    struct Packer : Builder {
        Packer() : Builder(L"") {}
        using Builder::EncodeRecord;
    } packer;
    packer.SetVersion(version);
    return packer.EncodeRecord(data.data(), data.size(), record) ? kDataFileOk : packer.GetLastError();
}

// Why IN could not be read: a folder or a file over the cap reads as missing.
std::string ReadProblem(const std::string& path, int error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return path + " is a folder, not a file";
        if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
        if (static_cast<uint64_t>(st.st_size) > kDataFileMaxBytes - kDataFileOverhead)
            return path + " is larger than the 64 MiB a container holds";
    }
    return "cannot read " + path + ": " + std::strerror(error);
}

}  // namespace

int main(int argc, char** argv) {
    platform::ToolArgs args("datafile-pack", kUsage, {{"--version"}, {"--base64", platform::ToolOption::kFlag}}, 2, 2);
    if (const auto status = args.Parse(argc, argv)) return *status;
    const bool base64 = args.Has("--base64");
    if (!args.Has("--version")) return args.UsageError("--version is required");
    const std::string versionText = args.Get("--version");
    if (versionText != "1" && versionText != "2" && versionText != "3")
        return args.UsageError("unknown version \"" + versionText + "\" (1, 2 or 3)");
    const int version = versionText[0] - '0';
    if (base64 && version == 3) return args.UsageError("--base64 takes version 1 or 2 (its reader refuses 3)");
    const std::string& in = args.positional()[0];
    const std::string& out = args.positional()[1];

    const std::optional<std::string> data = platform::ReadFile(in);
    if (!data) return Failure(ReadProblem(in, errno));
    if (data->size() > kDataFileMaxBytes - kDataFileOverhead)
        return Failure(in + " is larger than the 64 MiB a container holds");

    const unsigned char bytes[4] = {static_cast<unsigned char>(version), 1, 1, 1};
    std::string record;
    const int code = base64 ? PackRecord<CFileBuilderCompressBase64>(bytes, *data, record)
                            : PackRecord<CFileBuilder>(bytes, *data, record);
    if (code != kDataFileOk) return Failure(WriteErrorText(code));
    // OUT's folder may be one that others can write: the file beside it is made fresh under a name
    // nobody can foresee, never through a link or a file someone put there.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (!platform::WriteFileAtomic(out, record, 0666 & ~mask, true))
        return Failure("cannot create " + out + ": " + std::strerror(errno));
    return 0;
}
