#include "account/json_reply.h"

#include <cmath>
#include <limits>
#include <string>

const Json::Value& JsonMember(const Json::Value& object, const char* name) {
    static const Json::Value null;
    if (!object.isObject()) return null;
    const Json::Value* found = object.find(name, name + std::char_traits<char>::length(name));
    return found != nullptr ? *found : null;
}

bool JsonHasMember(const Json::Value& object, const char* name) {
    return object.isObject() && object.find(name, name + std::char_traits<char>::length(name)) != nullptr;
}

std::optional<int64_t> JsonReadIntInRange(const Json::Value& value, int64_t min, int64_t max) {
    const int64_t v = JsonReadInt64(value);
    if (v == std::numeric_limits<int64_t>::max() || v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    if (v < min || v > max) return std::nullopt;
    return v;
}

std::optional<int64_t> JsonReadStrictInt(const Json::Value& value) {
    bool integral = false;
    switch (value.type()) {
    case Json::intValue:
    case Json::uintValue: integral = true; break;
    case Json::realValue: integral = std::trunc(value.asDouble()) == value.asDouble(); break;
    case Json::stringValue: {
        const std::string text = JsonReadText(value);
        const size_t first = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
        integral = first < text.size() && text.find_first_not_of("0123456789", first) == std::string::npos;
        break;
    }
    default: break;
    }
    if (!integral) return std::nullopt;
    return JsonReadIntInRange(value, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}
