// The settings loader on any config/config.ini: loading it, saving the settings back and loading
// again must settle: the file saved from what was loaded is saved again unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/ini.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/fs.h"

namespace {

std::string g_dir;
std::string g_path;

std::string SaveAndRead() {
    if (!SaveSettings()) std::abort();
    std::optional<std::string> text = platform::ReadFile(g_path);
    if (!text) std::abort();
    return *text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A private folder on a memory file system when there is one: every input is written twice.
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir = std::string(base) + "/zorvane-settings-fuzz-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    g_dir = dir;
    std::atexit([] { std::filesystem::remove_all(g_dir); });
    SetAppDir(Utf8ToWide(dir));
    CreateAppDirectories();
    g_path = WideToUtf8(GetSettingsFilePath());
    // No parsed copy is kept: each input is a new file that may share size and time with the last.
    SetIniSettleNsForTest(INT64_MAX);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!platform::WriteFileAtomic(g_path, std::string(reinterpret_cast<const char*>(data), size), 0600, true))
        std::abort();
    LoadSettings();
    const std::string first = SaveAndRead();
    LoadSettings();
    const std::string second = SaveAndRead();
    if (first != second) std::abort();
    return 0;
}
