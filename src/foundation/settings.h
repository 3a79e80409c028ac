// The user's settings record, its file config/config.ini (section "basic") and the program's
// paths and folders.
//
// g_settings is shared by the GUI and worker threads: hold SettingsMutex() (or use the object
// GetSettings() returns, which holds it for its lifetime) to read or change fields.
// LoadSettings and SaveSettings take the lock themselves.
#pragma once

#include <mutex>
#include <string>

struct NetworkSettings {
    std::wstring public_select_dns_name;
    bool RecommendedProxyDNS = false;
    std::wstring public_dns1;
    std::wstring public_dns2;
    bool local_connection_dns_is_dhcp = false;
    std::wstring local_connection_name;
    std::wstring local_connection_guid;
    std::wstring local_connection_ip;
    std::wstring local_connection_mask;
    std::wstring local_connection_gateway;
    std::wstring local_connection_primary_dns;
    std::wstring local_connection_second_dns;
    std::wstring local_connection_DhcpNameServer;
    bool local_connection_shortest_r_directhop = false;
    std::wstring local_connection_shortest_r_nexthop;
    int local_connection_shortest_r_ifindex = 0;
    unsigned local_connection_index = 0;
    std::wstring tap_connection_name;
    std::wstring tap_connection_guid;
    unsigned tap_connection_index = 0;
    bool tap_adapter_configed = false;
    bool bDontProxyUDP = false;
    int nDNSAdviseProxy = 0;
    bool ForceProxyDNSServer = false;
};

// Where the program reaches the outside world: the provider's billing service, the country
// lookups, the what-is-my-address services and the node-test targets.  Section "endpoints" of
// config.ini; a missing key keeps the built-in value, and the program never writes the section,
// so users and tests point single services elsewhere.
struct EndpointSettings {
    // Scheme and host (and port), no path, no trailing slash.
    std::wstring billing_origin = L"https://billing.zorvane.net";
    // The access token every billing request carries.
    std::wstring account_token = L"vexo";
    // Scheme and host of the country lookups: plain text at "/<address>/country", JSON at
    // "/json/<address>" (A and B) and "/service/getIpInfo.php?ip=<address>" (C).
    std::wstring lookup_plain_origin = L"https://ipapi.co";
    std::wstring lookup_json_a_origin = L"http://freegeoip.app";
    std::wstring lookup_json_b_origin = L"http://ip-api.com";
    std::wstring lookup_json_c_origin = L"http://ip.taobao.com";
    // Plain-HTTP services answering the caller's address, tried in order.
    std::wstring address_check_urls[3] = {L"http://ifconfig.me/ip", L"http://ipinfo.io/ip/", L"http://icanhazip.com/"};
    // Node tests: web hosts for the TCP test, and (host, resolver[:port]) pairs for the UDP test.
    std::wstring tcp_test_urls[4] = {L"www.google.com", L"www.bing.com", L"www.baidu.com", L"www.wikipedia.org"};
    std::wstring udp_test_hosts[4] = {L"www.baidu.com", L"www.google.com", L"www.bing.com", L"www.qq.com"};
    std::wstring udp_test_dns[4] = {L"114.114.114.114", L"8.8.8.8", L"208.67.222.222", L"223.5.5.5"};
};

struct AppSettings {
    AppSettings() { SetDefaults(); }

    bool startup = false;
    bool AutomaticallyEstablishConnection = false;
    bool AutomaticHideWindow = false;
    int dns_type = 0;
    int liststyle = 0;
    int proxyengine = 0;
    bool bEnableSysWideProxy = false;
    bool bGlobalMode = false;
    bool bUseOnlinePac = false;
    std::wstring strOnlinePacUrl;
    std::wstring strUserExtendPacFile;
    std::wstring username;
    std::wstring password;
    bool rememberuser = false;
    bool autologin = false;
    bool appenabled = false;
    int defaultportindex = 0;
    std::wstring testurl;
    int last_proxymode_index = 0;
    bool bRegenerateIVForSSUDP = false;
    bool bIsFirstRunApp = false;
    int DelayedConnect = 0;
    int LastUsedNodeId = 0;
    NetworkSettings networkSettings;
    EndpointSettings endpoints;

    void SetDefaults();
    void EnsurePrimaryDns();
};

// Test URL used when the settings hold none.
inline constexpr const wchar_t* kBuiltinTestUrl = L"http://www.gstatic.com/generate_204";
inline constexpr const wchar_t* kDefaultPrimaryDns = L"208.67.222.222";
inline constexpr const wchar_t* kDefaultSecondaryDns = L"208.67.220.220";

extern AppSettings g_settings;
extern std::wstring g_modulePath;
extern std::wstring g_appDir;
extern std::wstring g_settingsProfile;

std::recursive_mutex& SettingsMutex();

// Holds the settings lock while it lives: GetSettings()->field = value; is one locked step.
class SettingsAccess {
public:
    SettingsAccess() : lock_(SettingsMutex()) {}
    AppSettings* operator->() const { return &g_settings; }
    AppSettings& operator*() const { return g_settings; }
    AppSettings* get() const { return &g_settings; }

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

SettingsAccess GetSettings();

// Fills g_modulePath and g_appDir from the running program; returns 1.
int InitAppPaths();
// Points the program folder elsewhere (tests, and programs that serve another folder).
void SetAppDir(const std::wstring& dir);
// Creates "log", "config" and "temp" in the program folder, and "QuarnelData" with its "log"
// in the user's data folder.  Existing folders and failures are ignored.
void CreateAppDirectories();
const std::wstring& GetAppDir();
const std::wstring& GetModuleFilePath();
// "<program folder>/config/<profile>.ini".
std::wstring GetSettingsFilePath();

void LoadSettings();
// Writes every key; false when the file could not be written.
bool SaveSettings();
void SetSettingsAccount(bool remember, const std::wstring& username, const std::wstring& password);
