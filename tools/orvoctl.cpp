// orvoctl: scan, read, set and move drive modules on a COM port through OrvoMotionApi.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvoMotionApi.h"
#include "orvoctl_commands.h"
#include "orvoctl_platform.h"

namespace orvoctl {
namespace {

const char* const kDescription = "orvoctl: scan, read, set and move drive modules on a COM port";

// Builds the tables below the whole tool's help. The names and result codes come from the
// library's own lists, so a new entry there shows up here without an edit; the exit statuses are
// written by hand and must be kept in step with the kExit values.
std::string Footer() {
    std::string text = "Axis parameter names: " + AxisParameterNames() +
                       "\nGlobal parameter names: " + GlobalParameterNames() + "\n\nResult codes:";
// Expanded once for each entry of ORVO_RESULT_CODES. #code takes the number as it is spelled in
// that list, sign included.
#define ORVO_RESULT_HELP_ROW(name, code, meaning) text += std::string("\n  ") + #code + "\t" + meaning;
    ORVO_RESULT_CODES(ORVO_RESULT_HELP_ROW)
#undef ORVO_RESULT_HELP_ROW
    text +=
        "\n  other\tthe module's own status byte"
        "\n\nExit status:"
        "\n  0    success"
        "\n  1    the module refused (a status other than 100), a move or search ended off its target,"
        "\n       a loaded value read back otherwise, or params diff found a setting that differs"
        "\n  2    usage error, an argument the library refuses (-4), or a parameter file refused"
        "\n  3    communication failure: the port did not open, no reply (-3), bad checksum (1), write"
        "\n       failed (-1), no module found by scan or late replies seen by it, a move or search"
        "\n       whose replies failed or that did not end within --timeout (the motor is stopped"
        "\n       first), a device that did not come back to monitor, the simulator did not start or"
        "\n       does not run (sim status)"
        "\n  130  interrupted by Ctrl-C (a running move or search was stopped first)";
    return text;
}

// What the command line said, as the parser stores it. The numbers stay text so that Number can
// check their range and word the error the tool's own way; the defaults here pass through the same
// check.
struct Options {
    std::string port = "1";
    std::string baud = "9600";
    std::string timeout = "100";
    std::string module = "1";
    bool json = false;
    bool hex = false;
    std::string device;
    // Empty both without --sim and with a bare --sim, so Parser::SimAsked has to be asked which it
    // was.
    std::string simIds;
    std::string helpTopic;
    // Per command: its words, and the values of its options by name.
    std::map<std::string, std::vector<std::string>> words;
    // The key is the command, a space and the option's name, so two commands can have an option of
    // the same name. The parser keeps references to the values, which a std::map leaves in place
    // when more are added.
    std::map<std::string, std::string> flagValues;
};

// The number of edits that turn a into b.
std::size_t Distance(const std::string& a, const std::string& b) {
    // One row of the edit distance table is enough: after round i, row[j] is the distance from the
    // first i letters of a to the first j of b. It starts as the row for an empty a, where all j
    // letters must be inserted.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, because the next column needs it as its diagonal.
            const std::size_t above = row[j];
            // The cheapest of a deletion, an insertion and a replacement, the last free when the
            // letters match. From "prot" to "port" takes 2, as two swapped letters count as two
            // replacements.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// " (did you mean X?)" for the closest of names, when one is close enough.
std::string Suggestion(const std::string& word, const std::vector<std::string>& names) {
    std::string best;
    // One more than the largest distance accepted, since the test below is strict. A word of 4
    // letters allows 2 edits, one of 12 letters allows 4.
    std::size_t bestDistance = std::max<std::size_t>(2, word.size() / 3) + 1;
    for (const std::string& name : names) {
        // "mon" would be 4 edits from "monitor" and so too far, but as a prefix it counts as 1.
        // Words of one or two letters get no such help, as they begin too many names; that also
        // covers a bare "--".
        const std::size_t distance = name.rfind(word, 0) == 0 && word.size() > 2
                                         ? 1
                                         : Distance(word, name);  // a prefix counts as close
        // On a tie the earlier name stays, so the order of names decides.
        if (distance < bestDistance) {
            best = name;
            bestDistance = distance;
        }
    }
    return best.empty() ? std::string() : " (did you mean " + best + "?)";
}

// CLI11 keeps the names without their dashes. They are put back so that a suggestion can be
// compared with the word as typed and printed as it should be typed.
std::vector<std::string> OptionNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
        for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
    return names;
}

// Describes the command line to CLI11 from the Commands() table and turns the result back into
// plain words. CLI11 writes straight into the Options given to the constructor, so that object
// must outlive the parser; Run declares it first.
class Parser {
  public:
    explicit Parser(Options& options) : m_app(kDescription, "orvoctl") {
        m_app.set_version_flag("-V,--version", std::string("orvoctl ") + ORVO_VERSION_STRING +
                                                   " (OrvoMotionApi " + ORVO_VERSION_STRING + ")");
        m_app
            .add_option(
                "-p,--port", options.port,
                "COM port number, default 1 (on Linux the device in ORVO_COM<PORT>, else /dev/ttyS<PORT-1>)")
            ->type_name("PORT");
        m_app.add_option("-b,--baud", options.baud, "baud rate, default 9600")->type_name("BAUD");
        m_app.add_option("-t,--timeout", options.timeout, "reply time-out in ms, default 100")
            ->type_name("MS");
        m_app.add_option("-m,--module", options.module, "module id 0 to 255, default 1")->type_name("ID");
        m_app.add_flag("--json", options.json, "results as JSON Lines on stdout, one object per record");
        m_app.add_flag("--hex", options.hex, "every frame sent and taken, in hex, on stderr");
        m_app
            .add_option("--device", options.device,
                        "use the terminal device DEV as COM PORT (as ORVO_COM<PORT>=DEV does)")
            ->type_name("DEV");
        // The option itself is kept because its text cannot show whether a bare --sim was given.
        // expected(0, 1) is what lets it stand without ids.
        m_sim =
            m_app
                .add_option("--sim", options.simIds,
                            "talk to the simulator that sim start left running, else start a private "
                            "orvo-sim with modules IDS (default: the module id); ORVO_SIM names the program")
                ->expected(0, 1)
                ->type_name("[IDS]");
        // Global options may stand anywhere on the line, after the command too.
        m_app.fallthrough();
        // Unknown words are collected instead of ending the parse, so that Leftovers can report
        // them with a suggestion. The commands need the same setting below.
        m_app.allow_extras();
        // No command at all passes here; Run then gets an empty word list and leaves it to
        // ParseCommand to refuse it.
        m_app.require_subcommand(0, 1);
        for (const CommandSpec& command : Commands()) {
            CLI::App* sub = m_app.add_subcommand(command.name, command.summary);
            sub->allow_extras();
            if (command.details) sub->footer(command.details());
            // An empty usage text marks a command that takes no words, so a word after it ends up
            // among the leftovers.
            if (*command.usage) {
                // Bound to a vector, so it takes any number of words; how many are right is for
                // ParseCommand to say.
                sub->add_option("args", options.words[command.name], command.usage)->type_name("");
            }
            for (const FlagSpec& flag : command.flags) {
                // CommandWords builds the same key to find the value again, so the two must be
                // spelled alike.
                const std::string key = std::string(command.name) + " " + flag.name;
                if (flag.value) {
                    sub->add_option(flag.name, options.flagValues[key], flag.help)->type_name(flag.value);
                } else {
                    // Nothing is stored for an option without a value; CommandWords asks the
                    // subcommand how often it was given.
                    sub->add_flag(flag.name, flag.help);
                }
            }
        }
        // Not in the Commands() table, so Leftovers has to add its name by hand, and CommandWords
        // returns nothing for it.
        m_help = m_app.add_subcommand("help", "help for one command, such as: orvoctl help move");
        m_help->add_option("command", options.helpTopic, "a command")->type_name("COMMAND");
        // Only the whole tool's help carries the tables.
        m_app.footer(Footer());
    }

