#include "netcfg/json_reply.h"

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
