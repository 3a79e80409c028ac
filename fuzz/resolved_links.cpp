// The record file of systemd-resolved's links (config/resolved-links.backup) and resolvectl's
// answers about a link: a record file read back renders to a text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "netcfg/dns_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    netcfg::ParseResolvectlLinkLine(text);
    const auto records = netcfg::ParseResolvedLinks(text);
    if (!records) return 0;
    const auto again = netcfg::ParseResolvedLinks(netcfg::RenderResolvedLinks(*records));
    if (!again || *again != *records) std::abort();
    return 0;
}
