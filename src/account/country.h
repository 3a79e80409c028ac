// The fixed country table (the index a node stores picks its flag and name) and the four web
// services that tell the country of an IPv4 address.
#pragma once

#include <atomic>
#include <string>

struct CountryRow {
    const char* code;  // two letters
    const char* name;  // English message id
};

// 41 rows, then a row of nulls.
extern const CountryRow CountryTable[];

// The translated name of the row, or the translated "Unkown Country" outside the table.
std::string GetCountryName(int index);
int GetCountryCount();
// The row whose code equals the first two characters of the text (case counts); -1 for none,
// for null and for a text shorter than two characters.
int FindCountryIndex(const char* code);

// Each lookup is one blocking GET with certificate checks on and a time-out of
// kCountryLookupTimeoutMs; 1 when a code came back, else 0.  The outs are set only on success,
// name and region only when the reply has them.  The services' origins are the settings'
// endpoints.  Once *cancel is set a lookup in progress ends at once with 0 (null: it cannot be
// called off).
inline constexpr long kCountryLookupTimeoutMs = 10000;
int LookupCountryPlainService(const std::string& address, std::string& code, const std::atomic<bool>* cancel = nullptr);
int LookupCountryJsonServiceA(const std::string& address, std::string& code, std::string& countryName,
                              std::string& region, const std::atomic<bool>* cancel = nullptr);
int LookupCountryJsonServiceB(const std::string& address, std::string& code, std::string& countryName,
                              std::string& region, const std::atomic<bool>* cancel = nullptr);
int LookupCountryJsonServiceC(const std::string& address, std::string& code, std::string& countryName,
                              std::string& region, const std::atomic<bool>* cancel = nullptr);

// The four services' reply forms: the plain one answers with the code as the whole body; the JSON
// ones with an object (B with "status" "success", C with "code" 0 and the fields under "data").
enum class CountryService { kPlain, kJsonA, kJsonB, kJsonC };
// The country from a reply body of that service: 1 with code set (name and region too when the
// reply has them), else 0 with the outs untouched.
int ParseCountryReply(CountryService service, const std::string& body, std::string& code, std::string& countryName,
                      std::string& region);

// Shortens the lookups' time-out; returns the previous value.
long SetCountryLookupTimeoutForTest(long ms);
