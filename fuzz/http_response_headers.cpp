// The HTTP client's reading of raw response header text: pairs come only from lines with a
// colon and a value, their names and values trimmed and free of line breaks; a redirect's Location
// is part of its line, trimmed and free of line breaks.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/http_client.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    size_t bytes = 0;
    for (const HttpClient::Header& header : ParseResponseHeaders(raw)) {
        fuzz::Check(header.first.find('\n') == std::string::npos && header.second.find('\n') == std::string::npos);
        fuzz::Check(!header.second.empty());
        fuzz::Check(header.first == TrimWhitespaceA(header.first));
        fuzz::Check(header.second == TrimWhitespaceA(header.second));
        bytes += header.first.size() + header.second.size();
    }
    fuzz::Check(bytes <= raw.size());
    const std::string location = LocationHeaderValue(raw);
    fuzz::Check(location.empty() || raw.find(location) != std::string::npos);
    fuzz::Check(location.find_first_of("\r\n") == std::string::npos);
    fuzz::Check(location == TrimWhitespaceA(location));
    // The splitter itself, with a limit taken from the input.
    std::vector<std::string> pieces;
    const int limit = size > 0 ? static_cast<int>(data[0] % 5) - 1 : -1;
    SplitLimitedA(": \r", raw, pieces, limit);
    if (limit > 0) fuzz::Check(pieces.size() <= static_cast<size_t>(limit));
    for (const std::string& piece : pieces) fuzz::Check(!piece.empty());
    return 0;
}
