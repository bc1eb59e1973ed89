// rotate, stop, move and home: motion, followed with a progress line until it ends.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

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

}  // namespace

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

}  // namespace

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

}  // namespace orvoctl
