// The backup of resolv.conf (config/resolv.conf.backup) and the resolv.conf text it keeps: a
// backup read back encodes to a text that reads back the same, and the text with its servers put
// in place lists the first three of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "netcfg/dns_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto snapshot = netcfg::DecodeResolvConfBackup(text);
    const std::string& conf = snapshot ? snapshot->bytes : text;
    std::vector<std::string> servers = netcfg::ParseNameservers(conf);
    const std::string rendered = netcfg::RenderResolvConf(conf, servers);
    servers.resize(std::min(servers.size(), netcfg::kMaxResolvConfServers));
    if (netcfg::ParseNameservers(rendered) != servers) std::abort();
    if (!snapshot) return 0;
    const auto again = netcfg::DecodeResolvConfBackup(netcfg::EncodeResolvConfBackup(*snapshot));
    if (!again || *again != *snapshot) std::abort();
    return 0;
}
