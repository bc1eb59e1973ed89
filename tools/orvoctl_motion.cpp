// rotate, stop, move and home: motion, followed with a progress line until it ends.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "FramePortKeep.h"
#include "OrvoMotionApi.h"
#include "orvoctl_link.h"
#include "orvoctl_platform.h"
#include "orvoctl_runner.h"

namespace orvoctl {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Polls in a row at standstill away from the target before a move counts as ended short.
constexpr int kStandstillPolls = 3;
// How long a wait lasts when neither --timeout nor the move's own figures say: a search, or a
// move whose speed and acceleration could not be read.
constexpr double kDefaultWaitS = 60;
// A move's default wait: twice its time at full speed with both ramps, and this on top.
constexpr double kMoveMarginS = 5;
constexpr double kLongestWaitS = 86400;

// Asks orvod to leave this connection's motion running when orvoctl exits. Only a tcp:// line can
// lead to orvod; on any other nothing is sent, as a plain line keeps a rotation running anyway.
bool KeepMotion(Session& session) {
    const std::string& device = session.link->Device();
    if (device.rfind("tcp://", 0) != 0) {
        session.console.Message("--keep: " + device +
                                " is no orvod frame port; a rotation on it runs on after orvoctl anyway");
        return true;
    }
    int value = 0;
    const int result = Exchange(
        session,
        [&] {
            return ORVOTech_QDRV_SendCommand(session.port, orvod::kKeepModule, orvod::kKeepCommand,
                                             orvod::kKeepType, orvod::kKeepMotor, orvod::kKeepValue);
        },
        value);
    if (result == ORVO_SUCCESS && value == orvod::kKeepValue) return true;
    session.console.Message("--keep: " + device +
                            " did not answer as an orvod frame port: the rotation was not started, since "
                            "it might be stopped when orvoctl exits");
    return false;
}

}  // namespace

Action ParseRotate(Words args, std::string& error) {
    const bool keep = TakeFlag(args, "--keep");
    long long velocity = 0;
    // The direction is the word; a negative speed would turn the other way than it says.
    if (args.size() != 2 || (args[0] != "left" && args[0] != "right") ||
        !ParseNumber(args[1], 0, INT32_MAX, velocity)) {
        error = "rotate takes left|right VELOCITY, a speed of 0 or more, and --keep";
        return {};
    }
    const bool right = args[0] == "right";
    return [right, keep, velocity = static_cast<int>(velocity)](Session& session) {
        int reply = 0;
        if (keep && !KeepMotion(session)) return kExitRefused;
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

namespace {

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

// The wait ran out: the motor is stopped and where it stands is read back and reported.
int StopAfterTimeout(Session& session, const std::string& command, bool search, double limitS) {
    session.console.EndProgress();
    const int stop = StopMotor(session, search);
    int position = 0;
    int speed = 0;
    const int read = Exchange(
        session, [&] { return ORVOTech_QDRV_GetActualPos(session.port, session.module); }, position);
    if (read == ORVO_SUCCESS)
        Exchange(
            session, [&] { return ORVOTech_QDRV_GetActualSpeed(session.port, session.module); }, speed);
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.1f s", limitS);
    const std::string what = search ? "reference search" : "move";
    session.console.Message("orvoctl: module " + std::to_string(session.module) + ": " + what +
                            " did not end within " + limit + " (--timeout); stopping module " +
                            std::to_string(session.module) + ": result " + std::to_string(stop) + " (" +
                            Meaning(stop) + ")" +
                            (read == ORVO_SUCCESS ? ", at " + std::to_string(position) : std::string()));
    JsonRecord record;
    record.Add("module", session.module)
        .Add("command", command)
        .Add("error", "timeout")
        .Add("timeout_s", limitS)
        .Add("stop_result", stop)
        .Add("stop_meaning", Meaning(stop));
    if (read == ORVO_SUCCESS) record.Add("position", position).Add("speed", speed);
    session.out.Record(record);
    return kExitCommunication;
}

// Polls until a move has reached its target (a reply says reached and the position read after it
// is the target) or stands short of it, or a search has ended. Any failed poll, an interrupt or
// the end of the wait (limitS) stops the motor; then the exit status is in status and nothing is
// returned.
std::optional<MotionEnd> PollMotion(Session& session, const std::string& command, bool search,
                                    long long start, long long target, double limitS, Sample& sample,
                                    int& status) {
    const auto began = Clock::now();
    const auto deadline =
        began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limitS));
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
        if (Clock::now() >= deadline) {
            status = StopAfterTimeout(session, command, search, limitS);
            return std::nullopt;
        }
        std::this_thread::sleep_until(std::min(nextPoll + kPollInterval, deadline));
    }
}

