/*
 * Reads, checks and writes files of module parameters against one table of known parameters, built
 * from a shared header. Text goes through CheckFileText to CheckFile, which returns a list of
 * problems and fills a ParamsFile whose entries point into that table; FileJson turns such a
 * ParamsFile back into JSON. The caller should use the filled file only when the list is empty,
 * because good entries are kept even when others are rejected. The table is the one piece of
 * shared state, and it does not change once built.
 */
#include "params_file.h"

#include <climits>
#include <cstdio>
#include <ctime>

namespace orvo_params {

// The table macro pastes the header's words onto these prefixes, so a row marked AXIS and SETTING
// becomes Bank::Axis and Access::Setting. A new bank or access word in the header needs its own
// line here, or the table does not compile.
#define ORVO_PARAMS_BANK_AXIS Bank::Axis
#define ORVO_PARAMS_BANK_GLOBAL Bank::Global
#define ORVO_PARAMS_ACCESS_SETTING Access::Setting
#define ORVO_PARAMS_ACCESS_STATE Access::State
#define ORVO_PARAMS_ACCESS_READ_ONLY Access::ReadOnly

// Built on the first call, which the language makes safe between threads, and constant from then
// on. That lets callers keep pointers to its elements for the life of the program; a ParamsFile
// does so.
const std::vector<ParamInfo>& Parameters() {
    static const std::vector<ParamInfo> parameters = {
#define ORVO_PARAMETER(bank, name, number, access, minimum, maximum, unit, meaning) \
    {ORVO_PARAMS_BANK_##bank, #name, number, ORVO_PARAMS_ACCESS_##access, minimum, maximum, unit, meaning},
#include "OrvoParameters.h"
#undef ORVO_PARAMETER
    };
    return parameters;
}

// The bank is part of the key, because a number means something only within its bank. Null means
// the table has no such parameter.
const ParamInfo* FindParam(Bank bank, int number) {
    for (const ParamInfo& param : Parameters())
        if (param.bank == bank && param.number == number) return &param;
    return nullptr;
}

// The match is exact, including upper and lower case. CheckFile uses this to find the table row
// that the other fields of an entry must agree with.
const ParamInfo* FindParamByName(Bank bank, const std::string& name) {
    for (const ParamInfo& param : Parameters())
        if (param.bank == bank && name == param.name) return &param;
    return nullptr;
}

const char* AccessName(Access access) {
    switch (access) {
        case Access::Setting:
            return "setting";
        case Access::State:
            return "state";
        case Access::ReadOnly:
            return "read-only";
    }
    // Reached only by a value outside the three enumerators, so the caller still gets a valid
    // string.
    return "";
}

const char* BankName(Bank bank) {
    return bank == Bank::Axis ? "axis" : "global";
}

// The reverse of BankName, so a bank written by FileJson reads back as itself. Other spellings,
// "Axis" included, give an empty optional.
std::optional<Bank> ParseBank(const std::string& text) {
    if (text == "axis") return Bank::Axis;
    if (text == "global") return Bank::Global;
    return std::nullopt;
}

// Joined with single spaces and limited to one bank; CheckFile puts the list in its message about
// an unknown name, so the user sees what would have been accepted.
std::string ParameterNames(Bank bank) {
    std::string names;
    for (const ParamInfo& param : Parameters()) {
        if (param.bank != bank) continue;
        if (!names.empty()) names += ' ';
        names += param.name;
    }
    return names;
}

bool WrittenLast(const ParamInfo& param) {
    return param.bank == Bank::Global && param.number == kTypeField;
}

namespace {

// The index counts from 0, so "parameters[2]" is the third item of the list.
std::string Problem(std::size_t index, const std::string& what) {
    return "parameters[" + std::to_string(index) + "]: " + what;
}

}  // namespace

// A parse failure returns before CheckFile runs, so file then keeps what it held. Once the text
// parses, CheckFile resets it.
std::vector<std::string> CheckFileText(const std::string& text, ParamsFile& file, const std::string& reader) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return {std::string("not JSON: ") + e.what()};
    }
    return CheckFile(json, file, reader);
}

