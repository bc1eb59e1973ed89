#include "orvoctl_commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "OrvoMotionApi.h"
#include "orvoctl_link.h"
#include "orvoctl_platform.h"

namespace orvoctl {

namespace {

using Clock = std::chrono::steady_clock;
using Words = std::vector<std::string>;

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr auto kReopenInterval = std::chrono::milliseconds(200);
// Polls in a row at standstill away from the target before a move counts as ended short.
constexpr int kStandstillPolls = 3;

enum class Bank { Axis, Global };

struct ParamName {
    const char* name;
    int number;
};

#define ORVO_AXIS_PARAMETER(name, number, meaning) {#name, number},
constexpr ParamName kAxisNames[] = {
#include "OrvoParameters.h"
};
#undef ORVO_AXIS_PARAMETER

#define ORVO_GLOBAL_PARAMETER(name, number, meaning) {#name, number},
constexpr ParamName kGlobalNames[] = {
#include "OrvoParameters.h"
};
#undef ORVO_GLOBAL_PARAMETER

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

// One command and its own reply, through the session's link.
template <typename Send>
int Exchange(Session& session, Send&& send, int& value) {
    return session.link->Exchange(std::forward<Send>(send), value);
}

// An interrupt before anything needed stopping: said, and a record, like every other outcome.
int Interruption(Session& session, const std::string& command) {
    session.console.EndProgress();
    session.console.Message("orvoctl: " + command + ": interrupted");
    session.out.Record(
        JsonRecord().Add("module", session.module).Add("command", command).Add("interrupted", true));
    return kExitInterrupted;
}

// Reports a failed result on stderr (and as a record with --json); returns the exit status.
int Fail(Session& session, const std::string& command, const std::string& what, int result) {
    std::string line = "orvoctl: module " + std::to_string(session.module) + ": " + what + ": result " +
                       std::to_string(result) + " (" + Meaning(result) + ")";
    if (result == ORVO_TIMEOUT) line += " on " + session.link->Describe();
    session.console.Message(line);
    session.out.Record(
        JsonRecord().Add("module", session.module).Add("command", command).Add("error", what).Result(result));
    return ExitFor(result);
}

int ReadAxis(Session& session, int number, int& value) {
    return Exchange(
        session,
        [&] {
            return ORVOTech_QDRV_GetAxisParam(session.port, session.module,
                                              static_cast<unsigned char>(number));
        },
        value);
}

// The version text, or nothing when no reply came.
std::optional<std::string> ReadVersion(Session& session, unsigned char module) {
    std::string text;
    if (session.link->Version(module, text) != ORVO_SUCCESS) return std::nullopt;
    return text;
}

// Stops the motor (and a reference search first); the stop's result.
int StopMotor(Session& session, bool search) {
    const int port = session.port;
    const unsigned char module = session.module;
    int value = 0;
    if (search)
        Exchange(
            session, [&] { return ORVOTech_QDRV_StopRefSearch(port, module); }, value);
    return Exchange(
        session, [&] { return ORVOTech_QDRV_Stop(port, module); }, value);
}

// Sends a stop after Ctrl-C and reports it; returns the exit status for an interrupt.
int StopAfterInterrupt(Session& session, const std::string& command, bool search) {
    const int result = StopMotor(session, search);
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

// A move or search whose progress can no longer be read is not left running: the motor is stopped
// before the tool gives up.
int StopAfterFailure(Session& session, const std::string& command, bool search, const std::string& what,
                     int result) {
    session.console.EndProgress();
    const int stop = StopMotor(session, search);
    std::string line = "orvoctl: module " + std::to_string(session.module) + ": " + what + ": result " +
                       std::to_string(result) + " (" + Meaning(result) + ")";
    if (result == ORVO_TIMEOUT) line += " on " + session.link->Describe();
    session.console.Message(line);
    session.console.Message("orvoctl: stopping module " + std::to_string(session.module) + ": result " +
                            std::to_string(stop) + " (" + Meaning(stop) + ")");
    session.out.Record(JsonRecord()
                           .Add("module", session.module)
                           .Add("command", command)
                           .Add("error", what)
                           .Result(result)
                           .Add("stop_result", stop)
                           .Add("stop_meaning", Meaning(stop)));
    return kExitCommunication;
}

// ---- scan, info ---------------------------------------------------------------------------------

// A time-out for scanning, from the baud rate: both frames' wire time (18 bytes of 10 bits) with
// a quarter of it and 1 ms for the module's turnaround on top, and what the adapter's driver may
// hold a reply back.
int ScanTimeoutMs(int baud) {
    const double wireMs = 18.0 * 10.0 * 1000.0 / baud;
    return static_cast<int>(std::ceil(wireMs * 1.25 + 1.0)) + AdapterLatencyMs();
}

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
        if (!session.timeoutGiven) {
            session.link->SetTimeoutMs(ScanTimeoutMs(session.baud));
            session.console.Message("orvoctl: scan time-out " + std::to_string(session.link->TimeoutMs()) +
                                    " ms from " + std::to_string(session.baud) + " baud (-t sets another)");
        }
        const double perIdS = session.link->TimeoutMs() / 1000.0;
        int found = 0;
        session.out.Text("id   version");
        const auto began = Clock::now();
        for (int id = 1; id <= maxId; ++id) {
            if (Interrupted()) return Interruption(session, "scan");
            char progress[128];
            // Each silent id costs a whole time-out: that is the estimate's worst case.
            std::snprintf(progress, sizeof progress, "scan: id %d of %lld, %d found, at most %.1f s left", id,
                          maxId, found, perIdS * static_cast<double>(maxId - id + 1));
            session.console.Progress(progress, false);
            const auto module = static_cast<unsigned char>(id);
            int value = 0;
            const int result = session.link->Probe(
                module, [&] { return ORVOTech_QDRV_IsModuleAlive(session.port, module); }, value);
            if (result == ORVO_TIMEOUT) continue;  // nobody there, as on a real line
            if (result == ORVO_NOT_OPEN) {
                session.console.EndProgress();
                return Fail(session, "scan", "probe of id " + std::to_string(id), result);
            }
            if (result != ORVO_SUCCESS || value != id) {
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
            session.console.ClearProgress();
            session.out.Text(line);
            session.out.Record(
                JsonRecord().Add("command", "scan").Add("id", id).Add("version", version).Result(result));
        }
        char done[128];
        std::snprintf(done, sizeof done, "scan: %lld ids in %.1f s", maxId, Seconds(Clock::now() - began));
        session.console.Progress(done, true);
        session.out.Text(std::to_string(found) + (found == 1 ? " module" : " modules") +
                         " answered among ids 1 to " + std::to_string(maxId));
        if (found > 0) return kExitOk;
        session.console.Message("orvoctl: no module answered among ids 1 to " + std::to_string(maxId) +
                                " on " + session.link->Describe());
        session.out.Record(JsonRecord()
                               .Add("command", "scan")
                               .Add("error", "no module answered")
                               .Add("found", 0)
                               .Add("max_id", static_cast<long long>(maxId))
                               .Result(ORVO_TIMEOUT));
        return kExitCommunication;
    };
}

Action ParseInfo(const Words& args, std::string& error) {
    if (!args.empty()) {
        error = "info takes no arguments";
        return {};
    }
    return [](Session& session) {
        std::string version;
        if (const int result = session.link->Version(session.module, version); result != ORVO_SUCCESS)
            return Fail(session, "info", "version query", result);
        JsonRecord record;
        record.Add("module", session.module).Add("command", "info").Add("version", version);
        session.out.Text("module " + std::to_string(session.module));
        session.out.Text("  version      " + version);
        for (const int number : {1, 3, 0, 8, 4, 5, 6, 140, 209, 207}) {
            int value = 0;
            const int result = ReadAxis(session, number, value);
            if (result != ORVO_SUCCESS)
                return Fail(session, "info", "get " + ParamLabel(Bank::Axis, number), result);
            char line[64];
            std::snprintf(line, sizeof line, "  %-12s %d", ParamNameOf(Bank::Axis, number), value);
            session.out.Text(line);
            record.Add(ParamKey(Bank::Axis, number), value);
        }
        session.out.Record(record.Result(ORVO_SUCCESS));
        return kExitOk;
    };
}

// ---- parameters ---------------------------------------------------------------------------------

// The library's checked setter where it has one, so that its argument checks apply.
int SendSetParam(int port, unsigned char module, Bank bank, int number, int value) {
    const auto type = static_cast<unsigned char>(number);
    if (bank == Bank::Global) {
        // The library must know that replies carry the type field from now on.
        if (number == 92) return ORVOTech_QDRV_EnableTypeField(port, module, value == 1 ? 1 : 0);
        return ORVOTech_QDRV_SetGlobalParam(port, module, type, value);
    }
    switch (number) {
        case 4:
            return ORVOTech_QDRV_SetMaxPositionSpeed(port, module, value);
        case 5:
            return ORVOTech_QDRV_SetMaxAcceleration(port, module, value);
        case 140:
            return ORVOTech_QDRV_SetMicroStep(port, module, value);
        case 193:
            return ORVOTech_QDRV_SetSearchMode(port, module, value);
        case 194:
            return ORVOTech_QDRV_SetRefSearchSpeed(port, module, value);
        case 195:
            return ORVOTech_QDRV_SetRefSwitchSpeed(port, module, value);
        case 204:
            return ORVOTech_QDRV_SetFreeWheeling(port, module, value);
        default:
            return ORVOTech_QDRV_SetAxisParam(port, module, type, value);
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
                (*bank == Bank::Axis ? AxisParameterNames() : GlobalParameterNames()) + ")";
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
        const int result = Exchange(
            session,
            [&] {
                if (command == "get")
                    return axis ? ORVOTech_QDRV_GetAxisParam(port, module, type)
                                : ORVOTech_QDRV_GetGlobalParam(port, module, type);
                if (command == "set") return SendSetParam(port, module, bank, number, value);
                if (command == "store")
                    return axis ? ORVOTech_QDRV_StoreAxisParam(port, module, type)
                                : ORVOTech_QDRV_StoreGlobalParam(port, module, type);
                return axis ? ORVOTech_QDRV_RestoreAxisParam(port, module, type)
                            : ORVOTech_QDRV_RestoreGlobalParam(port, module, type);
            },
            reply);
        const std::string label = ParamLabel(bank, number);
        if (result != ORVO_SUCCESS) {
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
    // The direction is the word; a negative speed would turn the other way than it says.
    if (args.size() != 2 || (args[0] != "left" && args[0] != "right") ||
        !ParseNumber(args[1], 0, INT32_MAX, velocity)) {
        error = "rotate takes left|right VELOCITY, a speed of 0 or more";
        return {};
    }
    const bool right = args[0] == "right";
    return [right, velocity = static_cast<int>(velocity)](Session& session) {
        int reply = 0;
        const int result = Exchange(
            session,
            [&] {
                return right ? ORVOTech_QDRV_RotateRight(session.port, session.module, velocity)
                             : ORVOTech_QDRV_RotateLeft(session.port, session.module, velocity);
            },
            reply);
        const std::string direction = right ? "right" : "left";
        if (result != ORVO_SUCCESS)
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
        const int result = StopMotor(session, false);
        if (result != ORVO_SUCCESS) return Fail(session, "stop", "stop", result);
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

// Reads the flag, then speed and position, so that a position read after a "reached" is the one
// that is judged; the first failing result, or 100, and in what the query that failed.
int ReadSample(Session& session, bool search, Sample& sample, std::string& what) {
    const int port = session.port;
    const unsigned char module = session.module;
    what = search ? "reference search status" : "position reached flag";
    int result = Exchange(
        session,
        [&] {
            return search ? ORVOTech_QDRV_GetRefSearchStatus(port, module)
                          : ORVOTech_QDRV_IsPositionReached(port, module);
        },
        sample.flag);
    if (result != ORVO_SUCCESS) return result;
    what = "actual speed";
    result = Exchange(
        session, [&] { return ORVOTech_QDRV_GetActualSpeed(port, module); }, sample.speed);
    if (result != ORVO_SUCCESS) return result;
    what = "actual position";
    return Exchange(
        session, [&] { return ORVOTech_QDRV_GetActualPos(port, module); }, sample.position);
}

// The progress line of a move or search.
std::string ProgressLine(const Session& session, bool search, const Sample& sample, long long start,
                         long long target, double elapsed) {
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
    return line;
}

enum class MotionEnd { Reached, StoppedShort };

// Polls until a move has reached its target (a reply says reached and the position read after it
// is the target) or stands short of it, or a search has ended. Any failed poll or an interrupt
// stops the motor; then the exit status is in status and nothing is returned.
std::optional<MotionEnd> PollMotion(Session& session, const std::string& command, bool search,
                                    long long start, long long target, Sample& sample, int& status) {
    const auto began = Clock::now();
    auto nextDraw = began;
    int standstill = 0;
    for (auto nextPoll = began;; nextPoll += kPollInterval) {
        if (Interrupted()) {
            status = StopAfterInterrupt(session, command, search);
            return std::nullopt;
        }
        std::string what;
        const int result = ReadSample(session, search, sample, what);
        if (Interrupted()) {
            status = StopAfterInterrupt(session, command, search);
            return std::nullopt;
        }
        if (result != ORVO_SUCCESS) {
            status = StopAfterFailure(session, command, search, what, result);
            return std::nullopt;
        }
        const bool done = search ? sample.flag == 0 : sample.flag != 0 && sample.position == target;
        standstill = sample.speed == 0 && !done ? standstill + 1 : 0;
        const bool stoppedShort = !search && standstill >= kStandstillPolls;
        const bool last = done || stoppedShort;
        if (last || Clock::now() >= nextDraw) {
            session.console.Progress(
                ProgressLine(session, search, sample, start, target, Seconds(Clock::now() - began)), last);
            nextDraw = Clock::now() + kRedrawInterval;
        }
        if (done) return MotionEnd::Reached;
        if (stoppedShort) return MotionEnd::StoppedShort;
        std::this_thread::sleep_until(nextPoll + kPollInterval);
    }
}

// Waits for a move to end and reports where it did.
int WaitForMove(Session& session, long long start, long long target) {
    const auto began = Clock::now();
    Sample sample;
    int status = kExitOk;
    const auto end = PollMotion(session, "move", false, start, target, sample, status);
    if (!end) return status;
    JsonRecord record;
    record.Add("module", session.module)
        .Add("command", "move")
        .Add("position", sample.position)
        .Add("target", target)
        .Add("elapsed_s", Seconds(Clock::now() - began))
        .Add("reached", *end == MotionEnd::Reached);
    if (*end == MotionEnd::StoppedShort) {
        int right = 0;
        int left = 0;
        const int port = session.port;
        const unsigned char module = session.module;
        Exchange(
            session, [&] { return ORVOTech_QDRV_GetRightLimitStatus(port, module); }, right);
        Exchange(
            session, [&] { return ORVOTech_QDRV_GetLeftLimitStatus(port, module); }, left);
        const std::string why = right  ? " at the right limit switch"
                                : left ? " at the left limit switch"
                                       : "";
        session.console.Message("orvoctl: module " + std::to_string(module) + " stopped at " +
                                std::to_string(sample.position) + why + ", short of " +
                                std::to_string(target));
        session.out.Record(record.Result(ORVO_SUCCESS));
        return kExitRefused;
    }
    session.out.Text("module " + std::to_string(session.module) + " at " + std::to_string(sample.position) +
                     " (target " + std::to_string(target) + ")");
    session.out.Record(record.Result(ORVO_SUCCESS));
    return kExitOk;
}

// Waits for a reference search to end and checks that it ended on the home switch.
int WaitForHome(Session& session) {
    const auto began = Clock::now();
    Sample sample;
    int status = kExitOk;
    if (!PollMotion(session, "home", true, 0, 0, sample, status)) return status;
    int home = 0;
    const int result = Exchange(
        session, [&] { return ORVOTech_QDRV_GetHomeSwitchStatus(session.port, session.module); }, home);
    if (result != ORVO_SUCCESS) return Fail(session, "home", "home switch status", result);
    const bool found = home != 0 || sample.position == 0;
    JsonRecord record;
    record.Add("module", session.module)
        .Add("command", "home")
        .Add("position", sample.position)
        .Add("elapsed_s", Seconds(Clock::now() - began))
        .Add("home_found", found);
    session.out.Record(record.Result(ORVO_SUCCESS));
    if (!found) {
        session.console.Message("orvoctl: module " + std::to_string(session.module) +
                                ": reference search ended off the home switch at " +
                                std::to_string(sample.position));
        return kExitRefused;
    }
    session.out.Text("module " + std::to_string(session.module) + " home found, position " +
                     std::to_string(sample.position));
    return kExitOk;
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
        int result = Exchange(
            session, [&] { return ORVOTech_QDRV_GetActualPos(port, module); }, start);
        if (result != ORVO_SUCCESS) return Fail(session, "move", "actual position", result);
        long long target = value;
        if (mode == "rel") target = static_cast<long long>(start) + value;
        if (mode == "coord") {
            int slot = 0;
            result = Exchange(
                session,
                [&] { return ORVOTech_QDRV_GetCoordinate(port, module, static_cast<unsigned char>(value)); },
                slot);
            if (result != ORVO_SUCCESS)
                return Fail(session, "move", "coordinate " + std::to_string(value), result);
            target = slot;
        }
        if (Interrupted()) return Interruption(session, "move");
        int reply = 0;
        result = Exchange(
            session,
            [&] {
                if (mode == "abs") return ORVOTech_QDRV_MoveAbsolute(port, module, value);
                if (mode == "rel") return ORVOTech_QDRV_MoveRelative(port, module, value);
                return ORVOTech_QDRV_MoveCoordinate(port, module, value);
            },
            reply);
        // The frame went out even when its reply did not come: the motor may be turning.
        if (result != ORVO_SUCCESS && ExitFor(result) == kExitCommunication)
            return StopAfterFailure(session, "move", false, "move " + mode + " " + std::to_string(value),
                                    result);
        if (result != ORVO_SUCCESS)
            return Fail(session, "move", "move " + mode + " " + std::to_string(value), result);
        if (!noWait) return WaitForMove(session, start, target);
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
            session, [&] { return ORVOTech_QDRV_StartRefSearch(session.port, session.module); }, reply);
        if (result != ORVO_SUCCESS && ExitFor(result) == kExitCommunication)
            return StopAfterFailure(session, "home", true, "start reference search", result);
        if (result != ORVO_SUCCESS) return Fail(session, "home", "start reference search", result);
        if (!noWait) return WaitForHome(session);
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

#define ORVO_STATUS_FIELD(name, member, meaning) {#name, &tagMotorStatus::member},
constexpr StatusField kStatusFields[] = {
#include "OrvoParameters.h"
};
#undef ORVO_STATUS_FIELD

// The query behind each field of the record, as the whole-status series asks it.
struct StatusQuery {
    std::int32_t tagMotorStatus::*member;
    unsigned char cmd, type, bank;
};

// The query behind each field, from the table of status values; orvoctl reads output 2 once.
constexpr StatusQuery kStatusQueries[] = {
#define ORVO_STATUS_QUERY(member, command, type, bank) {&tagMotorStatus::member, command, type, bank},
#include "OrvoParameters.h"
#undef ORVO_STATUS_QUERY
};

// The record, one paired query at a time; the first failing result, or 100.
int ReadStatus(Session& session, tagMotorStatus& status) {
    status = tagMotorStatus{};
    for (const StatusQuery& query : kStatusQueries) {
        if (query.member == &tagMotorStatus::nDigitalOutput2Again) continue;
        int value = 0;
        const int result = Exchange(
            session,
            [&] {
                return ORVOTech_QDRV_SendCommand(session.port, session.module, query.cmd, query.type,
                                                 query.bank, 0);
            },
            value);
        if (result != ORVO_SUCCESS) return result;
        status.*query.member = value;
    }
    status.nMoving = status.nActualSpeed != 0 ? 1 : 0;
    status.nDigitalOutput2Again = status.nDigitalOutput2;
    return ORVO_SUCCESS;
}

Action ParseStatus(const Words& args, std::string& error) {
    if (!args.empty()) {
        error = "status takes no arguments";
        return {};
    }
    return [](Session& session) {
        tagMotorStatus status{};
        const int result = ReadStatus(session, status);
        if (result != ORVO_SUCCESS) return Fail(session, "status", "whole status", result);
        JsonRecord record;
        record.Add("module", session.module).Add("command", "status");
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
    const std::string usage = "io takes get input|analog|output N, or set output N 0|1 (N from 0 to 255)";
    long long number = 0;
    long long value = 0;
    const bool get = args.size() == 3 && args[0] == "get" &&
                     (args[1] == "input" || args[1] == "analog" || args[1] == "output");
    // A digital output is off or on: any other value means nothing to it.
    const bool set =
        args.size() == 4 && args[0] == "set" && args[1] == "output" && ParseNumber(args[3], 0, 1, value);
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
        const int result = Exchange(
            session,
            [&] {
                if (!get) return ORVOTech_QDRV_SetDigitalOutput(port, module, number, value);
                if (kind == "input") return ORVOTech_QDRV_GetDigitalInput(port, module, number);
                if (kind == "analog") return ORVOTech_QDRV_GetAnalogInput(port, module, number);
                return ORVOTech_QDRV_GetDigitalOutput(port, module, number);
            },
            reply);
        const std::string label = (kind == "analog"  ? "analog input "
                                   : kind == "input" ? "digital input "
                                                     : "digital output ") +
                                  std::to_string(number);
        if (result != ORVO_SUCCESS)
            return Fail(session, get ? "io get" : "io set", (get ? "get " : "set ") + label, result);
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
        std::string version;
        int result = 0;
        if (cmd == 136) {
            // The version reply carries text, not a status and a value.
            result = session.link->Version(session.module, version);
        } else {
            result = Exchange(
                session,
                [&] {
                    return ORVOTech_QDRV_SendCommand(
                        session.port, session.module, static_cast<unsigned char>(cmd),
                        static_cast<unsigned char>(type), static_cast<unsigned char>(motor), bits);
                },
                reply);
        }
        const std::string sent = HexBytes(ORVOTech_QDRV_GetSendPacket(session.port), 9);
        const std::string taken = result == ORVO_TIMEOUT
                                      ? std::string("none")
                                      : HexBytes(ORVOTech_QDRV_GetRecvPacket(session.port), 9);
        session.out.Text("sent   " + sent);
        session.out.Text("taken  " + taken);
        if (cmd == 136 && result == ORVO_SUCCESS) {
            session.out.Text("version " + version);
        } else {
            session.out.Text("result " + std::to_string(result) + " (" + Meaning(result) + "), value " +
                             std::to_string(reply));
        }
        JsonRecord record;
        record.Add("module", session.module)
            .Add("command", "raw")
            .Add("cmd", cmd)
            .Add("type", type)
            .Add("motor", motor)
            .Add("sent", sent)
            .Add("taken", taken);
        if (cmd == 136) {
            record.Add("version", version);
        } else {
            record.Add("value", reply);
        }
        session.out.Record(record.Result(result));
        return ExitFor(result);
    };
}

// Module ids as "1,2,5".
bool ParseIdList(const std::string& text, std::vector<unsigned char>& ids) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        long long id = 0;
        if (!ParseNumber(text.substr(start, comma == std::string::npos ? comma : comma - start), 0, 255, id))
            return false;
        ids.push_back(static_cast<unsigned char>(id));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return !ids.empty();
}

// One sample of one module: a record and a table row. A lost reply is a gap in the series,
// marked where it is; a line that hung up ends the sample there.
struct MonitorSample {
    int failed = ORVO_SUCCESS;  // the first failing result
    bool hungUp = false;
};

MonitorSample SampleModule(Session& session, unsigned char module, const std::vector<int>& fields, double t) {
    MonitorSample sample;
    JsonRecord record;
    record.Add("module", module).Add("command", "monitor").Add("t", t);
    char text[32];
    std::snprintf(text, sizeof text, "%-8.2f %6d", t, module);
    std::string line = text;
    for (const int number : fields) {
        int value = 0;
        const int result = sample.hungUp
                               ? ORVO_NOT_OPEN
                               : Exchange(
                                     session,
                                     [&] {
                                         return ORVOTech_QDRV_GetAxisParam(
                                             session.port, module, static_cast<unsigned char>(number));
                                     },
                                     value);
        if (result == ORVO_NOT_OPEN) sample.hungUp = true;
        if (result != ORVO_SUCCESS) {
            if (sample.failed == ORVO_SUCCESS) sample.failed = result;
            line += "            -";
            record.AddNull(ParamKey(Bank::Axis, number));
            continue;
        }
        std::snprintf(text, sizeof text, " %12d", value);
        line += text;
        record.Add(ParamKey(Bank::Axis, number), value);
    }
    if (sample.failed != ORVO_SUCCESS) {
        line += "  (gap: " + std::string(sample.hungUp ? "the line hung up" : Meaning(sample.failed)) + ")";
        record.Add("gap", true);
    }
    session.out.Text(line);
    session.out.Record(record.Result(sample.failed));
    return sample;
}

// After a hang-up (an unplugged adapter, a device server that dropped the connection) waits for
// the device to come back under its stable name and reopens it; false when it did not within
// waitS seconds or Ctrl-C came first.
bool RideThroughHangUp(Session& session, const std::string& stable, long long waitS) {
    Link& link = *session.link;
    session.console.Message(
        "orvoctl: monitor: the line hung up on " + link.Describe() +
        (waitS > 0 ? "; waiting up to " + std::to_string(waitS) + " s for " + stable + " to come back"
                   : std::string()));
    session.out.Record(JsonRecord()
                           .Add("command", "monitor")
                           .Add("event", "hang-up")
                           .Add("device", link.Device())
                           .Add("wait_s", waitS));
    if (stable != link.Device() && MapPortToDevice(session.port, stable)) link.SetDevice(stable);
    const auto began = Clock::now();
    const auto deadline = began + std::chrono::seconds(waitS);
    int cause = 0;
    for (;;) {
        if (Interrupted()) return false;
        if (link.Reopen()) break;
        cause = errno;
        if (Clock::now() >= deadline) {
            const std::string why = cause != 0 ? std::strerror(cause) : "it did not open";
            session.console.Message("orvoctl: monitor: " + link.Device() + " did not come back within " +
                                    std::to_string(waitS) + " s (" + why + ")");
            session.out.Record(JsonRecord()
                                   .Add("command", "monitor")
                                   .Add("event", "gone")
                                   .Add("device", link.Device())
                                   .Add("reason", why)
                                   .Result(ORVO_NOT_OPEN));
            return false;
        }
        // Polling the device's return: udev names a replugged adapter within a second or so.
        std::this_thread::sleep_for(kReopenInterval);
    }
    const double after = Seconds(Clock::now() - began);
    char text[160];
    std::snprintf(text, sizeof text, "orvoctl: monitor: %s is back after %.1f s; monitoring goes on",
                  link.Device().c_str(), after);
    session.console.Message(text);
    session.out.Record(JsonRecord()
                           .Add("command", "monitor")
                           .Add("event", "reconnected")
                           .Add("device", link.Device())
                           .Add("after_s", after));
    return true;
}

Action ParseMonitor(const Words& args, std::string& error) {
    long long rate = 10;
    long long count = 0;
    bool strict = false;
    long long reconnectS = 60;
    std::vector<unsigned char> modules;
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
        if (args[i] == "--modules") {
            if (i + 1 >= args.size() || !ParseIdList(args[i + 1], modules)) {
                error = "monitor: --modules takes ids 0 to 255, such as 1,2,5";
                return {};
            }
            ++i;
            continue;
        }
        if (args[i] == "--reconnect") {
            if (i + 1 >= args.size() || !ParseNumber(args[i + 1], 0, 86400, reconnectS)) {
                error = "monitor: --reconnect takes seconds, 0 to 86400";
                return {};
            }
            ++i;
            continue;
        }
        if (args[i] == "--strict") {
            strict = true;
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
    return [rate, count, strict, reconnectS, modules, fields](Session& session) {
        const std::vector<unsigned char> watched =
            modules.empty() ? std::vector<unsigned char>{session.module} : modules;
        // Named now: once the adapter is unplugged its by-id link is gone until it comes back.
        const std::string stable = StableDeviceName(session.link->Device());
        std::string header = "t_s      module";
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
        long long samples = 0;
        long long gaps = 0;
        long long hangUps = 0;
        for (long long round = 0; count == 0 || round < count; ++round) {
            if (Interrupted()) break;
            const double t = Seconds(Clock::now() - began);
            bool hungUp = false;
            for (const unsigned char module : watched) {
                const MonitorSample sample = SampleModule(session, module, fields, t);
                ++samples;
                if (sample.failed != ORVO_SUCCESS) ++gaps;
                if (sample.hungUp) {
                    hungUp = true;
                    break;
                }
            }
            if (hungUp) {
                ++hangUps;
                if (!RideThroughHangUp(session, stable, reconnectS))
                    return Interrupted() ? Interruption(session, "monitor") : kExitCommunication;
                next = Clock::now();
                continue;
            }
            next += period;
            if (count == 0 || round + 1 < count) std::this_thread::sleep_until(next);
        }
        if (gaps > 0)
            session.console.Message("orvoctl: monitor: " + std::to_string(gaps) + " of " +
                                    std::to_string(samples) + " samples had lost replies" +
                                    (hangUps > 0 ? ", " + std::to_string(hangUps) + " hang-ups," : "") +
                                    " on " + session.link->Describe());
        return strict && gaps > 0 ? kExitCommunication : kExitOk;
    };
}

// ---- ports ---------------------------------------------------------------------------------------

std::string HolderText(const std::vector<ProcessHolding>& holders) {
    std::string text;
    for (const ProcessHolding& holder : holders) {
        if (!text.empty()) text += ", ";
        text += std::to_string(holder.pid) + (holder.name.empty() ? std::string() : " (" + holder.name + ")");
    }
    return text;
}

Action ParsePorts(const Words& args, std::string& error) {
    if (!args.empty()) {
        error = "ports takes no arguments";
        return {};
    }
    return [](Session& session) {
        const std::vector<SerialPortInfo> ports = ListSerialPorts();
        for (const SerialPortInfo& port : ports) {
            std::string usb = port.vendorId.empty() ? "-" : port.vendorId + ":" + port.productId;
            std::string what = port.manufacturer;
            if (!port.product.empty()) what += (what.empty() ? "" : " ") + port.product;
            if (!port.serial.empty()) what += " (serial " + port.serial + ")";
            const std::string access = !port.holders.empty() ? "held by " + HolderText(port.holders)
                                       : port.mayOpen        ? "free"
                                                             : "no access for this user";
            char line[512];
            std::snprintf(line, sizeof line, "%-14s %-12s %-10s %s%s%s", port.device.c_str(),
                          port.driver.empty() ? "-" : port.driver.c_str(), usb.c_str(), what.c_str(),
                          what.empty() ? "" : ", ", access.c_str());
            session.out.Text(line);
            for (const std::string& alias : port.aliases) session.out.Text("    " + alias);

            nlohmann::ordered_json aliases = nlohmann::ordered_json::array();
            for (const std::string& alias : port.aliases) aliases.push_back(alias);
            nlohmann::ordered_json holders = nlohmann::ordered_json::array();
            for (const ProcessHolding& holder : port.holders)
                holders.push_back({{"pid", holder.pid}, {"name", holder.name}});
            session.out.Record(JsonRecord()
                                   .Add("command", "ports")
                                   .Add("device", port.device)
                                   .AddJson("aliases", aliases)
                                   .Add("driver", port.driver)
                                   .Add("vendor_id", port.vendorId)
                                   .Add("product_id", port.productId)
                                   .Add("manufacturer", port.manufacturer)
                                   .Add("product", port.product)
                                   .Add("serial", port.serial)
                                   .Add("may_open", port.mayOpen)
                                   .AddJson("held_by", holders));
        }
        if (ports.empty()) {
            session.out.Text("no serial devices found (a USB adapter shows up here once it is plugged in)");
            session.out.Record(JsonRecord().Add("command", "ports").Add("found", 0));
        } else {
            session.out.Text(std::to_string(ports.size()) +
                             (ports.size() == 1 ? " serial device" : " serial devices"));
        }
        return kExitOk;
    };
}

// ---- sim: a simulator that outlives one command -------------------------------------------------

std::string SimStatePath(bool create = false) {
    const std::string dir = SimulatorStateDir(create);
    return dir.empty() ? std::string() : dir + "/sim.json";
}

struct SimState {
    ProcessId process;
    StartedSimulator sim;
    std::string log;
};

// The state that sim start wrote, when its simulator still runs; a stale state is removed.
std::optional<SimState> ReadSimState() {
    const std::string path = SimStatePath();
    if (path.empty()) return std::nullopt;
    std::ifstream file(path);
    if (!file) return std::nullopt;
    SimState state;
    try {
        const nlohmann::json json = nlohmann::json::parse(file);
        state.process.pid = json.at("pid").get<long long>();
        state.process.startTime = json.at("start_time").get<long long>();
        state.sim.pid = state.process.pid;
        state.sim.device = json.at("device").get<std::string>();
        state.sim.ids = json.at("ids").get<std::string>();
        state.sim.controlPort = json.at("control_port").get<int>();
        state.log = json.value("log", std::string());
    } catch (const nlohmann::json::exception&) {
        std::remove(path.c_str());
        return std::nullopt;
    }
    if (!ProcessRuns(state.process)) {
        std::remove(path.c_str());
        return std::nullopt;
    }
    return state;
}

bool WriteSimState(const SimState& state) {
    const std::string path = SimStatePath();
    const std::string temporary = path + ".new";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << nlohmann::ordered_json{{"pid", state.process.pid},
                                       {"start_time", state.process.startTime},
                                       {"device", state.sim.device},
                                       {"ids", state.sim.ids},
                                       {"control_port", state.sim.controlPort},
                                       {"log", state.log}}
                    .dump()
             << "\n";
        if (!file) return false;
    }
    // Whole or not at all, for a command that reads it meanwhile.
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::string ExportLine(int port, const std::string& device) {
    return "export ORVO_COM" + std::to_string(port) + "=" + device;
}

JsonRecord SimRecord(const std::string& action, const SimState& state, int port) {
    JsonRecord record;
    record.Add("command", "sim " + action)
        .Add("running", true)
        .Add("pid", state.sim.pid)
        .Add("device", state.sim.device)
        .Add("ids", state.sim.ids)
        .Add("control_port", state.sim.controlPort)
        .Add("port", port)
        .Add("export", ExportLine(port, state.sim.device));
    return record;
}

int SimFailure(Session& session, const std::string& action, const std::string& message, int status) {
    session.console.Message("orvoctl: sim " + action + ": " + message);
    session.out.Record(JsonRecord().Add("command", "sim " + action).Add("error", message));
    return status;
}

int SimStart(Session& session, const std::string& askedIds) {
    const std::string ids = askedIds.empty() ? std::to_string(session.module) : askedIds;
    if (const auto running = ReadSimState()) {
        if (running->sim.ids != ids)
            return SimFailure(session, "start",
                              "orvo-sim " + std::to_string(running->sim.pid) + " already runs with modules " +
                                  running->sim.ids + "; orvoctl sim stop ends it",
                              kExitUsage);
        session.console.Message("orvoctl: orvo-sim " + std::to_string(running->sim.pid) +
                                " already runs with modules " + ids + " on " + running->sim.device);
        session.out.Text(ExportLine(session.port, running->sim.device));
        session.out.Record(SimRecord("start", *running, session.port));
        return kExitOk;
    }
    if (!SimulatorSupported())
        return SimFailure(session, "start", "the simulator is not available on this platform", kExitUsage);
    const std::string program = SimulatorProgram();
    if (program.empty())
        return SimFailure(session, "start", "orvo-sim not found beside orvoctl or on PATH (set ORVO_SIM)",
                          kExitCommunication);
    if (SimStatePath(true).empty())
        return SimFailure(session, "start", "no private folder for its state (set ORVO_SIM_DIR)",
                          kExitCommunication);
    SimState state;
    state.sim.ids = ids;
    state.log = SimulatorStateDir(false) + "/sim.log";
    std::string error;
    if (!StartDetachedSimulator(program, {"--ids", ids}, state.log, state.process, state.sim.device,
                                state.sim.controlPort, error))
        return SimFailure(session, "start", "the simulator did not start: " + error, kExitCommunication);
    state.sim.pid = state.process.pid;
    if (!WriteSimState(state)) {
        EndProcess(state.process);
        return SimFailure(session, "start", "cannot write " + SimStatePath(), kExitCommunication);
    }
    session.console.Message("orvoctl: orvo-sim " + std::to_string(state.sim.pid) + " started: modules " +
                            ids + " on " + state.sim.device +
                            "; orvoctl --sim talks to it, orvoctl sim stop ends it");
    // The line to paste, or to eval: the only thing on stdout.
    session.out.Text(ExportLine(session.port, state.sim.device));
    session.out.Record(SimRecord("start", state, session.port));
    return kExitOk;
}

int SimStatus(Session& session) {
    const auto state = ReadSimState();
    if (!state) {
        session.out.Text("no simulator started (orvoctl sim start starts one)");
        session.out.Record(JsonRecord().Add("command", "sim status").Add("running", false));
        return kExitCommunication;
    }
    std::string error;
    const std::string answer = AskControlChannel(state->sim.controlPort, "received", error);
    const long long received = answer.rfind("ok ", 0) == 0 ? std::atoll(answer.c_str() + 3) : -1;
    session.out.Text("orvo-sim " + std::to_string(state->sim.pid) + ": modules " + state->sim.ids + " on " +
                     state->sim.device + ", control on 127.0.0.1:" + std::to_string(state->sim.controlPort) +
                     (received >= 0 ? ", " + std::to_string(received) + " frames received" : ""));
    session.out.Text(ExportLine(session.port, state->sim.device));
    if (received < 0) session.console.Message("orvoctl: sim status: " + (error.empty() ? answer : error));
    session.out.Record(SimRecord("status", *state, session.port).Add("received", received));
    return kExitOk;
}

int SimStop(Session& session) {
    const auto state = ReadSimState();
    if (!state) {
        session.console.Message("orvoctl: sim stop: no simulator runs");
        session.out.Record(JsonRecord().Add("command", "sim stop").Add("running", false));
        return kExitOk;
    }
    if (!EndProcess(state->process))
        return SimFailure(session, "stop", "orvo-sim " + std::to_string(state->sim.pid) + " does not end",
                          kExitCommunication);
    std::remove(SimStatePath().c_str());
    session.console.Message("orvoctl: orvo-sim " + std::to_string(state->sim.pid) + " stopped");
    session.out.Record(JsonRecord()
                           .Add("command", "sim stop")
                           .Add("running", false)
                           .Add("pid", state->sim.pid)
                           .Add("stopped", true));
    return kExitOk;
}

int SimControl(Session& session, const std::string& line) {
    const auto state = ReadSimState();
    if (!state)
        return SimFailure(session, "control", "no simulator runs (orvoctl sim start starts one)",
                          kExitCommunication);
    std::string error;
    const std::string answer = AskControlChannel(state->sim.controlPort, line, error);
    if (answer.empty()) return SimFailure(session, "control", error, kExitCommunication);
    session.out.Text(answer);
    session.out.Record(JsonRecord().Add("command", "sim control").Add("line", line).Add("answer", answer));
    return answer.rfind("ok", 0) == 0 ? kExitOk : kExitRefused;
}

Action ParseSim(const Words& args, std::string& error) {
    const std::string usage = "sim takes start [IDS], stop, status, or control LINE";
    std::vector<unsigned char> ids;
    const std::string action = args.empty() ? std::string() : args[0];
    if (action == "start" && args.size() <= 2 && (args.size() == 1 || ParseIdList(args[1], ids))) {
        const std::string asked = args.size() == 2 ? args[1] : std::string();
        return [asked](Session& session) { return SimStart(session, asked); };
    }
    if (action == "stop" && args.size() == 1) return [](Session& session) { return SimStop(session); };
    if (action == "status" && args.size() == 1) return [](Session& session) { return SimStatus(session); };
    if (action == "control" && args.size() >= 2) {
        std::string line;
        for (std::size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
        return [line](Session& session) { return SimControl(session, line); };
    }
    error = usage;
    return {};
}

}  // namespace

std::optional<StartedSimulator> FindStartedSimulator() {
    const auto state = ReadSimState();
    if (!state) return std::nullopt;
    return state->sim;
}

std::string SimulatorProgram() {
    if (const char* named = std::getenv("ORVO_SIM"); named && *named) return named;
    const auto candidates = SimulatorCandidates();
    return candidates.empty() ? std::string() : candidates.front();
}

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

std::string GlobalParameterNames() {
    std::string names;
    for (const ParamName& entry : kGlobalNames) {
        if (!names.empty()) names += ' ';
        names += entry.name;
    }
    return names;
}

std::string AxisParameterNames() {
    std::string names;
    for (const ParamName& entry : kAxisNames) {
        if (!names.empty()) names += ' ';
        names += entry.name;
    }
    return names;
}

const std::vector<CommandSpec>& Commands() {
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
         [](const Words& args, std::string& error) { return ParseParamCommand("get", args, error); }},
        {"set",
         "axis|global PARAM VALUE",
         "write a parameter",
         {},
         [](const Words& args, std::string& error) { return ParseParamCommand("set", args, error); }},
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
        {"rotate", "left|right VELOCITY", "turn at a speed (0 or more) until stopped", {}, ParseRotate},
        {"stop", "", "stop the motor", {}, ParseStop},
        {"move",
         "abs|rel POSITION | coord N",
         "move and wait until the position is reached; Ctrl-C or a failed reply stops the motor",
         {{"--no-wait", nullptr, "return once the module took the move"}},
         [](const Words& args, std::string& error) { return ParseMove(args, error); }},
        {"home",
         "",
         "reference search; waits until it ends",
         {{"--no-wait", nullptr, "return once the search started"}},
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

const CommandSpec* FindCommand(const std::string& name) {
    for (const CommandSpec& command : Commands())
        if (name == command.name) return &command;
    return nullptr;
}

Action ParseCommand(const std::vector<std::string>& words, std::string& error) {
    if (words.empty()) {
        error = "no command given";
        return {};
    }
    const Words args(words.begin() + 1, words.end());
    for (const CommandSpec& command : Commands())
        if (words[0] == command.name) return command.parse(args, error);
    error = "unknown command '" + words[0] + "'";
    return {};
}

}  // namespace orvoctl
