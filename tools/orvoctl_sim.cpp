// sim: a simulator that outlives one command, its state kept in a file between commands.

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "OrvoMotionApi.h"
#include "orvoctl_link.h"
#include "orvoctl_platform.h"
#include "orvoctl_runner.h"

namespace orvoctl {

namespace {

// An empty result means there is no state folder; the test keeps it from turning into the path
// "/sim.json" in the root. Lookups leave create false, and SimStart passes true just before it
// launches a simulator.
std::string SimStatePath(bool create = false) {
    const std::string dir = SimulatorStateDir(create);
    return dir.empty() ? std::string() : dir + "/sim.json";
}

// The pid is held twice: process.pid goes into the file and is used to test for and end the
// process, while sim.pid goes into messages and records. Whoever fills one must copy it to the
// other, as ReadSimState and SimStart do.
struct SimState {
    ProcessId process;
    StartedSimulator sim;
    std::string log;
};

// The state that sim start wrote, when its simulator still runs; a stale state is removed.
std::optional<SimState> ReadSimState() {
    const std::string path = SimStatePath();
    // No folder and no file both mean that nothing was started, so callers get the same empty
    // optional as for a stale state.
    if (path.empty()) return std::nullopt;
    std::ifstream file(path);
    if (!file) return std::nullopt;
    SimState state;
    try {
        // The at() calls throw on a missing key and get() on a wrong type, and both exceptions
        // derive from the one caught below. A half-usable file is therefore dropped like one that
        // is not JSON at all. The log path is the one optional key.
        const nlohmann::json json = nlohmann::json::parse(file);
        state.process.pid = json.at("pid").get<long long>();
        // Systems reuse pids, so the pid alone could name an unrelated process later. The start
        // time saved beside it is what tells the two apart.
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

// Writes a neighbour file first and renames it over sim.json. The inner block ends before the
// rename so that the stream is flushed and closed by then. The folder must exist already, because
// this asks for the path without creating it.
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

// A shell line that points the library's port at the simulator's device: port 3 and /dev/pts/5
// give "export ORVO_COM3=/dev/pts/5".
std::string ExportLine(int port, const std::string& device) {
    return "export ORVO_COM" + std::to_string(port) + "=" + device;
}

// The record shared by start and status, so both report a running simulator under the same keys;
// SimStatus appends its counters to it.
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

// Tells a person on the console and a program through the record, then hands the status back, so
// that a caller can report and return in one statement.
int SimFailure(Session& session, const std::string& action, const std::string& message, int status) {
    session.console.Message("orvoctl: sim " + action + ": " + message);
    session.out.Record(JsonRecord().Add("command", "sim " + action).Add("error", message));
    return status;
}

// The order matters: a running simulator is looked for first, so a repeated start succeeds without
// needing the program or the folder. Everything that can fail cheaply is checked before a process
// is launched.
int SimStart(Session& session, const std::string& askedIds) {
    // Without ids the simulator plays the one module this session addresses, so module 7 gives the
    // list "7".
    const std::string ids = askedIds.empty() ? std::to_string(session.module) : askedIds;
    if (const auto running = ReadSimState()) {
        // The lists are compared as text, so "1,2" and "2,1" count as different sets. A different
        // set is refused rather than replacing a simulator that someone may be using.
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
    // This call creates the folder for both the state file and the log, so it must come before the
    // log path is built from the same folder below.
    if (SimStatePath(true).empty())
        return SimFailure(session, "start", "no private folder for its state (set ORVO_SIM_DIR)",
                          kExitCommunication);
    SimState state;
    state.sim.ids = ids;
    state.log = SimulatorStateDir(false) + "/sim.log";
    std::string error;
    // Fills in the process, the device and the control port on success, or the error text on
    // failure. Nothing has been written to the state file at this point, so a failed start leaves
    // no trace there.
    if (!StartDetachedSimulator(program, {"--ids", ids}, state.log, state.process, state.sim.device,
                                state.sim.controlPort, error))
        return SimFailure(session, "start", "the simulator did not start: " + error, kExitCommunication);
    state.sim.pid = state.process.pid;
    // Without its state file no later command could find or stop the detached process, so it is
    // ended again when the file cannot be written.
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
        // A status query with no simulator returns a failing exit code, so a script can test for
        // one; stop treats the same situation as success.
        return kExitCommunication;
    }
    std::string error;
    // "ok received N discarded N badsum N ...": what the line brought and what the modules dropped.
    const std::string answer = AskControlChannel(state->sim.controlPort, "counters", error);
    // Finds the name with a space on each side and reads the number after it. In "ok received 12
    // discarded 0 badsum 1" the text " received " starts at 2, and 2 + 8 + 2 = 12 is where "12"
    // begins. An answer that does not start with "ok ", or lacks the name, gives -1.
    const auto counter = [&answer](const std::string& name) {
        const std::size_t at =
            answer.rfind("ok ", 0) == 0 ? answer.find(" " + name + " ") : std::string::npos;
        return at == std::string::npos ? -1LL : std::atoll(answer.c_str() + at + name.size() + 2);
    };
    const long long received = counter("received"), discarded = counter("discarded"),
                    badsum = counter("badsum");
    session.out.Text("orvo-sim " + std::to_string(state->sim.pid) + ": modules " + state->sim.ids + " on " +
                     state->sim.device + ", control on 127.0.0.1:" + std::to_string(state->sim.controlPort) +
                     (received >= 0 ? ", " + std::to_string(received) + " frames received, " +
                                          std::to_string(discarded) + " bytes discarded, " +
                                          std::to_string(badsum) + " with a bad checksum"
                                    : ""));
    session.out.Text(ExportLine(session.port, state->sim.device));
    // A control channel that gives no counters is not a failed status: the simulator process runs,
    // so the exit code stays ok. The record then carries -1 for the counters, and the console gets
    // the reason.
    if (received < 0) session.console.Message("orvoctl: sim status: " + (error.empty() ? answer : error));
    session.out.Record(SimRecord("status", *state, session.port)
                           .Add("received", received)
                           .Add("discarded", discarded)
                           .Add("badsum", badsum));
    return kExitOk;
}

int SimStop(Session& session) {
    const auto state = ReadSimState();
    // Stopping what does not run is a success, so stop can be repeated or used in a cleanup script
    // without checking first.
    if (!state) {
        session.console.Message("orvoctl: sim stop: no simulator runs");
        session.out.Record(JsonRecord().Add("command", "sim stop").Add("running", false));
        return kExitOk;
    }
    if (!EndProcess(state->process))
        return SimFailure(session, "stop", "orvo-sim " + std::to_string(state->sim.pid) + " does not end",
                          kExitCommunication);
    // Removed only after the process has ended. If ending it fails, the file stays and a second
    // stop can still find the process.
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
    // An empty answer means the exchange itself failed and error holds the reason. An answer that
    // is not "ok" is still printed, and shows up in the exit code as refused.
    if (answer.empty()) return SimFailure(session, "control", error, kExitCommunication);
    session.out.Text(answer);
    session.out.Record(JsonRecord().Add("command", "sim control").Add("line", line).Add("answer", answer));
    return answer.rfind("ok", 0) == 0 ? kExitOk : kExitRefused;
}

}  // namespace

// Checks the words now and returns the work as an action to run later with a session. An empty
// action together with error means the words were not understood.
Action ParseSim(const Words& args, std::string& error) {
    const std::string usage = "sim takes start [IDS], stop, status, or control LINE";
    std::vector<unsigned char> ids;
    const std::string action = args.empty() ? std::string() : args[0];
    // ParseIdList serves purely as a check here: the parsed ids are dropped and the text is passed
    // on as typed. The size test comes first, so args[1] is read only when it exists.
    if (action == "start" && args.size() <= 2 && (args.size() == 1 || ParseIdList(args[1], ids))) {
        const std::string asked = args.size() == 2 ? args[1] : std::string();
        return [asked](Session& session) { return SimStart(session, asked); };
    }
    if (action == "stop" && args.size() == 1) return [](Session& session) { return SimStop(session); };
    if (action == "status" && args.size() == 1) return [](Session& session) { return SimStatus(session); };
    if (action == "control" && args.size() >= 2) {
        std::string line;
        // The shell has split the line into words, so they are joined again with single spaces:
        // control, drop, 3 becomes "drop 3".
        for (std::size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
        return [line](Session& session) { return SimControl(session, line); };
    }
    error = usage;
    return {};
}

// Goes through ReadSimState, so this lookup too deletes a state file whose process is gone.
std::optional<StartedSimulator> FindStartedSimulator() {
    const auto state = ReadSimState();
    if (!state) return std::nullopt;
    return state->sim;
}

std::string SimulatorProgram() {
    // A non-empty ORVO_SIM wins without a look at whether the file exists; a wrong path shows up
    // when SimStart tries to launch it. Otherwise the first candidate counts, and an empty string
    // means none was found.
    if (const char* named = std::getenv("ORVO_SIM"); named && *named) return named;
    const auto candidates = SimulatorCandidates();
    return candidates.empty() ? std::string() : candidates.front();
}

}  // namespace orvoctl
