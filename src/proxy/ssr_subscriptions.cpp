#include "proxy/ssr_subscriptions.h"

#include <cinttypes>
#include <cstdio>

#include "foundation/ini.h"
#include "foundation/text.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "proxy/engine_state.h"
#include "proxy/node_info.h"

namespace {

constexpr const char* kSection = "basic";
constexpr const wchar_t* kFileName = L"ssrsubscriptions.ini";
// Readers take at most this many characters of a numeric value.
constexpr size_t kMaxNumberText = 64;

std::vector<SSRSubscription>& List() {
    static std::vector<SSRSubscription> list;
    return list;
}

std::string NumberedKey(const char* name, int n) {
    return FormatStringA("%s%d", name, n);
}

// Unsigned decimal as the system's wcstoul reads it: leading blanks, an optional sign (a minus
// negates the unsigned value), digits up to the first other character, saturating at 2^32 - 1.
uint32_t ParseUnsigned(const std::string& full) {
    const std::string text = full.substr(0, kMaxNumberText);
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > UINT32_MAX) overflow = true, value = UINT32_MAX;
    }
    if (overflow) return UINT32_MAX;
    const auto result = static_cast<uint32_t>(value);
    return negative ? static_cast<uint32_t>(0u - result) : result;
}

bool SameUrl(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && ToUpperW(a) == ToUpperW(b);
}

SSRSubscription* Find(const std::wstring& url) {
    for (SSRSubscription& s : List())
        if (SameUrl(s.url, url)) return &s;
    return nullptr;
}

void CopyNode(SSRSubscription& s, const CNodeInfo& from) {
    const NodeSnapshot node = from.Snapshot();
    s.proxyType = node.type;
    s.server = node.host;
    s.serverPort = node.port;
    s.username = node.username;
    s.password = node.password;
    s.method = node.method;
    s.protocol = node.protocol;
    s.obfs = node.obfs;
    s.obfsParam = node.obfsParam;
    s.protocolParam = node.protocolParam;
}

}  // namespace

std::wstring GetSSRSubscriptionsPath() {
    std::wstring dir = GetProxyProgramDir();
    if (dir.empty()) {
        // Not initialised yet: the program folder is the executable's.
        dir = Utf8ToWide(platform::DirName(platform::ExecutablePath()));
    }
    while (dir.size() > 1 && dir.back() == L'/') dir.pop_back();
    return dir + L"/config/" + kFileName;
}

void LoadSSRSubscriptions() {
    IniDocument doc;
    if (!doc.Load(WideToUtf8(GetSSRSubscriptionsPath()))) return;
    auto text = [&](const char* name, int n) { return doc.Get(kSection, NumberedKey(name, n)).value_or(""); };
    auto number = [&](const char* name, int n) { return ParseUnsigned(text(name, n)); };

    for (int n = 1;; ++n) {
        // The list ends at the first number without these three keys.
        if (!doc.Get(kSection, NumberedKey("groupname", n)) || !doc.Get(kSection, NumberedKey("url", n)) ||
            !doc.Get(kSection, NumberedKey("recently_updated", n)))
            break;
        SSRSubscription s;
        s.groupName = Utf8ToWide(text("groupname", n));
        s.url = Utf8ToWide(text("url", n));
        s.recentlyUpdated = number("recently_updated", n);
        s.frequency = static_cast<int32_t>(number("frequency", n));
        s.defaultParamsOfObfs = Utf8ToWide(text("default_params_of_obfs", n));
        s.server = text("p_server", n);
        s.serverPort = static_cast<uint16_t>(number("p_server_port", n));
        s.proxyType = static_cast<int32_t>(number("p_type", n));
        s.username = text("p_username", n);
        s.password = text("p_password", n);
        s.protocol = text("p_protocol", n);
        s.protocolParam = text("p_protocolparam", n);
        s.obfs = text("p_obfs", n);
        s.obfsParam = text("p_obfsparam", n);
        s.method = text("p_method", n);
        if (!HasSSRSubscription(s.url)) List().push_back(std::move(s));
    }
}

bool SaveSSRSubscriptions() {
    const std::string path = WideToUtf8(GetSSRSubscriptionsPath());
    if (List().empty()) return platform::RemoveFile(path);

    IniDocument doc;
    int n = 0;
    for (const SSRSubscription& s : List()) {
        ++n;
        auto set = [&](const char* name, const std::string& value) { doc.Set(kSection, NumberedKey(name, n), value); };
        set("groupname", WideToUtf8(s.groupName));
        set("url", WideToUtf8(s.url));
        set("recently_updated", FormatStringA("%u", static_cast<uint32_t>(s.recentlyUpdated)));
        set("frequency", FormatStringA("%d", s.frequency));
        set("default_params_of_obfs", WideToUtf8(s.defaultParamsOfObfs));
        set("p_server", s.server);
        set("p_server_port", FormatStringA("%d", s.serverPort));
        set("p_type", FormatStringA("%d", s.proxyType));
        set("p_username", s.username);
        set("p_password", s.password);
        set("p_protocol", s.protocol);
        set("p_protocolparam", s.protocolParam);
        set("p_obfs", s.obfs);
        set("p_obfsparam", s.obfsParam);
        set("p_method", s.method);
    }
    const std::string dir = platform::DirName(path);
    if (!dir.empty() && !platform::MakeDirs(dir)) return false;
    // The whole file is replaced at once; it holds passwords, so 0600 even for an older file.
    return doc.Save(path, 0600, true);
}

bool HasSSRSubscription(const std::wstring& url) {
    return Find(url) != nullptr;
}

void AddSSRSubscription(const std::wstring& url, int32_t frequency, const std::wstring& defaultObfsParams,
                        const CNodeInfo* node) {
    if (HasSSRSubscription(url)) return;
    SSRSubscription s;
    s.url = url;
    s.frequency = frequency;
    s.defaultParamsOfObfs = defaultObfsParams;
    if (node != nullptr) CopyNode(s, *node);
    List().push_back(std::move(s));
    SaveSSRSubscriptions();
}

bool UpdateSSRSubscription(const std::wstring& url, int32_t frequency, const std::wstring& defaultObfsParams,
                           const CNodeInfo* node) {
    if (url.empty()) return false;
    SSRSubscription* s = Find(url);
    if (s == nullptr) return false;
    s->defaultParamsOfObfs = defaultObfsParams;
    s->frequency = frequency;
    if (node != nullptr) CopyNode(*s, *node);
    SaveSSRSubscriptions();
    return true;
}

bool RemoveSSRSubscription(const std::wstring& url) {
    auto& list = List();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (SameUrl(it->url, url)) {
            list.erase(it);
            SaveSSRSubscriptions();
            return true;
        }
    }
    return false;
}

std::vector<SSRSubscription>& GetSSRSubscriptions() {
    return List();
}
