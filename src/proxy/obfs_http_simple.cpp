#include "proxy/obfs_http_simple.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "foundation/text.h"
#include "proxy/engine_state.h"

const char* const kHttpObfsUserAgents[kHttpObfsUserAgentCount] = {
    "Mozilla/5.0 (Windows NT 6.3; WOW64; rv:40.0) Gecko/20100101 Firefox/40.0",
    "Mozilla/5.0 (Windows NT 6.3; WOW64; rv:40.0) Gecko/20100101 Firefox/44.0",
    "Mozilla/5.0 (Windows NT 6.1) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/41.0.2228.0 "
    "Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/535.11 (KHTML, like Gecko) Ubuntu/11.10 "
    "Chromium/27.0.1453.93 Chrome/27.0.1453.93 Safari/537.36",
    "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:35.0) Gecko/20100101 Firefox/35.0",
    "Mozilla/5.0 (compatible; WOW64; MSIE 10.0; Windows NT 6.2)",
    "Mozilla/5.0 (Windows; U; Windows NT 6.1; en-US) AppleWebKit/533.20.25 (KHTML, like Gecko) "
    "Version/5.0.4 Safari/533.20.27",
    "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.3; Trident/7.0; .NET4.0E; .NET4.0C)",
    "Mozilla/5.0 (Windows NT 6.3; Trident/7.0; rv:11.0) like Gecko",
    "Mozilla/5.0 (Linux; Android 4.4; Nexus 5 Build/BuildID) AppleWebKit/537.36 (KHTML, like "
    "Gecko) Version/4.0 Chrome/30.0.0.0 Mobile Safari/537.36",
    "Mozilla/5.0 (iPad; CPU OS 5_0 like Mac OS X) AppleWebKit/534.46 (KHTML, like Gecko) "
    "Version/5.1 Mobile/9A334 Safari/7534.48.3",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 5_0 like Mac OS X) AppleWebKit/534.46 (KHTML, like "
    "Gecko) Version/5.1 Mobile/9A334 Safari/7534.48.3",
};

namespace {

const char kBoundaryChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kBoundaryLength = 32;
constexpr int kBoundaryAlphabet = static_cast<int>(sizeof kBoundaryChars) - 1;  // 62
const char kBlankLine[] = "\r\n\r\n";

int DrawUserAgentIndex() {
    return ObfsRandomInRange(kHttpObfsUserAgentCount) % kHttpObfsUserAgentCount;
}

// Picks one entry of a comma list: the only one, or a random one.  Empty entries never count.
std::string PickHost(const std::string& list) {
    std::vector<std::string> parts;
    SplitA(list, ",", parts, true);
    std::vector<std::string> hosts;
    for (const auto& part : parts) {
        std::string host = TrimA(part, " ");
        if (!host.empty()) hosts.push_back(std::move(host));
    }
    if (hosts.empty()) return {};
    if (hosts.size() == 1) return hosts[0];
    const int count = static_cast<int>(hosts.size());
    return hosts[static_cast<size_t>(ObfsRandomInRange(count) % count)];
}

}  // namespace

CObfsHttpSimple::CObfsHttpSimple(const std::string& name, const std::string& parameter)
    : CObfs(name, parameter), userAgentIndex_(DrawUserAgentIndex()) {
}

void CObfsHttpSimple::SetIvKey(const uint8_t* iv, int ivLength, const uint8_t* key, int keyLength) {
    CObfs::SetIvKey(iv, ivLength, key, keyLength);
    headerSent_ = 0;
    headerReceived_ = 0;
    userAgentIndex_ = DrawUserAgentIndex();
    replyHead_.clear();
    replyHead_.shrink_to_fit();
    searchFrom_ = 0;
    replyHeadTooLong_ = false;
}

std::string CObfsHttpSimple::PrepareCustomBlock(const std::string& block) {
    std::string text = TrimA(block, " ");
    if (text.empty()) return text;
    ReplaceAll(text, "\\r", "");
    ReplaceAll(text, "\\n", "\r\n");
    // A line break the user typed at the end, or two in a row, would end the head before the
    // blank line the server looks for, and the rest would reach it as stream data.
    std::vector<std::string> lines;
    SplitA(text, "\r\n", lines, true);
    std::string out;
    for (const auto& line : lines) {
        if (line.empty()) continue;
        const size_t needed = out.size() + (out.empty() ? 0 : 2) + line.size();
        if (needed > kHttpObfsMaxCustomBlock) break;
        if (!out.empty()) out += "\r\n";
        out += line;
    }
    return out;
}

