// Every reader of outside input on 1 MB and 10 MB of it: the files of the program folder (the
// settings, the events, additional routes and language list, rule files plain and packed, the
// data-file container and the provider configuration), the provider's and the country lookups'
// replies, HTTP response headers and URLs, share links single and in a batch, and the text helpers
// they lean on.  Each row's input is made once, before it is timed.
//
// After the rows a verdict: a reader is linear enough when its 10 MB row takes well under a second
// (at most 100 ms per MB) and no more than 20 times its 1 MB row.  The program exits with 1 when
// a reader misses it, so a row that turned quadratic is seen at once (--benchmark_filter=/1048576
// checks the 1 MB rows alone: a quadratic reader takes seconds there already).  The figures mean
// something on a Release build and a quiet machine; with --benchmark_repetitions=N the fastest of
// the N runs of a row counts.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "account/agent_config.h"
#include "account/billing_api.h"
#include "account/country.h"
#include "account/json_lenient.h"
#include "account/json_reply.h"
#include "account/link_batch.h"
#include "account/share_link.h"
#include "connect/additional_route.h"
#include "connect/events.h"
#include "connect/proxy_mode.h"
#include "foundation/data_file.h"
#include "foundation/http_client.h"
#include "foundation/ini.h"
#include "foundation/language.h"
#include "foundation/settings.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "platform/fs.h"
#include "proxy/node_info.h"

namespace {

constexpr int64_t kMB = 1 << 20;

// A program folder of its own, removed at exit.  Every read parses its file again: no parsed copy
// of an INI file is kept between rounds.
class BenchFolder {
public:
    BenchFolder() {
        char pattern[] = "/tmp/zorvane-readers-bench-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) std::abort();
        dir_ = made;
        platform::MakeDirs(dir_ + "/config");
        platform::MakeDirs(dir_ + "/rules");
        SetAppDir(Utf8ToWide(dir_));
        SetIniSettleNsForTest(INT64_MAX);
    }
    ~BenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string operator/(const std::string& name) const { return dir_ + "/" + name; }
    std::wstring Wide() const { return Utf8ToWide(dir_); }
    void Write(const std::string& name, const std::string& bytes) const {
        if (!platform::WriteFileAtomic(*this / name, bytes)) std::abort();
    }

private:
    std::string dir_;
};

BenchFolder& Folder() {
    static BenchFolder folder;
    return folder;
}

int64_t Size(const benchmark::State& state) {
    return state.range(0);
}

// Lines made by line(i) for i = 1, 2, ... until the text holds at least `size` bytes.
template <typename Line>
std::string Repeat(int64_t size, const std::string& head, Line line) {
    std::string text = head;
    for (int i = 1; static_cast<int64_t>(text.size()) < size; ++i) text += line(i);
    return text;
}

std::string Dotted(int i) {
    return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255);
}

void Finish(benchmark::State& state, int64_t bytes) {
    state.SetBytesProcessed(state.iterations() * bytes);
}

// ---- Text helpers ----

void BM_ReplaceAllShorter(benchmark::State& state) {
    const std::string text = Repeat(Size(state), "", [](int) { return std::string("auth_compatible_"); });
    for (auto _ : state) {
        std::string copy = text;
        ReplaceAll(copy, "_compatible", "");
        benchmark::DoNotOptimize(copy.data());
    }
    Finish(state, static_cast<int64_t>(text.size()));
}

void BM_ReplaceAllLonger(benchmark::State& state) {
    const std::string text = Repeat(Size(state), "", [](int) { return std::string("line\n"); });
    for (auto _ : state) {
        std::string copy = text;
        ReplaceAll(copy, "\n", "\r\n");
        benchmark::DoNotOptimize(copy.data());
    }
    Finish(state, static_cast<int64_t>(text.size()));
}

// ---- Files of the program folder ----

void BM_SettingsFile(benchmark::State& state) {
    // The program's own keys among many others.
    const std::string text = Repeat(Size(state), "[basic]\nusername=someone\nDelayedConnect=5\n",
                                    [](int i) { return "other" + std::to_string(i) + "=some value\n"; });
    Folder().Write("config/config.ini", text);
    for (auto _ : state) LoadSettings();
    Finish(state, static_cast<int64_t>(text.size()));
}

