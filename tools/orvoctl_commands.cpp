#include "orvoctl_commands.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "OrvoMotionApi.h"
#include "orvoctl_platform.h"

namespace orvoctl {

namespace {

using Clock = std::chrono::steady_clock;
using Words = std::vector<std::string>;

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Polls in a row that may go unanswered before a wait gives up: one lost reply is no broken line.
constexpr int kPollFailuresAllowed = 3;
// Polls in a row at standstill away from the target before a move counts as ended short.
constexpr int kStandstillPolls = 3;

enum class Bank { Axis, Global };

struct ParamName {
    const char* name;
    int number;
};

constexpr ParamName kAxisNames[] = {
    {"target", 0},       {"pos", 1},           {"targetspeed", 2},    {"speed", 3},       {"maxspeed", 4},
    {"accel", 5},        {"maxcurrent", 6},    {"reached", 8},        {"home", 9},        {"right", 10},
    {"left", 11},        {"rightstopoff", 12}, {"leftstopoff", 13},   {"microstep", 140}, {"current", 180},
    {"searchmode", 193}, {"searchspeed", 194}, {"switchspeed", 195},  {"freewheel", 204}, {"load", 206},
    {"alarm", 207},      {"encoder", 209},     {"encdeviation", 212},
};

constexpr ParamName kGlobalNames[] = {{"id", 66}, {"typefield", 92}};

const char* BankName(Bank bank) {
    return bank == Bank::Axis ? "axis" : "global";
}

std::optional<Bank> ParseBank(const std::string& text) {
    if (text == "axis") return Bank::Axis;
    if (text == "global") return Bank::Global;
    return std::nullopt;
}

template <std::size_t N>
const char* NameOf(const ParamName (&names)[N], int number) {
    for (const ParamName& entry : names)
        if (entry.number == number) return entry.name;
    return nullptr;
}

const char* ParamNameOf(Bank bank, int number) {
    return bank == Bank::Axis ? NameOf(kAxisNames, number) : NameOf(kGlobalNames, number);
}

// A parameter by name or number 0 to 255 (it travels in the frame's type byte).
std::optional<int> ParseParam(Bank bank, const std::string& text) {
    const auto find = [&](const auto& names) -> std::optional<int> {
        for (const ParamName& entry : names)
            if (text == entry.name) return entry.number;
        return std::nullopt;
    };
    if (const auto named = bank == Bank::Axis ? find(kAxisNames) : find(kGlobalNames)) return named;
    long long number = 0;
    if (ParseNumber(text, 0, 255, number)) return static_cast<int>(number);
    return std::nullopt;
}

// "axis 4 (maxspeed)"
std::string ParamLabel(Bank bank, int number) {
    std::string label = std::string(BankName(bank)) + " " + std::to_string(number);
    if (const char* name = ParamNameOf(bank, number)) label += std::string(" (") + name + ")";
    return label;
}

// The key of a parameter in JSON records and monitor columns: its name, else its number.
std::string ParamKey(Bank bank, int number) {
    if (const char* name = ParamNameOf(bank, number)) return name;
    return std::string(BankName(bank)) + std::to_string(number);
}

double Seconds(Clock::duration span) {
    return std::chrono::duration<double>(span).count();
}

// One exchange with the module: stale replies dropped first so that none answers this command,
// and the frames dumped with --hex when something went out.
template <typename Call>
int Exchange(Session& session, Call&& call) {
    ORVOTech_QDRV_EmptyQueue(session.port);
    const int result = call();
    if (result != -4 && result != -1)
        session.console.Frames(ORVOTech_QDRV_GetSendPacket(session.port),
                               ORVOTech_QDRV_GetRecvPacket(session.port));
    return result;
}

// Reports a failed result on stderr (and as a record with --json); returns the exit status.
int Fail(Session& session, const std::string& command, const std::string& what, int result) {
    session.console.Message("orvoctl: module " + std::to_string(session.module) + ": " + what + ": result " +
                            std::to_string(result) + " (" + Meaning(result) + ")");
    session.out.Record(
        JsonRecord().Add("module", session.module).Add("command", command).Add("error", what).Result(result));
    return ExitFor(result);
}

int ReadAxis(Session& session, int number, int& value) {
    return Exchange(session, [&] {
        return ORVOTech_QDRV_Sync_GetAxisParam(session.port, session.module,
                                               static_cast<unsigned char>(number), value);
    });
}

// The version text, or nothing when no reply came.
std::optional<std::string> ReadVersion(Session& session, unsigned char module) {
    std::string text;
    Exchange(session, [&] {
        const unsigned char* version = ORVOTech_QDRV_GetFirmwareVersion(session.port, module);
        text = reinterpret_cast<const char*>(version);
        return text.empty() ? -3 : 100;
    });
    if (text.empty()) return std::nullopt;
    return text;
}

// Sends a stop after Ctrl-C and reports it; returns the exit status for an interrupt.
int StopAfterInterrupt(Session& session, const std::string& command, bool search) {
    if (search) {
        Exchange(session, [&] {
            int value = 0;
            return ORVOTech_QDRV_Sync_StopRefSearch(session.port, session.module, value);
        });
    }
    const int result = Exchange(session, [&] {
        int value = 0;
        return ORVOTech_QDRV_Sync_Stop(session.port, session.module, value);
    });
    session.console.EndProgress();
    session.console.Message("orvoctl: interrupted: stopping module " + std::to_string(session.module) +
                            ": result " + std::to_string(result) + " (" + Meaning(result) + ")");
    session.out.Record(JsonRecord()
                           .Add("module", session.module)
                           .Add("command", command)
                           .Add("interrupted", true)
                           .Add("stop_result", result)
                           .Add("stop_meaning", Meaning(result)));
    return kExitInterrupted;
}

// ---- scan, info ---------------------------------------------------------------------------------

Action ParseScan(const Words& args, std::string& error) {
    long long maxId = 16;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--max" && i + 1 < args.size() && ParseNumber(args[i + 1], 1, 255, maxId)) {
            ++i;
            continue;
        }
        error = "scan takes [--max N], N from 1 to 255";
        return {};
    }
    return [maxId](Session& session) {
        int found = 0;
        session.out.Text("id   version");
        for (int id = 1; id <= maxId; ++id) {
            if (Interrupted()) return kExitInterrupted;
            const auto module = static_cast<unsigned char>(id);
            int value = 0;
            const int result = Exchange(
                session, [&] { return ORVOTech_QDRV_Sync_IsModuleAlive(session.port, module, value); });
            if (result == -3) continue;  // nobody there, as on a real line
            if (result == -1) return Fail(session, "scan", "probe of id " + std::to_string(id), result);
            if (result != 100 || value != id) {
                session.console.Message("orvoctl: id " + std::to_string(id) + ": answer with value " +
                                        std::to_string(value) + ", result " + std::to_string(result) + " (" +
                                        Meaning(result) + ")");
                continue;
            }
            ++found;
            const std::string version = ReadVersion(session, module).value_or("");
            char line[64];
            std::snprintf(line, sizeof line, "%-4d %s", id,
                          version.empty() ? "(no version reply)" : version.c_str());
            session.out.Text(line);
            session.out.Record(JsonRecord().Add("id", id).Add("version", version).Result(result));
        }
        session.out.Text(std::to_string(found) + (found == 1 ? " module" : " modules") +
                         " answered among ids 1 to " + std::to_string(maxId));
        if (found > 0) return kExitOk;
        session.console.Message("orvoctl: no module answered among ids 1 to " + std::to_string(maxId));
        return kExitCommunication;
    };
}

