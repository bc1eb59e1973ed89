// orvoctl's commands: each parses its words first (a usage error touches no port), then runs
// against an open port through the library.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvoctl_link.h"
#include "orvoctl_output.h"

namespace orvoctl {

struct Session {
    int port = 1;
    unsigned char module = 1;
    int baud = 9600;
    bool timeoutGiven = false;  // -t on the command line: scan keeps it instead of its own
    Output out{false};
    Console console{false, false};
    Link* link = nullptr;
};

// Runs the parsed command and returns the exit status.
using Action = std::function<int(Session&)>;

// An option of one command: a switch when value is null, else it takes one value.
struct FlagSpec {
    const char* name;
    const char* value;
    const char* help;
};

// One command: the words it takes, its options and its help line. The command line's parser and
// the help are both made from this table.
struct CommandSpec {
    const char* name;
    const char* usage;
    const char* summary;
    std::vector<FlagSpec> flags;
    Action (*parse)(const std::vector<std::string>& args, std::string& error);
    bool opensPort = true;  // false: the command runs without a port (ports, sim)
    // More for the command's own help (orvoctl help get): a table, examples; or null.
    std::string (*details)() = nullptr;
};

const std::vector<CommandSpec>& Commands();
const CommandSpec* FindCommand(const std::string& name);

// The simulator that orvoctl sim start left running, when it still runs.
struct StartedSimulator {
    long long pid = 0;
    std::string device;
    std::string ids;
    int controlPort = 0;
};
std::optional<StartedSimulator> FindStartedSimulator();
// orvo-sim as ORVO_SIM names it, else the first found beside the tool, in the build tree or on
// PATH; empty when there is none.
std::string SimulatorProgram();

// words: the command and its arguments. An empty Action means a usage error, described in error.
Action ParseCommand(const std::vector<std::string>& words, std::string& error);

// Parses a whole number within [low, high], decimal or 0x hexadecimal.
bool ParseNumber(const std::string& text, long long low, long long high, long long& value);

// The parameter names that get, set and monitor take in place of numbers, for the help text.
std::string AxisParameterNames();
std::string GlobalParameterNames();
// The parameters as a table (name, number, access, unit, range) and examples, for get and set.
std::string ParameterHelp();
// The parameter file and examples, for params.
std::string ParamsHelp();

}  // namespace orvoctl
