// The lenient JSON reader the provider's files and replies go through: any text parses or is
// refused without throwing, and every value of a parsed text reads as text, number and flag
// without throwing, whatever its type or range.
#include <json/json.h>

#include <cstdint>
#include <string>

#include "account/json_lenient.h"
#include "account/json_reply.h"
#include "fuzz_support.h"

namespace {

void ReadAll(const Json::Value& value) {
    const std::string text = JsonReadText(value);
    (void)JsonReadInt64(value);
    const bool flag = JsonReadFlag(value);
    if (value.isString()) fuzz::Check(flag == !text.empty());
    if (value.isBool()) fuzz::Check(text == (flag ? "true" : "false"));
    if (value.isArray()) {
        for (const Json::Value& element : value) ReadAll(element);
    } else if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            fuzz::Check(JsonHasMember(value, name.c_str()) || name.find('\0') != std::string::npos);
            ReadAll(value[name]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    Json::Value root(Json::objectValue);
    root["untouched"] = 1;
    if (!JsonParseText(text, text + size, root)) {
        // A refused text leaves the value as it was.
        fuzz::Check(root.isObject() && root.size() == 1 && root["untouched"].asInt() == 1);
        return 0;
    }
    ReadAll(root);
    return 0;
}
