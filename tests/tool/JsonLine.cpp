/*
 * Parses one line of JSON by recursive descent with a single cursor that moves only forward. The
 * outermost object is read straight into a map, and its values go through a function that calls
 * itself for nested lists and objects. Failure is an empty optional that each caller passes
 * straight up, so a malformed piece at any depth discards the whole line. The cursor is not
 * rewound after a failure, so a reader serves one parse.
 */
#include "JsonLine.h"

#include <cctype>
#include <cstdlib>

namespace orvotest {

namespace {

class Reader {
  public:
    explicit Reader(const std::string& text) : m_text(text) {}

    // After a comma another key must follow, so {"a":1,} ends as nothing: String() meets the brace
    // where it needs a quote. A repeated key is refused too, rather than letting the later value
    // win.
    std::optional<JsonObject> Object() {
        JsonObject object;
        if (!Take('{')) return std::nullopt;
        if (Take('}')) return End(object);
        for (;;) {
            auto key = String();
            if (!key || !Take(':')) return std::nullopt;
            auto value = Value();
            if (!value || object.count(*key)) return std::nullopt;
            object[*key] = *value;
            if (Take('}')) return End(object);
            if (!Take(',')) return std::nullopt;
        }
    }

  private:
    // Only whitespace may follow the closing brace: "{} " passes, "{} {}" gives nothing.
    std::optional<JsonObject> End(const JsonObject& object) {
        Skip();
        if (m_pos != m_text.size()) return std::nullopt;
        return object;
    }

    void Skip() {
        while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
    }

    // Whitespace before the character is consumed even when the character does not match, which is
    // harmless between tokens but would lose spaces inside a string.
    bool Take(char c) {
        Skip();
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    // Skips no whitespace itself; Value() has done so and has checked that input remains, which
    // keeps m_pos within the range compare() accepts.
    bool Word(const std::string& word) {
        if (m_text.compare(m_pos, word.size(), word) != 0) return false;
        m_pos += word.size();
        return true;
    }

    std::optional<std::string> String() {
        if (!Take('"')) return std::nullopt;
        std::string out;
        // From here characters are read raw, without Take(), so spaces in the text survive.
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"') return out;
            // The cast matters where char is signed: bytes from 0x80 up would be negative and be
            // refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_text.size()) return std::nullopt;
            const char e = m_text[m_pos++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    if (m_pos + 4 > m_text.size()) return std::nullopt;
                    const std::string digits = m_text.substr(m_pos, 4);
                    char* end = nullptr;
                    const long code = std::strtol(digits.c_str(), &end, 16);
                    // strtol stops at the first non-hex character, so "00g1" leaves end on the g
                    // and is refused, while "0041" is read whole and yields 'A'.
                    if (*end != '\0') return std::nullopt;
                    m_pos += 4;
                    // Only the byte range matters here: the tool escapes single bytes.
                    out += static_cast<char>(code & 0xff);
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::optional<JsonValue> Value() {
        Skip();
        JsonValue value;
        if (m_pos >= m_text.size()) return std::nullopt;
        if (m_text[m_pos] == '"') {
            auto text = String();
            if (!text) return std::nullopt;
            value.kind = JsonValue::Kind::String;
            value.text = *text;
            return value;
        }
        if (Word("true") || Word("false")) {
            value.kind = JsonValue::Kind::Bool;
            // Both words end in e, so the letter before it decides: u in "true", s in "false".
            value.boolean = m_text[m_pos - 1] == 'e' && m_text[m_pos - 2] == 'u';
            return value;
        }
        // A fresh JsonValue already has kind Null.
        if (Word("null")) return value;
        if (Take('[')) {
            value.kind = JsonValue::Kind::Array;
            if (Take(']')) return value;
            for (;;) {
                auto item = Value();
                if (!item) return std::nullopt;
                value.items.push_back(*item);
                if (Take(']')) return value;
                if (!Take(',')) return std::nullopt;
            }
        }
        if (Take('{')) {
            value.kind = JsonValue::Kind::Object;
            if (Take('}')) return value;
            for (;;) {
                auto key = String();
                if (!key || !Take(':')) return std::nullopt;
                auto member = Value();
                if (!member) return std::nullopt;
                // Members sit in a vector to keep their order, so duplicates are found by a linear
                // search.
                for (const auto& known : value.members)
                    if (known.first == *key) return std::nullopt;
                value.members.emplace_back(*key, *member);
                if (Take('}')) return value;
                if (!Take(',')) return std::nullopt;
            }
        }
        const char* start = m_text.c_str() + m_pos;
        // Keeps out spellings that strtod would take but JSON does not, such as "+5", ".5" or
        // "inf".
        if (*start != '-' && !std::isdigit(static_cast<unsigned char>(*start))) return std::nullopt;
        char* end = nullptr;
        value.number = std::strtod(start, &end);
        if (end == start) return std::nullopt;
        value.kind = JsonValue::Kind::Number;
        // The spelling is kept beside the number: 1.50 gives number 1.5 and text "1.50".
        value.text.assign(start, static_cast<std::size_t>(end - start));
        m_pos += static_cast<std::size_t>(end - start);
        return value;
    }

    // A reference, not a copy: the string must outlive the reader.
    const std::string& m_text;
    std::size_t m_pos = 0;
};

}  // namespace

std::optional<JsonObject> ParseJsonLine(const std::string& line) {
    return Reader(line).Object();
}

}  // namespace orvotest
