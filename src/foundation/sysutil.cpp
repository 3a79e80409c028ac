#include "foundation/sysutil.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>

#include "foundation/text.h"
#include "platform/file_info.h"
#include "platform/fs.h"
#include "platform/icmp.h"
#include "platform/name_lookup.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "platform/tcp_table.h"

namespace {

constexpr char kAppTitle[] = "Zorvane";

std::atomic<IMessageBoxHandler*> g_messageBoxHandler{nullptr};

std::mutex g_screenMutex;
std::function<std::pair<int, int>()> g_screenSizeProvider;

// Id of the first button of the box type.
int FirstButton(unsigned type) {
    switch (type & 0x0Fu) {
    case 2: return 3;         // abort, retry, ignore
    case 3: return IDYES;     // yes, no, cancel
    case 4: return IDYES;     // yes, no
    case 5: return 4;         // retry, cancel
    case 6: return IDCANCEL;  // cancel, try again, continue
    default: return IDOK;     // ok; ok, cancel
    }
}

std::pair<int, int> ScreenSize() {
    std::function<std::pair<int, int>()> provider;
    {
        std::lock_guard<std::mutex> lock(g_screenMutex);
        provider = g_screenSizeProvider;
    }
    return provider ? provider() : std::pair<int, int>(0, 0);
}

// Identifier of this process's echo requests; random so that two instances do not take each
// other's replies.
uint16_t EchoId() {
    static const uint16_t id = [] {
        std::random_device rd;
        return static_cast<uint16_t>(rd());
    }();
    return id;
}

std::atomic<uint16_t> g_echoSequence{0};

bool IsSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool IsHostChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u)) return true;
    return std::strchr("-._~%!$&'()*+,;=", c) != nullptr;
}

bool IsIpv6LiteralChar(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

int ServiceOfScheme(const std::string& scheme) {
    static const struct {
        const char* scheme;
        int service;
    } kServices[] = {
        {"ftp", kUrlServiceFtp},       {"gopher", kUrlServiceGopher}, {"http", kUrlServiceHttp},
        {"https", kUrlServiceHttps},   {"file", kUrlServiceFile},     {"news", kUrlServiceNews},
        {"mailto", kUrlServiceMailto},
    };
    for (const auto& s : kServices)
        if (scheme == s.scheme) return s.service;
    return kUrlServiceUnknown;
}

uint16_t DefaultPort(const std::string& scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    if (scheme == "ftp") return 21;
    if (scheme == "gopher") return 70;
    return 0;
}

bool NeedsHost(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "gopher";
}

// Port text of 1 to 5 digits, 1..65535.
bool ParsePort(const std::string& text, uint16_t& port) {
    uint64_t value = 0;
    if (!ParseDecimalDigits(text, 5, 65535, value) || value == 0) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// A scheme name (a letter, then letters, digits, "+", "-" or ".") followed by "://".
bool StartsWithScheme(const std::string& url) {
    const size_t end = url.find("://");
    if (end == std::string::npos || end == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (size_t i = 0; i < end; ++i)
        if (!IsSchemeChar(url[i])) return false;
    return true;
}

bool CrackUrlInto(const std::string& url, UrlComponents& out) {
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == ' ') return false;
    }
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (size_t i = 0; i < colon; ++i) {
        if (!IsSchemeChar(url[i])) return false;
        out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
    }

    std::string rest = url.substr(colon + 1);
    const size_t fragment = rest.find('#');
    if (fragment != std::string::npos) rest.resize(fragment);  // never sent to a server

    if (rest.compare(0, 2, "//") != 0) {
        // mailto:, news: and the like carry no authority.
        if (NeedsHost(out.scheme)) return false;
        out.path = rest;
        return true;
    }

    const size_t authorityEnd = rest.find_first_of("/?", 2);
    const std::string authority =
        rest.substr(2, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - 2);
    std::string path = authorityEnd == std::string::npos ? std::string() : rest.substr(authorityEnd);

    std::string hostPort = authority;
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string userInfo = authority.substr(0, at);
        hostPort = authority.substr(at + 1);
        const size_t sep = userInfo.find(':');
        out.userName = userInfo.substr(0, sep);
        if (sep != std::string::npos) out.password = userInfo.substr(sep + 1);
    }

    std::string portText;
    bool hasPort = false;
    if (!hostPort.empty() && hostPort[0] == '[') {
        const size_t close = hostPort.find(']');
        if (close == std::string::npos) return false;
        out.host = hostPort.substr(1, close - 1);
        if (out.host.find(':') == std::string::npos) return false;
        for (char c : out.host)
            if (!IsIpv6LiteralChar(c)) return false;
        const std::string after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        const size_t portSep = hostPort.find(':');
        out.host = hostPort.substr(0, portSep);
        if (portSep != std::string::npos) {
            hasPort = true;
            portText = hostPort.substr(portSep + 1);
        }
        for (char c : out.host)
            if (!IsHostChar(c)) return false;
    }
    if (out.host.empty() && NeedsHost(out.scheme)) return false;

    out.port = DefaultPort(out.scheme);
    // "host:" with nothing after the colon keeps the default port.
    if (hasPort && !portText.empty() && !ParsePort(portText, out.port)) return false;

    if (path.empty() || path[0] == '?') path.insert(0, "/");
    out.path = path;
    return true;
}

}  // namespace

