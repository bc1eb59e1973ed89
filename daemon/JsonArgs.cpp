/*
 * Reads the fields of one JSON object into typed variables, checking each value before it is
 * stored. The typed reads look their field up through Field, which gives nothing once an error is
 * set, so the first error sticks and a caller can make a run of reads and test the result once.
 * When Field gives nothing, a read answers with Ok(): false after an error, true for an optional
 * field that is absent. Output variables are written only when a read succeeds, so defaults set
 * beforehand survive.
 */
#include "JsonArgs.h"

namespace orvod {

using nlohmann::json;

// Keeps a reference, not a copy: the object must outlive this reader. A value that is not an
// object sets the error here, so every later read fails without looking into it.
JsonArgs::JsonArgs(const json& object, std::string what) : m_object(object), m_what(std::move(what)) {
    if (!m_object.is_object()) m_error = m_what + ": a JSON object";
}

// Looks at neither the error nor the value: a key holding null counts as present here, while Field
// treats it as absent.
bool JsonArgs::Has(const char* key) const {
    return m_object.is_object() && m_object.contains(key);
}

// The result is false even when an earlier message is kept, so that a check can return it
// directly.
bool JsonArgs::Fail(const std::string& key, const std::string& text) {
    if (m_error.empty()) m_error = key + ": " + text;
    return false;
}

const json* JsonArgs::Field(const char* key, bool required) {
    if (!Ok()) return nullptr;
    auto it = m_object.find(key);
    // null stands for absent, as a client that fills every field of its request may send.
    if (it == m_object.end() || it->is_null()) {
        if (required) Fail(key, "missing");
        return nullptr;
    }
    return &*it;
}

bool JsonArgs::Integer(const char* key, int64_t low, int64_t high, int64_t& value, bool required) {
    const json* field = Field(key, required);
    if (!field) return Ok();
    std::string range = "an integer from " + std::to_string(low) + " to " + std::to_string(high);
    // Unsigned and signed apart: a number past INT64_MAX must not wrap into range.
    if (field->is_number_unsigned()) {
        uint64_t v = field->get<uint64_t>();
        // A negative high is ruled out before the cast, which would turn it into a huge limit.
        // With -5 to 100, 18446744073709551615 is refused here as unsigned; cast to int64_t first,
        // it would be -1 and pass.
        if (high < 0 || v > static_cast<uint64_t>(high) || static_cast<int64_t>(v) < low)
            return Fail(key, range);
        value = static_cast<int64_t>(v);
        return true;
    }
    // Negative numbers arrive here; 5.0 is a float and falls through to the error.
    if (field->is_number_integer()) {
        int64_t v = field->get<int64_t>();
        if (v < low || v > high) return Fail(key, range);
        value = v;
        return true;
    }
    return Fail(key, range);
}

bool JsonArgs::Number(const char* key, double low, double high, double& value, bool required) {
    const json* field = Field(key, required);
    if (!field) return Ok();
    if (!field->is_number())
        return Fail(key, "a number from " + json(low).dump() + " to " + json(high).dump());
    double v = field->get<double>();
    // Written so that a NaN, which compares false with both ends, is refused too.
    if (!(v >= low && v <= high))
        return Fail(key, "a number from " + json(low).dump() + " to " + json(high).dump());
    value = v;
    return true;
}

bool JsonArgs::Boolean(const char* key, bool& value, bool required) {
    const json* field = Field(key, required);
    if (!field) return Ok();
    if (!field->is_boolean()) return Fail(key, "true or false");
    value = field->get<bool>();
    return true;
}

bool JsonArgs::String(const char* key, std::string& value, bool required, size_t maxLength,
                      std::initializer_list<const char*> choices) {
    const json* field = Field(key, required);
    if (!field) return Ok();
    std::string list;
    for (const char* choice : choices) list += (list.empty() ? "" : ", ") + std::string(choice);
    if (!field->is_string()) return Fail(key, list.empty() ? "a string" : "one of " + list);
    const std::string& v = field->get_ref<const std::string&>();
    // Counts bytes, not characters: an accented letter in UTF-8 may take two.
    if (v.size() > maxLength) return Fail(key, "at most " + std::to_string(maxLength) + " bytes");
    if (choices.size()) {
        bool found = false;
        for (const char* choice : choices) found |= v == choice;
        if (!found) return Fail(key, "one of " + list);
    }
    value = v;
    return true;
}

// An absent or null field leaves value as it was and is no error.
bool JsonArgs::Any(const char* key, json& value) {
    const json* field = Field(key, false);
    if (field) value = *field;
    return Ok();
}

bool JsonArgs::Object(const char* key, json& value, bool required) {
    const json* field = Field(key, required);
    if (!field) return Ok();
    if (!field->is_object()) return Fail(key, "a JSON object");
    value = *field;
    return true;
}

bool JsonArgs::IntegerList(const char* key, int64_t low, int64_t high, std::vector<int64_t>& value,
                           size_t maxItems, bool required) {
    const json* field = Field(key, required);
    if (!field) return Ok();
    std::string what = "a list of at most " + std::to_string(maxItems) + " integers from " +
                       std::to_string(low) + " to " + std::to_string(high);
    if (!field->is_array() || field->size() > maxItems) return Fail(key, what);
    // Collected aside, so that a bad item late in the array leaves value untouched.
    std::vector<int64_t> items;
    for (const json& item : *field) {
        bool ok = item.is_number_unsigned() ? item.get<uint64_t>() <= static_cast<uint64_t>(high)
                                            : item.is_number_integer();
        if (!ok || item.get<int64_t>() < low || item.get<int64_t>() > high) return Fail(key, what);
        items.push_back(item.get<int64_t>());
    }
    value = std::move(items);
    return true;
}

// A bare string becomes a list of one; an empty array gives an empty list.
bool JsonArgs::StringList(const char* key, std::vector<std::string>& value, bool required) {
    const json* field = Field(key, required);
    if (!field) return Ok();
    if (field->is_string()) {
        value = {field->get<std::string>()};
        return true;
    }
    if (!field->is_array()) return Fail(key, "a string or a list of strings");
    std::vector<std::string> items;
    for (const json& item : *field) {
        if (!item.is_string()) return Fail(key, "a string or a list of strings");
        items.push_back(item.get<std::string>());
    }
    value = std::move(items);
    return true;
}

// Keys holding null are checked too, so an unknown one is refused although a read would take it as
// absent.
bool JsonArgs::OnlyKeys(const std::vector<std::string>& keys) {
    if (!Ok()) return false;
    for (const auto& item : m_object.items()) {
        bool known = false;
        for (const std::string& key : keys) known |= item.key() == key;
        if (!known) return Fail(item.key(), "unknown key");
    }
    return true;
}

// Compact output, with non-ASCII text left unescaped. The replace handler writes U+FFFD for
// invalid UTF-8, where the default handler would throw.
std::string SafeDump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace orvod
