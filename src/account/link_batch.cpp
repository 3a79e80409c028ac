#include "account/link_batch.h"

namespace {

bool IsSeparator(char c) {
    return c == '\n' || c == ' ' || c == ',';
}

}  // namespace

std::vector<std::string> SplitBatchLinks(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !IsSeparator(text[i])) continue;
        size_t end = i;
        // The CR of a CRLF belongs to the line break; a CR alone stays part of the link.
        if (i < text.size() && text[i] == '\n' && end > start && text[end - 1] == '\r') --end;
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = i + 1;
    }
    return pieces;
}
