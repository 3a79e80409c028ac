#include "netcfg/share_link.h"

#include <cctype>
#include <strings.h>

#include "foundation/text.h"

namespace {

// atoi without its overflow: optional blanks and sign, then leading digits; no digits give 0.
// The result saturates far beyond any port or type, so a range test after it is exact.
int64_t LeadingNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        if (value < (int64_t{1} << 40)) value = value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

// A port is 1..65535; 0 when the text does not give one.
uint16_t PortOf(const std::string& text) {
    const int64_t value = LeadingNumber(text);
    return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

std::string TrimBlanks(const std::string& text) { return TrimA(text, " "); }

bool HasLineBreakOrNul(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

std::vector<std::string> Split(const std::string& text, const std::string& sep) {
    std::vector<std::string> parts;
    SplitA(text, sep, parts, true);
    return parts;
}

// The defaults every link node starts from.
NodeParams LinkRecord() {
    NodeParams r;
    r.type = kNodeTypeShadowsocks;
    r.status = 1;
    r.countryIndex = -1;
    r.enabled = 1;
    return r;
}

// The last check before a node is made: a text that would break a line in the settings, the
// logs or a wire request is refused whole.
std::unique_ptr<CNodeInfo> NodeFrom(const NodeParams& r) {
    for (const std::string* text : {&r.host, &r.username, &r.password, &r.method, &r.remarks, &r.protocol, &r.obfs,
                                    &r.obfsParam, &r.protocolParam, &r.group})
        if (HasLineBreakOrNul(*text)) return nullptr;
    return std::make_unique<CNodeInfo>(r);
}

const CKeyValuesA* FindPair(const std::vector<CKeyValuesA>& pairs, const char* key, bool needValue) {
    for (const CKeyValuesA& kv : pairs)
        if (strcasecmp(kv.key.c_str(), key) == 0 && (!needValue || !kv.value.empty())) return &kv;
    return nullptr;
}

int QueryText(const std::vector<CKeyValuesA>& pairs, const char* key, std::string& out) {
    const CKeyValuesA* kv = FindPair(pairs, key, true);
    if (kv == nullptr) return 0;
    out = Base64UrlDecode(kv->value);
    return 1;
}

}  // namespace

int FindLastAt(const std::string& text) {
    const size_t at = text.rfind('@');
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int GetSSRQueryObfsParam(const std::vector<CKeyValuesA>& pairs, std::string& out) {
    return QueryText(pairs, "obfsparam", out);
}
int GetSSRQueryProtoParam(const std::vector<CKeyValuesA>& pairs, std::string& out) {
    return QueryText(pairs, "protoparam", out);
}
int GetSSRQueryRemarks(const std::vector<CKeyValuesA>& pairs, std::string& out) {
    return QueryText(pairs, "remarks", out);
}
int GetSSRQueryGroup(const std::vector<CKeyValuesA>& pairs, std::string& out) { return QueryText(pairs, "group", out); }

int GetSSRQueryUdpPort(const std::vector<CKeyValuesA>& pairs, int16_t& out) {
    out = 0;
    const CKeyValuesA* kv = FindPair(pairs, "udpport", false);
    if (kv == nullptr) return 0;
    const int64_t value = LeadingNumber(kv->value);
    if (value < 0 || value > 65535) return -1;
    // The record keeps the 16 bits as they are.
    out = static_cast<int16_t>(static_cast<uint16_t>(value));
    return 1;
}

int GetSSRQueryUot(const std::vector<CKeyValuesA>& pairs, uint8_t& out) {
    out = 0;
    const CKeyValuesA* kv = FindPair(pairs, "uot", false);
    if (kv == nullptr) return 0;
    out = static_cast<uint8_t>(LeadingNumber(kv->value));
    return 1;
}

std::unique_ptr<CNodeInfo> ParseShareLink(const std::string& link) {
    // Only the first "//" ends the scheme: a body may hold "//" (a password, a remark).
    const size_t slashes = link.find("//");
    if (slashes == std::string::npos) return nullptr;
    const std::string scheme = link.substr(0, slashes);
    const std::string body = link.substr(slashes + 2);
    if (strcasecmp(scheme.c_str(), "ss:") == 0) return ParseSSLink(body);
    if (strcasecmp(scheme.c_str(), "ssr:") == 0) return ParseSSRLink(body);
    if (strcasecmp(scheme.c_str(), "qorb:") == 0) return ParseQorbLink(body);
    return nullptr;
}

std::unique_ptr<CNodeInfo> ParseSSLink(const std::string& body) {
    if (body.empty()) return nullptr;
    NodeParams r = LinkRecord();
    const size_t hash = body.find('#');
    if (hash != std::string::npos) r.remarks = UrlDecode(body.substr(hash + 1));
    std::string main;
    if (body.find('@') == std::string::npos) {
        // The legacy form: all of it in Base64 (which ends at the '#').
        main = Base64Decode(body);
    } else {
        main = body.substr(0, hash);
    }
    const int at = FindLastAt(main);
    if (main.empty() || at < 0) return nullptr;
    std::string userInfo = main.substr(0, at);
    if (userInfo.find(':') == std::string::npos) userInfo = Base64Decode(userInfo);
    const std::vector<std::string> user = Split(userInfo, ":");
    const std::vector<std::string> server = Split(main.substr(at + 1), ":");
    if (user.size() < 2 || server.size() != 2) return nullptr;

    r.host = TrimBlanks(server[0]);
    r.port = PortOf(server[1]);  // a plug-in query after the port is passed over
    if (r.host.empty() || r.port == 0) return nullptr;
    r.method = user[user.size() - 2];
    r.password = user.back();
    r.protocol = "origin";
    r.obfs = "plain";
    if (user.size() == 4) {  // obfs:protocol:method:password
        r.obfs = user[0];
        r.protocol = user[1];
    }
    return NodeFrom(r);
}

int ParseSSRBody(const std::string& text, SSRBodyFields& out) {
    if (text.empty()) return 0;
    const std::vector<std::string> parts = Split(text, "/?");
    const std::vector<std::string> fields = Split(parts[0], ":");
    if (fields.size() != 6) return 0;
    const std::string host = TrimBlanks(fields[0]);
    const uint16_t port = PortOf(fields[1]);
    if (host.empty() || port == 0) return 0;

    out.host = host;
    out.port = port;
    out.protocol = fields[2];
    out.method = fields[3];
    out.obfs = fields[4];
    out.password = Base64UrlDecode(fields[5]);
    std::vector<CKeyValuesA> pairs;
    if (parts.size() == 2 && ParseKeyValues(parts[1], "=", "&", pairs) > 0) {
        GetSSRQueryObfsParam(pairs, out.obfsParam);
        GetSSRQueryProtoParam(pairs, out.protocolParam);
        GetSSRQueryRemarks(pairs, out.remarks);
        GetSSRQueryGroup(pairs, out.group);
        if (GetSSRQueryUdpPort(pairs, out.udpPort) < 0) return 0;
        GetSSRQueryUot(pairs, out.udpOverTcp);
    }
    return 1;
}

std::unique_ptr<CNodeInfo> ParseSSRLink(const std::string& body) {
    if (body.empty()) return nullptr;
    const std::string text = body.find(':') != std::string::npos ? body : Base64UrlDecode(body);
    SSRBodyFields f;
    if (text.empty() || !ParseSSRBody(text, f)) return nullptr;
    ReplaceAll(f.protocol, "_compatible", "");
    ReplaceAll(f.obfs, "_compatible", "");

    NodeParams r = LinkRecord();
    r.host = f.host;
    r.port = f.port;
    r.password = f.password;
    r.method = f.method;
    r.remarks = f.remarks;
    r.protocol = f.protocol;
    r.obfs = f.obfs;
    r.obfsParam = f.obfsParam;
    r.protocolParam = f.protocolParam;
    r.group = f.group;
    r.udpPort = f.udpPort;
    r.udpOverTcp = f.udpOverTcp;
    return NodeFrom(r);
}

std::unique_ptr<CNodeInfo> ParseQorbLink(const std::string& body) {
    if (body.empty()) return nullptr;
    const std::string main = body.find('@') != std::string::npos ? body : Base64Decode(body);
    const int at = FindLastAt(main);
    if (main.empty() || at < 0) return nullptr;
    const std::vector<std::string> user = Split(main.substr(0, at), ":");
    const std::vector<std::string> server = Split(main.substr(at + 1), ":");
    if (user.size() != 3 || server.size() != 3) return nullptr;

    NodeParams r = LinkRecord();
    const int64_t type = LeadingNumber(server[0]);
    if (type < kNodeTypeHttp || type > kNodeTypeShadowsocks) return nullptr;
    r.type = static_cast<int32_t>(type);
    r.host = TrimBlanks(server[1]);
    r.port = PortOf(server[2]);
    if (r.host.empty() || r.port == 0) return nullptr;
    r.username = user[0];
    r.method = user[1];
    r.password = user[2];
    return NodeFrom(r);
}
