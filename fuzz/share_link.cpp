// One share link as the link bar takes it: whatever the text, a node comes back only when it has
// a host, a port and texts the node store and the settings can hold (no CR, LF or NUL).
#include <cstdint>
#include <memory>
#include <string>

#include "account/share_link.h"
#include "fuzz_support.h"
#include "proxy/node_info.h"

namespace {

bool Clean(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string link(reinterpret_cast<const char*>(data), size);
    const std::unique_ptr<CNodeInfo> node = ParseShareLink(link);
    if (!node) return 0;
    const NodeFields f = node->GetFields();
    fuzz::Check(f.port != 0);
    fuzz::Check(f.host.find_first_not_of(" \t") != std::string::npos);
    for (const std::string* text : {&f.host, &f.username, &f.password, &f.method, &f.remarks, &f.protocol, &f.obfs,
                                    &f.obfsParam, &f.protocolParam, &f.group})
        fuzz::Check(Clean(*text));
    return 0;
}