// Waits for a move to end and reports where it did.
int WaitForMove(Session& session, long long start, long long target, double limitS) {
    const auto began = Clock::now();
    Sample sample;
    int status = kExitOk;
    const auto end = PollMotion(session, "move", false, start, target, limitS, sample, status);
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
int WaitForHome(Session& session, double limitS) {
    const auto began = Clock::now();
    Sample sample;
    int status = kExitOk;
    if (!PollMotion(session, "home", true, 0, 0, limitS, sample, status)) return status;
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

// The default wait of a move: from its distance and the module's speed and acceleration, with a
// margin; kDefaultWaitS when they cannot be read or make no sense.
double DefaultMoveWaitS(Session& session, long long distance) {
    int speed = 0;
    int accel = 0;
    if (ReadAxis(session, 4, speed) != ORVO_SUCCESS || ReadAxis(session, 5, accel) != ORVO_SUCCESS ||
        speed <= 0 || accel <= 0)
        return kDefaultWaitS;
    const double runS = static_cast<double>(std::llabs(distance)) / speed + 2.0 * speed / accel;
    return std::min(2.0 * runS + kMoveMarginS, kLongestWaitS);
}

// Takes "--timeout S" out of args: seconds, more than 0, at most a day. 0 in limitS when absent;
// false when it is there but wrong.
bool TakeTimeout(Words& args, double& limitS) {
    limitS = 0;
    const auto found = std::find(args.begin(), args.end(), "--timeout");
    if (found == args.end()) return true;
    if (found + 1 == args.end()) return false;
    const std::string& text = *(found + 1);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(value > 0) || value > kLongestWaitS) return false;
    limitS = value;
    args.erase(found, found + 2);
    return true;
}

}  // namespace

Action ParseMove(Words args, std::string& error) {
    const bool noWait = TakeFlag(args, "--no-wait");
    double limitS = 0;
    if (!TakeTimeout(args, limitS)) {
        error = "move: --timeout takes seconds, more than 0 and at most 86400";
        return {};
    }
    long long value = 0;
    const bool coord = args.size() == 2 && args[0] == "coord";
    if (args.size() != 2 || (args[0] != "abs" && args[0] != "rel" && !coord) ||
        !ParseNumber(args[1], coord ? 0 : INT32_MIN, coord ? 255 : INT32_MAX, value)) {
        error = "move takes abs|rel POSITION or coord N (0 to 255), --no-wait and --timeout S";
        return {};
    }
    const std::string mode = args[0];
    return [mode, noWait, limitS, value = static_cast<int>(value)](Session& session) {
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
        const double waitS = noWait || limitS > 0 ? limitS : DefaultMoveWaitS(session, target - start);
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
        if (!noWait) return WaitForMove(session, start, target, waitS);
        session.out.Text("module " + std::to_string(module) + " moving to " + std::to_string(target));
        session.out.Record(
            JsonRecord().Add("module", module).Add("command", "move").Add("target", target).Result(result));
        return kExitOk;
    };
}

Action ParseHome(Words args, std::string& error) {
    const bool noWait = TakeFlag(args, "--no-wait");
    double limitS = 0;
    if (!TakeTimeout(args, limitS) || !args.empty()) {
        error = "home takes only --no-wait and --timeout S (seconds, more than 0 and at most 86400)";
        return {};
    }
    return [noWait, limitS](Session& session) {
        int reply = 0;
        const int result = Exchange(
            session, [&] { return ORVOTech_QDRV_StartRefSearch(session.port, session.module); }, reply);
        if (result != ORVO_SUCCESS && ExitFor(result) == kExitCommunication)
            return StopAfterFailure(session, "home", true, "start reference search", result);
        if (result != ORVO_SUCCESS) return Fail(session, "home", "start reference search", result);
        if (!noWait) return WaitForHome(session, limitS > 0 ? limitS : kDefaultWaitS);
        session.out.Text("module " + std::to_string(session.module) + " searching home");
        session.out.Record(JsonRecord().Add("module", session.module).Add("command", "home").Result(result));
        return kExitOk;
    };
}

}  // namespace orvoctl
