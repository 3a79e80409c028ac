// The provider's billing web service: log in with the account's e-mail address and password, and
// take the nodes the account has bought into the node store.
//
// Every request is a POST of a form to "<billing origin>/WHMCS_API.php" (the origin is the
// settings' endpoint).  The reply is a JSON object whose "errcode" 0 means success.  Failures
// leave a text for the login window ("Login failed: %s").
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/http_client.h"
#include "foundation/lock.h"

namespace Json {
class Value;
}
class CNodeMgr;

// One node of the provider's list, checked and with its names normalised.
struct ProxyListEntry {
    int32_t type = 6;
    std::string hostname;
    uint16_t port = 0;
    std::string password;
    std::string method;
    std::string name;
    std::string protocol;
    std::string protocolParam;
    std::string obfs;
    std::string obfsParam;
    int64_t remainingTraffic = 0;
    std::string group;
};

// The replies as pure functions of their text.  Each returns 1 on success; on failure 0 and,
// where the reply says what went wrong, the text in `error` (otherwise `error` is left alone).
//
// The check every reply passes: not empty, JSON, an object, with "errcode" 0.
int CheckBillingReply(const std::string& reply, Json::Value& root, std::string& error);
// The login token; a token that is no unsigned 32-bit number fails with "Resp data error.".
int ParseLoginReplyText(const std::string& reply, uint32_t& token, std::string& error);
// The entries of "proxylist" (an array of arrays of node objects), in order.  An entry without a
// host, with a port outside 1..65535, without password or method, or with a type or remaining
// traffic that does not fit its field is left out.
int ParseProxyListReplyText(const std::string& reply, std::vector<ProxyListEntry>& entries, std::string& error);

// The form of the login and proxy-list requests, every value percent-encoded.
std::string BuildLoginForm(const HttpClient& http, const std::string& accountToken, const std::string& email,
                           const std::string& password);
std::string BuildProxyListForm(const HttpClient& http, const std::string& accountToken, const std::string& email,
                               const std::string& password, uint32_t token);

// An account client: the account, the login state, the last failure's text and one HTTP client.
class CHTTPLantrova {
public:
    CHTTPLantrova() = default;
    virtual ~CHTTPLantrova() = default;
    CHTTPLantrova(const CHTTPLantrova&) = delete;
    CHTTPLantrova& operator=(const CHTTPLantrova&) = delete;

    virtual int Login() { return 1; }
    virtual int GetAllProxyList() { return 1; }
    virtual int ParseLoginReply(const std::string& reply) = 0;
    virtual int ParseProxyListReply(const std::string& reply) = 0;

    void SetAccount(const std::wstring& email, const std::wstring& password);
    void SetAccountUtf8(const std::string& email, const std::string& password);
    // The last failure's text; when none was set, the HTTP client's error text.
    std::string GetLastErrorText();
    bool IsLoggedIn() const { return loggedIn_ != 0; }
    uint32_t GetToken() const { return token_; }
    // A request in progress ends at once once *flag is set, and no further attempt starts; the
    // flag must outlive the requests (null, the default: they cannot be called off).
    void SetCancelFlag(const std::atomic<bool>* flag) { http_.SetCancelFlag(flag); }

protected:
    int loggedIn_ = 0;
    int attemptsLeft_ = 4;
    std::string email_;
    std::string password_;
    std::string lastError_;
    uint32_t token_ = 0;
    HttpClient http_;
};

inline constexpr int kBillingAttempts = 4;
// Redirects stay on https and are few: a 307 or 308 sends the password again.
inline constexpr long kBillingMaxRedirects = 3;

class CAgentDownloadProxy : public CHTTPLantrova, public CSingleton<CAgentDownloadProxy> {
public:
    CAgentDownloadProxy() = default;
    ~CAgentDownloadProxy() override = default;

    // 1 when the service took the account and gave a token.
    int Login() override;
    // 1 when the list arrived and its nodes went into the node store (appended on every call).
    // Needs a login first.
    int GetAllProxyList() override;
    int ParseReply(const std::string& reply, Json::Value& root);
    int ParseLoginReply(const std::string& reply) override;
    int ParseProxyListReply(const std::string& reply) override;

    // The store the nodes go to; null (the default) is the process-wide one.
    void SetNodeStoreForTest(CNodeMgr* store) { store_ = store; }

private:
    // POSTs the form, with up to kBillingAttempts transfers (none once called off); the reply goes
    // to the parser.
    int Request(const std::string& form, bool login);
    CNodeMgr* Store();

    CNodeMgr* store_ = nullptr;
};
