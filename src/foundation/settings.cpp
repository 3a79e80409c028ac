#include "foundation/settings.h"

#include <sys/stat.h>

#include <vector>

#include "foundation/crash_report.h"
#include "foundation/ini.h"
#include "foundation/text.h"
#include "platform/fs.h"
#include "platform/paths.h"

AppSettings g_settings;
std::wstring g_modulePath;
std::wstring g_appDir;
std::wstring g_settingsProfile = L"config";

namespace {

constexpr const wchar_t* kSection = L"basic";
constexpr const char* kSectionA = "basic";
// Text values are read with this limit, as they always were.
constexpr size_t kTextLimit = 1024;

}  // namespace

std::recursive_mutex& SettingsMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

SettingsAccess GetSettings() {
    return SettingsAccess();
}

void AppSettings::SetDefaults() {
    startup = false;
    AutomaticallyEstablishConnection = false;
    AutomaticHideWindow = true;
    dns_type = 2;
    liststyle = 0;
    proxyengine = 0;
    bEnableSysWideProxy = false;
    bGlobalMode = false;
    bUseOnlinePac = false;
    rememberuser = false;
    autologin = false;
    appenabled = true;
    defaultportindex = -1;
    testurl = kBuiltinTestUrl;
    last_proxymode_index = 0;
    bRegenerateIVForSSUDP = false;
    bIsFirstRunApp = true;
    DelayedConnect = 10;
    LastUsedNodeId = 0;

    NetworkSettings& n = networkSettings;
    n.RecommendedProxyDNS = true;
    n.public_dns1 = kDefaultPrimaryDns;
    n.public_dns2 = kDefaultSecondaryDns;
    n.local_connection_dns_is_dhcp = true;
    n.local_connection_shortest_r_directhop = false;
    n.local_connection_shortest_r_ifindex = -1;
    n.local_connection_index = 0;
    n.tap_connection_index = 0;
    n.bDontProxyUDP = false;
    n.nDNSAdviseProxy = 0;
    n.ForceProxyDNSServer = true;
}

void AppSettings::EnsurePrimaryDns() {
    networkSettings.RecommendedProxyDNS = true;
    if (networkSettings.public_dns1.empty()) networkSettings.public_dns1 = kDefaultPrimaryDns;
}

int InitAppPaths() {
    std::lock_guard<std::recursive_mutex> lock(SettingsMutex());
    g_modulePath = Utf8ToWide(platform::ExecutablePath());
    size_t slash = g_modulePath.find_last_of(L'/');
    g_appDir = slash == std::wstring::npos ? g_modulePath : g_modulePath.substr(0, slash);
    return 1;
}

void SetAppDir(const std::wstring& dir) {
    std::lock_guard<std::recursive_mutex> lock(SettingsMutex());
    g_appDir = dir;
}

const std::wstring& GetAppDir() {
    return g_appDir;
}
const std::wstring& GetModuleFilePath() {
    return g_modulePath;
}

void CreateAppDirectories() {
    // Relative to the program folder, whatever the current directory is.
    const std::string appDir = WideToUtf8(GetAppDir());
    for (const char* name : {"log", "config", "temp"}) platform::MakeDirs(platform::JoinPath(appDir, name));
    // Crash reports hold stack memory: their folder is root's alone, also when it was there before.
    ::chmod(platform::JoinPath(appDir, "log").c_str(), kLogFolderMode);
    const std::string dataDir = platform::UserDataDir();
    if (!dataDir.empty()) platform::MakeDirs(platform::JoinPath(dataDir, "QuarnelData/log"));
}

std::wstring GetSettingsFilePath() {
    std::lock_guard<std::recursive_mutex> lock(SettingsMutex());
    const std::wstring& profile = g_settingsProfile.empty() ? std::wstring(L"settings") : g_settingsProfile;
    return g_appDir + L"/config/" + profile + L".ini";
}