Action ParseInfo(const Words& args, std::string& error) {
    if (!args.empty()) {
        error = "info takes no arguments";
        return {};
    }
    return [](Session& session) {
        const auto version = ReadVersion(session, session.module);
        if (!version) return Fail(session, "info", "version query", -3);
        JsonRecord record;
        record.Add("module", session.module).Add("version", *version);
        session.out.Text("module " + std::to_string(session.module));
        session.out.Text("  version      " + *version);
        for (const int number : {1, 3, 0, 8, 4, 5, 6, 140, 209, 207}) {
            int value = 0;
            const int result = ReadAxis(session, number, value);
            if (result != 100) return Fail(session, "info", "get " + ParamLabel(Bank::Axis, number), result);
            char line[64];
            std::snprintf(line, sizeof line, "  %-12s %d", ParamNameOf(Bank::Axis, number), value);
            session.out.Text(line);
            record.Add(ParamKey(Bank::Axis, number), value);
        }
        session.out.Record(record.Result(100));
        return kExitOk;
    };
}

// ---- parameters ---------------------------------------------------------------------------------

// The library's checked setter where it has one, so that its argument checks apply.
int SetParam(Session& session, Bank bank, int number, int value, int& reply) {
    const int port = session.port;
    const unsigned char module = session.module;
    const auto type = static_cast<unsigned char>(number);
    if (bank == Bank::Global) {
        // The library must know that replies carry the type field from now on.
        if (number == 92) return ORVOTech_QDRV_Sync_EnableTypeField(port, module, value == 1 ? 1 : 0, reply);
        return ORVOTech_QDRV_Sync_SetGlobalParam(port, module, type, value, reply);
    }
    switch (number) {
        case 4:
            return ORVOTech_QDRV_Sync_SetMaxPositionSpeed(port, module, value, reply);
        case 5:
            return ORVOTech_QDRV_Sync_SetMaxAcceleration(port, module, value, reply);
        case 140:
            return ORVOTech_QDRV_Sync_SetMicroStep(port, module, value, reply);
        case 193:
            return ORVOTech_QDRV_Sync_SetSearchMode(port, module, value, reply);
        case 194:
            return ORVOTech_QDRV_Sync_SetRefSearchSpeed(port, module, value, reply);
        case 195:
            return ORVOTech_QDRV_Sync_SetRefSwitchSpeed(port, module, value, reply);
        case 204:
            return ORVOTech_QDRV_Sync_SetFreeWheeling(port, module, value, reply);
        default:
            return ORVOTech_QDRV_Sync_SetAxisParam(port, module, type, value, reply);
    }
}

