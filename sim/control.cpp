/*
 * Turns one line of text into an action on the bus and one line of answer. The line is cut into
 * words, the first is looked up in a table of verbs, and for a module's verb the second is
 * resolved to that module's model and fault record before the verb's function runs. Each function
 * checks its words before it changes anything, so a refused line leaves the bus as it was. Faults
 * are merely recorded here; the bus applies them when replies go out.
 */
#include "sim/control.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvo::sim {

namespace {

// The text is a view into the caller's line, so a token must not outlive that line.
struct Token {
    std::string_view text;
    std::size_t end = 0;  // offset just past the token in the line
};

// Splits at white space of any length. "late 3 20" gives three tokens whose ends are 4, 6 and 9;
// the ends let a verb later take the rest of the line unsplit.
std::vector<Token> tokenize(std::string_view line) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        // Blanks at the end of the line bring the loop here with nothing gathered, which must not
        // count as a word.
        if (i > start) tokens.push_back(Token{line.substr(start, i - start), i});
    }
    return tokens;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Accepts a decimal number only if it fills the whole text and lies within low to high, both
// included. "12x", an empty text and a number too large for 64 bits all give nothing.
std::optional<std::int64_t> parseInteger(std::string_view text, std::int64_t low, std::int64_t high) {
    std::int64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes a minus sign but no plus, so a leading plus is stepped over first.
    if (!text.empty() && text.front() == '+') ++first;
    const auto [end, error] = std::from_chars(first, last, value);
    // A lone "+" leaves an empty range, which is refused here as well.
    if (error != std::errc() || end != last || first == last) return std::nullopt;
    if (value < low || value > high) return std::nullopt;
    return value;
}

std::optional<bool> parseOnOff(std::string_view text) {
    if (text == "on") return true;
    if (text == "off") return false;
    return std::nullopt;
}

// Reads a comma-separated list of piece sizes, each 1 to 9: "3,6" gives 3 and 6. One bad item
// refuses the whole list, including the empty item in "3,,6".
std::optional<std::vector<std::size_t>> parseSizes(std::string_view text) {
    std::vector<std::size_t> sizes;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        // For the last item comma is npos, and substr then takes all that is left.
        const auto size = parseInteger(text.substr(0, comma), 1, 9);
        if (!size) return std::nullopt;
        sizes.push_back(static_cast<std::size_t>(*size));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
        // Text that ends in a comma, such as "3,", would otherwise leave the loop looking
        // complete.
        if (text.empty()) return std::nullopt;
    }
    if (sizes.empty()) return std::nullopt;
    return sizes;
}

// One control line being carried out: its words, and for a module's verb the module.
struct Call {
    // The references and views belong to execute(), so a Call is good for the length of one verb's
    // run.
    SimBus& bus;
    std::string_view line;
    const std::vector<Token>& tokens;
    // The module id counts too: "late 3 20" has argc 2, with the id at word 1 and the delay at
    // word 2.
    std::size_t argc;  // words after the verb
    // Both pointers stay null for verbs with forModule false; for the others execute() has made
    // sure they are set.
    ModuleModel* module = nullptr;
    ModuleFaults* faults = nullptr;

    // Word 0 is the verb. The index is not checked, so test argc first.
    std::string_view word(std::size_t index) const { return tokens[index].text; }
    // The rest of the line from word index on, as one text (hex bytes, a version text).
    std::string_view rest(std::size_t index) const { return trim(line.substr(tokens[index - 1].end)); }
};

// A verb's answer, or nothing when its words do not fit its form (answered with the form).
using Answer = std::optional<std::string>;

struct Verb {
    std::string_view name;
    std::string_view form;
    bool forModule;  // the first word after the verb is the id of a module on the bus
    // A plain function pointer: the lambdas in the table can stand here because they capture
    // nothing.
    Answer (*run)(Call&);
};

std::optional<bool> onOffAt(const Call& call) {
    return call.argc == 2 ? parseOnOff(call.word(2)) : std::nullopt;
}

// Declared ahead because the table refers to help, and help in turn walks the table.
Answer help(Call& call);