namespace {

// Reads one section through a CIni that holds the file's contents, so every key of one load
// comes from the same parse of the file.
class SettingsReader {
public:
    SettingsReader(const CIni& ini, const wchar_t* section) : ini_(ini), section_(section) {}

    void Bool(const wchar_t* key, bool& field, bool def) { field = ini_.GetBool(section_, key, def); }
    void Int(const wchar_t* key, int& field, int def) {
        field = static_cast<int>(ini_.GetUInt(section_, key, static_cast<unsigned>(def), 10));
    }
    void UInt(const wchar_t* key, unsigned& field, unsigned def) { field = ini_.GetUInt(section_, key, def, 10); }
    std::wstring Text(const wchar_t* key, const wchar_t* def = L"") {
        std::vector<wchar_t> buffer(kTextLimit);
        ini_.GetStringToBuffer(section_, key, def, buffer.data(), buffer.size());
        return buffer.data();
    }
    void Text(const wchar_t* key, std::wstring& field) { field = Text(key); }
    // Base64 of the UTF-8 text; an empty value leaves the field as it is.
    void Secret(const wchar_t* key, std::wstring& field) {
        std::wstring stored = Text(key);
        if (stored.empty()) return;
        field = Utf8ToWide(Base64Decode(WideToUtf8(stored)));
    }
    bool HasSection() const { return ini_.IsSectionExist(section_); }
    // An empty value keeps the built-in one too: an endpoint is never blank.
    void Endpoint(const wchar_t* key, std::wstring& field) {
        std::wstring value = Text(key);
        if (!value.empty()) field = value;
    }

private:
    const CIni& ini_;
    const wchar_t* section_;
};

void LoadEndpoints(const CIni& ini, EndpointSettings& e) {
    e = EndpointSettings();
    SettingsReader r(ini, L"endpoints");
    if (!r.HasSection()) return;
    r.Endpoint(L"billing_origin", e.billing_origin);
    r.Endpoint(L"account_token", e.account_token);
    r.Endpoint(L"lookup_plain_origin", e.lookup_plain_origin);
    r.Endpoint(L"lookup_json_a_origin", e.lookup_json_a_origin);
    r.Endpoint(L"lookup_json_b_origin", e.lookup_json_b_origin);
    r.Endpoint(L"lookup_json_c_origin", e.lookup_json_c_origin);
    for (int i = 0; i < 3; ++i)
        r.Endpoint(FormatStringW(L"address_check_url_%d", i + 1).c_str(), e.address_check_urls[i]);
    for (int i = 0; i < 4; ++i) {
        r.Endpoint(FormatStringW(L"tcp_test_url_%d", i + 1).c_str(), e.tcp_test_urls[i]);
        r.Endpoint(FormatStringW(L"udp_test_host_%d", i + 1).c_str(), e.udp_test_hosts[i]);
        r.Endpoint(FormatStringW(L"udp_test_dns_%d", i + 1).c_str(), e.udp_test_dns[i]);
    }
}

class SettingsWriter {
public:
    explicit SettingsWriter(IniDocument& doc) : doc_(doc) {}

    void Bool(const char* key, bool value) { doc_.Set(kSectionA, key, value ? "1" : "0"); }
    void Int(const char* key, int value) { doc_.Set(kSectionA, key, std::to_string(value)); }
    void UInt(const char* key, unsigned value) { doc_.Set(kSectionA, key, std::to_string(value)); }
    void Text(const char* key, const std::wstring& value) { doc_.Set(kSectionA, key, WideToUtf8(value)); }
    void Secret(const char* key, const std::wstring& value) {
        if (value.empty()) return;
        std::string encoded = Base64Encode(WideToUtf8(value));
        if (!encoded.empty()) doc_.Set(kSectionA, key, encoded);
    }
    void Remove(const char* key) { doc_.DeleteKey(kSectionA, key); }

private:
    IniDocument& doc_;
};

}  // namespace

