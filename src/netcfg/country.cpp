#include "netcfg/country.h"

#include <atomic>
#include <cstring>

#include "foundation/http_client.h"
#include "foundation/language.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "netcfg/json_reply.h"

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

enum class Service { kPlain, kJsonA, kJsonB, kJsonC };

std::string Origin(Service service) {
    const auto settings = GetSettings();
    const EndpointSettings& e = settings->endpoints;
    switch (service) {
    case Service::kPlain: return WideToUtf8(e.lookup_plain_origin);
    case Service::kJsonA: return WideToUtf8(e.lookup_json_a_origin);
    case Service::kJsonB: return WideToUtf8(e.lookup_json_b_origin);
    case Service::kJsonC: return WideToUtf8(e.lookup_json_c_origin);
    }
    return std::string();
}

// The body of a 200 reply, or false.  Certificates stay checked: the reply decides which flag
// and name a node shows, and nothing else protects it.
bool Fetch(Service service, const std::string& address, std::string& body, const std::atomic<bool>* cancel) {
    HttpClient client;
    client.SetCancelFlag(cancel);
    const std::string a = client.UrlEncode(address);
    std::string url = Origin(service);
    switch (service) {
    case Service::kPlain: url += "/" + a + "/country"; break;
    case Service::kJsonA:
    case Service::kJsonB: url += "/json/" + a; break;
    case Service::kJsonC: url += "/service/getIpInfo.php?ip=" + a; break;
    }
    client.SetOption(HttpOption::kTimeoutMs, g_lookupTimeoutMs.load());
    if (!client.Get(url) || client.GetResponseCode() != 200) return false;
    body = client.GetResponseBody();
    return !body.empty();
}

bool FetchObject(Service service, const std::string& address, Json::Value& root, const std::atomic<bool>* cancel) {
    std::string body;
    return Fetch(service, address, body, cancel) && JsonParseText(body.data(), body.data() + body.size(), root) &&
           root.isObject();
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

int LookupCountryPlainService(const std::string& address, std::string& code, const std::atomic<bool>* cancel) {
    std::string body;
    if (!Fetch(Service::kPlain, address, body, cancel)) return 0;
    code = body;
    return 1;
}

int LookupCountryJsonServiceA(const std::string& address, std::string& code, std::string& countryName,
                              std::string& region, const std::atomic<bool>* cancel) {
    Json::Value root;
    if (!FetchObject(Service::kJsonA, address, root, cancel)) return 0;
    return TakeCountry(root, "country_code", "country_name", "region_name", code, countryName, region);
}

int LookupCountryJsonServiceB(const std::string& address, std::string& code, std::string& countryName,
                              std::string& region, const std::atomic<bool>* cancel) {
    Json::Value root;
    if (!FetchObject(Service::kJsonB, address, root, cancel)) return 0;
    if (!JsonHasMember(root, "status") || JsonReadText(JsonMember(root, "status")) != "success") return 0;
    return TakeCountry(root, "countryCode", "country", "regionName", code, countryName, region);
}

int LookupCountryJsonServiceC(const std::string& address, std::string& code, std::string& countryName,
                              std::string& region, const std::atomic<bool>* cancel) {
    Json::Value root;
    if (!FetchObject(Service::kJsonC, address, root, cancel)) return 0;
    // Success is an integer 0; false, null or "" are none.
    if (JsonReadStrictInt(JsonMember(root, "code")) != std::optional<int64_t>(0)) return 0;
    const Json::Value& data = JsonMember(root, "data");
    if (!data.isObject()) return 0;
    return TakeCountry(data, "country_id", "country", "region", code, countryName, region);
}

long SetCountryLookupTimeoutForTest(long ms) {
    return g_lookupTimeoutMs.exchange(ms);
}
