// The obfs plug-ins "http_simple" and "http_post": the first piece leaves as an HTTP request
// whose path carries the start of the stream, and the server's first reply starts with an HTTP
// response head that is taken off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy/obfs.h"

// Used when neither the obfs parameter nor the node names a host.
inline constexpr char kHttpObfsDefaultHost[] = "www.bing.com";
// A reply head longer than this (with its blank line) fails the connection.
inline constexpr size_t kHttpObfsMaxReplyHead = 16384;
// The custom header block keeps only whole lines that fit into this many bytes, so the request
// head always fits its spare room.
inline constexpr size_t kHttpObfsMaxCustomBlock = 2048;
// The Host header value is cut to this many bytes.
inline constexpr size_t kHttpObfsMaxHostHeader = 127;
// The user agents a request picks from, by the object's index.
inline constexpr int kHttpObfsUserAgentCount = 12;
extern const char* const kHttpObfsUserAgents[kHttpObfsUserAgentCount];

class CObfsHttpSimple : public CObfs {
public:
    CObfsHttpSimple(const std::string& name, const std::string& parameter);

    // The base operation, both flags cleared, a new user-agent index.
    void SetIvKey(const uint8_t* iv, int ivLength, const uint8_t* key, int keyLength) override;
    int ClientEncode(uint8_t*& buffer, int length, int capacity, int& outLength) override;

    int GetUserAgentIndex() const { return userAgentIndex_; }
    // The custom header block of a host text "hosts#block" as it goes into the head: trimmed,
    // backslash-r removed, backslash-n turned into CR LF, empty lines dropped (they would end the
    // head early), whole lines up to kHttpObfsMaxCustomBlock bytes, no trailing line break.
    static std::string PrepareCustomBlock(const std::string& block);

protected:
    int DecodePiece(uint8_t*& buffer, int length, int& outLength, int& sendBack) override;
    // The request head for a path text (already percent-encoded).
    std::string BuildRequestHead(const std::string& path);

    int32_t headerSent_ = 0;
    int32_t headerReceived_ = 0;
    int32_t userAgentIndex_ = 0;

private:
    // The reply head gathered so far, until its blank line is seen.
    std::vector<uint8_t> replyHead_;
    // Where the blank-line search goes on in replyHead_.
    size_t searchFrom_ = 0;
    bool replyHeadTooLong_ = false;
};
