#include "account/json_lenient.h"

#include <json/json.h>

#include <cmath>
#include <exception>
#include <limits>
#include <memory>

#include "account/leading_number.h"

bool JsonParseText(const char* begin, const char* end, Json::Value& root) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    try {
        // The parser throws when nesting passes its stack limit.
        if (!reader->parse(begin, end, &parsed, &errors)) return false;
    } catch (const std::exception&) {
        return false;
    }
    root.swap(parsed);
    return true;
}

std::string JsonReadText(const Json::Value& value) {
    switch (value.type()) {
    case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        // A string may hold NULs; asCString() would cut it at the first.
        if (!value.getString(&begin, &end)) return std::string();
        return std::string(begin, end);
    }
    case Json::booleanValue: return value.asBool() ? "true" : "false";
    default: return std::string();
    }
}

int64_t JsonReadInt64(const Json::Value& value) {
    switch (value.type()) {
    case Json::intValue: return value.asInt64();
    case Json::uintValue: {
        const uint64_t v = value.asUInt64();
        return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                              : static_cast<int64_t>(v);
    }
    case Json::realValue: return SaturateToInt64(value.asDouble());
    case Json::stringValue: return LeadingNumber(JsonReadText(value));
    case Json::booleanValue: return value.asBool() ? 1 : 0;
    default: return 0;
    }
}

bool JsonReadFlag(const Json::Value& value) {
    switch (value.type()) {
    case Json::booleanValue: return value.asBool();
    case Json::intValue: return value.asInt64() != 0;
    case Json::uintValue: return value.asUInt64() != 0;
    case Json::realValue: return value.asDouble() != 0.0;
    case Json::stringValue: return !JsonReadText(value).empty();
    case Json::arrayValue:
    case Json::objectValue: return value.size() != 0;
    default: return false;
    }
}
