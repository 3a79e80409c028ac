#include "account/billing_api.h"

#include <limits>
#include <memory>

#include "account/json_reply.h"
#include "account/node_store.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "proxy/cipher_registry.h"
#include "proxy/node_info.h"

namespace {

constexpr const char* kRespDataError = "Resp data error.";
// How much of a reply or of its message a failure text quotes: enough to tell an error page,
// not a whole body in the login window's status line.
constexpr size_t kQuotedReplyBytes = 64;
constexpr size_t kQuotedMessageBytes = 256;

std::string BillingUrl() {
    const auto settings = GetSettings();
    return WideToUtf8(settings->endpoints.billing_origin) + "/WHMCS_API.php";
}

std::string AccountToken() {
    const auto settings = GetSettings();
    return WideToUtf8(settings->endpoints.account_token);
}

// Reads an integer member into out; false when present but not fitting [min, max].
bool ReadInt(const Json::Value& object, const char* key, int64_t min, int64_t max, int64_t& out) {
    if (!JsonHasMember(object, key)) return true;
    const auto v = JsonReadIntInRange(JsonMember(object, key), min, max);
    if (!v) return false;
    out = *v;
    return true;
}

void ReadText(const Json::Value& object, const char* key, std::string& out) {
    if (JsonHasMember(object, key)) out = JsonReadText(JsonMember(object, key));
}

std::string TrimSpaces(const std::string& s) {
    return TrimA(s, " ");
}

// An entry of the list, or false when it is to be left out.
bool ReadEntry(const Json::Value& node, ProxyListEntry& e) {
    int64_t type = 6, port = 0, traffic = 0;
    // A type the program does not know would pick no client at connect time.
    if (!ReadInt(node, "type", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), type) ||
        !IsKnownNodeType(type) ||
        !ReadInt(node, "port", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), port) ||
        !ReadInt(node, "traffic_remaining", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                 traffic)) {
        return false;
    }
    ReadText(node, "name", e.name);
    ReadText(node, "hostname", e.hostname);
    ReadText(node, "password", e.password);
    ReadText(node, "method", e.method);
    ReadText(node, "protocol", e.protocol);
    ReadText(node, "protocolparam", e.protocolParam);
    ReadText(node, "obfs", e.obfs);
    ReadText(node, "obfsparam", e.obfsParam);
    std::string product, group;
    ReadText(node, "product_name", product);
    ReadText(node, "group_name", group);
    e.group = !product.empty() ? product : group;
    // A line break or NUL would end up in a request to the node, the logs or the settings.
    for (const std::string* text :
         {&e.name, &e.hostname, &e.password, &e.method, &e.protocol, &e.protocolParam, &e.obfs, &e.obfsParam, &e.group})
        if (HasControlCharacter(*text)) return false;

    // A port that only fits after cutting to 16 bits is another port: refused.
    if (port < 1 || port > 65535 || e.password.empty() || e.method.empty()) return false;
    e.hostname = TrimSpaces(e.hostname);
    if (e.hostname.empty()) return false;
    e.type = static_cast<int32_t>(type);
    e.port = static_cast<uint16_t>(port);
    e.remainingTraffic = traffic;

    ReplaceAll(e.protocol, "_compatible", "");
    ReplaceAll(e.obfs, "_compatible", "");
    e.password = TrimSpaces(e.password);
    e.method = TrimSpaces(e.method);
    e.name = TrimSpaces(e.name);
    e.protocol = TrimSpaces(e.protocol);
    e.obfs = TrimSpaces(e.obfs);
    e.protocolParam = TrimSpaces(e.protocolParam);
    e.obfsParam = TrimSpaces(e.obfsParam);
    if (!IsSupportedCipher(e.method.c_str())) e.method = "none";
    if (!IsSupportedObfs(e.obfs.c_str())) e.obfs = "plain";
    if (!IsSupportedProtocol(e.protocol.c_str())) e.protocol = "origin";
    return true;
}

}  // namespace

int CheckBillingReply(const std::string& reply, Json::Value& root, std::string& error) {
    if (reply.empty()) {
        error = "Empty resp.";
        return 0;
    }
    if (!JsonParseText(reply.data(), reply.data() + reply.size(), root)) {
        error = "Can not parse resp: " + PrintablePrefix(reply, kQuotedReplyBytes);
        return 0;
    }
    if (!root.isObject() || !JsonHasMember(root, "errcode")) {
        error = kRespDataError;
        return 0;
    }
    // Success is an integer 0: false, null or "" are no answer.
    const auto code = JsonReadStrictInt(JsonMember(root, "errcode"));
    if (!code || *code < std::numeric_limits<int32_t>::min() || *code > std::numeric_limits<int32_t>::max()) {
        error = kRespDataError;
        return 0;
    }
    if (*code != 0) {
        const std::string message = JsonReadText(JsonMember(root, "errmsg"));
        error = !message.empty() ? PrintablePrefix(message, kQuotedMessageBytes)
                                 : FormatStringA("Error Code: %d", static_cast<int>(*code));
        return 0;
    }
    return 1;
}