    CLI::App& App() { return m_app; }
    bool SimAsked() const { return m_sim->count() > 0; }
    bool HelpAsked() const { return m_help->parsed(); }

    // The command chosen, as words for its parser: its name, its words and its options.
    std::vector<std::string> CommandWords(const Options& options) const {
        for (const CommandSpec& command : Commands()) {
            const CLI::App* sub = m_app.get_subcommand(command.name);
            // At most one command can be given, so the first parsed one is the one chosen.
            if (!sub->parsed()) continue;
            std::vector<std::string> words = {command.name};
            const auto given = options.words.find(command.name);
            if (given != options.words.end())
                words.insert(words.end(), given->second.begin(), given->second.end());
            // Options follow the words in the table's order, whatever order they were typed in: a
            // command typed with an option and its value before the word A comes out as command,
            // A, option, value.
            for (const FlagSpec& flag : command.flags) {
                if (sub->count(flag.name) == 0) continue;
                words.push_back(flag.name);
                if (flag.value)
                    words.push_back(options.flagValues.at(std::string(command.name) + " " + flag.name));
            }
            return words;
        }
        return {};
    }

    // Every word that no option or command took, each with what it was mistaken for.
    std::string Leftovers() const {
        std::vector<std::string> commandNames;
        for (const CommandSpec& command : Commands()) commandNames.push_back(command.name);
        commandNames.push_back("help");
        const CLI::App* chosen = nullptr;
        // Called without a filter, get_subcommands lists just the commands found on the line, in
        // contrast to the call in HelpFor.
        for (const CLI::App* sub : m_app.get_subcommands())
            if (sub->parsed()) chosen = sub;
        std::vector<std::string> optionNames = OptionNames(m_app);
        // The command's own options join the global ones as candidates, since both kinds may
        // follow a command.
        if (chosen) {
            const auto more = OptionNames(*chosen);
            optionNames.insert(optionNames.end(), more.begin(), more.end());
        }
        // true also collects what the subcommand left over. The loop returns at its first word, so
        // one mistake is reported at a time.
        for (const std::string& word : m_app.remaining(true)) {
            if (word.size() > 1 && word[0] == '-') {
                // The value is cut off before the comparison: "--prot=3" is reported as "--prot",
                // which is 2 edits from "--port" and so within reach of a suggestion.
                const std::string name = word.substr(0, word.find('='));
                return "unknown option '" + name + "'" + Suggestion(name, optionNames);
            }
            // Without a command, a stray word is taken for a mistyped one; after a command it is
            // one word too many.
            if (!chosen) return "unknown command '" + word + "'" + Suggestion(word, commandNames);
            return std::string(chosen->get_name()) + ": unexpected '" + word + "'";
        }
        return {};
    }

