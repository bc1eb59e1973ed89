// The table of named parameters (OrvoParameters.h) with its access and ranges, and the parameter
// file: JSON, "format": "orvo-parameters", "version": 1, the one format orvoctl, orvod and the
// Python binding read and write. A file is checked whole here, before anything is sent; each
// program then reads and writes the module its own way.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvo_params {

enum class Bank { Axis, Global };
enum class Access { Setting, State, ReadOnly };

// One row of the table of parameters.
struct ParamInfo {
    Bank bank;
    const char* name;
    int number;
    Access access;
    long long minimum, maximum;  // what the library's checked setter takes
    const char* unit;
    const char* meaning;
};

// Every named parameter, axis ones first, in the table's order.
const std::vector<ParamInfo>& Parameters();
const ParamInfo* FindParam(Bank bank, int number);
const ParamInfo* FindParamByName(Bank bank, const std::string& name);
const char* AccessName(Access access);
const char* BankName(Bank bank);
std::optional<Bank> ParseBank(const std::string& text);
// The bank's names, space-separated.
std::string ParameterNames(Bank bank);

constexpr const char* kFileFormat = "orvo-parameters";
constexpr int kFileVersion = 1;
// Global parameter 92: with it on, byte 2 of the module's replies is the type, not the status.
constexpr int kTypeField = 92;
// More problems than this in one file are counted, not each listed.
constexpr std::size_t kProblemsShown = 20;

struct Entry {
    const ParamInfo* param;
    std::int32_t value;
};

struct ParamsFile {
    int moduleId = -1;  // -1: not given
    std::string firmware;
    std::string saved;
    std::vector<Entry> entries;
};

// Reads and checks a whole file (names, numbers, kinds, 32-bit values, the range of each setting,
// nothing twice); the problems found, none when it may be loaded. reader names the program in the
// message about a version it does not read.
std::vector<std::string> CheckFile(const nlohmann::json& json, ParamsFile& file, const std::string& reader);
std::vector<std::string> CheckFileText(const std::string& text, ParamsFile& file, const std::string& reader);

// The file as JSON, every entry with its access and unit.
nlohmann::ordered_json FileJson(const ParamsFile& file);

// The time now as the file records it: 2026-01-31T12:00:00Z.
std::string UtcNow();

// The type field goes last: it changes how the module answers every later command.
bool WrittenLast(const ParamInfo& param);

}  // namespace orvo_params