int ParseLoginReplyText(const std::string& reply, uint32_t& token, std::string& error) {
    Json::Value root;
    if (!CheckBillingReply(reply, root, error)) return 0;
    if (!JsonHasMember(root, "token")) return 0;
    const auto v = JsonReadIntInRange(JsonMember(root, "token"), 0, std::numeric_limits<uint32_t>::max());
    if (!v) {
        error = kRespDataError;
        return 0;
    }
    token = static_cast<uint32_t>(*v);
    return 1;
}

int ParseProxyListReplyText(const std::string& reply, std::vector<ProxyListEntry>& entries, std::string& error) {
    Json::Value root;
    if (!CheckBillingReply(reply, root, error)) return 0;
    const Json::Value& list = JsonMember(root, "proxylist");
    if (!list.isArray()) return 0;
    for (const Json::Value& group : list) {
        if (!group.isArray()) continue;
        for (const Json::Value& node : group) {
            if (!node.isObject()) continue;
            ProxyListEntry e;
            if (ReadEntry(node, e)) entries.push_back(std::move(e));
        }
    }
    return 1;
}

std::string BuildLoginForm(const HttpClient& http, const std::string& accountToken, const std::string& email,
                           const std::string& password) {
    return "command=login&acctoken=" + http.UrlEncode(accountToken) + "&email=" + http.UrlEncode(email) +
           "&password=" + http.UrlEncode(password);
}

std::string BuildProxyListForm(const HttpClient& http, const std::string& accountToken, const std::string& email,
                               const std::string& password, uint32_t token) {
    return "command=allproxylist&acctoken=" + http.UrlEncode(accountToken) + "&email=" + http.UrlEncode(email) +
           "&password=" + http.UrlEncode(password) + "&token=" + std::to_string(token);
}

void CHTTPLantrova::SetAccount(const std::wstring& email, const std::wstring& password) {
    SetAccountUtf8(WideToUtf8(email), WideToUtf8(password));
}

void CHTTPLantrova::SetAccountUtf8(const std::string& email, const std::string& password) {
    email_ = email;
    password_ = password;
}

std::string CHTTPLantrova::GetLastErrorText() {
    if (lastError_.empty()) lastError_ = http_.GetErrorText();
    return lastError_;
}

CNodeMgr* CAgentDownloadProxy::Store() {
    return store_ != nullptr ? store_ : CNodeMgr::GetInstance();
}

int CAgentDownloadProxy::Login() {
    // Each attempt starts without the last one's failure.
    lastError_.clear();
    if (email_.empty() || password_.empty()) return 0;
    return Request(BuildLoginForm(http_, AccountToken(), email_, password_), true);
}

int CAgentDownloadProxy::GetAllProxyList() {
    lastError_.clear();
    if (!loggedIn_) return 0;
    return Request(BuildProxyListForm(http_, AccountToken(), email_, password_, token_), false);
}

int CAgentDownloadProxy::Request(const std::string& form, bool login) {
    // The form carries the account's password and token: never over plain HTTP.
    const std::string url = BillingUrl();
    if (!StringEquals(url.substr(0, 8), "https://", true)) {
        lastError_ = "the billing service's address is not https (" + url + "); nothing was sent";
        return 0;
    }
    attemptsLeft_ = kBillingAttempts;
    for (;;) {
        if (--attemptsLeft_ < 0 || http_.Cancelled()) return 0;
        // Certificates stay checked: the form carries the account's password.
        http_.SetRedirectProtocols("https");
        http_.SetOption(HttpOption::kMaxRedirects, kBillingMaxRedirects);
        http_.SetUrl(url);
        if (!http_.Post(form)) continue;
        const long status = http_.GetResponseCode();
        if (status != 200) {
            lastError_ = FormatStringA("Login retrun: %d", static_cast<int>(status));
            return 0;
        }
        const std::string body = http_.GetResponseBody();
        return login ? ParseLoginReply(body) : ParseProxyListReply(body);
    }
}

int CAgentDownloadProxy::ParseReply(const std::string& reply, Json::Value& root) {
    return CheckBillingReply(reply, root, lastError_);
}

int CAgentDownloadProxy::ParseLoginReply(const std::string& reply) {
    uint32_t token = 0;
    if (!ParseLoginReplyText(reply, token, lastError_)) return 0;
    token_ = token;
    loggedIn_ = 1;
    return 1;
}

int CAgentDownloadProxy::ParseProxyListReply(const std::string& reply) {
    std::vector<ProxyListEntry> entries;
    if (!ParseProxyListReplyText(reply, entries, lastError_)) return 0;
    CNodeMgr* store = Store();
    for (const ProxyListEntry& e : entries) {
        NodeParams p;
        p.type = e.type;
        p.host = e.hostname;
        p.port = e.port;
        p.password = e.password;
        p.method = e.method;
        p.remarks = e.name;
        p.protocol = e.protocol;
        p.obfs = e.obfs;
        p.protocolParam = e.protocolParam;
        p.obfsParam = e.obfsParam;
        p.countryIndex = -1;
        p.group = e.group;
        auto node = std::make_unique<CNodeInfo>(p);
        node->SetSourceKind(kNodeSourceProvider);
        node->SetRemainingTraffic(e.remainingTraffic);
        store->AddNode(std::move(node));
    }
    store->ValidateCurrentNode();
    return 1;
}
