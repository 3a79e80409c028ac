// The country lookups' replies in each service's form: the plain code, and the three JSON
// objects.  Outs change only on success, and the plain form's success gives the reply as the code.
#include <cstdint>
#include <string>

#include "account/country.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    for (const CountryService service :
         {CountryService::kPlain, CountryService::kJsonA, CountryService::kJsonB, CountryService::kJsonC}) {
        std::string code = "<code>", name = "<name>", region = "<region>";
        if (!ParseCountryReply(service, body, code, name, region)) {
            fuzz::Check(code == "<code>" && name == "<name>" && region == "<region>");
            continue;
        }
        // A reply may name the code the outs started with, so only the plain form's is known.
        if (service == CountryService::kPlain) fuzz::Check(code == body);
        // The flag the node shows comes from the code; any text must do.
        (void)FindCountryIndex(code.c_str());
    }
    return 0;
}
