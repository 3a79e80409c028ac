// The INI reader on any text: parsing, reading every section and key, and the properties the
// program relies on when it rewrites a file: text written back reads the same, and a value set
// reads back as set (line breaks turned to spaces) without disturbing any other key.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/ini.h"

namespace {

// Every value a reader can reach, by section and key as the document lists them.
using Snapshot = std::vector<std::pair<std::pair<std::string, std::string>, std::optional<std::string>>>;

Snapshot Read(const IniDocument& doc) {
    Snapshot out;
    for (const std::string& section : doc.SectionNames()) {
        if (!doc.HasSection(section)) std::abort();
        for (const std::string& key : doc.KeyNames(section)) out.push_back({{section, key}, doc.Get(section, key)});
    }
    return out;
}

void Check(bool condition) {
    if (!condition) std::abort();
}

// Names compare without regard to ASCII case, blanks around them ignored.
std::string Folded(const std::string& name) {
    const size_t first = name.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    std::string out = name.substr(first, name.find_last_not_of(" \t") - first + 1);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool SameName(const std::string& a, const std::string& b) {
    return Folded(a) == Folded(b);
}

std::string ExpectedValue(std::string value) {
    for (char& c : value)
        if (c == '\r' || c == '\n') c = ' ';
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string section = in.ConsumeRandomLengthString(64);
    const std::string key = in.ConsumeRandomLengthString(64);
    const std::string value = in.ConsumeRandomLengthString(256);
    const std::string text = in.ConsumeRemainingBytesAsString();

    IniDocument doc;
    doc.Parse(text);
    const Snapshot before = Read(doc);
    for (const auto& entry : before) Check(entry.second.has_value());

    // Written back unchanged, the text means the same.
    IniDocument again;
    again.Parse(doc.ToText());
    Check(Read(again) == before);
    Check(again.ToText() == doc.ToText());

    // One value set: it reads back, also after a rewrite, and nothing else changed.
    IniDocument edited;
    edited.Parse(text);
    if (edited.Set(section, key, value)) {
        Check(edited.Get(section, key) == ExpectedValue(value));
        IniDocument reread;
        reread.Parse(edited.ToText());
        Check(reread.Get(section, key) == ExpectedValue(value));
        for (const auto& [where, old] : before) {
            if (SameName(where.first, section) && SameName(where.second, key)) continue;
            Check(reread.Get(where.first, where.second) == old);
        }
    }

    if (edited.DeleteKey(section, key)) Check(!edited.Get(section, key).has_value());
    if (edited.DeleteSection(section)) Check(!edited.HasSection(section));

    // The share-link query splitter on the same text.
    std::vector<CKeyValuesA> pairs;
    const int count = ParseKeyValues(text, "=", "&", pairs);
    Check(count == static_cast<int>(pairs.size()));
    for (const CKeyValuesA& kv : pairs) Check(kv.key.find('&') == std::string::npos);
    return 0;
}
