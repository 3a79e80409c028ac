// Lenient readers of JSON values from the provider's files and replies.  None of them throws,
// whatever the value holds: jsoncpp's own asInt()/asUInt() throw on numbers out of range, and an
// exception here would end the thread that reads a provider reply.
#pragma once

#include <cstdint>
#include <string>

namespace Json {
class Value;
}

// Parses a whole text as JSON.  False (root untouched) for anything that is not JSON, including
// nesting deep enough to make the parser give up.
bool JsonParseText(const char* begin, const char* end, Json::Value& root);

// A string as it is (UTF-8); a boolean as "true" or "false"; anything else "".
std::string JsonReadText(const Json::Value& value);
// A number's integral part; a string's leading decimal number (after blanks and a sign; none
// gives 0); a boolean as 1 or 0; null, arrays and objects 0.  Saturates at the int64 limits, so
// a caller tests its own range on the result.
int64_t JsonReadInt64(const Json::Value& value);
// True for true, a non-zero number, a non-empty string (whatever it says) and a non-empty array
// or object.
bool JsonReadFlag(const Json::Value& value);
