#include "netcfg/json_lenient.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <memory>

namespace lenient {

namespace {

std::optional<int64_t> FromDouble(double d) {
    if (!std::isfinite(d)) return std::nullopt;
    const double cut = std::trunc(d);
    // 2^63 is exact as a double; every double below it converts without overflow.
    if (cut >= 9223372036854775808.0 || cut < -9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(cut);
}

std::optional<int64_t> FromDecimalText(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulated as a negative number so that the smallest int64 fits.
    int64_t n = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (n < (kMin + digit) / 10) return std::nullopt;
        n = n * 10 - digit;
    }
    if (negative) return n;
    if (n == kMin) return std::nullopt;
    return -n;
}

template <typename T>
std::optional<T> InRange(std::optional<int64_t> v) {
    if (!v || *v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        *v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return std::nullopt;
    }
    return static_cast<T>(*v);
}

}  // namespace

bool ParseJson(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    // Text after the value means the reply is something else (an error page after a stray '{').
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const std::exception&) {
        // The reader throws past its nesting limit.
        return false;
    }
}

std::string Text(const Json::Value& value) {
    if (value.isString()) return value.asString();
    if (value.isBool()) return value.asBool() ? "true" : "false";
    return std::string();
}

std::optional<int64_t> Int64(const Json::Value& value) {
    switch (value.type()) {
    case Json::nullValue: return 0;
    case Json::booleanValue: return value.asBool() ? 1 : 0;
    case Json::intValue: return value.asInt64();
    case Json::uintValue:
        if (value.asUInt64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(value.asUInt64());
    case Json::realValue: return FromDouble(value.asDouble());
    case Json::stringValue: return FromDecimalText(value.asString());
    default: return std::nullopt;
    }
}

std::optional<int32_t> Int32(const Json::Value& value) {
    return InRange<int32_t>(Int64(value));
}
std::optional<uint32_t> UInt32(const Json::Value& value) {
    return InRange<uint32_t>(Int64(value));
}

const Json::Value& Member(const Json::Value& object, const char* name) {
    static const Json::Value null;
    if (!object.isObject()) return null;
    const Json::Value* found = object.find(name, name + std::char_traits<char>::length(name));
    return found != nullptr ? *found : null;
}

bool HasMember(const Json::Value& object, const char* name) {
    return object.isObject() && object.find(name, name + std::char_traits<char>::length(name)) != nullptr;
}

}  // namespace lenient
