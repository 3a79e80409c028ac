// A program folder of the fuzz target's own, for the readers that take their input from a file:
// made once on a memory file system when there is one, removed at exit.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/ini.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/fs.h"

namespace fuzz {

class ProgramFolder {
public:
    // Also the program folder GetAppDir gives.
    ProgramFolder() {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string dir = std::string(base) + "/zorvane-fuzz-XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) std::abort();
        path_ = dir;
        SetAppDir(Utf8ToWide(path_));
        if (!platform::MakeDirs(path_ + "/config") || !platform::MakeDirs(path_ + "/rules")) std::abort();
        // Each input is a new file that may share size and time with the last: no parsed copy is kept.
        SetIniSettleNsForTest(INT64_MAX);
    }
    ~ProgramFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

    const std::string& path() const { return path_; }
    std::wstring widePath() const { return Utf8ToWide(path_); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Replaces the file with exactly these bytes.
    void Write(const std::string& name, const std::string& bytes) const {
        if (!platform::WriteFileAtomic(*this / name, bytes, 0600, true)) std::abort();
    }

private:
    std::string path_;
};

// The one folder of the process.
inline ProgramFolder& Folder() {
    static ProgramFolder folder;
    return folder;
}

}  // namespace fuzz