void SetMessageBoxHandler(IMessageBoxHandler* handler) {
    g_messageBoxHandler.store(handler);
}

int AppMessageBox(const char* utf8Text, unsigned type) {
    return AppMessageBox(utf8Text, type, kAppTitle);
}

int AppMessageBox(const char* utf8Text, unsigned type, const char* utf8Title) {
    const std::string text = utf8Text ? utf8Text : "";
    const std::string title = utf8Title ? utf8Title : kAppTitle;
    if (IMessageBoxHandler* handler = g_messageBoxHandler.load()) return handler->Show(title, text, type);
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    return FirstButton(type);
}

const ProxyTypeName g_proxyTypeNames[] = {
    {3, "HTTP", "HTTP", L"HTTP"},    {4, "SOCKS 4/4a", "S4", L"SOCKS 4/4a"}, {5, "SOCKS 5", "S5", L"SOCKS 5"},
    {6, "SR", "SR", L"SHADOWSOCKS"}, {-1, nullptr, nullptr, nullptr},
};

namespace {
const ProxyTypeName* FindProxyType(int id) {
    if (id == -1) return nullptr;
    for (const ProxyTypeName* p = g_proxyTypeNames; p->id != -1; ++p)
        if (p->id == id) return p;
    return nullptr;
}
}  // namespace

const wchar_t* GetProxyTypeNameW(int id) {
    const ProxyTypeName* p = FindProxyType(id);
    return p ? p->wideName : L"Unkown Type";
}

const char* GetProxyTypeNameA(int id, bool shortName) {
    const ProxyTypeName* p = FindProxyType(id);
    if (!p) return "N/A";
    return shortName ? p->shortName : p->longName;
}

int LatencyToLevel(int latencyMs) {
    if (latencyMs <= 0) return 0;
    if (latencyMs <= 100) return 5;
    if (latencyMs <= 200) return 4;
    if (latencyMs <= 300) return 3;
    if (latencyMs <= 400) return 2;
    return 1;
}

uint32_t LevelToColor(int level) {
    switch (level) {
    case 1: return 0x4A86FF;
    case 2: return 0x5BA4FF;
    case 3: return 0xAED2FF;
    case 4: return 0xA2FF9F;
    case 5: return 0x38FF32;
    default: return 0xFFFFFF;
    }
}

uint32_t LatencyToColor(int latencyMs) {
    return LevelToColor(LatencyToLevel(latencyMs));
}

namespace {

// getaddrinfo() cannot be called off; the cancellable lookup is taken only where a caller can.
std::optional<uint32_t> ResolveIPv4(const char* host, const std::atomic<bool>* cancel) {
    if (!cancel) return platform::ResolveIPv4(host);
    platform::LookupOptions options;
    options.family = AF_INET;
    options.cancel = cancel;
    std::vector<std::string> addresses;
    in_addr address{};
    if (platform::LookupHostAddresses(host, options, addresses) != platform::LookupStatus::kFound ||
        inet_pton(AF_INET, addresses.front().c_str(), &address) != 1)
        return std::nullopt;
    return address.s_addr;
}

}  // namespace