void LoadSettings() {
    std::lock_guard<std::recursive_mutex> lock(SettingsMutex());
    AppSettings& s = g_settings;
    NetworkSettings& n = s.networkSettings;
    s.strUserExtendPacFile = g_appDir + L"/config/userpac.txt";

    CIni ini(GetSettingsFilePath().c_str());
    ini.HoldContents();
    LoadEndpoints(ini, s.endpoints);
    SettingsReader r(ini, kSection);
    if (!r.HasSection()) {
        s.SetDefaults();
        return;
    }
    r.Bool(L"startup", s.startup, false);
    r.Bool(L"AutomaticallyEstablishConnection", s.AutomaticallyEstablishConnection, false);
    r.Bool(L"AutomaticHideWindow", s.AutomaticHideWindow, true);
    r.Int(L"dns_type", s.dns_type, 2);
    r.Int(L"liststyle", s.liststyle, 0);
    r.Bool(L"autologin", s.autologin, false);
    r.Int(L"proxyengine", s.proxyengine, 0);
    r.Bool(L"bEnableSysWideProxy", s.bEnableSysWideProxy, false);
    r.Bool(L"bUseOnlinePac", s.bUseOnlinePac, false);
    r.Bool(L"bGlobalMode", s.bGlobalMode, true);
    r.Text(L"strOnlinePacUrl", s.strOnlinePacUrl);
    r.Secret(L"username", s.username);
    r.Secret(L"password", s.password);
    r.Bool(L"rememberuser", s.rememberuser, false);
    r.Bool(L"appenabled", s.appenabled, true);
    r.Int(L"defaultportindex", s.defaultportindex, 0);
    s.testurl = r.Text(L"testurl");
    if (s.testurl.empty()) s.testurl = kBuiltinTestUrl;
    r.Text(L"local_connection_name", n.local_connection_name);
    r.Text(L"local_connection_guid", n.local_connection_guid);
    r.Text(L"local_connection_ip", n.local_connection_ip);
    r.Text(L"local_connection_mask", n.local_connection_mask);
    r.Text(L"local_connection_gateway", n.local_connection_gateway);
    r.Text(L"tap_connection_name", n.tap_connection_name);
    r.Text(L"tap_connection_guid", n.tap_connection_guid);
    r.UInt(L"tap_connection_index", n.tap_connection_index, 0);
    r.UInt(L"local_connection_index", n.local_connection_index, 0);
    r.Bool(L"tap_adapter_configed", n.tap_adapter_configed, false);
    r.Text(L"public_select_dns_name", n.public_select_dns_name);
    n.public_dns1 = r.Text(L"public_dns1", kDefaultPrimaryDns);
    n.public_dns2 = r.Text(L"public_dns2", kDefaultSecondaryDns);
    r.Bool(L"bDontProxyUDP", n.bDontProxyUDP, false);
    r.Text(L"local_connection_shortest_r_nexthop", n.local_connection_shortest_r_nexthop);
    r.Bool(L"local_connection_shortest_r_directhop", n.local_connection_shortest_r_directhop, false);
    r.Int(L"local_connection_shortest_r_ifindex", n.local_connection_shortest_r_ifindex, 0);
    r.Int(L"nDNSAdviseProxy", n.nDNSAdviseProxy, 0);
    r.Bool(L"ForceProxyDNSServer", n.ForceProxyDNSServer, true);
    r.Bool(L"RecommendedProxyDNS", n.RecommendedProxyDNS, true);
    r.Bool(L"bRegenerateIVForSSUDP", s.bRegenerateIVForSSUDP, false);
    r.Int(L"last_proxymode_index", s.last_proxymode_index, 0);
    r.Bool(L"bIsFirstRunApp", s.bIsFirstRunApp, true);
    r.Int(L"DelayedConnect", s.DelayedConnect, 10);
    r.Int(L"LastUsedNodeId", s.LastUsedNodeId, 0);
}