    std::string HelpFor(const std::string& topic) const {
        if (topic.empty()) return m_app.help();
        // The empty filter lists all subcommands, parsed or not. A topic that matches none gives
        // an empty text, which Run turns into a usage error.
        for (const CLI::App* sub : m_app.get_subcommands({}))
            if (sub->get_name() == topic) return sub->help("orvoctl");
        return {};
    }

  private:
    CLI::App m_app;
    // This and m_help point into m_app, which owns them, and so are valid as long as the parser.
    CLI::Option* m_sim = nullptr;
    CLI::App* m_help = nullptr;
};

// Sets out on success and error on failure, leaving the other untouched. low and high must lie
// within the range of int, or the cast below could change the value.
bool Number(const std::string& text, const char* name, long long low, long long high, int& out,
            std::string& error) {
    long long value = 0;
    if (!ParseNumber(text, low, high, value)) {
        error =
            std::string(name) + " wants a number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// Reports to people on stderr and to programs through a record, then returns the exit status, so
// that a caller can end with one return statement.
int UsageError(bool json, const std::string& command, const std::string& message) {
    std::fprintf(stderr, "orvoctl: %s\n(orvoctl --help lists the commands and options)\n", message.c_str());
    Output(json).Record(JsonRecord().Add("command", command).Add("error", "usage").Add("message", message));
    return kExitUsage;
}

// The counterpart of UsageError for a well-formed command line whose simulator is missing or did
// not start: no pointer to the help, and the status for a communication failure.
int SimulatorFailure(bool json, const std::string& command, const std::string& message) {
    std::fprintf(stderr, "orvoctl: %s\n", message.c_str());
    Output(json).Record(
        JsonRecord().Add("command", command).Add("error", "simulator").Add("message", message));
    return kExitCommunication;
}

// Where the library writes what a device server said when it refused or ended the line: the file
// ORVO_NOTICE_FILE names, else one of this run's own, set for the library before the open.
class ServerNotice {
  public:
    ServerNotice() {
        // A variable that is set but empty counts as not given. A file named by the user is not
        // marked as own, so the destructor leaves it in place.
        if (const char* given = std::getenv("ORVO_NOTICE_FILE"); given && *given) {
            m_path = given;
            return;
        }
        std::error_code error;
        const auto folder = std::filesystem::temp_directory_path(error);
        // Without a temporary folder the path stays empty; Words then finds no file and reports
        // nothing, and the run goes on.
        if (error) return;
        std::random_device random;
        // Two random numbers keep runs at the same time from sharing a file.
        m_path =
            (folder / ("orvoctl-notice-" + std::to_string(random()) + std::to_string(random()))).string();
        m_own = SetLibraryVariable("ORVO_NOTICE_FILE", m_path);
        // If the library could not be told of the path, it will not write there, so there is
        // nothing to read or remove.
        if (!m_own) m_path.clear();
    }
    ~ServerNotice() {
        // The library may have written nothing; removing a missing file just fails, and the result
        // is ignored.
        if (m_own) std::remove(m_path.c_str());
    }
    // The server's words, once the library has written them; empty otherwise.
    std::string Words() const {
        std::ifstream file(m_path);
        std::string line;
        // Read afresh at each call, as the library may write at the open or later. A missing file
        // leaves the line empty, which ends in an empty answer.
        std::getline(file, line);
        // What precedes the first ": " is dropped and later ones are kept: "a: b: c" gives "b: c".
        const auto colon = line.find(": ");
        return colon == std::string::npos ? std::string() : line.substr(colon + 2);
    }
    // Says on stderr what the server said, if it said anything.
    void Show() const {
        const std::string words = Words();
        if (!words.empty()) std::fprintf(stderr, "orvoctl: the server said: %s\n", words.c_str());
    }

  private:
    std::string m_path;
    bool m_own = false;
};

// Where an orvoctl that left a line unsettled (a reply still owed, stray traffic) says so to the
// next one on the same device, which then settles it before its first command: the only case in
// which a first command waits for a quiet line. Empty when there is no private folder for it.
std::string UnsettledMarker(const std::string& device, bool create) {
    const std::string dir = SimulatorStateDir(create);
    if (dir.empty()) return {};
    std::string name = device;
    // The device name becomes part of a file name, so path and query characters are replaced:
    // /dev/ttyS0 gives unsettled_dev_ttyS0.
    for (char& c : name)
        if (c == '/' || c == '\\' || c == ':' || c == '?' || c == '&' || c == '=') c = '_';
    return dir + "/unsettled" + name;
}

// One run from the command line to the exit status. Everything that can be refused without the
// port is checked first; commands that need no port end there. Then the device is settled
// (simulator, --device or the default), the port is opened, the action runs, and the port is
// closed before the marker for the next run is written or removed.
int Run(int argc, char** argv) {
    Options options;
    Parser parser(options);
    // Known before parsing, so that a usage error is a record too.
    const bool json =
        std::any_of(argv + 1, argv + argc, [](const char* arg) { return std::string(arg) == "--json"; });
    // Names the command in error records made before there are parsed words. It is the first
    // argument equal to a command name, and stays empty when there is none.
    std::string firstWord;
    for (int i = 1; i < argc && firstWord.empty(); ++i)
        for (const CommandSpec& command : Commands())
            if (command.name == std::string(argv[i])) firstWord = command.name;
    try {
        parser.App().parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(parser.HelpFor("").c_str(), stdout);
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        // --help of a command, and --version, come this way too.
        if (e.get_exit_code() == 0) return parser.App().exit(e);
        return UsageError(json, firstWord, e.what());
    }
    // Checked before the help and the numbers, so that a mistyped command or option is named as
    // such and not hidden behind a later complaint.
    if (const std::string leftover = parser.Leftovers(); !leftover.empty())
        return UsageError(json, firstWord, leftover);
    if (parser.HelpAsked()) {
        const std::string help = parser.HelpFor(options.helpTopic);
        if (help.empty()) return UsageError(json, "help", "no command '" + options.helpTopic + "'");
        std::fputs(help.c_str(), stdout);
        return kExitOk;
    }

    int port = 1, baud = 9600, timeoutMs = 100, module = 1;
    std::string error;
    // The checks stop at the first failure, so error describes that one option.
    if (!Number(options.port, "-p", 1, 255, port, error) ||
        !Number(options.baud, "-b", 1, 100000000, baud, error) ||
        !Number(options.timeout, "-t", 1, 600000, timeoutMs, error) ||
        !Number(options.module, "-m", 0, 255, module, error))
        return UsageError(json, firstWord, error);
    // Lets an action tell a time-out of 100 that was asked for from the default of 100.
    const bool timeoutGiven = parser.App().count("--timeout") > 0;
    const bool sim = parser.SimAsked();
    const bool simWithoutIds =
        std::any_of(argv + 1, argv + argc, [](const char* arg) { return std::string(arg) == "--sim="; });
    // Once parsed, "--sim=" has no ids, just like a bare --sim, so it is looked for among the raw
    // arguments.
    if (simWithoutIds) return UsageError(json, firstWord, "--sim= wants module ids, such as --sim=1,2,5");
    // Both choose the device, and the simulator's would overwrite the one given.
    if (sim && !options.device.empty())
        return UsageError(json, firstWord, "--sim and --device exclude each other");

    const std::vector<std::string> words = parser.CommandWords(options);
    // An empty word list must give no action here, since words.front() is used from now on.
    const Action action = ParseCommand(words, error);
    if (!action) return UsageError(json, firstWord, error);

    Session session;
    session.port = port;
    session.module = static_cast<unsigned char>(module);
    session.baud = baud;
    session.timeoutGiven = timeoutGiven;
    session.out = Output(options.json);
    session.console = Console(StderrIsTerminal(), options.hex);
    // These actions run before session.link is set, so a command that uses the link must have
    // opensPort set.
    if (!FindCommand(words.front())->opensPort) return action(session);

    // Declared out here so that a private simulator is held until Run returns, after the port has
    // been closed.
    std::unique_ptr<SimulatorProcess> simulator;
    if (sim) {
        if (!SimulatorSupported())
            return UsageError(json, firstWord, "--sim is not available on this platform");
        // The simulator that sim start left running keeps its state from one command to the next.
        const auto started = FindStartedSimulator();
        // The ids are compared as text, so "2,1" does not match a running "1,2" and starts a
        // private simulator.
        if (started && (options.simIds.empty() || options.simIds == started->ids)) {
            options.device = started->device;
        } else {
            const std::string program = SimulatorProgram();
            if (program.empty())
                return SimulatorFailure(json, words.front(),
                                        "orvo-sim not found beside orvoctl or on PATH (set ORVO_SIM)");
            // Without ids the simulator gets the module that -m names, so the command finds its
            // module there.
            const std::string ids = options.simIds.empty() ? std::to_string(module) : options.simIds;
            simulator = StartSimulator(program, {"--ids", ids}, error);
            if (!simulator)
                return SimulatorFailure(json, words.front(), "the simulator did not start: " + error);
            // From here on a simulator is just another device and takes the same path as --device.
            options.device = simulator->Device();
        }
    }
    // Must precede PortDeviceName and the open, which both go by the port number and would
    // otherwise use the default device.
    if (!options.device.empty() && !MapPortToDevice(port, options.device))
        return UsageError(json, firstWord, "--device is not available on this platform");

    // Installed before the open, so that Ctrl-C is handled from the moment the line is in use.
    InstallInterruptHandler();
    const std::string device = PortDeviceName(port);
    const ServerNotice notice;
    if (ORVOTech_QDRV_OpenComm(port, baud) != 1) {
        // The simulator's pid, or 0 without one, is passed as a function, so the lookup costs
        // nothing unless the description asks for it.
        const OpenFailure why = DescribeOpenFailure(device, [] {
            const auto started = FindStartedSimulator();
            return started ? started->pid : 0;
        });
        const std::string serverWords = notice.Words();
        std::string line = "orvoctl: cannot open COM" + std::to_string(port) + " (" + device + ") at " +
                           std::to_string(baud) + " baud: " + why.reason;
        if (!why.name.empty()) line += " (" + why.name + ")";
        std::fprintf(stderr, "%s\n", line.c_str());
        // The server's own words say more than any hint guessed from the error.
        if (!serverWords.empty())
            std::fprintf(stderr, "orvoctl: the server said: %s\n", serverWords.c_str());
        else if (!why.hint.empty())
            std::fprintf(stderr, "orvoctl: %s\n", why.hint.c_str());
        // The record carries both the hint and the server's words, although stderr shows just one
        // of them.
        Output(json).Record(JsonRecord()
                                .Add("command", words.front())
                                .Add("error", "open")
                                .Add("port", port)
                                .Add("device", device)
                                .Add("baud", baud)
                                .Add("errno", why.code)
                                .Add("errno_name", why.name)
                                .Add("reason", why.reason)
                                .Add("hint", why.hint)
                                .Add("server_said", serverWords));
        return kExitCommunication;
    }
    ORVOTech_QDRV_SetTimeout(port, timeoutMs);

    // The session merely points to this link, so the action must not keep the pointer after it
    // returns.
    Link link(port, timeoutMs, device, baud, session.console);
    session.link = &link;
    const std::string marker = UnsettledMarker(device, false);
    // The file's existence is the whole message; its content is not read.
    const bool markedBefore = !marker.empty() && std::ifstream(marker).good();
    // Must come before the action, whose first command is the one that has to wait for a quiet
    // line.
    if (markedBefore) link.MarkUnsettled();
    // The status is kept, not returned at once, so that the port is closed and the marker brought
    // up to date however the action ended.
    const int status = action(session);
    ORVOTech_QDRV_CloseComm(port);
    if (link.Unsettled()) {
        // Worked out again, now asking for the folder to be created: the first look did not, and
        // may have given an empty path.
        const std::string mark = UnsettledMarker(device, true);
        if (!mark.empty()) std::ofstream(mark, std::ios::trunc) << device << "\n";
    } else if (markedBefore) {
        // The line was settled in this run, so the next one need not wait for it again.
        std::remove(marker.c_str());
    }
    if (status == kExitCommunication) notice.Show();  // a server that ended the line said why
    return status;
}

}  // namespace
}  // namespace orvoctl

int main(int argc, char** argv) {
    return orvoctl::Run(argc, argv);
}