// get, set, store, restore: "axis|global PARAM" and, for set, a value.
Action ParseParamCommand(const std::string& command, const Words& args, std::string& error) {
    const bool set = command == "set";
    const std::size_t wanted = set ? 3 : 2;
    const std::string usage = command + " axis|global PARAM" + (set ? " VALUE" : "");
    if (args.size() != wanted) {
        error = command + " takes " + usage.substr(command.size() + 1);
        return {};
    }
    const auto bank = ParseBank(args[0]);
    if (!bank) {
        error = command + ": axis or global, not '" + args[0] + "'";
        return {};
    }
    const auto number = ParseParam(*bank, args[1]);
    if (!number) {
        error = command + ": unknown parameter '" + args[1] + "' (a number from 0 to 255, or a name: " +
                (*bank == Bank::Axis ? AxisParameterNames() : std::string("id typefield")) + ")";
        return {};
    }
    long long value = 0;
    if (set && !ParseNumber(args[2], INT32_MIN, INT32_MAX, value)) {
        error = "set: the value must be a 32-bit whole number, not '" + args[2] + "'";
        return {};
    }
    return [command, bank = *bank, number = *number, value = static_cast<int>(value)](Session& session) {
        int reply = 0;
        const int port = session.port;
        const unsigned char module = session.module;
        const auto type = static_cast<unsigned char>(number);
        const bool axis = bank == Bank::Axis;
        const int result = Exchange(session, [&] {
            if (command == "get")
                return axis ? ORVOTech_QDRV_Sync_GetAxisParam(port, module, type, reply)
                            : ORVOTech_QDRV_Sync_GetGlobalParam(port, module, type, reply);
            if (command == "set") return SetParam(session, bank, number, value, reply);
            if (command == "store")
                return axis ? ORVOTech_QDRV_Sync_StoreAxisParam(port, module, type, reply)
                            : ORVOTech_QDRV_Sync_StoreGlobalParam(port, module, type, reply);
            return axis ? ORVOTech_QDRV_Sync_RestoreAxisParam(port, module, type, reply)
                        : ORVOTech_QDRV_Sync_RestoreGlobalParam(port, module, type, reply);
        });
        const std::string label = ParamLabel(bank, number);
        if (result != 100) {
            const std::string what =
                command + " " + label + (command == "set" ? " to " + std::to_string(value) : std::string());
            return Fail(session, command, what, result);
        }
        const char* verb = command == "store" ? "stored: " : command == "restore" ? "restored: " : "";
        session.out.Text(label + " " + (*verb ? std::string(verb) : std::string("= ")) +
                         std::to_string(reply));
        session.out.Record(JsonRecord()
                               .Add("module", session.module)
                               .Add("command", command)
                               .Add("bank", BankName(bank))
                               .Add("param", number)
                               .Add("name", ParamKey(bank, number))
                               .Add("value", reply)
                               .Result(result));
        return kExitOk;
    };
}

