// The connect's firing of its events: CEventMgr::Fire over the items of a 256 KiB and a 1 MiB
// event.ini (every item ends a program that does not run), and one reading of the running
// processes beside it, which the firing takes once whatever the number of items (and again only
// after a message box, which these items never show).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchmark_main.h"
#include "connect/events.h"
#include "foundation/text.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace {

// A program folder whose config/event.ini holds at least `size` bytes of items, removed at exit.
class EventsFolder {
public:
    explicit EventsFolder(int64_t size) {
        char pattern[] = "/tmp/zorvane-events-bench-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) std::abort();
        dir_ = made;
        std::string text = "[basic]\n";
        for (int i = 1; static_cast<int64_t>(text.size()) < size; ++i) {
            const std::string n = std::to_string(i);
            text += "eventtype" + n + "=0\nactiontype" + n + "=0\nparam" + n + "=program" + n + ".exe\n";
        }
        platform::MakeDirs(dir_ + "/config");
        if (!platform::WriteFileAtomic(dir_ + "/config/event.ini", text)) std::abort();
    }
    ~EventsFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::wstring Wide() const { return Utf8ToWide(dir_); }

private:
    std::string dir_;
};

void BM_FireEvents(benchmark::State& state) {
    const EventsFolder folder(state.range(0));
    CEventMgr mgr;
    const int items = mgr.Load(folder.Wide().c_str());
    for (auto _ : state) {
        if (mgr.Fire(kEventBeforeConnect) != items) state.SkipWithError("fire");
    }
    state.counters["items"] = items;
    state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_FireEvents)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_ReadProcesses(benchmark::State& state) {
    for (auto _ : state) {
        platform::ProcessNames running({"zorvane-bench-none"});
        benchmark::DoNotOptimize(&running);
    }
    int processes = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
        processes += entry.path().filename().string().find_first_not_of("0123456789") == std::string::npos;
    state.counters["processes"] = processes;
}
BENCHMARK(BM_ReadProcesses)->Unit(benchmark::kMillisecond);

}  // namespace

ZORVANE_BENCHMARK_MAIN()