void BM_EventsFile(benchmark::State& state) {
    const std::string text = Repeat(Size(state), "[basic]\n", [](int i) {
        const std::string n = std::to_string(i);
        return "eventtype" + n + "=0\nactiontype" + n + "=0\nparam" + n + "=program" + n + ".exe\n";
    });
    Folder().Write("config/event.ini", text);
    for (auto _ : state) {
        CEventMgr mgr;
        if (mgr.Load(Folder().Wide().c_str()) < 1000) state.SkipWithError("load");
    }
    Finish(state, static_cast<int64_t>(text.size()));
}

void BM_AdditionalRoutesFile(benchmark::State& state) {
    const std::string text = Repeat(Size(state), "[basic]\n", [](int i) {
        const std::string n = std::to_string(i);
        return "ip" + n + "=" + Dotted(i) + "\naction" + n + "=1\n";
    });
    Folder().Write("config/additionalroute.ini", text);
    for (auto _ : state) {
        CAdditionalRouteMgr mgr;
        if (mgr.Load() < 1000) state.SkipWithError("load");
    }
    Finish(state, static_cast<int64_t>(text.size()));
}

void BM_LanguageList(benchmark::State& state) {
    const std::string text = Repeat(Size(state), "[basic]\nselected=2\n", [](int i) {
        const std::string n = std::to_string(i);
        return "lang" + n + "=Language " + n + ",1033\n";
    });
    Folder().Write("config/language.ini", text);
    for (auto _ : state)
        if (LoadLanguageList(Folder().Wide()) < 1000) state.SkipWithError("load");
    Finish(state, static_cast<int64_t>(text.size()));
}

std::string RulesText(int64_t size) {
    return Repeat(size, "#Bench,Bench,0,0,1,0\r\n", [](int i) { return Dotted(i) + "/32\r\n"; });
}

void LoadRules(benchmark::State& state, const std::string& name) {
    for (auto _ : state) {
        CProxyModeMgr mgr;
        if (mgr.AddRulesFile(Utf8ToWide(Folder() / ("rules/" + name)), 1) != 1 || mgr.GetModeCount() != 4 ||
            mgr.GetMode(3)->routes.size() < 1000)
            state.SkipWithError("load");
    }
}

void BM_RuleFilePlain(benchmark::State& state) {
    const std::string text = RulesText(Size(state));
    Folder().Write("rules/plain.rules", text);
    LoadRules(state, "plain.rules");
    Finish(state, static_cast<int64_t>(text.size()));
}

template <typename Builder>
void Pack(const std::string& name, const std::string& text) {
    Builder writer(Utf8ToWide(Folder() / name).c_str());
    if (writer.Open(0, 0) != 1 || writer.Write(text.data(), static_cast<int>(text.size())) != kDataFileOk) std::abort();
}

void BM_RuleFilePacked(benchmark::State& state) {
    const std::string text = RulesText(Size(state));
    Pack<CFileBuilderCompressBase64>("rules/packed.rules", text);
    LoadRules(state, "packed.rules");
    Finish(state, static_cast<int64_t>(text.size()));
}

template <typename Builder>
void ReadContainer(benchmark::State& state) {
    const std::string text = Repeat(Size(state), "", [](int i) { return "line " + std::to_string(i) + "\n"; });
    Pack<Builder>("config/container.dat", text);
    for (auto _ : state) {
        Builder reader(Utf8ToWide(Folder() / "config/container.dat").c_str());
        if (reader.Open(1, 0) != 1 || reader.Read() == nullptr) state.SkipWithError("read");
    }
    Finish(state, static_cast<int64_t>(text.size()));
}

void BM_DataFilePlain(benchmark::State& state) {
    ReadContainer<CFileBuilder>(state);
}

void BM_DataFileBase64(benchmark::State& state) {
    ReadContainer<CFileBuilderCompressBase64>(state);
}

void BM_ProviderConfiguration(benchmark::State& state) {
    const std::string text = Repeat(Size(state), "{\"softname\":\"Provider\"",
                                    [](int i) { return ",\"extra" + std::to_string(i) + "\":\"a value\""; }) +
                             "}";
    Pack<CFileBuilder>("config/agent.dat", text);
    for (auto _ : state)
        if (LoadAgentConfig(Folder().Wide()) != 1) state.SkipWithError("load");
    Finish(state, static_cast<int64_t>(text.size()));
}

