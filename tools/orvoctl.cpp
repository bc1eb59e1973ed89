// orvoctl: scan, read, set and move drive modules on a COM port through OrvoMotionApi.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvoMotionApi.h"
#include "orvoctl_commands.h"
#include "orvoctl_platform.h"

namespace {

using namespace orvoctl;

const char* const kUsage =
    "usage: orvoctl [-p PORT] [-b BAUD] [-t TIMEOUT_MS] [-m ID] [--json] [--hex]\n"
    "               [--device DEV | --sim[=IDS]] COMMAND [ARGS]\n"
    "\n"
    "Options (anywhere on the line):\n"
    "  -p, --port PORT       COM port number, default 1 (on Linux the device in ORVO_COM<PORT>,\n"
    "                        else /dev/ttyS<PORT-1>)\n"
    "  -b, --baud BAUD       baud rate, default 9600\n"
    "  -t, --timeout MS      reply time-out in ms, default 100\n"
    "  -m, --module ID       module id 0 to 255, default 1\n"
    "      --json            results as JSON Lines on stdout, one object per record\n"
    "      --hex             every frame sent and taken, in hex, on stderr\n"
    "      --device DEV      use the terminal device DEV as COM PORT (as ORVO_COM<PORT>=DEV does)\n"
    "      --sim[=IDS]       start a private orvo-sim with modules IDS (default: the module id)\n"
    "                        and talk to it; ORVO_SIM names the program%s\n"
    "  -h, --help            this text\n"
    "\n"
    "Commands:\n"
    "  scan [--max N]                  probe ids 1 to N (default 16): ids and versions\n"
    "  info                            version, position, speed and main settings\n"
    "  get axis|global PARAM           read a parameter (a number, or a name below)\n"
    "  set axis|global PARAM VALUE     write a parameter\n"
    "  store axis|global PARAM         store a parameter in the module's memory\n"
    "  restore axis|global PARAM       bring back the stored value\n"
    "  rotate left|right VELOCITY      turn at a speed until stopped\n"
    "  stop                            stop the motor\n"
    "  move abs|rel POSITION           move and wait until the position is reached\n"
    "  move coord N                    move to stored coordinate N and wait\n"
    "  home                            reference search; waits until it ends\n"
    "                                  (move and home take --no-wait; Ctrl-C stops the motor)\n"
    "  status                          the whole-status record as a table\n"
    "  io get input|analog|output N    read an input or output\n"
    "  io set output N VALUE           set a digital output\n"
    "  raw CMD TYPE MOTOR VALUE        send any command frame, show both frames\n"
    "  monitor [--rate HZ] [--count N] [FIELDS]\n"
    "                                  sample axis parameters (default pos,speed) until Ctrl-C\n"
    "\n"
    "Axis parameter names: %s\n"
    "Global parameter names: id typefield\n"
    "\n"
    "Result codes: 100 success, 0 to 255 the module's status (2 unknown command, 3 parameter or type\n"
    "not usable, 4 value out of range), 1 bad checksum, -1 port not open, -2 no reply queued,\n"
    "-3 time-out, -4 argument out of range (nothing sent).\n"
    "\n"
    "Exit status:\n"
    "  0    success\n"
    "  1    the module refused (a status other than 100), or a move or search ended off its target\n"
    "  2    usage error, or an argument the library refuses (-4)\n"
    "  3    communication failure: the port did not open, no reply (-3), bad checksum (1), write\n"
    "       failed (-1), no module found by scan, the simulator did not start\n"
    "  130  interrupted by Ctrl-C (a running move or search was stopped first)\n";

void PrintUsage(std::FILE* stream) {
    const std::string simNote =
        SimulatorSupported() ? "" : "\n                        (not on this platform yet)";
    std::fprintf(stream, kUsage, simNote.c_str(), AxisParameterNames().c_str());
}

struct Options {
    int port = 1;
    int baud = 9600;
    int timeoutMs = 100;
    bool timeoutGiven = false;
    int module = 1;
    bool json = false;
    bool hex = false;
    bool help = false;
    std::optional<std::string> simIds;
    std::string device;
    std::vector<std::string> words;  // the command and its arguments
};

// Global options may stand anywhere; everything else (negative numbers included) is the command's.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inlineValue;
        if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        const auto number = [&](long long low, long long high, int& out) {
            std::string text;
            if (inlineValue) {
                text = *inlineValue;
            } else if (i + 1 < argc) {
                text = argv[++i];
            }
            long long value = 0;
            if (!ParseNumber(text, low, high, value)) {
                error = arg + " wants a number from " + std::to_string(low) + " to " + std::to_string(high);
                return false;
            }
            out = static_cast<int>(value);
            return true;
        };
        if (arg == "-p" || arg == "--port") {
            if (!number(1, 255, options.port)) return false;
        } else if (arg == "-b" || arg == "--baud") {
            if (!number(1, 100000000, options.baud)) return false;
        } else if (arg == "-t" || arg == "--timeout") {
            if (!number(1, 600000, options.timeoutMs)) return false;
            options.timeoutGiven = true;
        } else if (arg == "-m" || arg == "--module") {
            if (!number(0, 255, options.module)) return false;
        } else if (arg == "--json" && !inlineValue) {
            options.json = true;
        } else if (arg == "--hex" && !inlineValue) {
            options.hex = true;
        } else if ((arg == "-h" || arg == "--help") && !inlineValue) {
            options.help = true;
        } else if (arg == "--sim") {
            options.simIds = inlineValue.value_or("");
            if (inlineValue && inlineValue->empty()) {
                error = "--sim= wants module ids, such as --sim=1,2,5";
                return false;
            }
        } else if (arg == "--device") {
            if (inlineValue) {
                options.device = *inlineValue;
            } else if (i + 1 < argc) {
                options.device = argv[++i];
            }
            if (options.device.empty()) {
                error = "--device wants a device path";
                return false;
            }
        } else {
            options.words.push_back(argv[i]);
        }
    }
    if (options.simIds && !options.device.empty()) {
        error = "--sim and --device exclude each other";
        return false;
    }
    return true;
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "orvoctl: %s\n(orvoctl --help lists the commands and options)\n", message.c_str());
    return kExitUsage;
}