// ---- motion -------------------------------------------------------------------------------------

Action ParseRotate(const Words& args, std::string& error) {
    long long velocity = 0;
    if (args.size() != 2 || (args[0] != "left" && args[0] != "right") ||
        !ParseNumber(args[1], INT32_MIN, INT32_MAX, velocity)) {
        error = "rotate takes left|right VELOCITY";
        return {};
    }
    const bool right = args[0] == "right";
    return [right, velocity = static_cast<int>(velocity)](Session& session) {
        int reply = 0;
        const int result = Exchange(session, [&] {
            return right ? ORVOTech_QDRV_Sync_RotateRight(session.port, session.module, velocity, reply)
                         : ORVOTech_QDRV_Sync_RotateLeft(session.port, session.module, velocity, reply);
        });
        const std::string direction = right ? "right" : "left";
        if (result != 100)
            return Fail(session, "rotate", "rotate " + direction + " at " + std::to_string(velocity), result);
        session.out.Text("module " + std::to_string(session.module) + " rotating " + direction + " at " +
                         std::to_string(velocity));
        session.out.Record(JsonRecord()
                               .Add("module", session.module)
                               .Add("command", "rotate")
                               .Add("direction", direction)
                               .Add("velocity", velocity)
                               .Result(result));
        return kExitOk;
    };
}

Action ParseStop(const Words& args, std::string& error) {
    if (!args.empty()) {
        error = "stop takes no arguments";
        return {};
    }
    return [](Session& session) {
        int reply = 0;
        const int result =
            Exchange(session, [&] { return ORVOTech_QDRV_Sync_Stop(session.port, session.module, reply); });
        if (result != 100) return Fail(session, "stop", "stop", result);
        session.out.Text("module " + std::to_string(session.module) + " stopped");
        session.out.Record(JsonRecord().Add("module", session.module).Add("command", "stop").Result(result));
        return kExitOk;
    };
}

struct Sample {
    int position = 0;
    int speed = 0;
    int flag = 0;  // position reached, or reference search running
};

// Reads the flag query, speed and position; the first failing result, or 100.
int ReadSample(Session& session, bool search, Sample& sample) {
    const int port = session.port;
    const unsigned char module = session.module;
    int result = Exchange(session, [&] {
        return search ? ORVOTech_QDRV_Sync_GetRefSearchStatus(port, module, sample.flag)
                      : ORVOTech_QDRV_Sync_IsPositionReached(port, module, sample.flag);
    });
    if (result != 100) return result;
    result = Exchange(session, [&] { return ORVOTech_QDRV_Sync_GetActualSpeed(port, module, sample.speed); });
    if (result != 100) return result;
    return Exchange(session, [&] { return ORVOTech_QDRV_Sync_GetActualPos(port, module, sample.position); });
}