// ---- Replies ----

std::string Node(int i, const std::string& protocol) {
    const std::string n = std::to_string(i);
    return "{\"type\":6,\"port\":8388,\"name\":\"Node " + n + "\",\"hostname\":\"node" + n +
           ".example.net\",\"password\":\"secret\",\"method\":\"aes-256-cfb\",\"protocol\":\"" + protocol +
           "\",\"obfs\":\"http_simple_compatible\",\"obfsparam\":\"\",\"group_name\":\"Group\"}";
}

void ParseNodeList(benchmark::State& state, const std::string& reply) {
    for (auto _ : state) {
        std::vector<ProxyListEntry> entries;
        std::string error;
        if (!ParseProxyListReplyText(reply, entries, error) || entries.empty()) state.SkipWithError("parse");
        benchmark::DoNotOptimize(entries.data());
    }
    Finish(state, static_cast<int64_t>(reply.size()));
}

void BM_BillingNodeList(benchmark::State& state) {
    const std::string reply = Repeat(Size(state), "{\"errcode\":0,\"proxylist\":[[" + Node(0, "origin"),
                                     [](int i) { return "," + Node(i, "auth_sha1_v4_compatible"); }) +
                              "]]}";
    ParseNodeList(state, reply);
}

// One node whose protocol is nearly the whole reply, made of "_compatible" endings to strip.
void BM_BillingCompatibleStripping(benchmark::State& state) {
    const std::string protocol = Repeat(Size(state), "", [](int) { return std::string("auth_compatible_"); });
    ParseNodeList(state, "{\"errcode\":0,\"proxylist\":[[" + Node(0, protocol) + "]]}");
}

void BM_BillingLoginReply(benchmark::State& state) {
    const std::string reply = Repeat(Size(state), "{\"errcode\":0,\"token\":123",
                                     [](int i) { return ",\"k" + std::to_string(i) + "\":[1,\"x\",{}]"; }) +
                              "}";
    for (auto _ : state) {
        uint32_t token = 0;
        std::string error;
        if (!ParseLoginReplyText(reply, token, error)) state.SkipWithError("parse");
    }
    Finish(state, static_cast<int64_t>(reply.size()));
}

void BM_LenientJson(benchmark::State& state) {
    const std::string text =
        Repeat(Size(state), "[0",
               [](int i) { return ",{\"n\":" + std::to_string(i) + ",\"s\":\"text\",\"b\":true}"; }) +
        "]";
    for (auto _ : state) {
        Json::Value root;
        if (!JsonParseText(text.data(), text.data() + text.size(), root)) state.SkipWithError("parse");
        int64_t sum = 0;
        for (const Json::Value& v : root) sum += JsonReadInt64(JsonMember(v, "n")) + JsonReadFlag(JsonMember(v, "b"));
        benchmark::DoNotOptimize(sum);
    }
    Finish(state, static_cast<int64_t>(text.size()));
}

void BM_CountryReply(benchmark::State& state) {
    const std::string body = Repeat(Size(state), "{\"status\":\"success\",\"countryCode\":\"JP\"",
                                    [](int i) { return ",\"pad" + std::to_string(i) + "\":\"padding\""; }) +
                             "}";
    for (auto _ : state) {
        std::string code, name, region;
        if (!ParseCountryReply(CountryService::kJsonB, body, code, name, region)) state.SkipWithError("parse");
    }
    Finish(state, static_cast<int64_t>(body.size()));
}

void BM_HttpResponseHeaders(benchmark::State& state) {
    const std::string raw = Repeat(Size(state), "HTTP/1.1 200 OK\r\n",
                                   [](int i) { return "X-Header-" + std::to_string(i) + ": some value\r\n"; });
    for (auto _ : state) {
        const std::vector<HttpClient::Header> headers = ParseResponseHeaders(raw);
        if (headers.size() < 1000) state.SkipWithError("parse");
    }
    Finish(state, static_cast<int64_t>(raw.size()));
}

void BM_ParseUrl(benchmark::State& state) {
    const std::string url =
        Repeat(Size(state), "http://user:pw@example.net:8080/", [](int) { return std::string("a/b?c=d&"); });
    for (auto _ : state) {
        std::string path, host;
        int service = 0;
        uint16_t port = 0;
        benchmark::DoNotOptimize(ParseUrl(path, url.c_str(), service, host, port));
    }
    Finish(state, static_cast<int64_t>(url.size()));
}

