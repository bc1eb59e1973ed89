// A strict reader of one JSON Lines record as orvoctl writes them: one object whose values are
// strings, numbers, true, false or null. Written apart from the tool, so that it checks the tool.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace orvotest {

struct JsonValue {
    enum class Kind { String, Number, Bool, Null } kind = Kind::Null;
    std::string text;
    double number = 0;
    bool boolean = false;
};

using JsonObject = std::map<std::string, JsonValue>;

// Nothing when the line is not exactly one such object.
std::optional<JsonObject> ParseJsonLine(const std::string& line);

}  // namespace orvotest
