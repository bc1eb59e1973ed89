// The one way the daemon reads a field of what a caller sent (an HTTP body or query, a WebSocket
// message, an MQTT command, the configuration file): checked for type and range before use, so
// that nothing a caller sends throws, wraps or truncates. The first bad field's message, which
// names it, is kept; later reads do nothing and every read says whether all went well so far.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace orvod {

class JsonArgs {
  public:
    // what: the object's name in messages about it as a whole ("body", "message").
    explicit JsonArgs(const nlohmann::json& object, std::string what = "body");

    bool Ok() const { return m_error.empty(); }
    const std::string& Error() const { return m_error; }
    bool Has(const char* key) const;

    // An integer from low to high, as a JSON integer (not 5.0, not "5"). required: absent is an
    // error; else value keeps what it had.
    bool Integer(const char* key, int64_t low, int64_t high, int64_t& value, bool required = false);
    template <typename T>
    bool Integer(const char* key, int64_t low, int64_t high, T& value, bool required = false) {
        int64_t wide = static_cast<int64_t>(value);
        if (!Integer(key, low, high, wide, required)) return false;
        value = static_cast<T>(wide);
        return true;
    }
    // A number (integer or not) from low to high.
    bool Number(const char* key, double low, double high, double& value, bool required = false);
    bool Boolean(const char* key, bool& value, bool required = false);
    // A string of at most maxLength bytes; with choices, one of them.
    bool String(const char* key, std::string& value, bool required = false, size_t maxLength = 4096,
                std::initializer_list<const char*> choices = {});
    // Any JSON value, as it is (an id to echo back).
    bool Any(const char* key, nlohmann::json& value);
    bool Object(const char* key, nlohmann::json& value, bool required = false);
    // An array of integers, each from low to high, at most maxItems of them.
    bool IntegerList(const char* key, int64_t low, int64_t high, std::vector<int64_t>& value, size_t maxItems,
                     bool required = false);
    // A string or an array of strings.
    bool StringList(const char* key, std::vector<std::string>& value, bool required = false);
    // Refuses every key not in the list, naming the first one found.
    bool OnlyKeys(const std::vector<std::string>& keys);
    // Sets the error from outside, naming a field, so one message format covers every check.
    bool Fail(const std::string& key, const std::string& text);

  private:
    const nlohmann::json* Field(const char* key, bool required);

    const nlohmann::json& m_object;
    std::string m_what;
    std::string m_error;
};

// JSON text of a value that cannot throw: bytes that are not UTF-8 (from a path or a topic) are
// replaced.
std::string SafeDump(const nlohmann::json& value);

}  // namespace orvod
