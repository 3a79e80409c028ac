#include "account/agent_config.h"

#include <json/json.h>

#include <algorithm>

#include "account/json_lenient.h"
#include "foundation/data_file.h"
#include "foundation/text.h"

namespace {

AgentConfig& Config() {
    static AgentConfig config;
    return config;
}

// Each reader leaves the value alone when the key is absent.
void ReadText(const Json::Value& root, const char* key, std::string& out) {
    if (const Json::Value* v = root.find(key, key + std::char_traits<char>::length(key))) out = JsonReadText(*v);
}

void ReadWide(const Json::Value& root, const char* key, std::wstring& out) {
    if (const Json::Value* v = root.find(key, key + std::char_traits<char>::length(key)))
        out = Utf8ToWide(JsonReadText(*v));
}

void ReadFlag(const Json::Value& root, const char* key, uint8_t& out) {
    if (const Json::Value* v = root.find(key, key + std::char_traits<char>::length(key)))
        out = JsonReadFlag(*v) ? 1 : 0;
}

void ReadInt(const Json::Value& root, const char* key, int32_t& out) {
    if (const Json::Value* v = root.find(key, key + std::char_traits<char>::length(key)))
        out = static_cast<int32_t>(std::clamp<int64_t>(JsonReadInt64(*v), INT32_MIN, INT32_MAX));
}

}  // namespace

int ParseAgentConfig(const Json::Value& root) {
    if (!root.isObject()) return 0;
    AgentConfig& c = Config();
    ReadText(root, "interface_access_key", c.interfaceAccessKey);
    ReadText(root, "data_encrypt_key", c.dataEncryptKey);
    if (root.isMember("data_encrypt_key") && c.dataEncryptKey.empty()) c.encryption = 0;
    ReadText(root, "data_encrypt_iv", c.dataEncryptIv);
    ReadWide(root, "login_url", c.loginUrl);
    ReadWide(root, "logout_url", c.logoutUrl);
    ReadWide(root, "register_url", c.registerUrl);
    ReadWide(root, "refresh_proxy_url", c.refreshProxyUrl);
    ReadWide(root, "show_package_url", c.showPackageUrl);
    ReadFlag(root, "hidden_ip_port", c.hiddenIpPort);
    ReadFlag(root, "disable_donate_btn", c.disableDonateBtn);
    ReadFlag(root, "donot_import_browser", c.donotImportBrowser);
    ReadWide(root, "help_url", c.helpUrl);
    c.homePage = c.helpUrl;
    ReadWide(root, "contactme_url", c.contactmeUrl);
    ReadWide(root, "feedback_url", c.feedbackUrl);
    ReadWide(root, "softname", c.softname);
    ReadWide(root, "donate_url", c.donateUrl);
    ReadWide(root, "ad_url", c.adUrl);
    ReadWide(root, "ad_url2", c.adUrl2);
    ReadFlag(root, "always_enable_sysproxy", c.alwaysEnableSysproxy);
    ReadInt(root, "webad_height", c.webadHeight);
    c.webadHeight = std::clamp(c.webadHeight, 0, 100);
    ReadFlag(root, "disable_sysproxy_function", c.disableSysproxyFunction);
    ReadFlag(root, "disable_add_nodes", c.disableAddNodes);
    ReadWide(root, "newversion_url", c.newversionUrl);
    ReadWide(root, "newverion_download_url_1", c.newverionDownloadUrl1);
    c.loaded = 1;
    return 1;
}

int LoadAgentConfig(const std::wstring& appDir) {
    const std::wstring path = appDir + L"/config/agent.dat";
    CFileBuilder file(path.c_str());
    if (!file.Open(1, 0)) return 0;
    const char* text = file.Read();
    if (text == nullptr) return 0;
    return ParseAgentConfigText(std::string(text, static_cast<size_t>(file.GetPayloadSize())));
}

int ParseAgentConfigText(const std::string& text) {
    Json::Value root;
    if (!JsonParseText(text.data(), text.data() + text.size(), root)) return 0;
    return ParseAgentConfig(root);
}

const AgentConfig& GetAgentConfig() {
    return Config();
}
int IsAgentConfigLoaded() {
    return Config().loaded;
}
int IsHiddenIpPort() {
    return Config().loaded != 0 && Config().hiddenIpPort != 0 ? 1 : 0;
}
const std::wstring& GetAgentSoftName() {
    return Config().softname;
}

void ResetAgentConfigForTest() {
    Config() = AgentConfig();
}
