// The provider configuration: config/agent.dat beside the program brands and adjusts the client
// for the provider that ships it.  Read once at start-up; every value keeps its default when the
// file is missing or unreadable.
#pragma once

#include <cstdint>
#include <string>

namespace Json {
class Value;
}

// Every key of the file, named after it (a misspelled key is kept as the file spells it).
struct AgentConfig {
    uint8_t loaded = 0;
    std::string interfaceAccessKey = "pwmt4807";
    std::string dataEncryptKey = "#%vurtelmo85-7%#";
    std::string dataEncryptIv = "5555555555555555";
    std::wstring loginUrl;
    std::wstring logoutUrl;
    std::wstring registerUrl;
    std::wstring refreshProxyUrl;
    std::wstring showPackageUrl;
    uint8_t hiddenIpPort = 0;
    uint8_t disableDonateBtn = 0;
    uint8_t donotImportBrowser = 0;
    std::wstring helpUrl;
    std::wstring contactmeUrl;
    std::wstring feedbackUrl;
    std::wstring softname = L"Zorvane";
    std::wstring donateUrl;
    std::wstring adUrl;
    std::wstring adUrl2;
    uint8_t alwaysEnableSysproxy = 0;
    int32_t webadHeight = 100;
    uint8_t disableSysproxyFunction = 0;
    uint8_t disableAddNodes = 0;
    std::wstring newversionUrl;
    std::wstring newverionDownloadUrl1;
    // Cleared by an empty data_encrypt_key; nothing reads it.
    uint8_t encryption = 1;
    // A copy of help_url.
    std::wstring homePage;
};

// "<appDir>/config/agent.dat": 1 when the container was read and its JSON accepted, else 0
// with every value as it was.
int LoadAgentConfig(const std::wstring& appDir);
// 0 for anything but a JSON object; else reads every key present, sets the loaded flag, 1.
int ParseAgentConfig(const Json::Value& root);
// The JSON text of the file's plaintext: 0 when it is not JSON, else ParseAgentConfig.
int ParseAgentConfigText(const std::string& text);

const AgentConfig& GetAgentConfig();
int IsAgentConfigLoaded();
// Set only when the file was read and asks to hide node addresses.
int IsHiddenIpPort();
// The product name for window captions.
const std::wstring& GetAgentSoftName();

// Every value back to its default, so each test starts from a fresh process's state.
void ResetAgentConfigForTest();
