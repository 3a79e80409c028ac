// Reading the replies of the provider's web services on top of the lenient readers: members of
// values of any type, and integers refused when they do not fit the field they go to.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <optional>

#include "account/json_lenient.h"

// The member, or null when the value is no object or lacks it (jsoncpp's own lookups throw when
// the value is, say, an array).
const Json::Value& JsonMember(const Json::Value& object, const char* name);
bool JsonHasMember(const Json::Value& object, const char* name);

// JsonReadInt64 when the value lies in [min, max]; nullopt otherwise, and for numbers beyond the
// 64-bit range (JsonReadInt64 saturates them).
std::optional<int64_t> JsonReadIntInRange(const Json::Value& value, int64_t min, int64_t max);
// An integer as such: a JSON number without a fraction, or a string of an optional sign and
// decimal digits only.  nullopt for anything else (a boolean, null, "", "7x", 0.5) and for
// numbers beyond the 64-bit range.
std::optional<int64_t> JsonReadStrictInt(const Json::Value& value);
