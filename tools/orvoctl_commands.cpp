// The table of commands: each command's words, options, help line and parser. The command line's
// parser and the help are built from it; each subject's parsers and runners are in a file of its
// own (orvoctl_runner.h lists them).

#include "orvoctl_commands.h"

#include "orvoctl_runner.h"

namespace orvoctl {

// Keeps one table that ties a command word to its usage, options, help text and parse function,
// and turns a command line's words into a runnable Action. FindCommand and ParseCommand both walk
// this table, so an entry added here is known to both at once. Parsing needs no Session: the
// parser gets only words and an error string, and the Action it returns is what later takes the
// open session. The table is built on the first call and lives until the program exits, so
// references and pointers into it stay valid.
const std::vector<CommandSpec>& Commands() {
    // Entries are filled by position in the order of CommandSpec's fields, so get, set and params
    // must spell out opensPort as true to reach the details function after it. The parse field is
    // a plain function pointer, so a lambda here must capture nothing. The four parameter commands
    // share ParseParamCommand and pass their own word as a literal, because args no longer holds
    // it.
    static const std::vector<CommandSpec> commands = {
        {"scan",
         "",
         "probe ids 1 to N: ids and versions; the time-out comes from the baud rate unless -t",
         {{"--max", "N", "the highest id to probe, 1 to 255 (default 16)"}},
         ParseScan},
        {"info", "", "version, position, speed and main settings", {}, ParseInfo},
        {"get",
         "axis|global PARAM",
         "read a parameter (a number, or a name)",
         {},
         [](const Words& args, std::string& error) { return ParseParamCommand("get", args, error); },
         true,
         ParameterHelp},
        {"set",
         "axis|global PARAM VALUE",
         "write a parameter",
         {},
         [](const Words& args, std::string& error) { return ParseParamCommand("set", args, error); },
         true,
         ParameterHelp},
        {"store",
         "axis|global PARAM",
         "store a parameter in the module's memory",
         {},
         [](const Words& args, std::string& error) { return ParseParamCommand("store", args, error); }},
        {"restore",
         "axis|global PARAM",
         "bring back the stored value",
         {},
         [](const Words& args, std::string& error) { return ParseParamCommand("restore", args, error); }},
        {"params",
         "save FILE | load FILE | diff FILE | clone --to ID",
         "a module's settings as a file: save all, load (each change shown, every value read back), diff, "
         "or clone one module to another",
         {{"--store", nullptr, "load, clone: store every setting in the module's memory afterwards"},
          {"--dry-run", nullptr, "load, clone: show what would change, write nothing"},
          {"--to", "ID", "clone: the module that gets the settings of -m"}},
         [](const Words& args, std::string& error) { return ParseParams(args, error); },
         true,
         ParamsHelp},
        {"rotate",
         "left|right VELOCITY",
         "turn at a speed (0 or more) until stopped. Through orvod (its tcp:// frame port) the rotation "
         "stops when orvoctl exits, as for any frame client that goes, unless --keep or the bus's "
         "departed policy (orvod --departed leave) says otherwise",
         {{"--keep", nullptr,
           "through orvod: leave the rotation running after orvoctl exits (stop it with orvoctl stop)"}},
         [](const Words& args, std::string& error) { return ParseRotate(args, error); }},
        {"stop", "", "stop the motor", {}, ParseStop},
        {"move",
         "abs|rel POSITION | coord N",
         "move and wait until the position is reached; Ctrl-C or a failed reply stops the motor",
         {{"--no-wait", nullptr, "return once the module took the move"},
          {"--timeout", "S",
           "stop the motor and exit with 3 when the move has not ended within S seconds (default: twice "
           "its time at the module's maxspeed and accel, plus 5 s; 60 s when they cannot be read)"}},
         [](const Words& args, std::string& error) { return ParseMove(args, error); }},
        {"home",
         "",
         "reference search; waits until it ends",
         {{"--no-wait", nullptr, "return once the search started"},
          {"--timeout", "S",
           "stop the search and exit with 3 when it has not ended within S seconds (default 60)"}},
         [](const Words& args, std::string& error) { return ParseHome(args, error); }},
        {"status", "", "the whole-status record as a table", {}, ParseStatus},
        {"io",
         "get input|analog|output N | set output N 0|1",
         "read an input or output, or set an output",
         {},
         ParseIo},
        {"raw", "CMD TYPE MOTOR VALUE", "send any command frame, show both frames", {}, ParseRaw},
        {"monitor",
         "[FIELDS]",
         "sample axis parameters (default pos,speed) until Ctrl-C; lost replies are marked gaps",
         {{"--rate", "HZ", "samples per second, 1 to 100 (default 10)"},
          {"--count", "N", "stop after N samples of each module"},
          {"--modules", "IDS", "watch these modules, such as 1,2,5 (default: -m)"},
          {"--reconnect", "S",
           "after a hang-up, wait up to S seconds for the device to come back (default 60, 0: give up)"},
          {"--strict", nullptr, "exit with 3 when any reply was lost"}},
         ParseMonitor},
        {"ports",
         "",
         "the serial devices of this machine: by-id names, USB ids, access, which process holds one",
         {},
         ParsePorts,
         false},
        {"sim",
         "start [IDS] | stop | status | control LINE",
         "a simulator that outlives one command: start it (it prints the line to export), --sim talks "
         "to it",
         {},
         ParseSim,
         false},
    };
    return commands;
}

// The match is exact and case-sensitive, so "Get" or "sta" finds nothing and gives null, which the
// caller must check for. The pointer refers to the static table: the caller must not free it.
const CommandSpec* FindCommand(const std::string& name) {
    for (const CommandSpec& command : Commands())
        if (name == command.name) return &command;
    return nullptr;
}

// Picks the entry by the first word and leaves the rest to its parser. Neither flags nor opensPort
// is looked at here, so options still among the words reach the parser as they are.
Action ParseCommand(const std::vector<std::string>& words, std::string& error) {
    // This must come before the arguments are split off: with no words, begin() + 1 would point
    // past the end and words[0] would not exist.
    if (words.empty()) {
        error = "no command given";
        // An empty std::function tests false, and calling it throws std::bad_function_call, so
        // callers must test the result before running it.
        return {};
    }
    // Drops the command word: "get axis 4" leaves {"axis", "4"}, and "stop" alone leaves an empty
    // list, which is valid.
    const Words args(words.begin() + 1, words.end());
    // The first entry with the name wins, so a second one with the same name would be unreachable.
    // The parser's result is returned as it is, an empty Action included.
    for (const CommandSpec& command : Commands())
        if (words[0] == command.name) return command.parse(args, error);
    error = "unknown command '" + words[0] + "'";
    return {};
}

}  // namespace orvoctl
