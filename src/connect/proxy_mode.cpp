#include "connect/proxy_mode.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cwctype>
#include <string_view>

#include "foundation/data_file.h"
#include "foundation/language.h"
#include "foundation/text.h"

namespace {

constexpr size_t kMaxLineChars = 99;

std::string DottedText(uint32_t hostOrder) {
    char text[INET_ADDRSTRLEN];
    in_addr a{htonl(hostOrder)};
    return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "";
}

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(static_cast<wint_t>(x)) == std::towlower(static_cast<wint_t>(y));
           });
}

// The text before the first "\n", without a "\r" that ended it.  False when there is no "\n".
bool FirstLine(std::string_view text, std::string_view& line) {
    const size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return false;
    line = text.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

// atoi without its undefined overflow.
int DecimalField(const std::string& text) {
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || value < INT_MIN || value > INT_MAX) return 0;
    return static_cast<int>(value);
}

// One range line; null when the line is not an address with an optional prefix length.
std::unique_ptr<RuleRoute> ParseRangeLine(std::string_view line) {
    line = line.substr(0, kMaxLineChars);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return nullptr;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    std::string text(line);
    const int prefix = SplitCidrPrefix(text.data());
    uint32_t mask = 0;
    if (prefix < 0 || !PrefixToNetmask(prefix, mask)) return nullptr;
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return nullptr;
    auto route = std::make_unique<RuleRoute>();
    route->address = ntohl(parsed.s_addr) & ntohl(mask);
    route->addressText = DottedText(route->address);
    route->mask = mask;
    route->prefixLength = prefix;
    route->maskText = DottedText(ntohl(mask));
    return route;
}

