// A strict reader of one JSON Lines record as orvoctl writes them: one object whose values are
// strings, numbers, true, false, null, lists and objects. Written apart from the tool, so that it
// checks the tool.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvotest {

struct JsonValue {
    enum class Kind { String, Number, Bool, Null, Array, Object } kind = Kind::Null;
    std::string text;
    double number = 0;
    bool boolean = false;
    std::vector<JsonValue> items;                            // of a list
    std::vector<std::pair<std::string, JsonValue>> members;  // of an object, in their order
};

using JsonObject = std::map<std::string, JsonValue>;

// Nothing when the line is not exactly one such object.
std::optional<JsonObject> ParseJsonLine(const std::string& line);

}  // namespace orvotest