// Waits for a move (search false) or a reference search to end, with the progress line.
int WaitForMotion(Session& session, const std::string& command, bool search, long long start,
                  long long target) {
    const auto began = Clock::now();
    auto nextDraw = began;
    int failures = 0;
    int standstill = 0;
    for (auto nextPoll = began;; nextPoll += kPollInterval) {
        if (Interrupted()) return StopAfterInterrupt(session, command, search);
        Sample sample;
        const int result = ReadSample(session, search, sample);
        if (Interrupted()) return StopAfterInterrupt(session, command, search);
        if (result != 100) {
            if (++failures < kPollFailuresAllowed && ExitFor(result) == kExitCommunication) {
                std::this_thread::sleep_until(nextPoll + kPollInterval);
                continue;
            }
            session.console.EndProgress();
            return Fail(session, command, search ? "reference search status" : "move status", result);
        }
        failures = 0;
        const double elapsed = Seconds(Clock::now() - began);
        const bool done = search ? sample.flag == 0 : sample.flag != 0;
        standstill = sample.speed == 0 && !done ? standstill + 1 : 0;
        const bool stoppedShort = !search && standstill >= kStandstillPolls;
        char line[160];
        if (search) {
            std::snprintf(line, sizeof line, "module %d  searching home  pos %d  speed %d  %.1f s",
                          session.module, sample.position, sample.speed, elapsed);
        } else {
            const long long way = std::llabs(target - start);
            const double share =
                way == 0 ? 100.0 : std::clamp(100.0 * std::llabs(sample.position - start) / way, 0.0, 100.0);
            std::snprintf(line, sizeof line, "module %d  pos %d  speed %d  %3.0f%%  %.1f s", session.module,
                          sample.position, sample.speed, share, elapsed);
        }
        const bool last = done || stoppedShort;
        if (last || Clock::now() >= nextDraw) {
            session.console.Progress(line, last);
            nextDraw = Clock::now() + kRedrawInterval;
        }
        if (!last) {
            std::this_thread::sleep_until(nextPoll + kPollInterval);
            continue;
        }

        JsonRecord record;
        record.Add("module", session.module).Add("command", command).Add("position", sample.position);
        if (!search) record.Add("target", target);
        record.Add("elapsed_s", elapsed);
        if (search) {
            int home = 0;
            const int homeResult = Exchange(session, [&] {
                return ORVOTech_QDRV_Sync_GetHomeSwitchStatus(session.port, session.module, home);
            });
            if (homeResult != 100) return Fail(session, command, "home switch status", homeResult);
            const bool found = home != 0 || sample.position == 0;
            record.Add("home_found", found);
            if (!found) {
                session.console.Message("orvoctl: module " + std::to_string(session.module) +
                                        ": reference search ended off the home switch at " +
                                        std::to_string(sample.position));
                session.out.Record(record.Result(100));
                return kExitRefused;
            }
            session.out.Text("module " + std::to_string(session.module) + " home found, position " +
                             std::to_string(sample.position));
            session.out.Record(record.Result(100));
            return kExitOk;
        }
        record.Add("reached", done);
        if (stoppedShort) {
            int right = 0;
            int left = 0;
            Exchange(session, [&] {
                return ORVOTech_QDRV_Sync_GetRightLimitStatus(session.port, session.module, right);
            });
            Exchange(session, [&] {
                return ORVOTech_QDRV_Sync_GetLeftLimitStatus(session.port, session.module, left);
            });
            const std::string why = right  ? " at the right limit switch"
                                    : left ? " at the left limit switch"
                                           : "";
            session.console.Message("orvoctl: module " + std::to_string(session.module) + " stopped at " +
                                    std::to_string(sample.position) + why + ", short of " +
                                    std::to_string(target));
            session.out.Record(record.Result(100));
            return kExitRefused;
        }
        session.out.Text("module " + std::to_string(session.module) + " at " +
                         std::to_string(sample.position) + " (target " + std::to_string(target) + ")");
        session.out.Record(record.Result(100));
        return kExitOk;
    }
}

bool TakeFlag(Words& args, const std::string& flag) {
    const auto found = std::find(args.begin(), args.end(), flag);
    if (found == args.end()) return false;
    args.erase(found);
    return true;
}