std::unique_ptr<ProxyMode> BuiltInMode(const char* msgid, int type, int global) {
    auto mode = std::make_unique<ProxyMode>();
    mode->name = Utf8ToWide(Gettext(msgid));
    mode->name2 = mode->name;
    mode->type = type;
    mode->global = global;
    return mode;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ProxyMode

ProxyMode::~ProxyMode() {
    FreeRoutes();
}

void ProxyMode::FreeRoutes() {
    routes.clear();
}

int ProxyMode::LoadRoutes() {
    if (loaded) return static_cast<int>(routes.size());
    if (path.empty() || type == kTypeGlobal || IsBrowserOnly()) return 0;
    CFileBuilderCompressBase64 reader(path.c_str());
    reader.SetRawMode(packed ? 0 : 1);
    const char* data = reader.Open(1, 0) ? reader.Read() : nullptr;
    if (data != nullptr && reader.GetPayloadSize() > 0) {
        std::string_view text(data, static_cast<size_t>(reader.GetPayloadSize()));
        const size_t header = text.find('\n');
        text = header == std::string_view::npos ? std::string_view() : text.substr(header + 1);
        while (!text.empty()) {
            const size_t end = std::min(text.find('\n'), text.size());
            std::unique_ptr<RuleRoute> route = ParseRangeLine(text.substr(0, end));
            text.remove_prefix(std::min(end + 1, text.size()));
            if (!route) continue;
            const uint32_t address = route->address;
            routes.try_emplace(address, std::move(route));
        }
    }
    loaded = true;
    return static_cast<int>(routes.size());
}

// ---------------------------------------------------------------------------------------------
// CProxyModeMgr

CProxyModeMgr::CProxyModeMgr() {
    modes_.push_back(BuiltInMode("Global wide", ProxyMode::kTypeGlobal, 1));
    modes_.push_back(BuiltInMode("Web Browser only(Global)", ProxyMode::kTypeBrowserGlobal, 0));
    modes_.push_back(BuiltInMode("Web Browser only(Skip Chinese sites)", ProxyMode::kTypeBrowserSkipChinese, 0));
}

CProxyModeMgr::~CProxyModeMgr() = default;

int CProxyModeMgr::LoadRuleFiles(const wchar_t* programFolder, int loadNow) {
    if (programFolder == nullptr || rulesLoaded_) return 0;
    programFolder_ = programFolder;
    const std::string folder = WideToUtf8(programFolder_) + "/rules";
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            constexpr std::string_view kSuffix = ".rules";
            if (name.size() < kSuffix.size() ||
                name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
                continue;
            // Regular files only (links followed): a folder or a FIFO is no rule file.
            struct stat st;
            if (::stat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            names.push_back(name);
        }
        ::closedir(dir);
    }
    // The settings keep the chosen mode by index: the same files must give the same order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) AddRulesFile(programFolder_ + L"/rules/" + Utf8ToWide(name), loadNow);
    if (!names.empty()) rulesLoaded_ = 1;
    return GetModeCount();
}

int CProxyModeMgr::AddRulesFile(const std::wstring& path, int loadNow) {
    ProxyMode* mode = ParseRulesHeader(path);
    if (mode != nullptr && loadNow) mode->LoadRoutes();
    return 1;
}

int CProxyModeMgr::IsPackedRulesFile(const std::wstring& path) {
    CFileBuilder reader(path.c_str());
    reader.SetRawMode(1);
    if (!reader.Open(1, 0)) return 1;
    const char* data = reader.Read();
    if (data == nullptr) return 1;
    std::string_view line;
    if (!FirstLine(std::string_view(data, static_cast<size_t>(reader.GetPayloadSize())), line)) return 1;
    return !line.empty() && line[0] == '#' ? 0 : 1;
}

ProxyMode* CProxyModeMgr::ParseRulesHeader(const std::wstring& path) {
    const int packed = IsPackedRulesFile(path);
    CFileBuilderCompressBase64 reader(path.c_str());
    reader.SetRawMode(packed ? 0 : 1);
    if (!reader.Open(1, 0)) return nullptr;
    const char* data = reader.Read();
    if (data == nullptr || reader.GetPayloadSize() <= 0) return nullptr;

    std::string_view header;
    if (!FirstLine(std::string_view(data, static_cast<size_t>(reader.GetPayloadSize())), header)) return nullptr;
    if (header.size() < 2 || header[0] != '#') return nullptr;
    std::vector<std::string> fields;
    SplitA(std::string(header.substr(1)), ",", fields, true);
    if (fields.size() != 6) return nullptr;

    auto mode = std::make_unique<ProxyMode>();
    mode->path = path;
    mode->packed = packed;
    mode->name = Utf8ToWide(fields[0]);
    mode->name2 = Utf8ToWide(fields[1]);
    mode->global = fields[2] == "1";
    mode->rulesDirect = fields[3] == "1";
    const int type = DecimalField(fields[4]);
    mode->type = type == ProxyMode::kTypeRules2 ? ProxyMode::kTypeRules2 : ProxyMode::kTypeRules;
    if (mode->name.empty() || mode->name2.empty()) return nullptr;
    ProxyMode* added = mode.get();
    return AddMode(std::move(mode)) ? added : nullptr;
}

bool CProxyModeMgr::AddMode(std::unique_ptr<ProxyMode> mode) {
    if (!mode || ModeExists(mode->name, mode->name2)) return false;
    modes_.push_back(std::move(mode));
    return true;
}

int CProxyModeMgr::ModeExists(const std::wstring& name, const std::wstring& name2) const {
    for (const auto& mode : modes_)
        if (EqualsNoCase(mode->name, name) && EqualsNoCase(mode->name2, name2)) return 1;
    return 0;
}

void CProxyModeMgr::SetCurrentIndex(int index) {
    if (index >= 0 && index < GetModeCount()) currentIndex_ = index;
}

ProxyMode* CProxyModeMgr::GetCurrentMode() {
    if (currentIndex_ < 0 || currentIndex_ >= GetModeCount()) currentIndex_ = 0;
    return modes_[static_cast<size_t>(currentIndex_)].get();
}

ProxyMode* CProxyModeMgr::GetMode(int index) const {
    return index >= 0 && index < GetModeCount() ? modes_[static_cast<size_t>(index)].get() : nullptr;
}
