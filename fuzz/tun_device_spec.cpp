// The TUN device spec the engine is started with ("component:interface:local:network:mask"):
// whatever the text, the fields of a spec that parses, written back, parse to the same values; and
// so does a dotted quad.
#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "tuntap/BTap.h"

namespace {

std::string Dotted(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN];
    fuzz::Check(inet_ntop(AF_INET, &networkOrder, text, sizeof(text)) != nullptr);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string spec(reinterpret_cast<const char*>(data), size);
    BTapTunSpec parsed;
    if (!BTap_ParseTunSpec(spec.c_str(), &parsed)) return 0;
    fuzz::Check(parsed.component_id.find(':') == std::string::npos && parsed.name.find(':') == std::string::npos);
    const std::string again = parsed.component_id + ":" + parsed.name + ":" + Dotted(parsed.local) + ":" +
                              Dotted(parsed.remote_network) + ":" + Dotted(parsed.remote_mask);
    BTapTunSpec reparsed;
    fuzz::Check(BTap_ParseTunSpec(again.c_str(), &reparsed));
    fuzz::Check(reparsed.component_id == parsed.component_id && reparsed.name == parsed.name &&
                reparsed.local == parsed.local && reparsed.remote_network == parsed.remote_network &&
                reparsed.remote_mask == parsed.remote_mask);
    uint32_t quad = 0;
    if (BTap_ParseDottedQuad(spec.c_str(), &quad)) {
        uint32_t back = 0;
        fuzz::Check(BTap_ParseDottedQuad(Dotted(quad).c_str(), &back) && back == quad);
    }
    return 0;
}
