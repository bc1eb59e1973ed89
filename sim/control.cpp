#include "sim/control.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvo::sim {

namespace {

struct Token {
    std::string_view text;
    std::size_t end = 0;  // offset just past the token in the line
};

std::vector<Token> tokenize(std::string_view line) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) tokens.push_back(Token{line.substr(start, i - start), i});
    }
    return tokens;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::optional<std::int64_t> parseInteger(std::string_view text, std::int64_t low, std::int64_t high) {
    std::int64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (!text.empty() && text.front() == '+') ++first;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || first == last) return std::nullopt;
    if (value < low || value > high) return std::nullopt;
    return value;
}

std::optional<bool> parseOnOff(std::string_view text) {
    if (text == "on") return true;
    if (text == "off") return false;
    return std::nullopt;
}

std::optional<std::vector<std::size_t>> parseSizes(std::string_view text) {
    std::vector<std::size_t> sizes;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const auto size = parseInteger(text.substr(0, comma), 1, 9);
        if (!size) return std::nullopt;
        sizes.push_back(static_cast<std::size_t>(*size));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
        if (text.empty()) return std::nullopt;
    }
    if (sizes.empty()) return std::nullopt;
    return sizes;
}

std::string usage(const char* form) {
    return std::string("error usage: ") + form;
}

}  // namespace

