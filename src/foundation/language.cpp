#include "foundation/language.h"

#include <libintl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <string_view>

#include "foundation/ini.h"
#include "foundation/lock.h"
#include "foundation/text.h"
#include "platform/fs.h"

std::vector<LanguageEntry> g_languageList;
NamedLock g_languageListLock;

namespace {

constexpr wchar_t kSection[] = L"basic";
constexpr size_t kSelectedBufferChars = 64;  // at most 63 characters are read
constexpr size_t kValueBufferChars = 500;    // at most 499 characters are read
constexpr size_t kNameChars = sizeof(LanguageEntry::name) / sizeof(wchar_t);
constexpr wchar_t kAutomaticName[] = L"Automatically assign lanaguage";
constexpr uint32_t kChineseSimplified = 2052;

struct LocaleName {
    uint32_t lcid;
    const char* name;
};

constexpr LocaleName kLocaleNames[] = {
    {1033, "en_US"}, {2057, "en_GB"}, {2052, "zh_CN"}, {1028, "zh_TW"}, {3076, "zh_HK"}, {1041, "ja_JP"},
    {1042, "ko_KR"}, {1031, "de_DE"}, {1036, "fr_FR"}, {3082, "es_ES"}, {1034, "es_ES"}, {1049, "ru_RU"},
    {1040, "it_IT"}, {1046, "pt_BR"}, {2070, "pt_PT"}, {1054, "th_TH"}, {1066, "vi_VN"}, {1057, "id_ID"},
    {1055, "tr_TR"}, {1045, "pl_PL"}, {1043, "nl_NL"}, {1025, "ar_SA"}, {1037, "he_IL"}, {1058, "uk_UA"},
};

// The current message language; 0 while the user's own settings decide.
std::atomic<uint32_t> g_messageLcid{0};
// The user's LANGUAGE from before we first replaced it (nullopt inside: it was not set), so that
// going back to the user's default really gives the user's settings.
std::optional<std::optional<std::string>> g_userLanguage;

std::wstring TrimSpaces(const std::wstring& text) {
    size_t first = text.find_first_not_of(L' ');
    if (first == std::wstring::npos) return std::wstring();
    size_t last = text.find_last_not_of(L' ');
    return text.substr(first, last - first + 1);
}

// The number the C library reads from the front of the text; 0 when there is none or it does
// not fit 32 bits.
uint32_t ParseLcid(const std::wstring& text) {
    errno = 0;
    wchar_t* end = nullptr;
    long value = std::wcstol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE) return 0;
    if (value < INT32_MIN || value > static_cast<long>(UINT32_MAX)) return 0;
    return static_cast<uint32_t>(value);
}

LanguageEntry MakeEntry(const std::wstring& name, uint32_t lcid, int selected) {
    LanguageEntry entry{};
    // UTF-32: every unit is a whole character, so the cut never splits one.
    size_t length = name.size() < kNameChars - 1 ? name.size() : kNameChars - 1;
    std::wmemcpy(entry.name, name.data(), length);
    entry.name[length] = L'\0';
    entry.lcid = lcid;
    entry.selected = selected;
    return entry;
}

// "lang<n>".  Not std::to_wstring: it formats through swprintf, which costs more than a lookup.
std::wstring LanguageKey(long n) {
    std::wstring key = L"lang";
    for (const char digit : std::to_string(n)) key += static_cast<wchar_t>(digit);
    return key;
}

bool IsPlainCLocale(const char* name) {
    return name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0;
}

// The catalogue folder and the domain InitLanguage bound; empty before.
std::string g_catalogueFolder;
std::string g_catalogueDomain;
// A catalogue folder below which nothing can be opened (every path fails with ENOTDIR).
constexpr char kNoCatalogues[] = "/dev/null";

// "de" of "de_DE.UTF-8@euro": what every name gettext derives from it starts with.
std::string_view LanguageOf(std::string_view name) {
    return name.substr(0, name.find_first_of("_.@"));
}

// The names gettext looks catalogues up by: none under the C locale, else the LANGUAGE list,
// else the locale's own name.
std::vector<std::string> ConsultedLanguages() {
    const char* locale = std::setlocale(LC_MESSAGES, nullptr);
    if (IsPlainCLocale(locale)) return {};
    const char* list = std::getenv("LANGUAGE");
    if (list == nullptr || *list == '\0') return {locale};
    std::vector<std::string> names;
    std::string_view rest(list);
    for (size_t colon = 0; colon != std::string_view::npos; rest.remove_prefix(colon + 1)) {
        colon = rest.find(':');
        names.emplace_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
    }
    return names;
}

// Whether a language of the list has a catalogue of the domain that is there but is no regular
// file within the cap (a FIFO, a link to a device, a huge file).
bool HasUnreadableCatalogue(const std::vector<std::string>& languages) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(g_catalogueFolder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (std::none_of(languages.begin(), languages.end(),
                         [&](const std::string& language) { return LanguageOf(language) == LanguageOf(name); }))
            continue;
        const std::string path = platform::JoinPath(it->path().string(), "LC_MESSAGES/" + g_catalogueDomain + ".mo");
        if (platform::FileExists(path) && !platform::ReadFile(path, kCatalogueMaxBytes)) return true;
    }
    return false;
}

// Binds the domain to the catalogue folder; to no catalogues at all while the language asked for
// has a catalogue that is no regular file within the cap, which libintl would open as it is: a
// FIFO would block it for ever, a link to /dev/zero read until memory runs out.  That language's
// texts are then the untranslated ones.
void BindCatalogues() {
    if (g_catalogueDomain.empty()) return;
    const bool usable = !HasUnreadableCatalogue(ConsultedLanguages());
    ::bindtextdomain(g_catalogueDomain.c_str(), usable ? g_catalogueFolder.c_str() : kNoCatalogues);
}

}  // namespace

