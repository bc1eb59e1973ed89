// scan and info: which modules answer, and what one of them is.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "OrvoMotionApi.h"
#include "orvoctl_link.h"
#include "orvoctl_platform.h"
#include "orvoctl_runner.h"

namespace orvoctl {

namespace {

// Below this a real line misses modules: a UART under load answers in a few ms, and a USB adapter
// holds each reply for its latency timer (16 ms by default on FTDI chips).
constexpr int kScanFloorMs = 30;

// A time-out for scanning, from the baud rate: both frames' wire time (18 bytes of 10 bits) with
// a quarter of it and 1 ms for the module's turnaround on top, and what the adapter's driver may
// hold a reply back (latencyMs when known); never less than the floor.
int ScanTimeoutMs(int baud, int latencyMs) {
    // The baud rate is a divisor, so it must not be 0. At 9600 baud this gives 18.75 ms.
    const double wireMs = 18.0 * 10.0 * 1000.0 / baud;
    // At 9600 baud 18.75 * 1.25 + 1 is 24.4, rounded up to 25; with an AdapterLatencyMs of 16 that
    // makes 41 ms. A known timer of 16 ms adds 32 more, for 73; a latency of -1, not known, adds
    // nothing.
    const int derived = static_cast<int>(std::ceil(wireMs * 1.25 + 1.0)) + AdapterLatencyMs() +
                        (latencyMs > 0 ? 2 * latencyMs : 0);
    // The floor matters at high rates: 115200 baud derives 3 + 16 = 19 ms, which becomes 30.
    return std::max(derived, kScanFloorMs);
}

}  // namespace

// Returns an action that probes ids 1 to maxId in turn and lists those that answer with their own
// id. It ends with kExitOk when a module was found and nothing suggests that another was missed.
Action ParseScan(const Words& args, std::string& error) {
    long long maxId = 16;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The bound on i comes before args[i + 1] is read. A missing, malformed or out-of-range
        // number falls through to the same error as an unknown word. If --max is repeated, the
        // last one holds.
        if (args[i] == "--max" && i + 1 < args.size() && ParseNumber(args[i + 1], 1, 255, maxId)) {
            ++i;
            continue;
        }
        error = "scan takes [--max N], N from 1 to 255";
        return {};
    }
    return [maxId](Session& session) {
        // Read before the time-out is set, since the timer goes into it.
        const int latencyMs = WarnOfSlowAdapter(session, "scan");
        // A time-out given by the user is left alone, even if it is below the scan floor.
        if (!session.timeoutGiven) {
            session.link->SetTimeoutMs(ScanTimeoutMs(session.baud, latencyMs));
            session.console.Message("orvoctl: scan time-out " + std::to_string(session.link->TimeoutMs()) +
                                    " ms from " + std::to_string(session.baud) + " baud (-t sets another)");
        }
        // The link's counters may not start at 0, so the scan keeps their values now and later
        // judges by the difference.
        const int droppedBefore = session.link->Dropped();
        const int garbledBefore = session.link->Garbled();
        int silent = 0;
        // Taken after SetTimeoutMs, so that the estimate uses the time-out the probes run with.
        const double perIdS = session.link->TimeoutMs() / 1000.0;
        int found = 0;
        session.out.Text("id   version");
        const auto began = Clock::now();
        for (int id = 1; id <= maxId; ++id) {
            // Looked at between ids, so Ctrl-C takes effect once the current id is done. A scan
            // moves no motor, hence Interruption and not StopAfterInterrupt.
            if (Interrupted()) return Interruption(session, "scan");
            // With a 41 ms time-out and 16 ids, the first line says at most 0.7 s left.
            char progress[128];
            // Each silent id costs a whole time-out: that is the estimate's worst case.
            std::snprintf(progress, sizeof progress, "scan: id %d of %lld, %d found, at most %.1f s left", id,
                          maxId, found, perIdS * static_cast<double>(maxId - id + 1));
            session.console.Progress(progress, false);
            const auto module = static_cast<unsigned char>(id);
            int value = 0;
            const int result = session.link->Probe(
                module, [&] { return ORVOTech_QDRV_IsModuleAlive(session.port, module); }, value);
            if (result == ORVO_TIMEOUT) {
                ++silent;  // nobody there, as on a real line, or an answer too late
                continue;
            }
            // A port that is not open would fail for the remaining ids too, so the scan ends here.
            if (result == ORVO_NOT_OPEN) {
                session.console.EndProgress();
                return Fail(session, "scan", "probe of id " + std::to_string(id), result);
            }
            // Success alone does not count: the value must be the id that was asked. Any other
            // answer is reported and the scan goes on, with the id counted neither as found nor as
            // silent.
            if (result != ORVO_SUCCESS || value != id) {
                session.console.Message("orvoctl: id " + std::to_string(id) + ": answer with value " +
                                        std::to_string(value) + ", result " + std::to_string(result) + " (" +
                                        Meaning(result) + ")");
                continue;
            }
            // Counted before the version is asked for, so a module whose version reply is lost is
            // still found; its record then has an empty version.
            ++found;
            const std::string version = ReadVersion(session, module).value_or("");
            char line[64];
            std::snprintf(line, sizeof line, "%-4d %s", id,
                          version.empty() ? "(no version reply)" : version.c_str());
            // The progress line goes first, so that the table row does not land on top of it.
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
        // Replies still owed arrive now or never: a silent id whose answer came late shows here.
        if (silent > 0) session.link->SettleNow();
        // Taken after SettleNow, so that replies arriving in that wait are counted too.
        const int stray = session.link->Dropped() - droppedBefore;
        const int garbled = session.link->Garbled() - garbledBefore;
        // Both signs are needed: silence on a quiet line is just an unused id, and a stray reply
        // with no silent id hides no module. With 15 silent ids and 1 stray reply the scan fails
        // even if one module was found, as the list may be incomplete.
        if (silent > 0 && (stray > 0 || garbled > 0)) {
            session.console.Message("orvoctl: scan: " + std::to_string(silent) +
                                    " ids gave no reply within " + std::to_string(session.link->TimeoutMs()) +
                                    " ms while the line carried " + std::to_string(stray) +
                                    " late or stray replies and " + std::to_string(garbled) +
                                    " garbled ones: a module may have answered too late and been missed; "
                                    "scan again with a longer -t");
            session.out.Record(JsonRecord()
                                   .Add("command", "scan")
                                   .Add("error", "replies late or garbled")
                                   .Add("found", found)
                                   .Add("silent", silent)
                                   .Add("stray", stray)
                                   .Add("garbled", garbled)
                                   .Add("timeout_ms", session.link->TimeoutMs())
                                   .Result(ORVO_TIMEOUT));
            return kExitCommunication;
        }
        if (found > 0) return kExitOk;
        // Also reached when ids answered but none of them properly; those were reported one by one
        // above.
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

// Returns an action that reads the version and then a fixed list of axis parameters from the
// session's module. The first failed read ends it through Fail.
Action ParseInfo(const Words& args, std::string& error) {
    if (!args.empty()) {
        error = "info takes no arguments";
        return {};
    }
    return [](Session& session) {
        std::string version;
        // Asked first, so a silent module fails before any text is printed.
        if (const int result = session.link->Version(session.module, version); result != ORVO_SUCCESS)
            return Fail(session, "info", "version query", result);
        // Filled during the loop and written at its end: a failure midway leaves the text lines
        // already printed, but the one record written is Fail's.
        JsonRecord record;
        record.Add("module", session.module).Add("command", "info").Add("version", version);
        session.out.Text("module " + std::to_string(session.module));
        session.out.Text("  version      " + version);
        // The order here is the order of the printed lines and of the record's keys; labels and
        // keys come from the axis parameter table.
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

}  // namespace orvoctl
