// Lenient reading of JSON values from the provider's services: a reply of the wrong shape or
// with a number out of range never throws (jsoncpp's as...() throw on those); it is refused.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>

namespace lenient {

// Parses the whole text; false (never an exception) on anything that is not JSON, including
// nesting deeper than the reader allows.
bool ParseJson(const std::string& text, Json::Value& out);

// A string as it is, a boolean as "true" or "false", anything else as "".
std::string Text(const Json::Value& value);

// An integer: a number (a fraction is cut towards zero), a string read by its leading sign and
// digits (none: 0), a boolean as 1 or 0, null as 0.  nullopt for an array or object and for a
// value outside the range asked for.
std::optional<int64_t> Int64(const Json::Value& value);
std::optional<int32_t> Int32(const Json::Value& value);
std::optional<uint32_t> UInt32(const Json::Value& value);

// The member, or null when the value is not an object or has no such member.
const Json::Value& Member(const Json::Value& object, const char* name);
bool HasMember(const Json::Value& object, const char* name);

}  // namespace lenient