std::string ResolveHostToIp(const char* host, const std::atomic<bool>* cancel) {
    if (!host) return "";
    const auto address = ResolveIPv4(host, cancel);
    return address ? platform::IPv4ToText(*address) : std::string();
}

bool IcmpPing(PingResult* result, int ttl, int timeoutMs, int payloadSize, const char* host,
              const std::atomic<bool>* cancel) {
    if (!host || payloadSize < 0) return false;
    const auto address = ResolveIPv4(host, cancel);
    if (!address) return false;
    const std::string payload(static_cast<size_t>(payloadSize), 'E');
    platform::IcmpEchoReply reply;
    if (!platform::IcmpEcho(*address, EchoId(), g_echoSequence.fetch_add(1), ttl, payload, timeoutMs, &reply, nullptr,
                            cancel))
        return false;
    if (reply.payload != payload) return false;
    if (result) {
        result->address = reply.address;
        result->roundTripTime = reply.roundTripMs;
    }
    return true;
}

uint16_t FindFreeTcpPort() {
    constexpr uint16_t kFirst = 16666;
    constexpr int kCount = 100;
    const auto used = platform::TcpLocalPortsInUse();
    for (int i = 0; i < kCount; ++i) {
        const auto port = static_cast<uint16_t>(kFirst + i);
        // Without the tables, only a bind that succeeds shows the port is free.
        const bool free = used ? used->count(port) == 0 : platform::TcpPortBindable(port);
        if (free) return port;
    }
    return 0;
}

bool AuthorizeAppInFirewall(const char* programPath, const char* name) {
    return programPath && *programPath && name && *name;
}

bool AuthorizeAppInFirewall(const wchar_t* programPath, const wchar_t* name) {
    return programPath && *programPath && name && *name;
}

int SetServiceRunning(unsigned access, ServiceHandle manager, const wchar_t* serviceName, bool start, bool autoStart) {
    return SetServiceRunning(serviceName, start, autoStart);
}

int SetServiceRunning(const wchar_t* serviceName, bool start, bool autoStart) {
    return serviceName && *serviceName ? 1 : 0;
}

int SetServiceStartType(ServiceHandle service, ServiceHandle manager, bool autoStart) {
    return 1;
}

void FindProcessIdsByName(const std::string& exeName, std::vector<pid_t>& ids) {
    const auto found = platform::FindProcessIdsByProgramName(exeName);
    ids.insert(ids.end(), found.begin(), found.end());
}

int KillProcessesByName(const std::string& exeName) {
    platform::ProcessNames running({exeName});
    return KillProcessesByName(running, exeName);
}

void FindProcessIdsByName(const platform::ProcessNames& running, const std::string& exeName, std::vector<pid_t>& ids) {
    const auto found = running.Find(exeName);
    ids.insert(ids.end(), found.begin(), found.end());
}

int KillProcessesByName(platform::ProcessNames& running, const std::string& exeName) {
    constexpr int kGraceMs = 1000;
    return running.Terminate(exeName, kGraceMs);
}

bool IsVistaOrGreater() {
    return true;
}
bool IsWin7OrGreater() {
    return true;
}
bool IsVista() {
    return false;
}
bool Is64BitWindows() {
    return platform::Is64BitMachine();
}

void SetScreenSizeProvider(std::function<std::pair<int, int>()> provider) {
    std::lock_guard<std::mutex> lock(g_screenMutex);
    g_screenSizeProvider = std::move(provider);
}

int GetScreenWidth() {
    return ScreenSize().first;
}
int GetScreenHeight() {
    return ScreenSize().second;
}

bool GetAppDataPath(std::string& path) {
    const std::string dir = platform::UserDataDir();
    if (dir.empty() || !platform::MakeDirs(dir, 0700)) return false;
    path = dir;
    return true;
}