int Run(int argc, char** argv) {
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) return UsageError(error);
    if (options.help) {
        PrintUsage(stdout);
        return kExitOk;
    }
    const Action action = ParseCommand(options.words, error);
    if (!action) return UsageError(error);

    std::unique_ptr<SimulatorProcess> simulator;
    if (options.simIds) {
        if (!SimulatorSupported()) return UsageError("--sim is not available on this platform");
        std::string program;
        if (const char* named = std::getenv("ORVO_SIM"); named && *named) {
            program = named;
        } else if (const auto candidates = SimulatorCandidates(); !candidates.empty()) {
            program = candidates.front();
        } else {
            std::fprintf(stderr, "orvoctl: orvo-sim not found beside orvoctl or on PATH (set ORVO_SIM)\n");
            return kExitCommunication;
        }
        const std::string ids = options.simIds->empty() ? std::to_string(options.module) : *options.simIds;
        simulator = StartSimulator(program, {"--ids", ids}, error);
        if (!simulator) {
            std::fprintf(stderr, "orvoctl: the simulator did not start: %s\n", error.c_str());
            return kExitCommunication;
        }
        options.device = simulator->Device();
    }
    if (!options.device.empty() && !MapPortToDevice(options.port, options.device))
        return UsageError("--device is not available on this platform");

    InstallInterruptHandler();
    const std::string device = PortDeviceName(options.port);
    if (ORVOTech_QDRV_OpenComm(options.port, options.baud) != 1) {
        const OpenFailure why = DescribeOpenFailure(device);
        std::string line = "orvoctl: cannot open COM" + std::to_string(options.port) + " (" + device +
                           ") at " + std::to_string(options.baud) + " baud: " + why.reason;
        if (!why.name.empty()) line += " (" + why.name + ")";
        std::fprintf(stderr, "%s\n", line.c_str());
        if (!why.hint.empty()) std::fprintf(stderr, "orvoctl: %s\n", why.hint.c_str());
        Output(options.json)
            .Record(JsonRecord()
                        .Add("command", options.words.front())
                        .Add("error", "open")
                        .Add("port", options.port)
                        .Add("device", device)
                        .Add("baud", options.baud)
                        .Add("errno", why.code)
                        .Add("errno_name", why.name)
                        .Add("reason", why.reason)
                        .Add("hint", why.hint));
        return kExitCommunication;
    }
    ORVOTech_QDRV_SetTimeout(options.port, options.timeoutMs);

    Session session;
    session.port = options.port;
    session.module = static_cast<unsigned char>(options.module);
    session.baud = options.baud;
    session.timeoutGiven = options.timeoutGiven;
    session.out = Output(options.json);
    session.console = Console(StderrIsTerminal(), options.hex);
    Link link(options.port, options.timeoutMs, device, options.baud, session.console);
    session.link = &link;
    const int status = action(session);
    ORVOTech_QDRV_CloseComm(options.port);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    return Run(argc, argv);
}