std::string ControlChannel::execute(std::string_view line) {
    const std::vector<Token> tokens = tokenize(line);
    if (tokens.empty()) return "error empty line";
    const std::string_view verb = tokens[0].text;
    const std::size_t argc = tokens.size() - 1;
    auto rest = [&](std::size_t index) { return trim(line.substr(tokens[index - 1].end)); };

    if (verb == "received") {
        if (argc != 0) return usage("received");
        return "ok " + std::to_string(m_bus.framesReceived());
    }
    if (verb == "last") {
        if (argc != 0) return usage("last");
        const auto& frame = m_bus.lastFrame();
        return frame ? "ok " + toHex(frame->data(), frame->size(), false) : "ok none";
    }
    if (verb == "history") {
        if (argc != 0) return usage("history");
        std::string answer = "ok";
        for (const auto& frame : m_bus.takeHistory()) answer += " " + toHex(frame.data(), frame.size(), false);
        return answer;
    }
    if (verb == "reset") {
        if (argc != 0) return usage("reset");
        m_bus.clearFaults();
        return "ok";
    }
    if (verb == "flush") {
        if (argc != 0) return usage("flush");
        return "ok " + std::to_string(m_bus.dropPartialFrame());
    }
    if (verb == "gap") {
        const auto ms = argc == 1 ? parseInteger(tokens[1].text, 0, 60000) : std::nullopt;
        if (!ms) return usage("gap <ms>");
        m_bus.setFrameGapUs(*ms * 1000);
        return "ok";
    }
    if (verb == "send") {
        const auto bytes = argc > 0 ? parseHex(rest(1)) : std::nullopt;
        if (!bytes || bytes->empty()) return usage("send <hex bytes>");
        const std::string note =
            "sim->host " + toHex(bytes->data(), bytes->size(), true) + "  sent on request";
        m_bus.sendNow(*bytes, note);
        return "ok";
    }
    if (verb == "burst") {
        const auto id = argc == 2 ? parseInteger(tokens[1].text, 0, 255) : std::nullopt;
        const auto count = argc == 2 ? parseInteger(tokens[2].text, 1, 1000000) : std::nullopt;
        if (!id || !count) return usage("burst <id> <count>");
        std::vector<std::uint8_t> bytes;
        bytes.reserve(static_cast<std::size_t>(*count) * kFrameSize);
        for (std::int64_t k = 0; k < *count; ++k) {
            const FrameBytes frame = encodeReply(
                ReplyFrame{static_cast<std::uint8_t>(*id), kStatusOk, 6, static_cast<std::int32_t>(k)});
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        m_bus.sendNow(std::move(bytes), "sim->host burst of " + std::to_string(*count) + " replies from id " +
                                            std::to_string(*id));
        return "ok";
    }

    // The rest address one module of the bus.
    if (argc == 0) return "error unknown command or missing module id: " + std::string(verb);
    const auto id = parseInteger(tokens[1].text, 0, 255);
    const bool knownVerb = verb == "silent" || verb == "late" || verb == "badsum" || verb == "fromid" ||
                           verb == "status" || verb == "split" || verb == "stray" || verb == "version" ||
                           verb == "input" || verb == "switch" || verb == "alarm";
    if (!knownVerb) return "error unknown command: " + std::string(verb);
    if (!id) return "error bad module id: " + std::string(tokens[1].text);
    ModuleModel* module = m_bus.module(static_cast<std::uint8_t>(*id));
    ModuleFaults* faults = m_bus.faults(static_cast<std::uint8_t>(*id));
    if (!module || !faults) return "error no module " + std::to_string(*id) + " on the bus";

    if (verb == "silent" || verb == "badsum") {
        const auto on = argc == 2 ? parseOnOff(tokens[2].text) : std::nullopt;
        if (!on) return usage(verb == "silent" ? "silent <id> on|off" : "badsum <id> on|off");
        (verb == "silent" ? faults->silent : faults->badChecksum) = *on;
        return "ok";
    }
    if (verb == "late") {
        const auto ms = argc == 2 ? parseInteger(tokens[2].text, 0, 3600000) : std::nullopt;
        if (!ms) return usage("late <id> <ms>");
        faults->lateMs = static_cast<int>(*ms);
        return "ok";
    }
    if (verb == "fromid") {
        const auto other = argc == 2 ? parseInteger(tokens[2].text, 0, 255) : std::nullopt;
        if (!other) return usage("fromid <id> <other id, 0 = off>");
        faults->fromId = static_cast<std::uint8_t>(*other);
        return "ok";
    }
    if (verb == "status") {
        const auto status = argc == 2 ? parseInteger(tokens[2].text, 0, 255) : std::nullopt;
        if (!status) return usage("status <id> <0..255, 100 = normal>");
        faults->status.reset();
        if (*status != kStatusOk) faults->status = static_cast<std::uint8_t>(*status);
        return "ok";
    }
    if (verb == "split") {
        if (argc == 2 && tokens[2].text == "off") {
            faults->pieceSizes.clear();
            faults->pieceGapMs = 0;
            return "ok";
        }
        const auto sizes = argc == 3 ? parseSizes(tokens[2].text) : std::nullopt;
        const auto gap = argc == 3 ? parseInteger(tokens[3].text, 0, 3600000) : std::nullopt;
        if (!sizes || !gap) return usage("split <id> <n1,n2,...> <gap_ms> | split <id> off");
        faults->pieceSizes = *sizes;
        faults->pieceGapMs = static_cast<int>(*gap);
        return "ok";
    }
    if (verb == "stray") {
        const auto bytes = argc >= 2 ? parseHex(rest(2)) : std::nullopt;
        if (!bytes || bytes->empty()) return usage("stray <id> <hex bytes>");
        faults->stray = *bytes;
        return "ok";
    }
    if (verb == "version") {
        const std::string_view text = argc >= 2 ? rest(2) : std::string_view();
        if (text.empty() || text.size() > 8) return usage("version <id> <text of 1 to 8 characters>");
        module->setVersion(std::string(text));
        return "ok";
    }
    if (verb == "input") {
        const bool analog = argc == 4 && tokens[2].text == "analog";
        const bool digital = argc == 4 && tokens[2].text == "digital";
        const auto number = argc == 4 ? parseInteger(tokens[3].text, 0, 255) : std::nullopt;
        const auto value = argc == 4 ? parseInteger(tokens[4].text, INT32_MIN, INT32_MAX) : std::nullopt;
        if ((!analog && !digital) || !number || !value) return usage("input <id> digital|analog <n> <value>");
        const auto input = static_cast<std::uint8_t>(*number);
        if (analog) module->setAnalogInput(input, static_cast<std::int32_t>(*value));
        if (digital) module->setDigitalInput(input, static_cast<std::int32_t>(*value));
        return "ok";
    }
    if (verb == "switch") {
        std::optional<SwitchKind> kind;
        if (argc == 3 && tokens[2].text == "home") kind = SwitchKind::Home;
        if (argc == 3 && tokens[2].text == "right") kind = SwitchKind::Right;
        if (argc == 3 && tokens[2].text == "left") kind = SwitchKind::Left;
        const bool remove = argc == 3 && tokens[3].text == "off";
        const auto position = argc == 3 ? parseInteger(tokens[3].text, INT32_MIN, INT32_MAX) : std::nullopt;
        if (!kind || (!remove && !position)) return usage("switch <id> home|right|left <position>|off");
        std::optional<std::int32_t> placed;
        if (!remove) placed = static_cast<std::int32_t>(*position);
        module->placeSwitch(*kind, placed, m_bus.now());
        return "ok";
    }
    // alarm
    const auto code = argc == 2 ? parseInteger(tokens[2].text, INT32_MIN, INT32_MAX) : std::nullopt;
    if (!code) return usage("alarm <id> <code>");
    module->setAlarm(static_cast<std::int32_t>(*code));
    return "ok";
}

}  // namespace orvo::sim