bool CrackUrl(uint16_t* port, const char* url, UrlComponents* components, int* service) {
    UrlComponents parts;
    const bool ok = url && CrackUrlInto(url, parts);
    if (service) *service = ok ? ServiceOfScheme(parts.scheme) : kUrlServiceUnknown;
    if (!ok) return false;
    if (port) *port = parts.port;
    if (components) *components = std::move(parts);
    return true;
}

bool ParseUrl(std::string& path, const char* url, int& service, std::string& host, uint16_t& port) {
    constexpr size_t kMaxPart = 2083;
    path.clear();
    host.clear();
    port = 0;
    service = kUrlServiceUnknown;
    if (!url) return false;
    std::string full = url;
    // Only a scheme at the very start counts: a "://" further on belongs to the host, the user
    // information or the path ("hthttp:e*/z/:pw@[::1]://80/path" names no scheme).
    if (!StartsWithScheme(full)) full.insert(0, "http://");
    UrlComponents parts;
    int cracked = kUrlServiceUnknown;
    if (!CrackUrl(nullptr, full.c_str(), &parts, &cracked)) return false;
    // A request needs a server: an unknown scheme or an empty host gives none.
    if (cracked == kUrlServiceUnknown || parts.host.empty()) return false;
    if (parts.host.size() > kMaxPart || parts.path.size() > kMaxPart) return false;
    path = parts.path;
    host = parts.host;
    port = parts.port;
    service = cracked;
    return true;
}

void CFileVersionInfo::Reset() {
    for (std::string* s :
         {&companyName_, &fileDescription_, &fileVersion_, &internalName_, &legalCopyright_, &originalFileName_,
          &productName_, &productVersion_, &comments_, &legalTrademarks_, &privateBuild_, &specialBuild_})
        s->clear();
    accessed_ = modified_ = changed_ = 0;
}

bool CFileVersionInfo::Create(const char* path) {
    Reset();
    if (!path || !*path) return false;
    const std::string self = platform::ExecutablePath();
    if (!platform::IsSameFile(path, self)) return false;
    const std::string name = platform::BaseName(self);
    productName_ = kAppTitle;
    fileDescription_ = kAppTitle;
    productVersion_ = kZorvaneVersion;
    fileVersion_ = kZorvaneVersion;
    internalName_ = name;
    originalFileName_ = name;
    if (const auto stamps = platform::GetFileStamps(path)) {
        accessed_ = stamps->accessed;
        modified_ = stamps->modified;
        changed_ = stamps->changed;
    }
    return true;
}

bool GetProductVersionOrUnknown(const char* file, char* text, size_t size) {
    CFileVersionInfo info;
    const bool found = file && info.Create(file) && !info.GetProductVersion().empty();
    const std::string version = found ? info.GetProductVersion() : std::string("Unknown");
    if (text && size > 0) {
        const size_t n = std::min(version.size(), size - 1);
        std::memcpy(text, version.data(), n);
        text[n] = '\0';
    }
    return found;
}

// Filled from Linux facts in the fields the crash report has always shown: the distribution's
// name for the OS name, the kernel name (uname) for the edition, "Linux" for the platform, the
// kernel release numbers for the version, the kernel's version string for the service pack.
CGetWindowsVer::CGetWindowsVer() {
    const platform::KernelInfo kernel = platform::GetKernelInfo();
    osName_ = platform::OsPrettyName();
    kernelName_ = kernel.sysname.empty() ? std::string("Linux") : kernel.sysname;
    kernelVersion_ = kernel.version;
    std::sscanf(kernel.release.c_str(), "%d.%d.%d", &major_, &minor_, &patch_);
    is64_ = platform::Is64BitMachine();
}

const char* CGetWindowsVer::GetOsName() {
    // One buffer per thread, so concurrent callers do not write over each other's text.
    thread_local char buffer[1000];
    std::snprintf(buffer, sizeof buffer, "%s %s %s %d.%d.%d %s %s", osName_.c_str(), kernelName_.c_str(), "Linux",
                  major_, minor_, patch_, kernelVersion_.c_str(), is64_ ? "x64" : "x32");
    return buffer;
}
