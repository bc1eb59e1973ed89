// status, io and monitor: the module's state, once or as a series of samples.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "OrvoMotionApi.h"
#include "orvoctl_link.h"
#include "orvoctl_platform.h"
#include "orvoctl_runner.h"

namespace orvoctl {

namespace {

// The pause between attempts to reopen a lost device, about five a second. It also bounds how long
// Ctrl-C waits to be noticed there.
constexpr auto kReopenInterval = std::chrono::milliseconds(200);

// Pairs a printed name with a pointer to member, so that one loop can print and record the whole
// status without naming its fields.
struct StatusField {
    const char* name;
    std::int32_t tagMotorStatus::*member;
};

// The header expands to one row for each status field, in the order they are printed. The macro
// drops the meaning text, and it is undefined afterwards because the same header is included again
// below with another macro.
#define ORVO_STATUS_FIELD(name, member, meaning) {#name, &tagMotorStatus::member},
constexpr StatusField kStatusFields[] = {
#include "OrvoParameters.h"
};
#undef ORVO_STATUS_FIELD

// The query behind each field of the record, as the whole-status series asks it.
struct StatusQuery {
    // Where the reply goes; the three bytes after it are the command, type and bank sent to get
    // it.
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
    // Cleared first, so that after a failure the fields not yet read are zero and not left over
    // from an earlier call.
    status = tagMotorStatus{};
    for (const StatusQuery& query : kStatusQueries) {
        // Skipped here and copied from nDigitalOutput2 after the loop, which saves one exchange on
        // the line and makes both fields agree.
        if (query.member == &tagMotorStatus::nDigitalOutput2Again) continue;
        int value = 0;
        // The lambda only sends; Exchange runs it and puts the module's reply into value, which is
        // why value is declared anew for each query.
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
    // Derived and not asked for, so it must follow the loop that reads the speed. The sign does
    // not matter: a speed of -50 gives 1, as 50 does, and 0 gives 0.
    status.nMoving = status.nActualSpeed != 0 ? 1 : 0;
    status.nDigitalOutput2Again = status.nDigitalOutput2;
    return ORVO_SUCCESS;
}

}  // namespace

Action ParseStatus(const Words& args, std::string& error) {
    if (!args.empty()) {
        error = "status takes no arguments";
        return {};
    }
    return [](Session& session) {
        tagMotorStatus status{};
        const int result = ReadStatus(session, status);
        // One failed query fails the command as a whole: the fields read before it are not
        // printed, so a partial status cannot pass for a full one.
        if (result != ORVO_SUCCESS) return Fail(session, "status", "whole status", result);
        JsonRecord record;
        record.Add("module", session.module).Add("command", "status");
        session.out.Text("module " + std::to_string(session.module) + " status");
        for (const StatusField& field : kStatusFields) {
            char line[64];
            // Names are padded to 14 characters to line up the values. The size limit cuts a
            // longer line instead of writing past the buffer.
            std::snprintf(line, sizeof line, "  %-14s %d", field.name, status.*field.member);
            session.out.Text(line);
            record.Add(field.name, status.*field.member);
        }
        session.out.Record(record.Result(result));
        return kExitOk;
    };
}

// Recognises the two forms first and the number after that, then returns one action that serves
// both. For set, the value is parsed along with the form; for get it stays 0 and is not used.
Action ParseIo(const Words& args, std::string& error) {
    const std::string usage = "io takes get input|analog|output N, or set output N 0|1 (N from 0 to 255)";
    long long number = 0;
    long long value = 0;
    const bool get = args.size() == 3 && args[0] == "get" &&
                     (args[1] == "input" || args[1] == "analog" || args[1] == "output");
    // A digital output is off or on: any other value means nothing to it.
    const bool set =
        args.size() == 4 && args[0] == "set" && args[1] == "output" && ParseNumber(args[3], 0, 1, value);
    // The form test must come first: get and set guarantee at least three words, so args[2] exists
    // by the time it is parsed.
    if ((!get && !set) || !ParseNumber(args[2], 0, 255, number)) {
        error = usage;
        return {};
    }
    const std::string kind = args[1];
    // The range check has limited number to 0 to 255 and value to 0 or 1, so these narrowing casts
    // lose nothing.
    return [get, kind, number = static_cast<unsigned char>(number),
            value = static_cast<int>(value)](Session& session) {
        int reply = 0;
        const int port = session.port;
        const unsigned char module = session.module;
        const int result = Exchange(
            session,
            [&] {
                // Set must be tested before the kinds, because its kind is "output" as well. What
                // falls through to the last line is a get of an output.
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

namespace {

// marked where it is; a line that hung up ends the sample there.
struct MonitorSample {
    int failed = ORVO_SUCCESS;  // the first failing result
    // Kept apart from failed because the two are handled differently: a lost reply leaves a gap
    // and the next field is still asked, while a hang-up ends the sample and sends the monitor
    // into its wait for the device.
    bool hungUp = false;
};

// Stamped with the moment its first reply came (or its first query failed), so that the time
// between two samples is the time between their readings, whatever waited before them.
MonitorSample SampleModule(Session& session, unsigned char module, const std::vector<int>& fields,
                           Clock::time_point began) {
    MonitorSample sample;
    std::vector<std::optional<int>> values;
    // Negative means not stamped yet. Real times count up from the start of monitoring, so the
    // first pass through the loop sets it and later ones leave it alone.
    double t = -1;
    for (const int number : fields) {
        int value = 0;
        // After a hang-up the remaining fields are not asked, but each still gets a result. That
        // keeps values as long as fields, which the printing loop relies on when it indexes both
        // with i.
        const int result = sample.hungUp
                               ? ORVO_NOT_OPEN
                               : Exchange(
                                     session,
                                     [&] {
                                         return ORVOTech_QDRV_GetAxisParam(
                                             session.port, module, static_cast<unsigned char>(number));
                                     },
                                     value);
        if (t < 0) t = Seconds(Clock::now() - began);
        if (result == ORVO_NOT_OPEN) sample.hungUp = true;
        // The first failure is the one reported, because later ones are often its consequence.
        if (result != ORVO_SUCCESS && sample.failed == ORVO_SUCCESS) sample.failed = result;
        values.push_back(result == ORVO_SUCCESS ? std::optional<int>(value) : std::nullopt);
    }
    JsonRecord record;
    record.Add("module", module).Add("command", "monitor").Add("t", t);
    char text[32];
    // 8 + 1 + 6 characters make 15, the width of the header "t_s      module". Each value then
    // takes 13, as a header column does.
    std::snprintf(text, sizeof text, "%-8.2f %6d", t, module);
    std::string line = text;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string key = ParamKey(Bank::Axis, fields[i]);
        if (!values[i]) {
            // Twelve spaces and a dash fill the same 13 characters as a number, so the columns
            // after a lost reply stay in line. The record gets a null, so a reader can tell a lost
            // value from a zero.
            line += "            -";
            record.AddNull(key);
            continue;
        }
        std::snprintf(text, sizeof text, " %12d", *values[i]);
        line += text;
        record.Add(key, *values[i]);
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
    // Recorded before the device name may change below, so that the event names the device that
    // was lost.
    session.out.Record(JsonRecord()
                           .Add("command", "monitor")
                           .Add("event", "hang-up")
                           .Add("device", link.Device())
                           .Add("wait_s", waitS));
    // An adapter may come back under another number, so the port is mapped to the stable name
    // before the first attempt. The link takes the new name only when the mapping succeeded, which
    // keeps the two in step.
    if (stable != link.Device() && MapPortToDevice(session.port, stable)) link.SetDevice(stable);
    const auto began = Clock::now();
    const auto deadline = began + std::chrono::seconds(waitS);
    int cause = 0;
    for (;;) {
        if (Interrupted()) return false;
        if (link.Reopen()) break;
        // Read straight after the failed attempt, because later calls may overwrite errno.
        cause = errno;
        // Checked after an attempt, not before, so a wait of 0 s still tries to reopen once before
        // giving up.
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

}  // namespace

// Options and fields may be mixed in any order, and a bad word stops parsing with its own message.
// A count of 0, which cannot be typed, means to go on until interrupted.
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
            // The same flag picks the upper bound and the variable that receives the number:
            // --rate goes up to 100 into rate, --count up to 1000000000 into count.
            if (i + 1 >= args.size() ||
                !ParseNumber(args[i + 1], 1, isRate ? 100 : 1000000000, isRate ? rate : count)) {
                error = "monitor: --rate HZ takes 1 to 100, --count N at least 1";
                return {};
            }
            // Steps over the option's value, which would otherwise be read as a field on the next
            // turn.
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
        // For "1,3" the comma at 1 gives "1" and start 2, and the rest gives "3". The test is <=
        // so that "1," still yields its empty last item, which goes to ParseParam like the others
        // instead of being dropped unseen.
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
        // Decided when the action runs, because the session's own module is not known while the
        // words are parsed.
        const std::vector<unsigned char> watched =
            modules.empty() ? std::vector<unsigned char>{session.module} : modules;
        // Named now: once the adapter is unplugged its by-id link is gone until it comes back.
        const std::string stable = StableDeviceName(session.link->Device());
        WarnOfSlowAdapter(session, "monitor");
        std::string header = "t_s      module";
        for (const int number : fields) {
            char column[32];
            std::snprintf(column, sizeof column, " %12s", ParamKey(Bank::Axis, number).c_str());
            header += column;
        }
        session.out.Text(header);
        const auto began = Clock::now();
        // A rate of 10 gives 0.1 s. The division is done in floating point, since whole numbers
        // would give 0 for every rate above 1.
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
        auto next = began;
        long long samples = 0;
        long long gaps = 0;
        long long hangUps = 0;
        // A round samples each watched module once. One cut short by a hang-up counts as a round
        // too, so it is not repeated.
        for (long long round = 0; count == 0 || round < count; ++round) {
            if (Interrupted()) break;
            bool hungUp = false;
            for (const unsigned char module : watched) {
                const MonitorSample sample = SampleModule(session, module, fields, began);
                ++samples;
                if (sample.failed != ORVO_SUCCESS) ++gaps;
                if (sample.hungUp) {
                    hungUp = true;
                    // The modules share one line, so the rest of the round would fail the same
                    // way; they are not sampled and do not count as gaps.
                    break;
                }
            }
            if (hungUp) {
                ++hangUps;
                // False covers both giving up and Ctrl-C, so the interruption is asked for again
                // to choose the exit code.
                if (!RideThroughHangUp(session, stable, reconnectS))
                    return Interrupted() ? Interruption(session, "monitor") : kExitCommunication;
                // The schedule starts afresh after an outage. Otherwise 10 s away at 10 Hz would
                // leave 100 rounds overdue, and they would run back to back with no pause.
                next = Clock::now();
                continue;
            }
            // Advanced from the planned time and not from now, so the time spent on queries does
            // not add up to a drift. When a round overruns its period, sleep_until returns at
            // once.
            next += period;
            // No wait after the last round, so the command ends as soon as its final sample is
            // printed.
            if (count == 0 || round + 1 < count) std::this_thread::sleep_until(next);
        }
        // Gaps count samples, not values: a sample that lost two of its three fields adds one.
        if (gaps > 0)
            session.console.Message("orvoctl: monitor: " + std::to_string(gaps) + " of " +
                                    std::to_string(samples) + " samples had lost replies" +
                                    (hangUps > 0 ? ", " + std::to_string(hangUps) + " hang-ups," : "") +
                                    " on " + session.link->Describe());
        // Lost replies are reported in either case, but they change the exit code only under
        // --strict.
        return strict && gaps > 0 ? kExitCommunication : kExitOk;
    };
}

}  // namespace orvoctl