Action ParseMove(Words args, std::string& error) {
    const bool noWait = TakeFlag(args, "--no-wait");
    long long value = 0;
    const bool coord = args.size() == 2 && args[0] == "coord";
    if (args.size() != 2 || (args[0] != "abs" && args[0] != "rel" && !coord) ||
        !ParseNumber(args[1], coord ? 0 : INT32_MIN, coord ? 255 : INT32_MAX, value)) {
        error = "move takes abs|rel POSITION or coord N (0 to 255), and --no-wait";
        return {};
    }
    const std::string mode = args[0];
    return [mode, noWait, value = static_cast<int>(value)](Session& session) {
        const int port = session.port;
        const unsigned char module = session.module;
        int start = 0;
        int result = Exchange(session, [&] { return ORVOTech_QDRV_Sync_GetActualPos(port, module, start); });
        if (result != 100) return Fail(session, "move", "actual position", result);
        long long target = value;
        if (mode == "rel") target = static_cast<long long>(start) + value;
        if (mode == "coord") {
            int slot = 0;
            result = Exchange(session, [&] {
                return ORVOTech_QDRV_Sync_GetCoordinate(port, module, static_cast<unsigned char>(value),
                                                        slot);
            });
            if (result != 100) return Fail(session, "move", "coordinate " + std::to_string(value), result);
            target = slot;
        }
        if (Interrupted()) return kExitInterrupted;
        int reply = 0;
        result = Exchange(session, [&] {
            if (mode == "abs") return ORVOTech_QDRV_Sync_MoveAbsolute(port, module, value, reply);
            if (mode == "rel") return ORVOTech_QDRV_Sync_MoveRelative(port, module, value, reply);
            return ORVOTech_QDRV_Sync_MoveCoordinate(port, module, value, reply);
        });
        if (result != 100) return Fail(session, "move", "move " + mode + " " + std::to_string(value), result);
        if (!noWait) return WaitForMotion(session, "move", false, start, target);
        session.out.Text("module " + std::to_string(module) + " moving to " + std::to_string(target));
        session.out.Record(
            JsonRecord().Add("module", module).Add("command", "move").Add("target", target).Result(result));
        return kExitOk;
    };
}

Action ParseHome(Words args, std::string& error) {
    const bool noWait = TakeFlag(args, "--no-wait");
    if (!args.empty()) {
        error = "home takes only --no-wait";
        return {};
    }
    return [noWait](Session& session) {
        int reply = 0;
        const int result = Exchange(
            session, [&] { return ORVOTech_QDRV_Sync_StartRefSearch(session.port, session.module, reply); });
        if (result != 100) return Fail(session, "home", "start reference search", result);
        if (!noWait) return WaitForMotion(session, "home", true, 0, 0);
        session.out.Text("module " + std::to_string(session.module) + " searching home");
        session.out.Record(JsonRecord().Add("module", session.module).Add("command", "home").Result(result));
        return kExitOk;
    };
}

// ---- status, io, raw, monitor -------------------------------------------------------------------

struct StatusField {
    const char* name;
    std::int32_t tagMotorStatus::*member;
};

constexpr StatusField kStatusFields[] = {
    {"input0", &tagMotorStatus::nDigitalInput0},
    {"input1", &tagMotorStatus::nDigitalInput1},
    {"input2", &tagMotorStatus::nDigitalInput2},
    {"reached", &tagMotorStatus::nPositionReached},
    {"moving", &tagMotorStatus::nMoving},
    {"output2", &tagMotorStatus::nDigitalOutput2},
    {"pos", &tagMotorStatus::nActualPos},
    {"speed", &tagMotorStatus::nActualSpeed},
    {"servo", &tagMotorStatus::nServoStatus},
    {"home", &tagMotorStatus::nHomeSwitchStatus},
    {"right", &tagMotorStatus::nRightLimitStatus},
    {"left", &tagMotorStatus::nLeftLimitStatus},
    {"current", &tagMotorStatus::nActualCurrent},
    {"load", &tagMotorStatus::nActualLoad},
    {"output2_again", &tagMotorStatus::nDigitalOutput2Again},
};

// The whole record. With --hex it is asked for one query at a time, so that every frame shows.
int ReadStatus(Session& session, tagMotorStatus& status) {
    if (!session.console.Hex())
        return Exchange(session,
                        [&] { return ORVOTech_QDRV_GetAllStatus(session.port, session.module, &status); });
    status = tagMotorStatus{};
    int first = 100;
    for (const StatusField& field : kStatusFields) {
        // Moving and speed come from one query.
        if (field.member == &tagMotorStatus::nMoving) continue;
        tagMotorStatus request{};
        tagMotorStatus reply{};
        request.*field.member = 1;
        const bool speed = field.member == &tagMotorStatus::nActualSpeed;
        if (speed) request.nMoving = 1;
        const int result = Exchange(session, [&] {
            return ORVOTech_QDRV_GetAllStatus2(session.port, session.module, &request, &reply);
        });
        status.*field.member = reply.*field.member;
        if (speed) status.nMoving = reply.nMoving;
        if (first == 100) first = result;
    }
    return first;
}