// A wrong format or version ends the check at once, since the rest could not be judged by these
// rules. After that, problems are collected, so a user sees them together and not one per run.
std::vector<std::string> CheckFile(const nlohmann::json& json, ParamsFile& file, const std::string& reader) {
    std::vector<std::string> problems;
    file = ParamsFile();
    if (!json.is_object()) return {"not a JSON object"};
    const auto format = json.find("format");
    // The type is tested before get(), which would throw on a number or a null; every field here
    // is checked in that order, so a malformed file gives a message and not an exception.
    if (format == json.end() || !format->is_string() || format->get<std::string>() != kFileFormat)
        return {std::string("not a parameter file: \"format\" must be \"") + kFileFormat + "\""};
    const auto version = json.find("version");
    if (version == json.end() || !version->is_number_integer()) return {"\"version\" must be a whole number"};
    if (version->get<long long>() != kFileVersion)
        return {"version " + version->dump() + " is not one this " + reader + " reads (it reads version " +
                std::to_string(kFileVersion) + ")"};
    // The module section and its two fields may be absent, and then the defaults of ParamsFile
    // stand. When present they must have the right type.
    if (const auto module = json.find("module"); module != json.end()) {
        if (!module->is_object()) {
            problems.push_back("\"module\" must be an object");
        } else {
            const auto id = module->find("id");
            if (id != module->end()) {
                if (!id->is_number_integer() || id->get<long long>() < 0 || id->get<long long>() > 255)
                    problems.push_back("\"module\".\"id\" must be a whole number from 0 to 255");
                else
                    file.moduleId = id->get<int>();
            }
            const auto firmware = module->find("firmware");
            if (firmware != module->end()) {
                if (!firmware->is_string())
                    problems.push_back("\"module\".\"firmware\" must be a string");
                else
                    file.firmware = firmware->get<std::string>();
            }
        }
    }
    if (const auto saved = json.find("saved"); saved != json.end() && saved->is_string())
        file.saved = saved->get<std::string>();
    const auto parameters = json.find("parameters");
    if (parameters == json.end() || !parameters->is_array()) {
        problems.push_back("\"parameters\" must be a list");
        return problems;
    }
    for (std::size_t i = 0; i < parameters->size(); ++i) {
        const nlohmann::json& item = (*parameters)[i];
        if (!item.is_object()) {
            problems.push_back(Problem(i, "not an object"));
            continue;
        }
        const auto kindField = item.find("kind");
        const auto bank = kindField != item.end() && kindField->is_string()
                              ? ParseBank(kindField->get<std::string>())
                              : std::nullopt;
        // Each rejected item is skipped with a message and the loop goes on, so one bad entry does
        // not hide the next. The later checks depend on the earlier ones: the name is looked up in
        // this bank, and the number is compared with the row found.
        if (!bank) {
            problems.push_back(Problem(i, "\"kind\" must be \"axis\" or \"global\""));
            continue;
        }
        const char* kind = BankName(*bank);
        const auto nameField = item.find("name");
        if (nameField == item.end() || !nameField->is_string()) {
            problems.push_back(Problem(i, "\"name\" must be a string"));
            continue;
        }
        const std::string name = nameField->get<std::string>();
        const ParamInfo* param = FindParamByName(*bank, name);
        if (!param) {
            problems.push_back(Problem(i, std::string("no ") + kind + " parameter named '" + name + "' (" +
                                              ParameterNames(*bank) + ")"));
            continue;
        }
        // Name and number must both match the table. If the table has a name as 4 and the file
        // says 5, the entry is refused, because either one could be the mistake.
        const auto number = item.find("number");
        if (number == item.end() || !number->is_number_integer() ||
            number->get<long long>() != param->number) {
            problems.push_back(
                Problem(i, name + " is " + kind + " parameter " + std::to_string(param->number) + ", not " +
                               (number == item.end() ? std::string("missing") : number->dump())));
            continue;
        }
        const auto value = item.find("value");
        // A number above the signed 64-bit range turns negative in get<long long>:
        // 18446744073709551615 becomes -1, which would pass both limits. Unsigned values are
        // therefore compared as unsigned against the upper limit.
        if (value == item.end() || !value->is_number_integer() || value->get<long long>() < INT32_MIN ||
            (value->is_number_unsigned() ? value->get<unsigned long long>() > INT32_MAX
                                         : value->get<long long>() > INT32_MAX)) {
            problems.push_back(
                Problem(i, name + ": \"value\" must be a 32-bit whole number, not " +
                               (value == item.end() ? std::string("missing") : value->dump())));
            continue;
        }
        const long long v = value->get<long long>();
        // Only what is written must lie within what the library's setter takes.
        if (param->access == Access::Setting && (v < param->minimum || v > param->maximum)) {
            problems.push_back(Problem(i, name + " = " + std::to_string(v) + " is out of its range " +
                                              std::to_string(param->minimum) + " to " +
                                              std::to_string(param->maximum)));
            continue;
        }
        bool twice = false;
        // Comparing pointers is enough, because each entry points to its row in the one table. The
        // first occurrence stays in the file and the second is reported.
        for (const Entry& entry : file.entries) twice = twice || entry.param == param;
        if (twice) {
            problems.push_back(Problem(i, std::string(kind) + " " + name + " is in the file twice"));
            continue;
        }
        // The value was checked against the 32-bit limits above, so the cast keeps it unchanged.
        file.entries.push_back({param, static_cast<std::int32_t>(v)});
    }
    return problems;
}

