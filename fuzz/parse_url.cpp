// URL reading of the node tests and the HTTP client: ParseUrl and CrackUrl on any text.  A URL
// that is taken has parts within their limits; a refused one leaves the outs empty.
#include <cstdint>
#include <string>

#include "foundation/sysutil.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The callers hand over C strings: the text ends at its first NUL.
    const std::string url(reinterpret_cast<const char*>(data), size);
    std::string path = "<path>", host = "<host>";
    int service = 0;
    uint16_t port = 1;
    if (ParseUrl(path, url.c_str(), service, host, port)) {
        fuzz::Check(host.size() <= 2083 && path.size() <= 2083);
    } else {
        fuzz::Check(path.empty() && host.empty() && port == 0 && service == kUrlServiceUnknown);
    }
    UrlComponents parts;
    uint16_t crackedPort = 0;
    int cracked = 0;
    if (!CrackUrl(&crackedPort, url.c_str(), &parts, &cracked)) fuzz::Check(cracked == kUrlServiceUnknown);
    return 0;
}