Action ParseStatus(const Words& args, std::string& error) {
    if (!args.empty()) {
        error = "status takes no arguments";
        return {};
    }
    return [](Session& session) {
        tagMotorStatus status{};
        const int result = ReadStatus(session, status);
        if (result != 100) return Fail(session, "status", "whole status", result);
        JsonRecord record;
        record.Add("module", session.module);
        session.out.Text("module " + std::to_string(session.module) + " status");
        for (const StatusField& field : kStatusFields) {
            char line[64];
            std::snprintf(line, sizeof line, "  %-14s %d", field.name, status.*field.member);
            session.out.Text(line);
            record.Add(field.name, status.*field.member);
        }
        session.out.Record(record.Result(result));
        return kExitOk;
    };
}

Action ParseIo(const Words& args, std::string& error) {
    const std::string usage = "io takes get input|analog|output N, or set output N VALUE";
    long long number = 0;
    long long value = 0;
    const bool get = args.size() == 3 && args[0] == "get" &&
                     (args[1] == "input" || args[1] == "analog" || args[1] == "output");
    const bool set = args.size() == 4 && args[0] == "set" && args[1] == "output" &&
                     ParseNumber(args[3], INT32_MIN, INT32_MAX, value);
    if ((!get && !set) || !ParseNumber(args[2], 0, 255, number)) {
        error = usage;
        return {};
    }
    const std::string kind = args[1];
    return [get, kind, number = static_cast<unsigned char>(number),
            value = static_cast<int>(value)](Session& session) {
        int reply = 0;
        const int port = session.port;
        const unsigned char module = session.module;
        const int result = Exchange(session, [&] {
            if (!get) return ORVOTech_QDRV_Sync_SetDigitalOutput(port, module, number, value, reply);
            if (kind == "input") return ORVOTech_QDRV_Sync_GetDigitalInput(port, module, number, reply);
            if (kind == "analog") return ORVOTech_QDRV_Sync_GetAnalogInput(port, module, number, reply);
            return ORVOTech_QDRV_Sync_GetDigitalOutput(port, module, number, reply);
        });
        const std::string label = (kind == "analog"  ? "analog input "
                                   : kind == "input" ? "digital input "
                                                     : "digital output ") +
                                  std::to_string(number);
        if (result != 100) return Fail(session, "io", (get ? "get " : "set ") + label, result);
        session.out.Text(label + " = " + std::to_string(reply));
        session.out.Record(JsonRecord()
                               .Add("module", session.module)
                               .Add("command", get ? "io get" : "io set")
                               .Add("io", kind)
                               .Add("number", number)
                               .Add("value", reply)
                               .Result(result));
        return kExitOk;
    };
}

Action ParseRaw(const Words& args, std::string& error) {
    long long cmd = 0, type = 0, motor = 0, value = 0;
    if (args.size() != 4 || !ParseNumber(args[0], 0, 255, cmd) || !ParseNumber(args[1], 0, 255, type) ||
        !ParseNumber(args[2], 0, 255, motor) || !ParseNumber(args[3], INT32_MIN, UINT32_MAX, value)) {
        error = "raw takes CMD TYPE MOTOR VALUE: three bytes 0 to 255 and a 32-bit value";
        return {};
    }
    // A value above INT32_MAX is the same 32 bits read as unsigned.
    const auto bits = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    return [cmd, type, motor, bits](Session& session) {
        int reply = 0;
        const int result = Exchange(session, [&] {
            return ORVOTech_QDRV_Sync_SendCommand(
                session.port, session.module, static_cast<unsigned char>(cmd),
                static_cast<unsigned char>(type), static_cast<unsigned char>(motor), bits, reply);
        });
        const std::string sent = HexBytes(ORVOTech_QDRV_GetSendPacket(session.port), 9);
        const std::string taken =
            result == -3 ? std::string("none") : HexBytes(ORVOTech_QDRV_GetRecvPacket(session.port), 9);
        session.out.Text("sent   " + sent);
        session.out.Text("taken  " + taken);
        session.out.Text("result " + std::to_string(result) + " (" + Meaning(result) + "), value " +
                         std::to_string(reply));
        session.out.Record(JsonRecord()
                               .Add("module", session.module)
                               .Add("command", "raw")
                               .Add("cmd", cmd)
                               .Add("type", type)
                               .Add("motor", motor)
                               .Add("sent", sent)
                               .Add("taken", taken)
                               .Add("value", reply)
                               .Result(result));
        return ExitFor(result);
    };
}