// Every control line: its verb, its form (for help and for usage errors) and what it does.
const Verb kVerbs[] = {
    {"help", "help [<verb>]", false, help},
    {"received", "received", false,
     [](Call& c) -> Answer {
         if (c.argc != 0) return std::nullopt;
         return "ok " + std::to_string(c.bus.framesReceived());
     }},
    {"counters", "counters", false,
     [](Call& c) -> Answer {
         if (c.argc != 0) return std::nullopt;
         const LineCounters& n = c.bus.counters();
         return "ok received " + std::to_string(c.bus.framesReceived()) + " discarded " +
                std::to_string(n.bytesDiscarded) + " badsum " + std::to_string(n.badChecksums) +
                " wrongbaud " + std::to_string(n.wrongRateBytes) + " exclusive-cleared " +
                std::to_string(n.exclusiveCleared);
     }},
    {"last", "last", false,
     [](Call& c) -> Answer {
         if (c.argc != 0) return std::nullopt;
         // Reading the last frame leaves it in place, unlike "history", which empties its record.
         const auto& frame = c.bus.lastFrame();
         return frame ? "ok " + toHex(frame->data(), frame->size(), false) : "ok none";
     }},
    {"history", "history", false,
     [](Call& c) -> Answer {
         if (c.argc != 0) return std::nullopt;
         // With no frames since the previous call the answer is a bare "ok".
         std::string answer = "ok";
         for (const auto& frame : c.bus.takeHistory())
             answer += " " + toHex(frame.data(), frame.size(), false);
         return answer;
     }},
    {"reset", "reset", false,
     [](Call& c) -> Answer {
         if (c.argc != 0) return std::nullopt;
         c.bus.clearFaults();
         return "ok";
     }},
    {"restart", "restart", false,
     [](Call& c) -> Answer {
         if (c.argc != 0) return std::nullopt;
         c.bus.restart();
         return "ok";
     }},
    {"flush", "flush", false,
     [](Call& c) -> Answer {
         if (c.argc != 0) return std::nullopt;
         return "ok " + std::to_string(c.bus.dropPartialFrame());
     }},
    {"gap", "gap <ms>|auto", false,
     [](Call& c) -> Answer {
         // The word "auto" is tried before the number, since parseInteger would refuse it.
         if (c.argc == 1 && c.word(1) == "auto") {
             c.bus.setFrameGapAuto();
             return "ok";
         }
         const auto ms = c.argc == 1 ? parseInteger(c.word(1), 0, 60000) : std::nullopt;
         if (!ms) return std::nullopt;
         // The bus counts in microseconds: "gap 5" sets 5000.
         c.bus.setFrameGapUs(*ms * 1000);
         return "ok";
     }},
    {"send", "send <hex bytes>", false,
     [](Call& c) -> Answer {
         // The rest of the line is handed over in one piece, so the bytes may be spread over
         // several words.
         const auto bytes = c.argc > 0 ? parseHex(c.rest(1)) : std::nullopt;
         if (!bytes || bytes->empty()) return std::nullopt;
         c.bus.sendNow(*bytes,
                       "sim->host " + toHex(bytes->data(), bytes->size(), true) + "  sent on request");
         return "ok";
     }},
    {"burst", "burst <id> <count>", false,
     [](Call& c) -> Answer {
         // The id is checked for range but not looked up, as this verb has forModule false:
         // replies can be sent under an id that no module on the bus has.
         const auto id = c.argc == 2 ? parseInteger(c.word(1), 0, 255) : std::nullopt;
         const auto count = c.argc == 2 ? parseInteger(c.word(2), 1, 1000000) : std::nullopt;
         if (!id || !count) return std::nullopt;
         std::vector<std::uint8_t> bytes;
         bytes.reserve(static_cast<std::size_t>(*count) * kFrameSize);
         // Reply k carries k as its value, so "burst 1 3" sends 0, 1 and 2 and a reader can tell a
         // lost or misplaced reply.
         for (std::int64_t k = 0; k < *count; ++k) {
             const FrameBytes frame = encodeReply(
                 ReplyFrame{static_cast<std::uint8_t>(*id), kStatusOk, 6, static_cast<std::int32_t>(k)});
             bytes.insert(bytes.end(), frame.begin(), frame.end());
         }
         // All replies go to the bus as one write with one trace note. The note uses count and id,
         // not the moved bytes, so the order in which the arguments are evaluated does not matter.
         c.bus.sendNow(std::move(bytes), "sim->host burst of " + std::to_string(*count) +
                                             " replies from id " + std::to_string(*id));
         return "ok";
     }},
    {"silent", "silent <id> on|off", true,
     [](Call& c) -> Answer {
         const auto on = onOffAt(c);
         if (!on) return std::nullopt;
         c.faults->silent = *on;
         return "ok";
     }},
    {"badsum", "badsum <id> on|off", true,
     [](Call& c) -> Answer {
         const auto on = onOffAt(c);
         if (!on) return std::nullopt;
         c.faults->badChecksum = *on;
         return "ok";
     }},
    {"late", "late <id> <ms>", true,
     [](Call& c) -> Answer {
         const auto ms = c.argc == 2 ? parseInteger(c.word(2), 0, 3600000) : std::nullopt;
         if (!ms) return std::nullopt;
         c.faults->lateMs = static_cast<int>(*ms);
         return "ok";
     }},
    {"fromid", "fromid <id> <other id, 0 = off>", true,
     [](Call& c) -> Answer {
         const auto other = c.argc == 2 ? parseInteger(c.word(2), 0, 255) : std::nullopt;
         if (!other) return std::nullopt;
         c.faults->fromId = static_cast<std::uint8_t>(*other);
         return "ok";
     }},
    {"status", "status <id> <0..255, 100 = normal>", true,
     [](Call& c) -> Answer {
         const auto status = c.argc == 2 ? parseInteger(c.word(2), 0, 255) : std::nullopt;
         if (!status) return std::nullopt;
         // The normal code leaves the override empty, so the module's own status goes out; storing
         // it would turn the module's real errors into successes.
         c.faults->status.reset();
         if (*status != kStatusOk) c.faults->status = static_cast<std::uint8_t>(*status);
         return "ok";
     }},
    {"split", "split <id> <n1,n2,...> <gap_ms> | split <id> off", true,
     [](Call& c) -> Answer {
         if (c.argc == 2 && c.word(2) == "off") {
             c.faults->pieceSizes.clear();
             c.faults->pieceGapMs = 0;
             return "ok";
         }
         // "split 3 4,5 20" yields sizes 4 and 5 with a gap of 20 ms. Both words are parsed before
         // either field is set, so a bad gap does not leave new sizes behind.
         const auto sizes = c.argc == 3 ? parseSizes(c.word(2)) : std::nullopt;
         const auto gap = c.argc == 3 ? parseInteger(c.word(3), 0, 3600000) : std::nullopt;
         if (!sizes || !gap) return std::nullopt;
         c.faults->pieceSizes = *sizes;
         c.faults->pieceGapMs = static_cast<int>(*gap);
         return "ok";
     }},
    {"stray", "stray <id> <hex bytes>", true,
     [](Call& c) -> Answer {
         const auto bytes = c.argc >= 2 ? parseHex(c.rest(2)) : std::nullopt;
         if (!bytes || bytes->empty()) return std::nullopt;
         // Replaces bytes armed earlier that have not gone out yet; it does not add to them.
         c.faults->stray = *bytes;
         return "ok";
     }},
    {"version", "version <id> <text of 1 to 8 characters>", true,
     [](Call& c) -> Answer {
         // Taken from the line rather than from the tokens, so inner blanks survive: "version 3
         // 1.2 b" sets the five characters "1.2 b".
         const std::string_view text = c.argc >= 2 ? c.rest(2) : std::string_view();
         if (text.empty() || text.size() > 8) return std::nullopt;
         c.module->setVersion(std::string(text));
         return "ok";
     }},
    {"input", "input <id> digital|analog <n> <value>", true,
     [](Call& c) -> Answer {
         // Each parse is guarded by the word count, because word(3) and word(4) do not exist on a
         // shorter line.
         const bool analog = c.argc == 4 && c.word(2) == "analog";
         const bool digital = c.argc == 4 && c.word(2) == "digital";
         const auto number = c.argc == 4 ? parseInteger(c.word(3), 0, 255) : std::nullopt;
         const auto value = c.argc == 4 ? parseInteger(c.word(4), INT32_MIN, INT32_MAX) : std::nullopt;
         if ((!analog && !digital) || !number || !value) return std::nullopt;
         const auto input = static_cast<std::uint8_t>(*number);
         if (analog) c.module->setAnalogInput(input, static_cast<std::int32_t>(*value));
         if (digital) c.module->setDigitalInput(input, static_cast<std::int32_t>(*value));
         return "ok";
     }},
    {"switch", "switch <id> home|right|left <position>|off", true,
     [](Call& c) -> Answer {
         std::optional<SwitchKind> kind;
         if (c.argc == 3 && c.word(2) == "home") kind = SwitchKind::Home;
         if (c.argc == 3 && c.word(2) == "right") kind = SwitchKind::Right;
         if (c.argc == 3 && c.word(2) == "left") kind = SwitchKind::Left;
         // "off" is no number, so position is empty for it as for a mistyped one; this flag tells
         // the two apart.
         const bool remove = c.argc == 3 && c.word(3) == "off";
         const auto position = c.argc == 3 ? parseInteger(c.word(3), INT32_MIN, INT32_MAX) : std::nullopt;
         if (!kind || (!remove && !position)) return std::nullopt;
         // Stays empty for "off", which is how the model is told that there is no position.
         std::optional<std::int32_t> placed;
         if (!remove) placed = static_cast<std::int32_t>(*position);
         // The time comes from the bus's clock, which a test may have injected, and not from the
         // system directly.
         c.module->placeSwitch(*kind, placed, c.bus.now());
         return "ok";
     }},
    {"alarm", "alarm <id> <code>", true,
     [](Call& c) -> Answer {
         const auto code = c.argc == 2 ? parseInteger(c.word(2), INT32_MIN, INT32_MAX) : std::nullopt;
         if (!code) return std::nullopt;
         c.module->setAlarm(static_cast<std::int32_t>(*code));
         return "ok";
     }},
};

