// The ShadowsocksR subscription list, kept in config/ssrsubscriptions.ini (mode 0600: it holds
// passwords).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CNodeInfo;

struct SSRSubscription {
    std::wstring groupName;
    std::wstring url;
    int64_t recentlyUpdated = 0;
    int32_t frequency = 1;
    std::wstring defaultParamsOfObfs;
    int32_t proxyType = 5;
    std::string server;
    uint16_t serverPort = 0;
    std::string username;
    std::string password;
    std::string method;
    std::string protocol;
    std::string obfs;
    std::string obfsParam;
    std::string protocolParam;
};

void LoadSSRSubscriptions();
// Rewrites the whole file (no file for an empty list); false when it could not be written.
bool SaveSSRSubscriptions();
bool HasSSRSubscription(const std::wstring& url);
void AddSSRSubscription(const std::wstring& url, int32_t frequency, const std::wstring& defaultObfsParams,
                        const CNodeInfo* node);
bool UpdateSSRSubscription(const std::wstring& url, int32_t frequency, const std::wstring& defaultObfsParams,
                           const CNodeInfo* node);
bool RemoveSSRSubscription(const std::wstring& url);
std::vector<SSRSubscription>& GetSSRSubscriptions();
// "<program folder>/config/ssrsubscriptions.ini".
std::wstring GetSSRSubscriptionsPath();