// ---- Share links ----

void BM_ShareLink(benchmark::State& state) {
    const std::string link = "ss://" + Base64Encode(std::string("aes-256-cfb:pass")) + "@192.0.2.10:8388#" +
                             Repeat(Size(state), "", [](int) { return std::string("Node%20name%2C"); });
    for (auto _ : state) {
        std::unique_ptr<CNodeInfo> node = ParseShareLink(link);
        if (!node) state.SkipWithError("parse");
    }
    Finish(state, static_cast<int64_t>(link.size()));
}

void BM_BatchLinksCrlf(benchmark::State& state) {
    const std::string link = "ss://" + Base64Encode(std::string("aes-256-cfb:pass@192.0.2.10:8388"));
    const std::string text = Repeat(Size(state), "", [&](int) { return link + "\r\n"; });
    for (auto _ : state) {
        const std::vector<std::string> links = SplitBatchLinks(text);
        if (links.size() < 1000) state.SkipWithError("split");
    }
    Finish(state, static_cast<int64_t>(text.size()));
}

// Rows at 1 MB and 10 MB, in milliseconds.
#define READER(fn) BENCHMARK(fn)->Arg(kMB)->Arg(10 * kMB)->Unit(benchmark::kMillisecond)
READER(BM_ReplaceAllShorter);
READER(BM_ReplaceAllLonger);
READER(BM_SettingsFile);
READER(BM_EventsFile);
READER(BM_AdditionalRoutesFile);
READER(BM_LanguageList);
READER(BM_RuleFilePlain);
READER(BM_RuleFilePacked);
READER(BM_DataFilePlain);
READER(BM_DataFileBase64);
READER(BM_ProviderConfiguration);
READER(BM_BillingNodeList);
READER(BM_BillingCompatibleStripping);
READER(BM_BillingLoginReply);
READER(BM_LenientJson);
READER(BM_CountryReply);
READER(BM_HttpResponseHeaders);
READER(BM_ParseUrl);
READER(BM_ShareLink);
READER(BM_BatchLinksCrlf);

// The console output, plus the seconds per round of every row by reader and size.
class VerdictReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            const std::string name = run.benchmark_name();
            const size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            const int64_t bytes = std::stoll(name.substr(slash + 1, name.find('/', slash + 1) - slash - 1));
            // The rows are in ms; of repetitions (--benchmark_repetitions) the fastest counts, the
            // one least disturbed by the rest of the machine.
            const double seconds = run.GetAdjustedRealTime() / 1e3;
            auto [at, added] = seconds_[name.substr(0, slash)].try_emplace(bytes, seconds);
            if (!added) at->second = std::min(at->second, seconds);
        }
        for (const Run& run : runs)
            if (run.error_occurred) failed_.push_back(run.benchmark_name() + ": " + run.error_message);
    }

    // Prints what missed the mark; true when nothing did.
    bool Verdict() const {
        bool ok = failed_.empty();
        for (const std::string& f : failed_) std::fprintf(stderr, "FAILED %s\n", f.c_str());
        for (const auto& [reader, rows] : seconds_) {
            for (const auto& [bytes, seconds] : rows) {
                const double perMB = seconds / (static_cast<double>(bytes) / kMB);
                if (perMB > 0.1) {
                    std::fprintf(stderr, "NOT LINEAR %s: %.3f s for %lld bytes (%.0f ms per MB, at most 100)\n",
                                 reader.c_str(), seconds, static_cast<long long>(bytes), perMB * 1e3);
                    ok = false;
                }
            }
            const auto small = rows.find(kMB), large = rows.find(10 * kMB);
            if (small != rows.end() && large != rows.end() && large->second > 20 * small->second) {
                std::fprintf(stderr, "NOT LINEAR %s: 10 MB takes %.1f times as long as 1 MB (at most 20)\n",
                             reader.c_str(), large->second / small->second);
                ok = false;
            }
        }
        std::fprintf(stderr, ok ? "every reader linear\n" : "some reader is not linear\n");
        return ok;
    }

private:
    std::map<std::string, std::map<int64_t, double>> seconds_;
    std::vector<std::string> failed_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    Folder();
    VerdictReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.Verdict() ? 0 : 1;
}