// Compares the whole name, case included. The result points into the static table and stays valid;
// null means no such verb.
const Verb* findVerb(std::string_view name) {
    for (const Verb& verb : kVerbs)
        if (verb.name == name) return &verb;
    return nullptr;
}

// "help": every form on one line, "; " between them; "help <verb>": that verb's form.
Answer help(Call& c) {
    if (c.argc > 1) return std::nullopt;
    if (c.argc == 1) {
        const Verb* verb = findVerb(c.word(1));
        // Returned as a finished answer, since an empty one would make execute() reply with the
        // form of "help" instead.
        if (!verb) return "error unknown command: " + std::string(c.word(1));
        return "ok " + std::string(verb->form);
    }
    std::string answer = "ok";
    // The answer equals "ok" just before the first form is added, which picks the blank there and
    // "; " from then on.
    for (const Verb& verb : kVerbs)
        answer += std::string(answer == "ok" ? " " : "; ") + std::string(verb.form);
    return answer;
}

}  // namespace

std::string ControlChannel::execute(std::string_view line) {
    const std::vector<Token> tokens = tokenize(line);
    // Also guards tokens[0] and the subtraction for argc below.
    if (tokens.empty()) return "error empty line";
    const Verb* verb = findVerb(tokens[0].text);
    if (!verb) return "error unknown command: " + std::string(tokens[0].text) + " (help lists the commands)";
    Call call{m_bus, line, tokens, tokens.size() - 1};
    if (verb->forModule) {
        // Must come before tokens[1] is read: a module's verb alone on the line has no such token.
        if (call.argc == 0) return "error usage: " + std::string(verb->form);
        const auto id = parseInteger(tokens[1].text, 0, 255);
        if (!id) return "error bad module id: " + std::string(tokens[1].text);
        // The id was limited to 0 to 255 above, so the cast cannot turn one module's number into
        // another's.
        call.module = m_bus.module(static_cast<std::uint8_t>(*id));
        call.faults = m_bus.faults(static_cast<std::uint8_t>(*id));
        if (!call.module || !call.faults) return "error no module " + std::to_string(*id) + " on the bus";
    }
    const Answer answer = verb->run(call);
    // "late 3 x" reaches this point with no answer and gets "error usage: late <id> <ms>".
    return answer ? *answer : "error usage: " + std::string(verb->form);
}

}  // namespace orvo::sim