// The ordered JSON type keeps the keys as listed here, which makes the file readable and easy to
// compare. The access and unit are for the reader; CheckFile does not look at them.
nlohmann::ordered_json FileJson(const ParamsFile& file) {
    // Starts as an explicit array, so a file without entries holds an empty list. A default value
    // would be written as null, which CheckFile refuses.
    nlohmann::ordered_json parameters = nlohmann::ordered_json::array();
    for (const Entry& entry : file.entries)
        parameters.push_back({{"kind", BankName(entry.param->bank)},
                              {"name", entry.param->name},
                              {"number", entry.param->number},
                              {"value", entry.value},
                              {"access", AccessName(entry.param->access)},
                              {"unit", entry.param->unit}});
    return {{"format", kFileFormat},
            {"version", kFileVersion},
            {"saved", file.saved},
            {"module", {{"id", file.moduleId}, {"firmware", file.firmware}}},
            {"parameters", parameters}};
}

std::string UtcNow() {
    // From the days since 1970 to the civil date, without gmtime's shared buffer (the daemon calls
    // this from more than one thread) or a platform's own re-entrant form.
    const long long seconds = static_cast<long long>(std::time(nullptr));
    const long long days = seconds / 86400, rest = seconds % 86400;
    // 719468 moves the day count from 1970-01-01 back to 0000-03-01. Starting years in March puts
    // the leap day last, so it does not shift the months. An era is 400 years or 146097 days, and
    // doe is the day within it: day 0 gives z 719468, era 4 and doe 135080.
    const long long z = days + 719468, era = z / 146097, doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. For doe 135080 that is (135080 - 92 + 3 - 0)
    // / 365 = 369, the year within the era.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // The day within the March-based year, then its month counted from March as 0. The example
    // gives doy 306 and mp 10, which is January.
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they get one year more: 369 +
    // 1600 + 1 = 1970.
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", year, month, day,
                  rest / 3600, rest / 60 % 60, rest % 60);
    return text;
}

}  // namespace orvo_params
