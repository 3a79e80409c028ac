// ProxyMode::LoadRoutes of a rule file with 5,000 ranges: packed (Base64 decode, decrypt, gunzip,
// parse) and plain (parse only), and the container read alone, to show where the time goes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchmark_main.h"
#include "connect/proxy_mode.h"
#include "foundation/data_file.h"
#include "foundation/text.h"
#include "platform/fs.h"

namespace {

constexpr int kRanges = 5000;

// A folder with the same 5,000 ranges as rules/packed.rules and rules/plain.rules, removed at exit.
class RulesFolder {
public:
    RulesFolder() {
        char pattern[] = "/tmp/zorvane-rules-bench-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) std::abort();
        dir_ = made;
        platform::MakeDirs(dir_ + "/rules");
        std::string text = "#Bench,Bench,0,0,1,0\r\n";
        for (int i = 0; i < kRanges; ++i)
            text += std::to_string(11 + i / 256) + "." + std::to_string(i % 256) + ".0.0/16\r\n";
        if (!platform::WriteFileAtomic(PlainPath(), text)) std::abort();
        CFileBuilderCompressBase64 writer(Utf8ToWide(PackedPath()).c_str());
        if (!writer.Open(0, 0) || writer.Write(text.data(), static_cast<int>(text.size())) != kDataFileOk) std::abort();
    }
    ~RulesFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string PackedPath() const { return dir_ + "/rules/packed.rules"; }
    std::string PlainPath() const { return dir_ + "/rules/plain.rules"; }

private:
    std::string dir_;
};

RulesFolder& Folder() {
    static RulesFolder folder;
    return folder;
}

void LoadRoutesOf(benchmark::State& state, const std::string& path, int packed) {
    const std::wstring widePath = Utf8ToWide(path);
    for (auto _ : state) {
        ProxyMode mode;
        mode.path = widePath;
        mode.packed = packed;
        if (mode.LoadRoutes() != kRanges) state.SkipWithError("wrong number of ranges");
    }
    state.SetItemsProcessed(state.iterations() * kRanges);
}

void BM_LoadRoutesPacked(benchmark::State& state) {
    LoadRoutesOf(state, Folder().PackedPath(), 1);
}
BENCHMARK(BM_LoadRoutesPacked)->Unit(benchmark::kMicrosecond);

void BM_LoadRoutesPlain(benchmark::State& state) {
    LoadRoutesOf(state, Folder().PlainPath(), 0);
}
BENCHMARK(BM_LoadRoutesPlain)->Unit(benchmark::kMicrosecond);

// Decode, decrypt and gunzip without parsing.
void BM_ReadPackedContainer(benchmark::State& state) {
    const std::wstring path = Utf8ToWide(Folder().PackedPath());
    for (auto _ : state) {
        CFileBuilderCompressBase64 reader(path.c_str());
        reader.Open(1, 0);
        benchmark::DoNotOptimize(reader.Read());
    }
}
BENCHMARK(BM_ReadPackedContainer)->Unit(benchmark::kMicrosecond);

}  // namespace

ZORVANE_BENCHMARK_MAIN()
