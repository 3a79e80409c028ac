// Share links: one line of text that carries a whole node, in the "ss:", "ssr:" or "qorb:" scheme.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ini.h"
#include "proxy/node_info.h"

// Why a link was refused: the message id of a sentence that says so (shown through Gettext).
using LinkRefusal = const char*;
inline constexpr LinkRefusal kLinkRefusedScheme = "The link does not start with ss://, ssr:// or qorb://.";
inline constexpr LinkRefusal kLinkRefusedShape = "The link is incomplete or has parts too many.";
inline constexpr LinkRefusal kLinkRefusedBase64 = "The link's Base64 text is damaged.";
inline constexpr LinkRefusal kLinkRefusedHost = "The link names no server.";
inline constexpr LinkRefusal kLinkRefusedPort = "The link's port is not a number from 1 to 65535.";
inline constexpr LinkRefusal kLinkRefusedUdpPort = "The link's UDP port is not a number from 0 to 65535.";
inline constexpr LinkRefusal kLinkRefusedType = "The link's node type is not one of 3, 4, 5 and 6.";
inline constexpr LinkRefusal kLinkRefusedControlCharacter = "The link holds a line break or another control character.";

// The node a link describes (type, host, port, credentials, names and the ShadowsocksR
// parameters; status 1, country -1, enabled), or null for anything malformed, with the reason in
// refusal when one is given: an unknown scheme, a port outside 1..65535, a host that is empty
// once blanks are trimmed, Base64 that is damaged or decodes to no text, or a control character
// in any text.  Base64 is read in either alphabet, padded or not.  Cipher and plug-in names are
// not checked; the node store replaces unknown ones.
std::unique_ptr<CNodeInfo> ParseShareLink(const std::string& link, LinkRefusal* refusal = nullptr);
// What the link bar says of a link it does not take: "Can not resolve this link." followed by the
// reason (translated).
std::string LinkRefusalText(const std::string& reason);
// What the batch dialog says of the links it left out of the `given` ones: how many, then a quote
// of each of the first few with its reason (translated).  "" when none was left out.
std::string BatchRefusalText(int given, const std::vector<std::pair<std::string, LinkRefusal>>& refused);

// The body is the text after the scheme's "//".
std::unique_ptr<CNodeInfo> ParseSSLink(const std::string& body, LinkRefusal* refusal = nullptr);
std::unique_ptr<CNodeInfo> ParseSSRLink(const std::string& body, LinkRefusal* refusal = nullptr);
std::unique_ptr<CNodeInfo> ParseQorbLink(const std::string& body, LinkRefusal* refusal = nullptr);

// The fields of host:port:protocol:method:obfs:password_base64[/?query]: 1 when the decoded body
// is usable, with host, port, password, protocol, method and obfs set in out, and the obfs and
// protocol parameters, remarks, group, UDP port and UDP-over-TCP flag the query gives; the rest
// of out is kept.  0 with out untouched otherwise.
int ParseSSRBody(const std::string& text, NodeParams& out, LinkRefusal* refusal = nullptr);

// The Base64-decoded value of the first pair with that key (any letter case) and a value: 1 with
// out set; 0 with out untouched when there is none; -1 when that value is no Base64 of a text.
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
