// Share links: one line of text that carries a whole node, in the "ss:", "ssr:" or "qorb:" scheme.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ini.h"
#include "proxy/node_info.h"

// The node a link describes (type, host, port, credentials, names and the ShadowsocksR
// parameters; status 1, country -1, enabled), or null for anything malformed: an unknown scheme,
// a port outside 1..65535, a host that is empty once blanks are trimmed, or a CR, LF or NUL in
// any text.  Cipher and plug-in names are not checked; the node store replaces unknown ones.
std::unique_ptr<CNodeInfo> ParseShareLink(const std::string& link);
// The body is the text after the scheme's "//".
std::unique_ptr<CNodeInfo> ParseSSLink(const std::string& body);
std::unique_ptr<CNodeInfo> ParseSSRLink(const std::string& body);
std::unique_ptr<CNodeInfo> ParseQorbLink(const std::string& body);

// The fields of host:port:protocol:method:obfs:password_base64[/?query].
struct SSRBodyFields {
    std::string host;
    uint16_t port = 0;
    std::string protocol;
    std::string method;
    std::string obfs;
    std::string password;
    std::string obfsParam;
    std::string protocolParam;
    std::string remarks;
    std::string group;
    int16_t udpPort = 0;
    uint8_t udpOverTcp = 0;
};
// 1 when the decoded body is usable, else 0.
int ParseSSRBody(const std::string& text, SSRBodyFields& out);

// The Base64url-decoded value of the first pair with that key (any letter case) and a value;
// 0 with out untouched when there is none.
int GetSSRQueryObfsParam(const std::vector<CKeyValuesA>& pairs, std::string& out);
int GetSSRQueryProtoParam(const std::vector<CKeyValuesA>& pairs, std::string& out);
int GetSSRQueryRemarks(const std::vector<CKeyValuesA>& pairs, std::string& out);
int GetSSRQueryGroup(const std::vector<CKeyValuesA>& pairs, std::string& out);
// The number of the first "udpport" / "uot" pair: 1 and out set when there is one, else 0 and
// out 0.  A UDP port outside 0..65535 gives -1 (the link is refused).
int GetSSRQueryUdpPort(const std::vector<CKeyValuesA>& pairs, int16_t& out);
int GetSSRQueryUot(const std::vector<CKeyValuesA>& pairs, uint8_t& out);

// Position of the last '@', -1 when there is none.
int FindLastAt(const std::string& text);
