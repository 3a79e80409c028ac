#include "foundation/ini.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "foundation/text.h"
#include "platform/file_version.h"
#include "platform/fs.h"

namespace {

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
wchar_t AsciiLowerW(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool EqualsNoCaseW(const wchar_t* a, const wchar_t* b) {
    for (; *a && *b; ++a, ++b)
        if (AsciiLowerW(*a) != AsciiLowerW(*b)) return false;
    return *a == *b;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Blanks around names and values.  Tested directly: find_first_not_of(" \t") would search the
// set for every character.
std::string_view TrimView(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::string Trim(const std::string& s) {
    return std::string(TrimView(s));
}

// A name as lookups compare it: blanks around it dropped, ASCII letters in lower case.
void AppendFolded(std::string& out, std::string_view name) {
    const std::string_view trimmed = TrimView(name);
    const size_t at = out.size();
    out.resize(at + trimmed.size());
    std::transform(trimmed.begin(), trimmed.end(), out.begin() + static_cast<std::ptrdiff_t>(at), AsciiLower);
}

std::string Folded(std::string_view name) {
    std::string out;
    AppendFolded(out, name);
    return out;
}

// The hash of a key's folded name within the sections of one name (`first`).  Seeded per
// process, so a file cannot be made of keys that all land in one place of the index.
uint32_t KeyHash(std::string_view key, uint64_t first) {
    static const uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                                 reinterpret_cast<uintptr_t>(&seed);
    uint64_t h = seed ^ (first * 0x9E3779B97F4A7C15ull);
    for (const char c : TrimView(key)) h = (h ^ static_cast<unsigned char>(AsciiLower(c))) * 0x100000001B3ull;
    // splitmix64's finaliser: every bit of the text reaches the low bits the table uses.
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>(h ^ (h >> 31));
}

// Whether two names are the same as lookups compare them.
bool EqualFolded(std::string_view a, std::string_view b) {
    a = TrimView(a);
    b = TrimView(b);
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool IsQuote(char c) {
    return c == '"' || c == '\'';
}

// The value part of a key line as a reader sees it.
std::string ValueOfLine(std::string_view line) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return "";
    std::string_view v = TrimView(line.substr(eq + 1));
    if (v.size() >= 2 && IsQuote(v.front()) && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// The text written after "key=" so that reading it gives back exactly `value`.  A line break
// would end the line and let the value forge keys or sections, so it becomes a space.
std::string EncodeValue(std::string value) {
    for (char& c : value)
        if (c == '\r' || c == '\n') c = ' ';
    if (value.empty()) return value;
    bool blankEdge = value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t';
    bool quoted = value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front();
    if (blankEdge || quoted) return "\"" + value + "\"";
    return value;
}

// Names that a line of the file can hold and give back unchanged.
bool IsValidKey(const std::string& key) {
    if (key.empty()) return false;
    if (key.find_first_of("=\r\n") != std::string::npos) return false;
    return key.front() != '[' && key.front() != ';' && key.front() != '#';
}

bool IsValidSection(const std::string& section) {
    return section.find_first_of("]\r\n") == std::string::npos;
}

std::recursive_mutex& IniMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::string ToUtf8(const wchar_t* text) {
    return WideToUtf8(std::wstring_view(text));
}

wchar_t* DupWide(const std::wstring& text) {
    wchar_t* out = new wchar_t[text.size() + 1];
    std::wmemcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// strtoul-like: optional blanks and sign, optional 0x for base 16, digits until the first
// that does not fit; a minus negates, and an overflow saturates to all bits set.
unsigned ParseUnsigned(const std::wstring& text, int base) {
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
    if (base == 16 && i + 1 < text.size() && text[i] == L'0' && (text[i + 1] == L'x' || text[i + 1] == L'X')) i += 2;
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        wchar_t c = text[i];
        int digit;
        if (c >= L'0' && c <= L'9') digit = c - L'0';
        else if (c >= L'a' && c <= L'z') digit = c - L'a' + 10;
        else if (c >= L'A' && c <= L'Z') digit = c - L'A' + 10;
        else break;
        if (digit >= base) break;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (value > UINT32_MAX) {
            overflow = true;
            value = UINT32_MAX;
        }
    }
    if (overflow) return UINT32_MAX;
    uint32_t v = static_cast<uint32_t>(value);
    return negative ? 0u - v : v;
}

int NormaliseBase(int base) {
    return (base == 2 || base == 8 || base == 16) ? base : 10;
}

// Parsed files, kept while the file stays the same version, so a run of reads parses it once.
// A version read less than the settle time after the file's last change is not kept: a second
// change within the same tick of the file system's clock would leave the version unchanged.
constexpr int64_t kSettleNs = 10'000'000;
// Times without a sub-second part may come from a file system that keeps whole seconds.
constexpr int64_t kCoarseSettleNs = 2'000'000'000;
std::atomic<int64_t> g_settleNs{kSettleNs};
constexpr size_t kMaxCachedFiles = 64;

struct CachedFile {
    platform::FileVersion version;
    std::shared_ptr<const IniDocument> doc;
};

struct IniCache {
    std::mutex mutex;
    std::unordered_map<std::string, CachedFile> files;
    std::atomic<uint64_t> reads{0};
};

// Never destroyed: reads may still happen while the process exits.
IniCache& Cache() {
    static IniCache* cache = new IniCache;
    return *cache;
}

bool Settled(const platform::FileVersion& v, int64_t readStartNs) {
    constexpr int64_t kSecond = 1'000'000'000;
    const bool wholeSeconds = v.modifiedNs % kSecond == 0 && v.changedNs % kSecond == 0;
    const int64_t settle = g_settleNs.load(std::memory_order_relaxed);
    const int64_t needed = wholeSeconds ? std::max(settle, kCoarseSettleNs) : settle;
    return readStartNs - std::max(v.modifiedNs, v.changedNs) > needed;
}

void ForgetCached(const std::string& path) {
    IniCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.mutex);
    cache.files.erase(path);
}

// The parsed file (empty when missing or unreadable).  readable: false only when the file
// exists but could not be read; found: whether a file was read.
std::shared_ptr<const IniDocument> SharedDocument(const std::string& path, bool* readable = nullptr,
                                                  bool* found = nullptr) {
    if (readable) *readable = true;
    if (found) *found = true;
    IniCache& cache = Cache();
    if (std::optional<platform::FileVersion> version = platform::GetFileVersion(path)) {
        std::lock_guard<std::mutex> guard(cache.mutex);
        auto it = cache.files.find(path);
        if (it != cache.files.end() && it->second.version == *version) return it->second.doc;
    }
    // Taken before the file is opened: any change after this moment gives the file new times.
    const int64_t startedNs = platform::FileClockNowNs();
    platform::FileVersion version;
    std::optional<std::string> data = platform::ReadFileVersioned(path, &version, kIniMaxFileBytes);
    cache.reads.fetch_add(1, std::memory_order_relaxed);
    auto doc = std::make_shared<IniDocument>();
    if (!data) {
        if (readable) *readable = errno == ENOENT || errno == ENOTDIR;
        if (found) *found = false;
        doc->Parse("");
        ForgetCached(path);
        return doc;
    }
    doc->Parse(std::move(*data));
    if (Settled(version, startedNs)) {
        std::lock_guard<std::mutex> guard(cache.mutex);
        if (cache.files.size() >= kMaxCachedFiles && cache.files.count(path) == 0) cache.files.clear();
        cache.files[path] = CachedFile{version, doc};
    }
    return doc;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// IniDocument

IniDocument::Line IniDocument::Line::Written(std::string text, uint32_t keyLength) {
    Line l;
    l.written = std::make_shared<const std::string>(std::move(text));
    l.text = *l.written;
    l.keyLength = keyLength;
    return l;
}

void IniDocument::Parse(std::string text) {
    sections_.clear();
    sections_.push_back(Section{});  // lines before the first header
    source_ = std::make_shared<const std::string>(std::move(text));
    const std::string_view all(*source_);
    size_t pos = 0;
    bom_ = all.substr(0, 3) == "\xEF\xBB\xBF";
    if (bom_) pos = 3;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(pos, end - pos);
        pos = end + 1;
        // Every CR before the line feed goes ("\r\r\n" from a twice-converted file): one kept
        // would end the value and be lost when the file is written back.
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        size_t lead = 0;
        while (lead < line.size() && IsBlank(line[lead])) ++lead;
        const std::string_view t = line.substr(lead);
        if (!t.empty() && t.front() == '[') {
            const size_t close = t.find(']');
            Section s;
            s.name = std::string(
                TrimView(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
            s.header = std::string(line);
            s.hasHeader = true;
            sections_.push_back(std::move(s));
            continue;
        }
        Line l;
        l.text = line;
        if (!t.empty() && t.front() != ';' && t.front() != '#') {
            const size_t eq = t.find('=');
            if (eq != std::string_view::npos) {
                const std::string_view key = TrimView(t.substr(0, eq));
                l.keyBegin = static_cast<uint32_t>(key.data() - line.data());
                l.keyLength = static_cast<uint32_t>(key.size());
            }
        }
        sections_.back().lines.push_back(std::move(l));
    }
    Reindex();
}

void IniDocument::ReserveKeys(size_t keys) {
    if (keys * 2 <= keySlots_.size()) return;
    size_t size = 16;
    while (size < keys * 2) size *= 2;
    std::vector<KeySlot> old(size, KeySlot{0, 0, kNoSlot, 0});
    old.swap(keySlots_);
    const size_t mask = keySlots_.size() - 1;
    for (const KeySlot& slot : old) {
        if (slot.section == kNoSlot) continue;
        size_t i = slot.hash & mask;
        while (keySlots_[i].section != kNoSlot) i = (i + 1) & mask;
        keySlots_[i] = slot;
    }
}

void IniDocument::IndexLine(size_t first, size_t section, size_t line) {
    const Line& l = sections_[section].lines[line];
    if (!sections_[section].hasHeader || !l.HasKey()) return;
    ReserveKeys(keyCount_ + 1);
    const uint32_t hash = KeyHash(l.Key(), first);
    const size_t mask = keySlots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        KeySlot& slot = keySlots_[i];
        if (slot.section == kNoSlot) {
            slot = KeySlot{hash, static_cast<uint32_t>(first), static_cast<uint32_t>(section),
                           static_cast<uint32_t>(line)};
            ++keyCount_;
            return;
        }
        if (slot.hash == hash && slot.first == first &&
            EqualFolded(sections_[slot.section].lines[slot.line].Key(), l.Key()))
            return;
    }
}

void IniDocument::Reindex() {
    sectionIndex_.clear();
    keySlots_.clear();
    keyCount_ = 0;
    size_t lines = 0;
    for (const Section& s : sections_) lines += s.lines.size();
    ReserveKeys(lines);
    for (size_t i = 0; i < sections_.size(); ++i) {
        if (!sections_[i].hasHeader) continue;
        const size_t first = sectionIndex_.try_emplace(Folded(sections_[i].name), i).first->second;
        for (size_t j = 0; j < sections_[i].lines.size(); ++j) IndexLine(first, i, j);
    }
}

std::string IniDocument::ToText() const {
    // The mark goes back too: otherwise a second one, read as text of the first line, would
    // become the mark and that line would change its meaning.
    std::string out = bom_ ? "\xEF\xBB\xBF" : "";
    for (const Section& s : sections_) {
        if (s.hasHeader) out += s.header + "\n";
        for (const Line& l : s.lines) {
            out += l.text;
            out += '\n';
        }
    }
    return out;
}

bool IniDocument::Load(const std::string& path) {
    std::optional<std::string> data = platform::ReadFile(path, kIniMaxFileBytes);
    if (!data) {
        bool missing = errno == ENOENT || errno == ENOTDIR;
        Parse("");
        return missing;
    }
    Parse(std::move(*data));
    return true;
}

bool IniDocument::Save(const std::string& path, mode_t mode, bool forceMode) const {
    const bool saved = platform::WriteFileAtomic(path, ToText(), mode, forceMode);
    ForgetCached(path);
    return saved;
}

IniDocument::Section* IniDocument::FindSection(const std::string& name) {
    const auto it = sectionIndex_.find(Folded(name));
    return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

const IniDocument::Section* IniDocument::FindSection(const std::string& name) const {
    return const_cast<IniDocument*>(this)->FindSection(name);
}

std::optional<IniDocument::KeyAt> IniDocument::FindKey(const std::string& section, const std::string& key) const {
    const auto first = sectionIndex_.find(Folded(section));
    if (first == sectionIndex_.end() || keySlots_.empty()) return std::nullopt;
    const uint32_t hash = KeyHash(key, first->second);
    const size_t mask = keySlots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const KeySlot& slot = keySlots_[i];
        if (slot.section == kNoSlot) return std::nullopt;
        if (slot.hash == hash && slot.first == first->second &&
            EqualFolded(sections_[slot.section].lines[slot.line].Key(), key))
            return KeyAt{slot.section, slot.line};
    }
}

std::optional<std::string> IniDocument::Get(const std::string& section, const std::string& key) const {
    // A section may appear twice; the first key found in file order wins.
    const std::optional<KeyAt> at = FindKey(section, key);
    if (!at) return std::nullopt;
    return ValueOfLine(sections_[at->section].lines[at->line].text);
}

bool IniDocument::Set(const std::string& section, const std::string& key, const std::string& value) {
    std::string sec = Trim(section), k = Trim(key);
    if (!IsValidSection(sec) || !IsValidKey(k)) return false;

    if (const std::optional<KeyAt> at = FindKey(sec, k)) {
        Line& l = sections_[at->section].lines[at->line];
        // The file's spelling of the key stays.
        l = Line::Written(std::string(l.Key()) + "=" + EncodeValue(value), l.keyLength);
        return true;
    }
    const std::string text = k + "=" + EncodeValue(value);
    if (const auto it = sectionIndex_.find(Folded(sec)); it != sectionIndex_.end()) {
        // After the section's last key, so comments and blank lines that close it stay below.
        // Only lines without a key follow it, so no indexed line moves.
        Section& s = sections_[it->second];
        size_t at = s.lines.size();
        while (at > 0 && !s.lines[at - 1].HasKey()) --at;
        s.lines.insert(s.lines.begin() + static_cast<std::ptrdiff_t>(at),
                       Line::Written(text, static_cast<uint32_t>(k.size())));
        IndexLine(it->second, it->second, at);
        return true;
    }
    Section s;
    s.name = sec;
    s.header = "[" + sec + "]";
    s.hasHeader = true;
    s.lines.push_back(Line::Written(text, static_cast<uint32_t>(k.size())));
    sections_.push_back(std::move(s));
    sectionIndex_.try_emplace(Folded(sec), sections_.size() - 1);
    IndexLine(sections_.size() - 1, sections_.size() - 1, 0);
    return true;
}

bool IniDocument::DeleteKey(const std::string& section, const std::string& key) {
    if (!FindKey(section, key)) return false;
    const std::string sec = Folded(section), k = Folded(key);
    for (Section& s : sections_) {
        if (!s.hasHeader || Folded(s.name) != sec) continue;
        s.lines.erase(std::remove_if(s.lines.begin(), s.lines.end(),
                                     [&](const Line& l) { return l.HasKey() && Folded(l.Key()) == k; }),
                      s.lines.end());
    }
    Reindex();
    return true;
}

bool IniDocument::DeleteSection(const std::string& section) {
    if (FindSection(section) == nullptr) return false;
    const std::string sec = Folded(section);
    sections_.erase(std::remove_if(sections_.begin(), sections_.end(),
                                   [&](const Section& s) { return s.hasHeader && Folded(s.name) == sec; }),
                    sections_.end());
    Reindex();
    return true;
}

bool IniDocument::HasSection(const std::string& section) const {
    return FindSection(section) != nullptr;
}

std::vector<std::string> IniDocument::SectionNames() const {
    std::vector<std::string> names;
    // The index holds each name's first section; listing sections in file order keeps that order.
    for (size_t i = 0; i < sections_.size(); ++i) {
        if (!sections_[i].hasHeader) continue;
        const auto it = sectionIndex_.find(Folded(sections_[i].name));
        if (it != sectionIndex_.end() && it->second == i) names.push_back(sections_[i].name);
    }
    return names;
}

std::vector<std::string> IniDocument::KeyNames(const std::string& section) const {
    const std::string sec = Folded(section);
    std::vector<std::string> names;
    for (size_t i = 0; i < sections_.size(); ++i) {
        const Section& s = sections_[i];
        if (!s.hasHeader || Folded(s.name) != sec) continue;
        for (size_t j = 0; j < s.lines.size(); ++j) {
            if (!s.lines[j].HasKey()) continue;
            // Each key once, as its first line in file order spells it.
            const std::optional<KeyAt> at = FindKey(sec, std::string(s.lines[j].Key()));
            if (at && at->section == i && at->line == j) names.push_back(std::string(s.lines[j].Key()));
        }
    }
    return names;
}

// ---------------------------------------------------------------------------------------------
// IniFileLock

IniFileLock::IniFileLock() {
    IniMutex().lock();
}
IniFileLock::~IniFileLock() {
    IniMutex().unlock();
}

// ---------------------------------------------------------------------------------------------
// CIni

CIni::CIni(const wchar_t* path) {
    SetPathName(path);
}

CIni::~CIni() {
    delete[] path_;
}

void CIni::SetPathName(const wchar_t* path) {
    held_.reset();
    delete[] path_;
    path_ = path ? DupWide(path) : nullptr;
}

std::wstring CIni::GetPathName() const {
    return path_ ? std::wstring(path_) : std::wstring();
}

bool CIni::HoldContents() {
    held_.reset();
    if (!path_) return false;
    bool found = false;
    held_ = SharedDocument(ToUtf8(path_), nullptr, &found);
    return found;
}

std::shared_ptr<const IniDocument> CIni::Document() const {
    if (held_) return held_;
    // Unreadable reads as empty, as a missing file does.
    return SharedDocument(ToUtf8(path_));
}

std::optional<std::string> CIni::ReadValue(const wchar_t* section, const wchar_t* key) const {
    if (!path_ || !section || !key) return std::nullopt;
    return Document()->Get(ToUtf8(section), ToUtf8(key));
}

bool CIni::Modify(const std::function<Change(IniDocument&)>& change) {
    if (!path_) return false;
    held_.reset();
    IniFileLock lock;
    std::string path = ToUtf8(path_);
    bool readable = true;
    std::shared_ptr<const IniDocument> current = SharedDocument(path, &readable);
    // Never overwrite a file that exists but could not be read.
    if (!readable) return false;
    IniDocument doc = *current;
    switch (change(doc)) {
    case Change::kRefused: return false;
    case Change::kNone: return true;
    case Change::kChanged: break;
    }
    return doc.Save(path, createMode_);
}

// No length limit: the whole value is read at once, so no buffer has to grow.
wchar_t* CIni::GetStringDup(const wchar_t* section, const wchar_t* key, const wchar_t* def) const {
    std::optional<std::string> value = ReadValue(section, key);
    if (!value) return DupWide(def ? def : L"");
    return DupWide(Utf8ToWide(*value));
}

size_t CIni::GetStringToBuffer(const wchar_t* section, const wchar_t* key, const wchar_t* def, wchar_t* buffer,
                               size_t size) const {
    if (!buffer || size == 0) return 0;
    buffer[0] = L'\0';
    const std::wstring value = GetString(section, key, def);
    size_t length = value.size();
    size_t copied = std::min(length, size - 1);
    std::wmemcpy(buffer, value.data(), copied);
    buffer[copied] = L'\0';
    return std::min(length, size);
}

std::wstring CIni::GetString(const wchar_t* section, const wchar_t* key, const wchar_t* def) const {
    std::optional<std::string> value = ReadValue(section, key);
    if (!value) return def ? def : L"";
    // As a NUL-terminated copy would: the text ends at the first NUL.
    value->resize(std::strlen(value->c_str()));
    return Utf8ToWide(*value);
}

bool CIni::WriteString(const wchar_t* section, const wchar_t* key, const wchar_t* value) {
    if (!section || !key) return false;
    std::string s = ToUtf8(section), k = ToUtf8(key), v = value ? ToUtf8(value) : std::string();
    return Modify([&](IniDocument& doc) { return doc.Set(s, k, v) ? Change::kChanged : Change::kRefused; });
}

unsigned CIni::GetUInt(const wchar_t* section, const wchar_t* key, unsigned def, int base) const {
    std::wstring value = GetString(section, key, L"").substr(0, 63);
    if (value.empty()) return def;
    return ParseUnsigned(value, NormaliseBase(base));
}

bool CIni::GetBool(const wchar_t* section, const wchar_t* key, bool def) const {
    std::wstring value = GetString(section, key, L"").substr(0, 63);
    if (value.empty()) return def;
    if (EqualsNoCaseW(value.c_str(), L"true") || EqualsNoCaseW(value.c_str(), L"yes")) return true;
    return ParseUnsigned(value, 10) != 0;
}

bool CIni::WriteInt(const wchar_t* section, const wchar_t* key, int value, int base) {
    std::wstring text;
    if (base == 2 || base == 8 || base == 16) UIntToText(static_cast<unsigned>(value), text, base);
    else text = std::to_wstring(value);
    return WriteString(section, key, text.c_str());
}

bool CIni::WriteUInt(const wchar_t* section, const wchar_t* key, unsigned value, int base) {
    std::wstring text;
    UIntToText(value, text, base);
    return WriteString(section, key, text.c_str());
}

bool CIni::WriteBool(const wchar_t* section, const wchar_t* key, bool value) {
    return WriteString(section, key, value ? L"1" : L"0");
}

std::wstring CIni::SectionNameList() const {
    std::wstring list;
    if (!path_) return list;
    for (const std::string& name : Document()->SectionNames()) {
        list += Utf8ToWide(name);
        list += L'\0';
    }
    return list;
}

bool CIni::IsSectionExist(const wchar_t* section) const {
    if (!section) return false;
    std::wstring list = SectionNameList();
    list += L'\0';  // the empty text that ends the list
    return FindInMultiSz(list.c_str(), section) == 0;
}

bool CIni::IsKeyExist(const wchar_t* section, const wchar_t* key) const {
    if (!section || !key) return false;
    // The value as GetString would give it, compared with the sentinel without a wide copy of
    // every value: the sentinel is ASCII, and only ASCII bytes decode to ASCII characters.
    static const std::string sentinel = ToUtf8(kKeyExistSentinel);
    const std::optional<std::string> value = ReadValue(section, key);
    return value && std::string_view(value->c_str()) != sentinel;
}

size_t CIni::GetSectionNamesLength() const {
    return SectionNameList().size() + 2;
}

bool CIni::DeleteKey(const wchar_t* section, const wchar_t* key) {
    if (!section || !key) return false;
    std::string s = ToUtf8(section), k = ToUtf8(key);
    // A key that is not there is already deleted; the file is left alone.
    return Modify([&](IniDocument& doc) { return doc.DeleteKey(s, k) ? Change::kChanged : Change::kNone; });
}

bool CIni::DeleteSection(const wchar_t* section) {
    if (!section) return false;
    std::string s = ToUtf8(section);
    return Modify([&](IniDocument& doc) { return doc.DeleteSection(s) ? Change::kChanged : Change::kNone; });
}

uint64_t IniFileReadsForTest() {
    return Cache().reads.load();
}

int64_t SetIniSettleNsForTest(int64_t ns) {
    return g_settleNs.exchange(ns);
}

// ---------------------------------------------------------------------------------------------

CIniNimbrelLab::CIniNimbrelLab(const wchar_t* appDir, const wchar_t* fileName) {
    if (!appDir || !fileName) return;
    std::wstring path = appDir;
    path += L"/config/";
    path += fileName;
    SetPathName(path.c_str());
}

int ParseKeyValues(const std::string& text, const std::string& kvSep, const std::string& pairSep,
                   std::vector<CKeyValuesA>& out) {
    std::vector<std::string> parts;
    if (SplitA(text, pairSep, parts, true) == 0) return 0;
    for (const std::string& part : parts) {
        size_t at = kvSep.empty() ? std::string::npos : part.find(kvSep);
        if (at == std::string::npos) continue;
        CKeyValuesA kv;
        kv.key = part.substr(0, at);
        kv.value = part.substr(at + kvSep.size());
        out.push_back(std::move(kv));
    }
    return static_cast<int>(out.size());
}

void UIntToText(unsigned long long value, std::wstring& text, int base) {
    text.clear();
    if (base == 2) {
        if (value == 0) {
            text = L"0";
            return;
        }
        int top = 63;
        while (!((value >> top) & 1ULL)) --top;
        for (int bit = top; bit >= 0; --bit) text += ((value >> bit) & 1ULL) ? L'1' : L'0';
        return;
    }
    wchar_t buf[32];
    const wchar_t* format = base == 8 ? L"%llo" : base == 16 ? L"%llX" : L"%llu";
    std::swprintf(buf, sizeof buf / sizeof buf[0], format, value);
    text = buf;
}

int FindInMultiSz(const wchar_t* list, const wchar_t* name) {
    if (!list || !name) return 0;
    for (const wchar_t* p = list; *p; p += std::wcslen(p) + 1)
        if (EqualsNoCaseW(p, name)) return 0;
    return 1;
}