std::string CObfsHttpSimple::BuildRequestHead(const std::string& path) {
    const bool post = strcasecmp(name_.c_str(), "http_post") == 0;
    const char* method = post ? "POST" : "GET";

    std::string hostText = serverInfo_.parameter;
    if (hostText.empty()) hostText = serverInfo_.host;
    if (hostText.empty()) hostText = kHttpObfsDefaultHost;

    std::vector<std::string> parts;
    SplitA(hostText, "#", parts, true);
    std::string hostList = hostText;
    std::string block;
    if (parts.size() > 1) {
        hostList = parts[0];
        block = PrepareCustomBlock(parts[1]);
    }
    std::string host = hostList.empty() ? std::string() : PickHost(hostList);
    if (host.empty()) host = TrimA(serverInfo_.host, " ");
    if (host.empty()) host = kHttpObfsDefaultHost;

    std::string hostHeader = serverInfo_.port == 80 ? host : host + ":" + std::to_string(serverInfo_.port);
    if (hostHeader.size() > kHttpObfsMaxHostHeader) hostHeader.resize(kHttpObfsMaxHostHeader);

    std::string contentType;
    if (post) {
        std::string boundary;
        // Through the hooks like every other choice, so a test can know the request.
        for (int i = 0; i < kBoundaryLength; ++i) {
            const int index = ObfsRandomInRange(kBoundaryAlphabet - 1) % kBoundaryAlphabet;
            boundary += kBoundaryChars[index];
        }
        contentType = "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    }

    std::string head = std::string(method) + " /" + path + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n";
    if (block.empty()) {
        head += std::string("User-Agent: ") + kHttpObfsUserAgents[userAgentIndex_] +
                "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\nDNT: 1\r\n" +
                contentType + "Connection: keep-alive\r\n\r\n";
    } else {
        head += contentType + block + "\r\n\r\n";
    }
    return head;
}

int CObfsHttpSimple::ClientEncode(uint8_t*& buffer, int length, int /*capacity*/, int& outLength) {
    outLength = 0;
    if (length < 0 || (buffer == nullptr && length > 0)) return kObfsFailed;
    // An empty piece has nothing to carry; the request waits for the first real one.
    if (headerSent_ || length == 0) {
        outLength = length;
        return kObfsOk;
    }
    const int prefix = std::max(0, serverInfo_.ivLength + serverInfo_.headLength);
    const int n = std::min(length, prefix);
    static const char kHex[] = "0123456789abcdef";
    std::string path;
    path.reserve(static_cast<size_t>(n) * 3);
    for (int i = 0; i < n; ++i) {
        path += '%';
        path += kHex[buffer[i] >> 4];
        path += kHex[buffer[i] & 15];
    }
    std::string out = BuildRequestHead(path);
    out.append(reinterpret_cast<const char*>(buffer) + n, static_cast<size_t>(length - n));
    if (!ReplaceBuffer(buffer, reinterpret_cast<const uint8_t*>(out.data()), out.size())) return kObfsFailed;
    outLength = static_cast<int>(out.size());
    headerSent_ = 1;
    return kObfsOk;
}

int CObfsHttpSimple::DecodePiece(uint8_t*& buffer, int length, int& outLength, int& sendBack) {
    outLength = 0;
    sendBack = 0;
    if (headerReceived_) {
        outLength = length;
        return kObfsOk;
    }
    if (replyHeadTooLong_) return kObfsFailed;
    // The head may come in any number of pieces: gather it until its blank line.
    replyHead_.insert(replyHead_.end(), buffer, buffer + length);
    const size_t window = std::min(replyHead_.size(), kHttpObfsMaxReplyHead);
    const auto begin = replyHead_.begin() + static_cast<std::ptrdiff_t>(searchFrom_);
    const auto end = replyHead_.begin() + static_cast<std::ptrdiff_t>(window);
    const auto found = searchFrom_ < window ? std::search(begin, end, kBlankLine, kBlankLine + 4) : end;
    if (found == end) {
        if (replyHead_.size() >= kHttpObfsMaxReplyHead) {
            // No HTTP server sends such a head; the stream cannot be found in it.
            replyHeadTooLong_ = true;
            replyHead_.clear();
            replyHead_.shrink_to_fit();
            return kObfsFailed;
        }
        // A blank line may straddle this piece and the next.
        searchFrom_ = window >= 3 ? window - 3 : 0;
        return kObfsKept;
    }
    const size_t dataStart = static_cast<size_t>(found - replyHead_.begin()) + 4;
    const size_t dataLength = replyHead_.size() - dataStart;
    if (!ReplaceBuffer(buffer, replyHead_.data() + dataStart, dataLength)) return kObfsFailed;
    headerReceived_ = 1;
    replyHead_.clear();
    replyHead_.shrink_to_fit();
    searchFrom_ = 0;
    outLength = static_cast<int>(dataLength);
    return kObfsOk;
}