Action ParseMonitor(const Words& args, std::string& error) {
    long long rate = 10;
    long long count = 0;
    std::vector<int> fields;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--rate" || args[i] == "--count") {
            const bool isRate = args[i] == "--rate";
            if (i + 1 >= args.size() ||
                !ParseNumber(args[i + 1], 1, isRate ? 100 : 1000000000, isRate ? rate : count)) {
                error = "monitor: --rate HZ takes 1 to 100, --count N at least 1";
                return {};
            }
            ++i;
            continue;
        }
        // Fields may come as separate words or comma separated.
        std::size_t start = 0;
        const std::string& word = args[i];
        while (start <= word.size()) {
            const std::size_t comma = word.find(',', start);
            const std::string item = word.substr(start, comma == std::string::npos ? comma : comma - start);
            const auto number = ParseParam(Bank::Axis, item);
            if (!number) {
                error = "monitor: unknown field '" + item + "' (an axis parameter number, or " +
                        AxisParameterNames() + ")";
                return {};
            }
            fields.push_back(*number);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    if (fields.empty()) fields = {1, 3};
    return [rate, count, fields](Session& session) {
        std::string header = "t_s     ";
        for (const int number : fields) {
            char column[32];
            std::snprintf(column, sizeof column, " %12s", ParamKey(Bank::Axis, number).c_str());
            header += column;
        }
        session.out.Text(header);
        const auto began = Clock::now();
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
        auto next = began;
        for (long long sample = 0; count == 0 || sample < count; ++sample) {
            if (Interrupted()) break;
            const double t = Seconds(Clock::now() - began);
            JsonRecord record;
            record.Add("module", session.module).Add("t", t);
            char text[32];
            std::snprintf(text, sizeof text, "%-8.2f", t);
            std::string line = text;
            for (const int number : fields) {
                int value = 0;
                const int result = ReadAxis(session, number, value);
                if (result != 100)
                    return Fail(session, "monitor", "get " + ParamLabel(Bank::Axis, number), result);
                std::snprintf(text, sizeof text, " %12d", value);
                line += text;
                record.Add(ParamKey(Bank::Axis, number), value);
            }
            session.out.Text(line);
            session.out.Record(record.Result(100));
            next += period;
            if (count == 0 || sample + 1 < count) std::this_thread::sleep_until(next);
        }
        return kExitOk;
    };
}

}  // namespace

bool ParseNumber(const std::string& text, long long low, long long high, long long& value) {
    if (text.empty()) return false;
    std::size_t digits = text[0] == '-' || text[0] == '+' ? 1 : 0;
    int base = 10;
    if (text.compare(digits, 2, "0x") == 0 || text.compare(digits, 2, "0X") == 0) {
        base = 16;
        digits += 2;
    }
    if (digits >= text.size()) return false;
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

std::string AxisParameterNames() {
    std::string names;
    for (const ParamName& entry : kAxisNames) {
        if (!names.empty()) names += ' ';
        names += entry.name;
    }
    return names;
}

Action ParseCommand(const std::vector<std::string>& words, std::string& error) {
    if (words.empty()) {
        error = "no command given";
        return {};
    }
    const std::string& command = words[0];
    const Words args(words.begin() + 1, words.end());
    if (command == "scan") return ParseScan(args, error);
    if (command == "info") return ParseInfo(args, error);
    if (command == "get" || command == "set" || command == "store" || command == "restore")
        return ParseParamCommand(command, args, error);
    if (command == "rotate") return ParseRotate(args, error);
    if (command == "stop") return ParseStop(args, error);
    if (command == "move") return ParseMove(args, error);
    if (command == "home") return ParseHome(args, error);
    if (command == "status") return ParseStatus(args, error);
    if (command == "io") return ParseIo(args, error);
    if (command == "raw") return ParseRaw(args, error);
    if (command == "monitor") return ParseMonitor(args, error);
    error = "unknown command '" + command + "'";
    return {};
}

}  // namespace orvoctl