const char* LcidToLocaleName(uint32_t lcid) {
    for (const LocaleName& entry : kLocaleNames) {
        if (entry.lcid == lcid) return entry.name;
    }
    return nullptr;
}

void SetMessageLocale(uint32_t lcid) {
    const char* name = LcidToLocaleName(lcid);
    if (name == nullptr) {
        if (g_userLanguage) {
            if (*g_userLanguage) {
                ::setenv("LANGUAGE", (*g_userLanguage)->c_str(), 1);
            } else {
                ::unsetenv("LANGUAGE");
            }
        }
        std::setlocale(LC_MESSAGES, "");
        g_messageLcid.store(0);
        BindCatalogues();
        return;
    }
    if (!g_userLanguage) {
        const char* user = std::getenv("LANGUAGE");
        g_userLanguage.emplace(user != nullptr ? std::optional<std::string>(user) : std::nullopt);
    }
    std::string language = name;
    language += ':';
    language.append(name, std::strchr(name, '_') - name);
    ::setenv("LANGUAGE", language.c_str(), 1);
    // gettext ignores LANGUAGE under the C locale; C.UTF-8 is always there in glibc.
    std::setlocale(LC_MESSAGES, "");
    if (IsPlainCLocale(std::setlocale(LC_MESSAGES, nullptr))) std::setlocale(LC_MESSAGES, "C.UTF-8");
    g_messageLcid.store(lcid);
    BindCatalogues();
}

uint32_t GetMessageLocale() {
    return g_messageLcid.load();
}

bool IsSimplifiedChineseLocale() {
    uint32_t lcid = g_messageLcid.load();
    if (lcid != 0) return lcid == kChineseSimplified;
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return std::strncmp(value, "zh_CN", 5) == 0;
    }
    return false;
}

int LoadLanguageList(const std::wstring& programFolder) {
    CIniNimbrelLab ini(programFolder.c_str(), L"language.ini");
    std::vector<LanguageEntry> list;
    if (ini.HoldContents()) {
        wchar_t text[kSelectedBufferChars];
        ini.GetStringToBuffer(kSection, L"selected", L"", text, kSelectedBufferChars);
        long selected = text[0] == L'\0' ? 1 : std::wcstol(text, nullptr, 10);

        long count = 0;
        while (ini.IsKeyExist(kSection, LanguageKey(count + 1).c_str())) ++count;
        // An entry is large (its name is a fixed buffer): room for all of them at once instead
        // of a copy of the list at each growth.
        list.reserve(static_cast<size_t>(count));
        for (long n = 1; n <= count; ++n) {
            const std::wstring key = LanguageKey(n);
            wchar_t value[kValueBufferChars];
            ini.GetStringToBuffer(kSection, key.c_str(), L"", value, kValueBufferChars);
            if (value[0] == L'\0') continue;
            std::vector<std::wstring> parts;
            SplitW(value, L",", parts, true);
            if (parts.size() != 2) continue;
            std::wstring name = TrimSpaces(parts[0]);
            std::wstring lcid = TrimSpaces(parts[1]);
            if (name.empty() || lcid.empty()) continue;
            list.push_back(MakeEntry(name, ParseLcid(lcid), n == selected ? 1 : 0));
        }
        if (list.empty()) list.push_back(MakeEntry(kAutomaticName, 0, 1));
    }
    ScopedLock guard(&g_languageListLock);
    g_languageList.swap(list);
    return static_cast<int>(g_languageList.size());
}

const LanguageEntry* GetSelectedLanguage() {
    ScopedLock guard(&g_languageListLock);
    for (const LanguageEntry& entry : g_languageList) {
        if (entry.selected) return &entry;
    }
    return g_languageList.empty() ? nullptr : &g_languageList.front();
}

void InitLanguage(const std::wstring& programFolder, const char* domain) {
    if (domain != nullptr && *domain != '\0') {
        g_catalogueFolder = platform::JoinPath(WideToUtf8(programFolder), "lang");
        g_catalogueDomain = domain;
        ::textdomain(domain);
        ::bind_textdomain_codeset(domain, "utf-8");
    }
    LoadLanguageList(programFolder);
    // Without a list the user's own settings stay as they are.
    if (const LanguageEntry* entry = GetSelectedLanguage()) SetMessageLocale(entry->lcid);
    else BindCatalogues();
}

const char* Gettext(const char* msgid) {
    // gettext("") would return the catalogue's header.
    if (msgid == nullptr || *msgid == '\0') return "";
    return ::gettext(msgid);
}

std::string GettextFormat(const char* msgid, const std::vector<std::string>& values) {
    const std::string text = Gettext(msgid);
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '%') {
            out += text[i++];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // %[N$][flags][width][.precision][length]conversion
        size_t j = i + 1, position = 0;
        size_t k = j;
        while (k < text.size() && k - j < 3 && std::isdigit(static_cast<unsigned char>(text[k]))) k++;
        if (k > j && k < text.size() && text[k] == '$') {
            position = std::stoul(text.substr(j, k - j));
            j = k + 1;
        }
        while (j < text.size() && std::strchr("-+ #0", text[j])) j++;
        while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) j++;
        while (j < text.size() && std::strchr("hlLqjzt", text[j])) j++;
        if (j < text.size() && std::strchr("sdiuc", text[j])) {
            const size_t index = position > 0 ? position - 1 : next++;
            if (index < values.size()) out += values[index];
            i = j + 1;
        } else {
            out += text[i++];
        }
    }
    return out;
}
