#include "account/country.h"

#include <atomic>
#include <cstring>

#include "account/json_reply.h"
#include "foundation/http_client.h"
#include "foundation/language.h"
#include "foundation/settings.h"
#include "foundation/text.h"

const CountryRow CountryTable[] = {
    {"CN", "China"},          {"US", "United States of America"},
    {"GB", "United Kingdom"}, {"FR", "France"},
    {"GR", "Greece"},         {"NL", "Netherlands"},
    {"NO", "Norway"},         {"DE", "Germany"},
    {"UA", "Ukraine"},        {"RU", "Russia"},
    {"TH", "Thailand"},       {"IN", "India"},
    {"KR", "South Korea"},    {"SG", "Singapore"},
    {"JP", "Japan"},          {"PH", "Philippines"},
    {"MY", "Malaysia"},       {"IT", "Italy"},
    {"ES", "Spain"},          {"BR", "Brazil"},
    {"TW", "Taiwan"},         {"HK", "Hong Kong"},
    {"MO", "Macao"},          {"LA", "Laos"},
    {"VN", "Vietnam"},        {"ID", "Indonesia"},
    {"TR", "Turkey"},         {"PT", "Portugal"},
    {"SE", "Sweden"},         {"LU", "Luxembourg"},
    {"AU", "Australia"},      {"NZ", "New Zealand"},
    {"CA", "Canada"},         {"MX", "Mexico"},
    {"AR", "Argentina"},      {"PE", "Peru"},
    {"PA", "Panama"},         {"EG", "Egypt"},
    {"ZA", "Africa"},         {"AT", "Austria"},
    {"RO", "Romania"},        {nullptr, nullptr},
};

namespace {

std::atomic<long> g_lookupTimeoutMs{kCountryLookupTimeoutMs};

std::string Origin(CountryService service) {
    const auto settings = GetSettings();
    const EndpointSettings& e = settings->endpoints;
    switch (service) {
    case CountryService::kPlain: return WideToUtf8(e.lookup_plain_origin);
    case CountryService::kJsonA: return WideToUtf8(e.lookup_json_a_origin);
    case CountryService::kJsonB: return WideToUtf8(e.lookup_json_b_origin);
    case CountryService::kJsonC: return WideToUtf8(e.lookup_json_c_origin);
    }
    return std::string();
}

// The body of a 200 reply, or false.  Certificates stay checked: the reply decides which flag
// and name a node shows, and nothing else protects it.
bool Fetch(CountryService service, const std::string& address, std::string& body, const std::atomic<bool>* cancel) {
    HttpClient client;
    client.SetCancelFlag(cancel);
    const std::string a = client.UrlEncode(address);
    std::string url = Origin(service);
    switch (service) {
    case CountryService::kPlain: url += "/" + a + "/country"; break;
    case CountryService::kJsonA:
    case CountryService::kJsonB: url += "/json/" + a; break;
    case CountryService::kJsonC: url += "/service/getIpInfo.php?ip=" + a; break;
    }
    client.SetOption(HttpOption::kTimeoutMs, g_lookupTimeoutMs.load());
    if (!client.Get(url) || client.GetResponseCode() != 200) return false;
    body = client.GetResponseBody();
    return !body.empty();
}

// code is required; name and region are set when present.
int TakeCountry(const Json::Value& object, const char* codeKey, const char* nameKey, const char* regionKey,
                std::string& code, std::string& countryName, std::string& region) {
    if (!JsonHasMember(object, codeKey)) return 0;
    code = JsonReadText(JsonMember(object, codeKey));
    if (JsonHasMember(object, nameKey)) countryName = JsonReadText(JsonMember(object, nameKey));
    if (JsonHasMember(object, regionKey)) region = JsonReadText(JsonMember(object, regionKey));
    return 1;
}

}  // namespace

std::string GetCountryName(int index) {
    if (index < 0 || index >= GetCountryCount()) return Gettext("Unkown Country");
    return Gettext(CountryTable[index].name);
}

int GetCountryCount() {
    int n = 0;
    while (CountryTable[n].code != nullptr) ++n;
    return n;
}

int FindCountryIndex(const char* code) {
    if (code == nullptr || code[0] == '\0' || code[1] == '\0') return -1;
    for (int i = 0; CountryTable[i].code != nullptr; ++i) {
        if (std::strncmp(CountryTable[i].code, code, 2) == 0) return i;
    }
    return -1;
}

int ParseCountryReply(CountryService service, const std::string& body, std::string& code, std::string& countryName,
                      std::string& region) {
    if (service == CountryService::kPlain) {
        if (body.empty()) return 0;
        code = body;
        return 1;
    }
    Json::Value root;
    if (!JsonParseText(body.data(), body.data() + body.size(), root) || !root.isObject()) return 0;
    switch (service) {
    case CountryService::kPlain: break;
    case CountryService::kJsonA:
        return TakeCountry(root, "country_code", "country_name", "region_name", code, countryName, region);
    case CountryService::kJsonB:
        if (!JsonHasMember(root, "status") || JsonReadText(JsonMember(root, "status")) != "success") return 0;
        return TakeCountry(root, "countryCode", "country", "regionName", code, countryName, region);
    case CountryService::kJsonC: {
        // Success is an integer 0; false, null or "" are none.
        if (JsonReadStrictInt(JsonMember(root, "code")) != std::optional<int64_t>(0)) return 0;
        const Json::Value& data = JsonMember(root, "data");
        if (!data.isObject()) return 0;
        return TakeCountry(data, "country_id", "country", "region", code, countryName, region);
    }
    }
    return 0;
}

namespace {

int Lookup(CountryService service, const std::string& address, std::string& code, std::string& countryName,
           std::string& region, const std::atomic<bool>* cancel) {
    std::string body;
    return Fetch(service, address, body, cancel) ? ParseCountryReply(service, body, code, countryName, region) : 0;
}

}  // namespace

int LookupCountryPlainService(const std::string& address, std::string& code, const std::atomic<bool>* cancel) {
    std::string name, region;
    return Lookup(CountryService::kPlain, address, code, name, region, cancel);
}

int LookupCountryJsonServiceA(const std::string& address, std::string& code, std::string& countryName,
                              std::string& region, const std::atomic<bool>* cancel) {
    return Lookup(CountryService::kJsonA, address, code, countryName, region, cancel);
}

int LookupCountryJsonServiceB(const std::string& address, std::string& code, std::string& countryName,
                              std::string& region, const std::atomic<bool>* cancel) {
    return Lookup(CountryService::kJsonB, address, code, countryName, region, cancel);
}

int LookupCountryJsonServiceC(const std::string& address, std::string& code, std::string& countryName,
                              std::string& region, const std::atomic<bool>* cancel) {
    return Lookup(CountryService::kJsonC, address, code, countryName, region, cancel);
}

long SetCountryLookupTimeoutForTest(long ms) {
    return g_lookupTimeoutMs.exchange(ms);
}
