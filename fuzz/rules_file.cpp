// A rule file through the mode loader, as the loading dialog scans the rules folder and a connect
// reads the ranges: the file as it is, or its text packed by the target in the Base64 container,
// so that mutations reach the text behind the container's digest.  Every range kept is a whole
// network: its address has no host bits, its mask and texts match its prefix length.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "connect/proxy_mode.h"
#include "foundation/data_file.h"
#include "foundation/text.h"
#include "fuzz_support.h"
#include "program_folder.h"

namespace {

std::string Dotted(uint32_t hostOrder) {
    char text[INET_ADDRSTRLEN];
    in_addr a{htonl(hostOrder)};
    fuzz::Check(inet_ntop(AF_INET, &a, text, sizeof text) != nullptr);
    return text;
}

void CheckRoutes(const ProxyMode& mode) {
    for (const auto& [address, route] : mode.routes) {
        fuzz::Check(route->address == address);
        fuzz::Check(route->prefixLength >= 0 && route->prefixLength <= 32);
        uint32_t mask = 0;
        fuzz::Check(PrefixToNetmask(route->prefixLength, mask) && mask == route->mask);
        fuzz::Check((address & ~ntohl(mask)) == 0);
        fuzz::Check(route->addressText == Dotted(address) && route->maskText == Dotted(ntohl(mask)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int form = in.ConsumeIntegralInRange(0, 2);
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    const std::string path = fuzz::Folder() / "rules/fuzz.rules";
    if (form == 0) {
        fuzz::Folder().Write("rules/fuzz.rules", bytes);
    } else {
        CFileBuilderCompressBase64 writer(Utf8ToWide(path).c_str());
        const unsigned char version[4] = {static_cast<unsigned char>(form), 1, 1, 1};
        writer.SetVersion(version);
        fuzz::Check(writer.Open(0, 0) == 1);
        fuzz::Check(writer.Write(bytes.data(), static_cast<int>(bytes.size())) == kDataFileOk);
    }

    CProxyModeMgr mgr;
    const int count = mgr.LoadRuleFiles(fuzz::Folder().widePath().c_str(), 0);
    fuzz::Check(count == 3 || count == 4);
    fuzz::Check(mgr.GetModeCount() == count);
    if (count == 3) return 0;
    ProxyMode* mode = mgr.GetMode(3);
    fuzz::Check(mode != nullptr && !mode->name.empty() && !mode->name2.empty());
    fuzz::Check(mode->type == ProxyMode::kTypeRules || mode->type == ProxyMode::kTypeRules2);
    const int routes = mode->LoadRoutes();
    fuzz::Check(routes == static_cast<int>(mode->routes.size()) && mode->loaded);
    CheckRoutes(*mode);
    fuzz::Check(mode->LoadRoutes() == routes);
    return 0;
}
