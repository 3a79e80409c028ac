#include "account/share_link.h"

#include <strings.h>

#include "account/leading_number.h"
#include "foundation/language.h"
#include "foundation/text.h"

namespace {

// A port is 1..65535; 0 when the text does not give one.
uint16_t PortOf(const std::string& text) {
    const int64_t value = LeadingNumber(text);
    return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

// A host of nothing but spaces and tabs is no host.
std::string TrimBlanks(const std::string& text) {
    return TrimA(text, " \t");
}

std::unique_ptr<CNodeInfo> Refuse(LinkRefusal* refusal, LinkRefusal why) {
    if (refusal != nullptr) *refusal = why;
    return nullptr;
}

// Text a link carries in Base64: either alphabet, padded or not, decoding to UTF-8 text without
// control characters.  Anything else is no text of a node (a damaged or cut link).
bool DecodeLinkBase64(const std::string& text, std::string& out) {
    std::string decoded;
    if (!Base64DecodeStrict(text, decoded) || !IsValidUtf8(decoded) || HasControlCharacter(decoded)) return false;
    out.swap(decoded);
    return true;
}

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
std::unique_ptr<CNodeInfo> NodeFrom(const NodeParams& r, LinkRefusal* refusal) {
    if (NodeTextsHaveControlCharacter(r)) return Refuse(refusal, kLinkRefusedControlCharacter);
    return std::make_unique<CNodeInfo>(r);
}

const CKeyValuesA* FindPair(const std::vector<CKeyValuesA>& pairs, const char* key, bool needValue) {
    for (const CKeyValuesA& kv : pairs)
        if (strcasecmp(kv.key.c_str(), key) == 0 && (!needValue || !kv.value.empty())) return &kv;
    return nullptr;
}

// 1 with out set when a pair has the key and a value; 0 when none has; -1 when the value is no
// Base64 text.
int QueryText(const std::vector<CKeyValuesA>& pairs, const char* key, std::string& out) {
    const CKeyValuesA* kv = FindPair(pairs, key, true);
    if (kv == nullptr) return 0;
    return DecodeLinkBase64(kv->value, out) ? 1 : -1;
}

// The batch report quotes this many refused links, each by this much of its text.
constexpr size_t kRefusalsQuoted = 5;
constexpr size_t kLinkQuoteBytes = 48;

}  // namespace

std::string LinkRefusalText(const std::string& reason) {
    return std::string(Gettext("Can not resolve this link.")) + " " + reason;
}

std::string BatchRefusalText(int given, const std::vector<std::pair<std::string, LinkRefusal>>& refused) {
    if (refused.empty()) return std::string();
    std::string text =
        GettextFormat("%d of %d links were not added.", {std::to_string(refused.size()), std::to_string(given)});
    for (size_t i = 0; i < refused.size() && i < kRefusalsQuoted; ++i)
        text += "\n" + PrintablePrefix(refused[i].first, kLinkQuoteBytes) + ": " + Gettext(refused[i].second);
    if (refused.size() > kRefusalsQuoted)
        text += "\n" + GettextFormat("(and %d more)", {std::to_string(refused.size() - kRefusalsQuoted)});
    return text;
}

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
int GetSSRQueryGroup(const std::vector<CKeyValuesA>& pairs, std::string& out) {
    return QueryText(pairs, "group", out);
}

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

std::unique_ptr<CNodeInfo> ParseShareLink(const std::string& link, LinkRefusal* refusal) {
    // Only the first "//" ends the scheme: a body may hold "//" (a password, a remark).
    const size_t slashes = link.find("//");
    if (slashes == std::string::npos) return Refuse(refusal, kLinkRefusedScheme);
    const std::string scheme = link.substr(0, slashes);
    const std::string body = link.substr(slashes + 2);
    if (strcasecmp(scheme.c_str(), "ss:") == 0) return ParseSSLink(body, refusal);
    if (strcasecmp(scheme.c_str(), "ssr:") == 0) return ParseSSRLink(body, refusal);
    if (strcasecmp(scheme.c_str(), "qorb:") == 0) return ParseQorbLink(body, refusal);
    return Refuse(refusal, kLinkRefusedScheme);
}

std::unique_ptr<CNodeInfo> ParseSSLink(const std::string& body, LinkRefusal* refusal) {
    if (body.empty()) return Refuse(refusal, kLinkRefusedShape);
    NodeParams r = LinkRecord();
    const size_t hash = body.find('#');
    if (hash != std::string::npos) r.remarks = UrlDecode(body.substr(hash + 1));
    std::string main = body.substr(0, hash);
    // The legacy form: all of it in Base64.
    if (main.find('@') == std::string::npos && !DecodeLinkBase64(main, main))
        return Refuse(refusal, kLinkRefusedBase64);
    const int at = FindLastAt(main);
    if (at < 0) return Refuse(refusal, kLinkRefusedShape);
    std::string userInfo = main.substr(0, at);
    // The common form has the user information in Base64 (of either alphabet, often unpadded).
    if (userInfo.find(':') == std::string::npos && !DecodeLinkBase64(userInfo, userInfo))
        return Refuse(refusal, kLinkRefusedBase64);
    const std::vector<std::string> user = Split(userInfo, ":");
    const std::vector<std::string> server = Split(main.substr(at + 1), ":");
    if (user.size() < 2 || server.size() != 2) return Refuse(refusal, kLinkRefusedShape);

    r.host = TrimBlanks(server[0]);
    r.port = PortOf(server[1]);  // a plug-in query after the port is passed over
    if (r.host.empty()) return Refuse(refusal, kLinkRefusedHost);
    if (r.port == 0) return Refuse(refusal, kLinkRefusedPort);
    r.method = user[user.size() - 2];
    r.password = user.back();
    r.protocol = "origin";
    r.obfs = "plain";
    if (user.size() == 4) {  // obfs:protocol:method:password
        r.obfs = user[0];
        r.protocol = user[1];
    }
    return NodeFrom(r, refusal);
}

int ParseSSRBody(const std::string& text, NodeParams& out, LinkRefusal* refusal) {
    if (text.empty()) {
        Refuse(refusal, kLinkRefusedShape);
        return 0;
    }
    const std::vector<std::string> parts = Split(text, "/?");
    const std::vector<std::string> fields = Split(parts[0], ":");
    LinkRefusal why = nullptr;
    NodeParams f = out;
    f.host = fields.size() == 6 ? TrimBlanks(fields[0]) : std::string();
    f.port = fields.size() == 6 ? PortOf(fields[1]) : 0;
    if (fields.size() != 6) why = kLinkRefusedShape;
    else if (f.host.empty()) why = kLinkRefusedHost;
    else if (f.port == 0) why = kLinkRefusedPort;
    else if (!DecodeLinkBase64(fields[5], f.password)) why = kLinkRefusedBase64;
    std::vector<CKeyValuesA> pairs;
    if (why == nullptr && parts.size() == 2 && ParseKeyValues(parts[1], "=", "&", pairs) > 0) {
        const bool texts = GetSSRQueryObfsParam(pairs, f.obfsParam) >= 0 &&
                           GetSSRQueryProtoParam(pairs, f.protocolParam) >= 0 &&
                           GetSSRQueryRemarks(pairs, f.remarks) >= 0 && GetSSRQueryGroup(pairs, f.group) >= 0;
        if (!texts) why = kLinkRefusedBase64;
        else if (GetSSRQueryUdpPort(pairs, f.udpPort) < 0) why = kLinkRefusedUdpPort;
        else GetSSRQueryUot(pairs, f.udpOverTcp);
    }
    if (why != nullptr) {
        Refuse(refusal, why);
        return 0;
    }
    f.protocol = fields[2];
    f.method = fields[3];
    f.obfs = fields[4];
    out = std::move(f);
    return 1;
}

std::unique_ptr<CNodeInfo> ParseSSRLink(const std::string& body, LinkRefusal* refusal) {
    if (body.empty()) return Refuse(refusal, kLinkRefusedShape);
    std::string text = body;
    if (body.find(':') == std::string::npos && !DecodeLinkBase64(body, text))
        return Refuse(refusal, kLinkRefusedBase64);
    NodeParams r = LinkRecord();
    if (!ParseSSRBody(text, r, refusal)) return nullptr;
    ReplaceAll(r.protocol, "_compatible", "");
    ReplaceAll(r.obfs, "_compatible", "");
    return NodeFrom(r, refusal);
}

std::unique_ptr<CNodeInfo> ParseQorbLink(const std::string& body, LinkRefusal* refusal) {
    if (body.empty()) return Refuse(refusal, kLinkRefusedShape);
    std::string main = body;
    if (body.find('@') == std::string::npos && !DecodeLinkBase64(body, main))
        return Refuse(refusal, kLinkRefusedBase64);
    const int at = FindLastAt(main);
    if (at < 0) return Refuse(refusal, kLinkRefusedShape);
    const std::vector<std::string> user = Split(main.substr(0, at), ":");
    const std::vector<std::string> server = Split(main.substr(at + 1), ":");
    if (user.size() != 3 || server.size() != 3) return Refuse(refusal, kLinkRefusedShape);

    NodeParams r = LinkRecord();
    const int64_t type = LeadingNumber(server[0]);
    if (!IsKnownNodeType(type)) return Refuse(refusal, kLinkRefusedType);
    r.type = static_cast<int32_t>(type);
    r.host = TrimBlanks(server[1]);
    r.port = PortOf(server[2]);
    if (r.host.empty()) return Refuse(refusal, kLinkRefusedHost);
    if (r.port == 0) return Refuse(refusal, kLinkRefusedPort);
    r.username = user[0];
    r.method = user[1];
    r.password = user[2];
    return NodeFrom(r, refusal);
}
