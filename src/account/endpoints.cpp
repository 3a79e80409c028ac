#include "account/endpoints.h"

#include <cstdlib>

#include "foundation/settings.h"
#include "foundation/text.h"

NodeTestTargets NodeTestTargetsFromSettings() {
    NodeTestTargets targets;
    const auto settings = GetSettings();
    const EndpointSettings& e = settings->endpoints;
    for (const std::wstring& url : e.tcp_test_urls)
        if (!url.empty()) targets.tcpUrls.push_back(WideToUtf8(url));
    for (size_t i = 0; i < std::size(e.udp_test_hosts); ++i) {
        if (e.udp_test_hosts[i].empty() || e.udp_test_dns[i].empty()) continue;
        UdpTestTarget t;
        t.host = WideToUtf8(e.udp_test_hosts[i]);
        t.resolver = WideToUtf8(e.udp_test_dns[i]);
        const size_t colon = t.resolver.rfind(':');
        if (colon != std::string::npos) {
            const long port = std::strtol(t.resolver.c_str() + colon + 1, nullptr, 10);
            if (port < 1 || port > 65535) continue;
            t.resolverPort = static_cast<uint16_t>(port);
            t.resolver.resize(colon);
        }
        targets.udpTargets.push_back(t);
    }
    return targets;
}

std::vector<std::string> AddressCheckUrlsFromSettings() {
    std::vector<std::string> urls;
    const auto settings = GetSettings();
    for (const std::wstring& url : settings->endpoints.address_check_urls)
        if (!url.empty()) urls.push_back(WideToUtf8(url));
    return urls;
}