bool SaveSettings() {
    std::lock_guard<std::recursive_mutex> lock(SettingsMutex());
    const AppSettings& s = g_settings;
    const NetworkSettings& n = s.networkSettings;
    const std::string path = WideToUtf8(GetSettingsFilePath());
    platform::MakeDirs(platform::DirName(path));

    IniFileLock fileLock;
    IniDocument doc;
    // Other keys and sections of the file survive; an unreadable file is not overwritten.
    if (!doc.Load(path)) return false;
    SettingsWriter w(doc);
    w.Bool("startup", s.startup);
    w.Bool("AutomaticallyEstablishConnection", s.AutomaticallyEstablishConnection);
    w.Bool("AutomaticHideWindow", s.AutomaticHideWindow);
    w.Int("dns_type", s.dns_type);
    w.Int("liststyle", s.liststyle);
    w.Int("proxyengine", s.proxyengine);
    w.Bool("bEnableSysWideProxy", s.bEnableSysWideProxy);
    w.Bool("bUseOnlinePac", s.bUseOnlinePac);
    w.Bool("bGlobalMode", s.bGlobalMode);
    w.Text("strOnlinePacUrl", s.strOnlinePacUrl);
    w.Text("strUserExtendPacFile", s.strUserExtendPacFile);
    w.Secret("username", s.username);
    // The password is kept only when the user asked for it.
    if (s.rememberuser) w.Secret("password", s.password);
    else w.Remove("password");
    w.Bool("rememberuser", s.rememberuser);
    w.Bool("autologin", s.autologin);
    w.Bool("appenabled", s.appenabled);
    w.Int("defaultportindex", s.defaultportindex);
    w.Text("testurl", s.testurl);
    w.Text("local_connection_name", n.local_connection_name);
    w.Text("local_connection_guid", n.local_connection_guid);
    w.Text("local_connection_ip", n.local_connection_ip);
    w.Text("local_connection_mask", n.local_connection_mask);
    w.Text("local_connection_gateway", n.local_connection_gateway);
    w.Text("local_connection_primary_dns", n.local_connection_primary_dns);
    w.Text("local_connection_second_dns", n.local_connection_second_dns);
    w.Text("local_connection_DhcpNameServer", n.local_connection_DhcpNameServer);
    w.Text("tap_connection_name", n.tap_connection_name);
    w.Text("tap_connection_guid", n.tap_connection_guid);
    w.UInt("tap_connection_index", n.tap_connection_index);
    w.UInt("local_connection_index", n.local_connection_index);
    w.Bool("tap_adapter_configed", n.tap_adapter_configed);
    w.Text("public_select_dns_name", n.public_select_dns_name);
    w.Text("public_dns1", n.public_dns1);
    w.Text("public_dns2", n.public_dns2);
    w.Bool("bDontProxyUDP", n.bDontProxyUDP);
    w.Text("local_connection_shortest_r_nexthop", n.local_connection_shortest_r_nexthop);
    w.Bool("local_connection_shortest_r_directhop", n.local_connection_shortest_r_directhop);
    w.Int("local_connection_shortest_r_ifindex", n.local_connection_shortest_r_ifindex);
    w.Int("nDNSAdviseProxy", n.nDNSAdviseProxy);
    w.Bool("ForceProxyDNSServer", n.ForceProxyDNSServer);
    w.Bool("RecommendedProxyDNS", n.RecommendedProxyDNS);
    w.Bool("bRegenerateIVForSSUDP", s.bRegenerateIVForSSUDP);
    w.Int("last_proxymode_index", s.last_proxymode_index);
    w.Bool("bIsFirstRunApp", s.bIsFirstRunApp);
    w.Int("DelayedConnect", s.DelayedConnect);
    w.Int("LastUsedNodeId", s.LastUsedNodeId);
    // The file may hold the account password: owner only, also when it existed before.
    return doc.Save(path, 0600, true);
}

void SetSettingsAccount(bool remember, const std::wstring& username, const std::wstring& password) {
    std::lock_guard<std::recursive_mutex> lock(SettingsMutex());
    g_settings.rememberuser = remember;
    g_settings.username = username;
    g_settings.password = password;
}
