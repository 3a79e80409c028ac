// LoadSettings and single INI reads on a settings file as the program writes it, plus the same
// reads right after a write (the file changed, so it is read again).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchmark_main.h"
#include "foundation/ini.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/fs.h"

namespace {

// A program folder with a filled-in config/config.ini, removed at exit.
class SettingsFolder {
public:
    SettingsFolder() {
        char pattern[] = "/tmp/zorvane-settings-bench-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) std::abort();
        dir_ = made;
        platform::MakeDirs(dir_ + "/config");
        SetAppDir(Utf8ToWide(dir_));
        {
            SettingsAccess settings = GetSettings();
            settings->SetDefaults();
            settings->username = L"someone@example.org";
            settings->password = L"a password";
            settings->rememberuser = true;
            settings->networkSettings.local_connection_name = L"Wired connection 1";
            settings->networkSettings.local_connection_ip = L"192.168.1.23";
            settings->networkSettings.local_connection_gateway = L"192.168.1.1";
            settings->LastUsedNodeId = 17;
        }
        if (!SaveSettings()) std::abort();
        // A few sections other parts of the program keep in the same file.
        CIni ini(Utf8ToWide(IniPath()).c_str());
        for (int s = 0; s < 4; ++s)
            for (int k = 0; k < 10; ++k)
                ini.WriteString((L"other" + std::to_wstring(s)).c_str(), (L"key" + std::to_wstring(k)).c_str(),
                                L"some value of moderate length");
    }
    ~SettingsFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string IniPath() const { return dir_ + "/config/config.ini"; }

private:
    std::string dir_;
};

SettingsFolder& Folder() {
    static SettingsFolder folder;
    return folder;
}

void BM_LoadSettings(benchmark::State& state) {
    Folder();
    for (auto _ : state) LoadSettings();
}
BENCHMARK(BM_LoadSettings);

void BM_IniGetString(benchmark::State& state) {
    CIni ini(Utf8ToWide(Folder().IniPath()).c_str());
    for (auto _ : state) benchmark::DoNotOptimize(ini.GetString(L"basic", L"LastUsedNodeId"));
}
BENCHMARK(BM_IniGetString);

// One key written, then the whole settings loaded: every load follows a change of the file.
void BM_WriteThenLoadSettings(benchmark::State& state) {
    CIni ini(Utf8ToWide(Folder().IniPath()).c_str());
    int n = 0;
    for (auto _ : state) {
        ini.WriteInt(L"other0", L"counter", ++n);
        LoadSettings();
    }
}
BENCHMARK(BM_WriteThenLoadSettings);

}  // namespace

ZORVANE_BENCHMARK_MAIN()
