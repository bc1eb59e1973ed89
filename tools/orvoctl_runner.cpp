// What the command files share: failure reports, stopping the motor, small parsers.

#include <cerrno>
#include <cstdlib>

#include "OrvoMotionApi.h"
#include "orvoctl_link.h"
#include "orvoctl_platform.h"
#include "orvoctl_runner.h"

namespace orvoctl {

namespace {

// A latency timer above this costs more than the wire time of a frame at 9600 baud.
constexpr int kSlowAdapterMs = 4;

}  // namespace

double Seconds(Clock::duration span) {
    return std::chrono::duration<double>(span).count();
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

int WarnOfSlowAdapter(Session& session, const std::string& command) {
    std::string file;
    const int latencyMs = LatencyTimerMs(session.link->Device(), &file);
    // 1 ms is what the library asks for at open; a timer the driver would not lower shows here.
    if (latencyMs > kSlowAdapterMs)
        session.console.Message("orvoctl: " + command + ": the USB adapter of " + session.link->Device() +
                                " holds every reply up to " + std::to_string(latencyMs) +
                                " ms (its latency timer): each round trip costs that much; as root, "
                                "echo 1 > " +
                                file + " lowers it");
    return latencyMs;
}

bool TakeFlag(Words& args, const std::string& flag) {
    const auto found = std::find(args.begin(), args.end(), flag);
    if (found == args.end()) return false;
    args.erase(found);
    return true;
}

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

}  // namespace orvoctl
