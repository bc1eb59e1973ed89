/*
 * Answers the daemon's HTTP API: a path and a JSON body become frames for a bus, and the reply
 * goes back through a callback. Dispatch wraps Route with the log and the history record; Route
 * picks the resource and passes module requests to ModuleRoute and Parameter. Frames go out
 * through RunFrames, whose jobs run on the LibraryWorker and post their results back to m_io
 * before the next step. Scan fills m_scans, the module lists that StopAll and the bus views work
 * from. History queries read the recorder's store instead of a bus.
 */
#include "Api.h"

#include <algorithm>
#include <cctype>

#include <sstream>

#include "JsonArgs.h"
#include "Log.h"
#include "ModuleFrames.h"
#include "OrvoMotionApi.h"
#include "Recorder.h"
#include "StatusFields.h"
#include "WsSession.h"

namespace orvod {

using nlohmann::json;

namespace {

struct ParameterName {
    const char* name;
    int number;
    const char* kind;
    const char* access;  // "setting", "state" or "read-only"
    int32_t minimum, maximum;
    const char* unit;
    const char* meaning;
    // access is a char pointer: through std::string its text is compared, where == on two pointers
    // would compare addresses.
    bool ReadOnly() const { return std::string(access) == "read-only"; }
};

// The table macro pastes a row's bank and access onto these prefixes, so AXIS and SETTING become
// "axis" and "setting". A new bank or access word in the table needs a define here, or the table
// does not compile.
#define ORVO_ACCESS_SETTING "setting"
#define ORVO_ACCESS_STATE "state"
#define ORVO_ACCESS_READ_ONLY "read-only"
#define ORVO_KIND_AXIS "axis"
#define ORVO_KIND_GLOBAL "global"

// Built once, on first use, in the order of the shared table. Parameter sends one read for each
// row and matches result i to row i, so the order must stay the same between calls.
const std::vector<ParameterName>& ParameterNames() {
    static const std::vector<ParameterName> names = {
#define ORVO_PARAMETER(bank, name, number, access, minimum, maximum, unit, meaning) \
    {#name, number, ORVO_KIND_##bank, ORVO_ACCESS_##access, minimum, maximum, unit, meaning},
#include "OrvoParameters.h"
#undef ORVO_PARAMETER
    };
    return names;
}

json ParameterJson(const ParameterName& p) {
    return {{"name", p.name},       {"number", p.number},       {"kind", p.kind},
            {"meaning", p.meaning}, {"readOnly", p.ReadOnly()}, {"access", p.access},
            {"unit", p.unit},       {"minimum", p.minimum},     {"maximum", p.maximum}};
}

// Empty parts are dropped, so "/api//buses/" and "/api/buses" both give "api" and "buses". The
// routes count parts and rely on this.
std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> parts;
    std::stringstream stream(path);
    std::string part;
    while (std::getline(stream, part, '/')) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// A number in a path: digits only, within int32, so that "3x", "+3" and "99999999999" are no bus.
bool ToInt(const std::string& text, int& value) {
    // Eleven characters hold the longest int32, "-2147483648", and are few enough that stoll
    // cannot overflow before the range check below. value is written only on success.
    if (text.empty() || text.size() > 11) return false;
    size_t start = text[0] == '-' ? 1 : 0;
    if (start == text.size() || text.find_first_not_of("0123456789", start) != std::string::npos)
        return false;
    long long parsed = std::stoll(text);
    if (parsed < INT32_MIN || parsed > INT32_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

// Takes the first pair with this key and returns its value without unescaping it. A missing key
// and an empty value both give an empty text.
std::string QueryValue(const std::string& query, const std::string& key) {
    std::stringstream stream(query);
    std::string pair;
    while (std::getline(stream, pair, '&')) {
        size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
    }
    return {};
}

// %41 and + as a form encodes them; a bad escape is kept as it is.
std::string Unescape(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            plain += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            plain += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// The query's fields as an object that JsonArgs checks like a body: a whole decimal number becomes
// an integer (so its range is checked), anything else stays text.
json QueryObject(const std::string& query) {
    json object = json::object();
    std::stringstream stream(query);
    std::string pair;
    while (std::getline(stream, pair, '&')) {
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        // A field without "=" is kept whole as the key, with an empty text as its value. When a
        // key comes twice the later one overwrites the earlier, the reverse of QueryValue.
        std::string key = Unescape(pair.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : Unescape(pair.substr(eq + 1));
        // The sign is skipped before the digits are looked for, and at least one character must
        // follow it: "-5" becomes the integer -5, while "-" and an empty value stay text.
        const size_t start = !value.empty() && value[0] == '-' ? 1 : 0;
        const bool digits = value.size() > start && value.size() <= 19 &&
                            value.find_first_not_of("0123456789", start) == std::string::npos;
        if (digits) {
            object[key] = std::stoll(value);
        } else {
            object[key] = value;
        }
    }
    return object;
}

// Unlike Split, this keeps empty items: "a,,b" gives "a", "" and "b", so the empty name reaches
// the check of the fields or kinds.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) items.push_back(item);
    return items;
}

// An absent value is written as null, so that clients can tell "nothing recorded" from 0.
json Maybe(const std::optional<int64_t>& value) {
    return value ? json(*value) : json();
}

json Maybe(const std::optional<int>& value) {
    return value ? json(*value) : json();
}

// Stored bytes are a vector of whatever length was kept, while FrameHex needs a whole Frame:
// another length gives an empty text instead of a partial copy.
std::string HexBytes(const std::vector<uint8_t>& bytes) {
    Frame frame{};
    if (bytes.size() != frame.size()) return {};
    std::copy(bytes.begin(), bytes.end(), frame.begin());
    return FrameHex(frame);
}

// The value is there whenever a reply came, also when the result is a failure; a caller has to
// look at result before it uses value.
json ResultBody(const ExchangeResult& result) {
    json body = {{"result", result.nResult}};
    if (result.reply) body["value"] = FrameValue(*result.reply);
    return body;
}

// The two directions are laid out differently: a command has the module id in byte 0 and the
// command in byte 1, a reply has them in bytes 1 and 3. Passing the wrong flag gives plausible but
// false fields.
json Decode(const Frame& frame, bool reply) {
    json fields;
    if (reply) {
        fields = {{"id", frame[1]}, {"status", frame[2]}, {"cmd", frame[3]}, {"value", FrameValue(frame)}};
    } else {
        fields = {{"id", frame[0]},
                  {"cmd", frame[1]},
                  {"type", frame[2]},
                  {"motor", frame[3]},
                  {"value", FrameValue(frame)}};
    }
    fields["checksum"] = ChecksumOk(frame);
    return fields;
}

}  // namespace

// Translates a library or daemon result into the status of the HTTP reply. Results not named here
// fall through to 502, so a new daemon result needs its own line if clients are to tell it apart.
unsigned HttpStatusFor(int nResult) {
    if (nResult == ORVO_SUCCESS) return 200;
    if (nResult == ORVO_TIMEOUT) return 504;    // no reply in time
    if (nResult == kResultBusDown) return 503;  // the device is gone, the daemon reopens it
    if (nResult == kResultRefused) return 429;  // the caller has too much queued
    return 502;                                 // a module's status, a bad checksum or a closed port
}

// ---- callers ------------------------------------------------------------------------------------

// Exchanges a read-only caller may have queued on a bus at once: a dashboard's samples and reads.
constexpr size_t kReadOnlyQueued = 32;

Caller::Caller(LibraryWorker& worker, std::string name, bool readOnly)
    : m_worker(worker), m_name(std::move(name)), m_bReadOnly(readOnly) {}

// Closing the requesters ends the frame chains started for this caller: RunFrames holds the
// requester and not the Caller, so its unfinished jobs do not keep the Caller alive.
Caller::~Caller() {
    for (auto& [bus, requester] : m_requesters) m_worker.Close(requester);
}

// Makes the requester for a bus at first use and returns the same one afterwards. The slot is
// taken by reference, so the assignment below stores the new requester in the map.
std::shared_ptr<Requester> Caller::On(int nBus) {
    auto& requester = m_requesters[nBus];
    // A read-only caller is held to the worker's caps for read-only requesters where the worker
    // has them: this is the one place a requester of the API is made.
    if (!requester) {
        RequesterLimits limits;
        if (m_bReadOnly) limits = {kReadOnlyQueued, 1, true};
        requester = m_worker.AddRequester(nBus, m_name, limits);
    }
    return requester;
}

// ---- the API -----------------------------------------------------------------------------------

Api::Api(boost::asio::io_context& io, LibraryWorker& worker, std::map<int, Bus*> buses,
         std::map<int, FramePort*> framePorts, const Access& access)
    : m_io(io),
      m_worker(worker),
      m_buses(std::move(buses)),
      m_framePorts(std::move(framePorts)),
      m_access(access) {}

// Takes over a new set of buses and ports. Scan lists of buses that remain are kept; those of
// buses that are gone are erased, so that a later bus under the same number does not inherit their
// modules.
void Api::SetBuses(std::map<int, Bus*> buses, std::map<int, FramePort*> framePorts) {
    m_buses = std::move(buses);
    m_framePorts = std::move(framePorts);
    for (auto it = m_scans.begin(); it != m_scans.end();) {
        // erase returns the iterator after the removed entry, so the loop goes on without touching
        // an invalid one.
        it = m_buses.count(it->first) ? std::next(it) : m_scans.erase(it);
    }
}

// Sends the frames one after another and calls done with a result for each, in the same order. A
// frame that fails does not stop those after it. An unknown bus or no caller gives an empty list
// at once, which is why the callbacks look at the size of their results. done may run before
// RunFrames returns.
void Api::RunFrames(int nBus, const std::shared_ptr<Caller>& caller, std::vector<Frame> frames,
                    ResultsDone done) {
    auto it = m_buses.find(nBus);
    if (it == m_buses.end() || !caller) {
        done({});
        return;
    }
    // The queued jobs hold this bare pointer, so the Bus must outlive them.
    Bus* bus = it->second;
    // The requester, not the caller: a caller that goes closes it, and the chain ends there.
    auto requester = caller->On(nBus);
    std::string client = caller->Name();
    // The frames to send and the results so far. The step and the posted callback take turns with
    // it and the job does not read it, so it needs no lock.
    auto state = std::make_shared<std::pair<std::vector<Frame>, std::vector<ExchangeResult>>>(
        std::move(frames), std::vector<ExchangeResult>());
    auto step = std::make_shared<std::function<void()>>();
    // One frame per turn: a scan of many ids lets the other clients in between its probes. The
    // step holds itself only weakly; the queued job holds it, so a job that the worker drops (its
    // caller gone, or at shutdown) frees it.
    std::weak_ptr<std::function<void()>> weakStep = step;
    *step = [this, bus, requester, client, state, weakStep, done] {
        // The number of results is also the index of the next frame: with two results in, frame 2
        // is due, and when both lists are equally long the chain is finished. An empty list of
        // frames finishes at the first step.
        size_t next = state->second.size();
        if (next == state->first.size()) {
            done(std::move(state->second));
            return;
        }
        Frame frame = state->first[next];
        // Locked while the step runs, when its present holder still keeps it alive. From here the
        // job, and then the posted callback, carry the strong reference to the next turn.
        auto step = weakStep.lock();
        auto job = [this, bus, client, frame, state, step] {
            // Runs on the worker and may block until the time-out; only the result crosses over to
            // m_io, where it is stored and the next step begins.
            ExchangeResult result = bus->Exchange(frame, client);
            boost::asio::post(m_io, [state, step, result] {
                state->second.push_back(result);
                (*step)();
            });
        };
        // A stop goes ahead of every turn on its bus.
        const bool queued =
            frame[1] == kCmdStop ? m_worker.SubmitStop(requester, job) : m_worker.Submit(requester, job);
        if (!queued) {
            // When the queue takes no more, the results already in are kept and the rest are
            // filled up as refused: if frame 2 of 5 is refused, results 0 and 1 are real and 2 to
            // 4 are refusals. The list so keeps its full length.
            ExchangeResult refused;
            refused.nResult = kResultRefused;
            state->second.resize(state->first.size(), refused);
            done(std::move(state->second));
        }
    };
    (*step)();
}

// Sends a stop under a requester made for it, so it needs no Caller that is still there. Nobody
// waits for the result, and a bus that is no longer known is passed over.
void Api::StopModule(int nBus, uint8_t nModuleId, const std::string& client) {
    auto it = m_buses.find(nBus);
    if (it == m_buses.end()) return;
    Bus* bus = it->second;
    const Frame stop = frames::Stop(nBus, nModuleId);
    m_worker.SubmitStop(m_worker.AddRequester(nBus, client),
                        [bus, stop, client] { bus->Exchange(stop, client); });
}

void Api::ClientLeft(const std::string& client) {
    for (auto& [port, bus] : m_buses) {
        // Looked at on the bus's thread, not here: a motion command of the client's may be on the
        // line now, and is on record only once it has gone out.
        Bus* raw = bus;
        m_worker.SubmitStop(m_worker.AddRequester(port, client), [raw, client] { raw->ClientLeft(client); });
    }
}

void Api::OnTraffic(const TrafficRecord& record) {
    m_activity.Record(record);
    // The activity above is recorded with or without dashboards, since the bus views read it.
    // Without a session the work of building the JSON is skipped; the atomic count can be read
    // here, while sessions itself is read in the posted part.
    if (sessionCount.load(std::memory_order_relaxed) == 0) return;
    boost::asio::post(m_io, [this, record] {
        // Looked at again on m_io, because the last session may have left after the count was
        // read.
        if (sessions.empty()) return;
        // Built once for one exchange and sent to the sessions that asked for traffic; an exchange
        // without a reply has neither reply field.
        json line = {{"type", "frame"},
                     {"bus", record.nPortNum},
                     {"client", record.client},
                     {"command", FrameHex(record.command)},
                     {"decoded", Decode(record.command, false)},
                     {"result", record.result.nResult}};
        if (record.result.reply) {
            line["reply"] = FrameHex(*record.result.reply);
            line["replyDecoded"] = Decode(*record.result.reply, true);
        }
        for (WsSession* session : sessions) {
            if (session->WantsTraffic()) session->Send(line, true);
        }
    });
}

// Puts the worker's counters and the bus's own into one entry. "timeouts" needs a recorder and the
// frame counters need a frame port, so readers must check that these keys exist, as the stats
// route does before it adds up the time-outs.
json Api::BusStats(int port, const Bus& bus) const {
    WorkerStats own = m_worker.Stats(port);
    json entry = {{"port", port},
                  {"state", BusStateName(bus.State())},
                  {"strayReplies", bus.m_nStrayReplies.load()},
                  {"reopened", bus.m_nReopens.load()},
                  {"exchanges", own.jobs},
                  {"stops", own.stops},
                  {"refusedExchanges", own.refused},
                  {"refusedScans", own.scansRefused},
                  {"maxWaitMs", own.maxWaitMs},
                  {"maxExchangeMs", own.maxRunMs}};
    if (recorder) entry["timeouts"] = recorder->ForBus(port).timeouts->Value();
    auto fp = m_framePorts.find(port);
    if (fp != m_framePorts.end()) {
        const FramePortCounters& c = fp->second->counters;
        entry["refused"] = c.refused.load();
        entry["badChecksum"] = c.badChecksum.load();
        entry["lateReplies"] = c.lateReplies.load();
        entry["orphanReplies"] = c.orphanReplies.load();
        entry["garbageBytes"] = c.garbageBytes.load();
        entry["resyncs"] = c.resyncs.load();
        entry["overruns"] = c.overruns.load();
        entry["cancelledByStop"] = c.cancelled.load();
    }
    return entry;
}

json Api::Clients(int nBus) const {
    // Those with a turn on the bus, and every dashboard, which may command any bus whether or not
    // it has yet.
    std::vector<std::string> connected = m_worker.Clients(nBus);
    for (const WsSession* session : sessions) {
        std::string name = session->Name();
        // A session without a name is left out, and one that already has a turn on the bus is not
        // listed twice.
        if (!name.empty() && std::find(connected.begin(), connected.end(), name) == connected.end())
            connected.push_back(name);
    }
    return m_activity.Clients(nBus, connected);
}

ApiReply Api::Error(unsigned status, const std::string& text) const {
    return {status, {{"error", text}}};
}

// Tells from method and path alone whether a request concerns a bus. Anything but a GET counts,
// and so does a GET with a third part: "/api/buses/1?x=2" does, the list at "/api/buses" and
// "/api/stats" do not.
bool Api::UsesBus(const std::string& method, const std::string& target) {
    if (method != "GET") return true;
    std::vector<std::string> parts = Split(target.substr(0, target.find('?')));
    return parts.size() >= 3 && parts[0] == "api" && parts[1] == "buses";
}

// The entry point for a request: it runs Route and, for a command, wraps done so that the outcome
// is logged and recorded before the answer goes out.
void Api::Dispatch(const ApiRequest& request, ApiDone done) {
    // Every command that can change a module is in the log: who, what, and how it ended.
    bool changes = request.method != "GET" && request.target.find("/scan") == std::string::npos;
    if (!changes) return Route(request, std::move(done));
    std::string who =
        (request.caller ? request.caller->Name() : std::string("?")) + (request.authorized ? " (token)" : "");
    // A parameter file is logged by its parts, each write with its old and new value, not whole.
    const bool file = request.target.find("/parameters/file") != std::string::npos;
    std::string what = request.method + " " + request.target + " " +
                       (file ? std::string("(a parameter file)") : SafeDump(request.body));
    // The reply may come long after this call returns, so the request is captured as a copy and
    // not by reference.
    Route(request, [this, request, who, what, done = std::move(done)](ApiReply reply) {
        std::string result = std::to_string(reply.status);
        if (reply.body.is_object() && reply.body.contains("result"))
            result += " result " + SafeDump(reply.body["result"]);
        if (reply.body.is_object() && reply.body.contains("error"))
            result += " " + SafeDump(reply.body["error"]);
        Audit(who, what, result);
        try {
            RecordCommand(request, reply);
        } catch (const std::exception& e) {
            // The record is lost, never the answer.
            LogAt(LogLevel::warning) << "history: the event of " << what << " not kept: " << e.what();
        }
        done(std::move(reply));
    });
}

// The ids that answered the latest scan of the bus. Modules marked absent are left out here,
// though m_scans still holds them; a bus without a scan gives an empty list.
std::vector<int> Api::KnownModules(int nBus) const {
    std::vector<int> ids;
    auto scan = m_scans.find(nBus);
    if (scan == m_scans.end()) return ids;
    for (const json& module : scan->second) {
        if (!module.value("absent", false)) ids.push_back(module["id"].get<int>());
    }
    return ids;
}

// Turns a finished command into one history event, working from the path, the body and the answer.
// Requests that are no stop, move, homing or parameter change return without an event, and failed
// commands are recorded too, with their status in detail.
void Api::RecordCommand(const ApiRequest& request, const ApiReply& reply) {
    if (!recorder || !recorder->Recording()) return;
    std::string path = request.target.substr(0, request.target.find('?'));
    std::vector<std::string> parts = Split(path);
    CommandEvent event;
    event.who =
        (request.caller ? request.caller->Name() : std::string("?")) + (request.authorized ? " (token)" : "");
    // What the caller sent may be anything, right or wrong: read with checks only.
    const json& body = request.body.is_object() ? request.body : json::object();
    const json& answer = reply.body.is_object() ? reply.body : json::object();
    if (answer.is_object() && answer.contains("result") && answer["result"].is_number_integer())
        event.nResult = answer["result"].get<int>();
    if (reply.status != 200) {
        event.detail = std::to_string(reply.status);
        if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
            event.detail += " " + answer["error"].get<std::string>();
    }
    // Puts its text before what detail already holds, so a relative move that ended with 504 reads
    // "relative; 504".
    auto note = [&event](const std::string& text) {
        event.detail = event.detail.empty() ? text : text + "; " + event.detail;
    };
    // Gives no value for a missing key or another type, so a malformed body is recorded without a
    // number and does not throw.
    auto integer = [](const json& object, const char* key) -> std::optional<int64_t> {
        if (object.is_object() && object.contains(key) && object[key].is_number_integer())
            return object[key].get<int64_t>();
        return std::nullopt;
    };
    if (parts.size() == 2 && parts[1] == "stop") {
        event.kind = EventKind::Stop;
        note("every module found by the scans");
        recorder->Command(event);
        return;
    }
    int nBus = 0, nModule = 0;
    // A module command has at least six parts, as in api, buses, 1, modules, 3, move. Shorter
    // paths, such as a capture on a bus, end here without an event.
    if (parts.size() < 6 || parts[1] != "buses" || parts[3] != "modules" || !ToInt(parts[2], nBus) ||
        !ToInt(parts[4], nModule))
        return;
    event.nBus = nBus;
    event.nModule = nModule;
    const std::string& action = parts[5];
    if (action == "move" && parts.size() == 6) {
        event.kind = EventKind::Move;
        event.newValue = integer(body, "position");
        const bool relative = body.contains("relative") && body["relative"] == true;
        note(relative ? "relative" : "absolute");
    } else if (action == "rotate" && parts.size() == 6) {
        event.kind = EventKind::Move;
        event.newValue = integer(body, "velocity");
        note("rotate");
    } else if (action == "stop" && parts.size() == 6) {
        event.kind = EventKind::Stop;
    } else if (action == "home" && parts.size() == 6) {
        event.kind = EventKind::Home;
    } else if (action == "parameters" && parts.size() >= 7) {
        // Parameter puts the name in its answer only when it was asked by name. For a number or a
        // failed lookup the text from the path is kept, so a write to parameters/4 is recorded
        // under "4".
        event.parameter = answer.is_object() && answer.contains("name") && answer["name"].is_string()
                              ? answer["name"].get<std::string>()
                              : parts[6];
        if (parts.size() == 7 && request.method == "PUT") {
            event.kind = EventKind::ParameterWrite;
            event.newValue = integer(body, "value");
            // "previous" comes from the read that Parameter sends ahead of a write while the
            // recorder is recording. Without it the event has no old value.
            event.oldValue = integer(answer, "previous");
        } else if (parts.size() == 8 && parts[7] == "store") {
            event.kind = EventKind::Store;
        } else if (parts.size() == 8 && parts[7] == "restore") {
            event.kind = EventKind::ParameterWrite;
            // A restore names no value in its body; the new value is the one in the module's
            // reply.
            event.newValue = integer(answer, "value");
            note("restored from the module's memory");
        } else {
            return;
        }
    } else {
        return;
    }
    recorder->Command(event);
}

// Goes from the general to the particular: path, method, body and token are checked first, then
// the resources without a bus, then those under one bus. The order decides which error a bad
// request gets, and later branches count on the earlier checks. Most answers come at once; those
// that need the bus hand done on.
void Api::Route(const ApiRequest& request, ApiDone done) {
    const std::string& method = request.method;
    const json& body = request.body;
    bool authorized = request.authorized;
    std::string path = request.target;
    std::string query;
    size_t mark = path.find('?');
    if (mark != std::string::npos) {
        query = path.substr(mark + 1);
        path.resize(mark);
    }
    std::vector<std::string> parts = Split(path);
    if (parts.size() < 2 || parts[0] != "api") return done(Error(404, "no such resource"));
    if (method != "GET" && method != "POST" && method != "PUT") return done(Error(405, "GET, POST or PUT"));
    if (!body.is_object()) return done(Error(400, "body: a JSON object"));
    const std::string& what = parts[1];
    bool command = method != "GET";
    // Scans only read; everything else that is not a GET changes something on the bus.
    bool scan = parts.size() == 4 && parts[3] == "scan";
    // Needs parts and scan from above. A scan goes on without the token and is limited in Scan
    // instead; for the other commands this is the check they pass, so code below need not repeat
    // it.
    if (command && !scan && !authorized) return done(Error(403, "read-only without the token"));

    if (what == "info" && parts.size() == 2) {
        return done(
            {200,
             {{"name", "orvod"},
              {"version", std::to_string(ORVO_VERSION_MAJOR) + "." + std::to_string(ORVO_VERSION_MINOR) +
                              "." + std::to_string(ORVO_VERSION_PATCH)},
              {"authorized", authorized},
              {"tokenRequired", !m_access.token.empty()},
              {"history", recorder != nullptr && recorder->Store() != nullptr}}});
    }
    if (what == "parameters" && parts.size() == 2) {
        json list = json::array();
        for (const ParameterName& p : ParameterNames()) {
            list.push_back(ParameterJson(p));
        }
        json fields = json::array();
        json values = json::array();
        for (const StatusField& f : StatusFields()) {
            fields.push_back(f.name);
            values.push_back({{"name", f.name}, {"unit", f.unit}, {"meaning", f.meaning}});
        }
        // The status values' units by name, from the same table, for pages that show them.
        json units = json::object();
// The shared table is included a second time with a different macro, so this pass picks out the
// status values, where ParameterNames picks out the parameters. The header has to bear either
// macro being undefined.
#define ORVO_STATUS_VALUE(name, member, unit, meaning) units[#name] = unit;
#include "OrvoParameters.h"
#undef ORVO_STATUS_VALUE
        return done({200,
                     {{"parameters", list},
                      {"statusFields", fields},
                      {"statusValues", values},
                      {"statusUnits", units}}});
    }
    if (what == "stats" && parts.size() == 2) {
        // The mean is written as 0.0 until there has been an exchange, because it is a division by
        // the number of jobs.
        WorkerStats stats = m_worker.Stats();
        json buses = json::array();
        uint64_t allTimeouts = 0;
        for (auto& [port, bus] : m_buses) {
            json entry = BusStats(port, *bus);
            if (entry.contains("timeouts")) allTimeouts += entry["timeouts"].get<uint64_t>();
            buses.push_back(entry);
        }
        return done({200,
                     {{"exchanges", stats.jobs},
                      {"maxWaitMs", stats.maxWaitMs},
                      {"meanWaitMs", stats.jobs ? stats.totalWaitMs / stats.jobs : 0.0},
                      {"maxExchangeMs", stats.maxRunMs},
                      {"timeouts", allTimeouts},
                      {"buses", buses}}});
    }
    if (what == "plant" && parts.size() == 3 && parts[2] == "trends" && method == "GET") {
        if (!plantTrends)
            return done(Error(404, "no trends: start orvod with --mqtt-plant and --mqtt-plant-db"));
        return plantTrends(query, std::move(done));
    }
    if (what == "plant" && parts.size() == 2 && method == "GET") {
        if (!plant)
            return done(Error(404, "not following a plant: start orvod with --mqtt URL --mqtt-plant"));
        return done({200, plant()});
    }
    if (what == "stop" && parts.size() == 2 && method == "POST") return StopAll(request.caller, done);
    if (what == "history") return HistoryRoute(request, parts, query, done);
    if (what != "buses") return done(Error(404, "no such resource"));
    if (parts.size() == 2 && method == "GET") {
        json list = json::array();
        for (auto& [port, bus] : m_buses) {
            json entry = {{"port", port},
                          {"device", bus->Config().device},
                          {"baud", bus->Config().nBaud},
                          {"state", BusStateName(bus->State())}};
            auto fp = m_framePorts.find(port);
            if (fp != m_framePorts.end()) entry["framePort"] = fp->second->LocalPort();
            auto scan = m_scans.find(port);
            // A bus not scanned yet gives an empty list and not null, so pages can loop over
            // modules without a check.
            entry["modules"] = scan != m_scans.end() ? json(scan->second) : json::array();
            // Who set each module moving (empty: its client has gone and the policy left it).
            json moving = json::array();
            for (const auto& [id, motion] : bus->Moving())
                moving.push_back(
                    {{"module", id}, {"owner", motion.owner}, {"kind", MotionKindName(motion.kind)}});
            entry["moving"] = moving;
            entry["departed"] = DepartedName(bus->DepartedPolicy());
            list.push_back(entry);
        }
        return done({200, list});
    }
    int nBus = 0;
    // From here on nBus is a key of m_buses, so the lookups with [] below find a bus and do not
    // insert a null pointer.
    if (parts.size() < 3 || !ToInt(parts[2], nBus) || !m_buses.count(nBus))
        return done(Error(404, "no such bus"));
    if (parts.size() == 3 && method == "GET") {
        // The bus at a glance: its state and counters, the modules its scans found with what they
        // have been through, and its clients.
        Bus* bus = m_buses[nBus];
        json modules = json::array();
        json activity = m_activity.Modules(nBus);
        std::vector<json> known = m_scans[nBus];
        // Each module is copied, so the activity goes into the answer and not into m_scans. Where
        // both have a field, the one from the activity wins; modules seen only in the activity do
        // not appear.
        for (json module : known) {
            for (const json& seen : activity) {
                if (seen["id"] != module["id"]) continue;
                for (auto& [key, value] : seen.items()) module[key] = value;
            }
            modules.push_back(module);
        }
        return done({200,
                     {{"port", nBus},
                      {"device", bus->Config().device},
                      {"baud", bus->Config().nBaud},
                      {"state", BusStateName(bus->State())},
                      {"stats", BusStats(nBus, *bus)},
                      {"modules", modules},
                      {"clients", Clients(nBus)}}});
    }
    if (parts.size() == 4 && parts[3] == "clients" && method == "GET")
        return done({200, {{"bus", nBus}, {"clients", Clients(nBus)}}});
    if (parts.size() == 4 && parts[3] == "scan" && method == "POST") {
        JsonArgs args(body);
        // At most 255 ids, as the id is one byte in a frame; 16 is the preset number.
        int nMax = 16;
        if (!args.Integer("max", 1, 255, nMax)) return done(Error(400, args.Error()));
        return Scan(request.caller, nBus, nMax, done);
    }
    if (parts.size() == 4 && parts[3] == "capture" && method == "POST") return CaptureRoute(nBus, body, done);
    int nModule = 0;
    // Has to come before the general module route, which would take "file" for the name of a
    // parameter.
    if (parts.size() == 7 && parts[3] == "modules" && ToInt(parts[4], nModule) && nModule >= 0 &&
        nModule <= 255 && parts[5] == "parameters" && parts[6] == "file")
        return ParameterFile(request, nBus, nModule, query, done);
    if (parts.size() >= 5 && parts[3] == "modules" && ToInt(parts[4], nModule) && nModule >= 0 &&
        nModule <= 255) {
        std::vector<std::string> rest(parts.begin() + 5, parts.end());
        // A kind in the query overrides the one in the body: a PUT to parameters/4?kind=global
        // with {"value":5} is handled as {"value":5,"kind":"global"}. A GET can name its kind in
        // this way.
        json merged = body;
        if (!query.empty()) {
            std::string kind = QueryValue(query, "kind");
            if (!kind.empty()) merged["kind"] = kind;
        }
        return ModuleRoute(request, nBus, nModule, rest, merged, done);
    }
    done(Error(404, "no such resource"));
}

// Looks for modules in two rounds: an alive probe to ids 1 to nMax, then a firmware query to those
// that answered. The result replaces the bus's list in m_scans, while the answer holds only the
// modules found this time.
void Api::Scan(const std::shared_ptr<Caller>& caller, int nBus, int nMax, ApiDone done) {
    if (m_buses[nBus]->State() != BusState::Up)
        return done(Error(503, "the bus is down: reopening its device"));
    // Scans hold a bus for a time-out per silent id: those of callers without the token are few.
    auto scanner = caller->On(nBus);
    if (!m_worker.BeginScan(scanner)) return done(Error(429, "too many scans without the token: try later"));
    // From here done also ends the scan in the worker's count, so the later branches must answer
    // through this wrapped done; calling the original would leave the scan counted as running.
    done = [this, scanner, done](ApiReply reply) {
        m_worker.EndScan(scanner);
        done(std::move(reply));
    };
    std::vector<Frame> probes;
    for (int id = 1; id <= nMax; ++id)
        probes.push_back(frames::IsModuleAlive(nBus, static_cast<uint8_t>(id)));
    // Held weakly, so that a scan under way does not keep a departed caller and its requesters
    // alive; the second round checks that the caller is still there.
    std::weak_ptr<Caller> weakCaller = caller;
    RunFrames(nBus, caller, probes, [this, nBus, weakCaller, done](std::vector<ExchangeResult> results) {
        std::vector<int> found;
        for (size_t i = 0; i < results.size(); ++i) {
            // Results come in the order of the probes, so index 4 belongs to id 5. A module counts
            // as found only if the reply also carries that id as its value.
            int id = static_cast<int>(i) + 1;
            if (results[i].nResult == ORVO_SUCCESS && results[i].reply && FrameValue(*results[i].reply) == id)
                found.push_back(id);
        }
        std::vector<Frame> versions;
        for (int id : found) versions.push_back(frames::FirmwareVersion(nBus, static_cast<uint8_t>(id)));
        auto caller = weakCaller.lock();
        if (!caller) return done(Error(503, "the caller has gone"));
        // With nothing found there are no frames to send, and RunFrames calls back at once with an
        // empty list.
        RunFrames(nBus, caller, versions, [this, nBus, found, done](std::vector<ExchangeResult> replies) {
            std::vector<json> modules;
            for (size_t i = 0; i < found.size(); ++i) {
                std::string version;
                // A module that answered the probe but not this query stays in the list, with an
                // empty version.
                if (i < replies.size() && replies[i].reply) version = frames::VersionText(*replies[i].reply);
                modules.push_back({{"id", found[i]}, {"version", version}});
            }
            // The bus may have been removed while the scan ran. The answer is still given, but
            // m_scans is left alone, since [] would bring back the entry that SetBuses erased.
            if (!m_buses.count(nBus)) return done({200, {{"bus", nBus}, {"modules", modules}}});
            // A module that missed this scan is kept, marked absent, and probed again by the next
            // scan: one lost reply does not forget it.
            std::vector<json> known = modules;
            for (const json& before : m_scans[nBus]) {
                const int id = before["id"].get<int>();
                if (std::find(found.begin(), found.end(), id) != found.end()) continue;
                json absent = before;
                absent["absent"] = true;
                known.push_back(absent);
            }
            // Found and absent modules were appended one group after the other; sorting by id
            // gives the views a steady order.
            std::sort(known.begin(), known.end(),
                      [](const json& a, const json& b) { return a["id"] < b["id"]; });
            m_scans[nBus] = known;
            done({200, {{"bus", nBus}, {"modules", modules}}});
        });
    });
}

// Stops the modules known from scans on the buses in parallel, one RunFrames chain for each bus,
// and answers once when the last chain has ended. A bus that was never scanned has no ids here and
// gets no frame.
void Api::StopAll(const std::shared_ptr<Caller>& caller, ApiDone done) {
    auto remaining = std::make_shared<size_t>(0);
    auto stopped = std::make_shared<json>(json::array());
    std::vector<std::pair<int, std::vector<Frame>>> work;
    for (auto& [port, bus] : m_buses) {
        std::vector<Frame> frames;
        // Modules marked absent are included: one that missed a scan may still be turning.
        for (const json& module : m_scans[port])
            frames.push_back(frames::Stop(port, module["id"].get<uint8_t>()));
        if (!frames.empty()) work.push_back({port, frames});
    }
    if (work.empty()) return done({200, {{"stopped", json::array()}}});
    *remaining = work.size();
    // remaining holds the full number before the first chain starts, because a refused chain calls
    // back at once. With two buses it goes from 2 to 1 and not to 0, so the answer waits for the
    // second.
    for (auto& [port, frames] : work) {
        int bus = port;
        std::vector<Frame> sent = frames;
        RunFrames(
            bus, caller, frames, [bus, sent, remaining, stopped, done](std::vector<ExchangeResult> results) {
                for (size_t i = 0; i < sent.size(); ++i) {
                    // The id is taken from byte 0 of the frame that was sent. Where the results
                    // are fewer than the frames, the module is reported as timed out and not left
                    // out.
                    stopped->push_back({{"bus", bus},
                                        {"module", sent[i][0]},
                                        {"result", i < results.size() ? results[i].nResult : ORVO_TIMEOUT}});
                }
                if (--*remaining == 0) done({200, {{"stopped", *stopped}}});
            });
    }
}

// Serves what follows the module number in the path. rest holds those parts, so
// "parameters/4/store" arrives as three; body already has the kind from the query merged in.
void Api::ModuleRoute(const ApiRequest& request, int nBus, int nModule, const std::vector<std::string>& rest,
                      const json& body, ApiDone done) {
    const std::string& method = request.method;
    const uint8_t id = static_cast<uint8_t>(nModule);
    // Sends a single frame and answers with its result, which is enough for move, rotate, stop and
    // home. It owns copies of the caller and of done, so it stays valid until the reply comes.
    auto one = [this, nBus, caller = request.caller, done](Frame frame) {
        RunFrames(nBus, caller, {frame}, [done](std::vector<ExchangeResult> results) {
            ExchangeResult result = results.empty() ? ExchangeResult{} : results[0];
            done({HttpStatusFor(result.nResult), ResultBody(result)});
        });
    };
    JsonArgs args(body);
    std::string action = rest.empty() ? "" : rest[0];
    if (action == "parameters") {
        std::string kind;
        if (!args.String("kind", kind, false, 16, {"axis", "global"})) return done(Error(400, args.Error()));
        std::string key = rest.size() > 1 ? rest[1] : "";
        std::string sub = rest.size() > 2 ? rest[2] : "";
        if (rest.size() > 3) return done(Error(404, "no such resource"));
        return Parameter(request, nBus, nModule, key, kind, sub, body, done);
    }
    if (rest.size() > 1) return done(Error(404, "no such resource"));
    if (action == "status" && method == "GET") {
        auto io = &m_io;
        auto requester = request.caller->On(nBus);
        Bus* bus = m_buses[nBus];
        int port = bus->Config().nPortNum;
        int timeoutMs = static_cast<int>(bus->m_nTimeoutMs);
        // Checked before the job is queued, so a bus that is down answers now and not after a
        // wait.
        if (bus->State() != BusState::Up) return done(Error(503, "the bus is down: reopening its device"));
        Recorder* seen = recorder;
        // Asks through the library's own status call and not through RunFrames. The time-out is
        // set in the same job as the query, so another job on this bus cannot change it in
        // between. The bus and the recorder are bare pointers here and must outlive the job.
        m_worker.Submit(requester, [io, bus, port, timeoutMs, id, done, seen, nBus] {
            bus->DrainQueue();
            ORVOTech_QDRV_SetTimeout(port, timeoutMs);
            // Zeroed first, so that the fields have defined values when the call fails; result
            // tells whether they mean anything.
            tagMotorStatus status{};
            int code = ORVOTech_QDRV_GetAllStatus(port, id, &status);
            if (code == ORVO_SUCCESS && seen) seen->StatusSeen(nBus, id);
            json fields = json::object();
            for (const StatusField& field : StatusFields()) fields[field.name] = status.*(field.member);
            boost::asio::post(*io, [done, code, fields] {
                done({HttpStatusFor(code), {{"result", code}, {"status", fields}}});
            });
        });
        return;
    }
    if (method != "POST") return done(Error(405, "use POST"));
    if (action == "move") {
        int32_t position = 0;
        bool relative = false;
        // Both arguments are read before the one check of Ok, which covers a bad position as well
        // as a bad relative.
        args.Integer("position", INT32_MIN, INT32_MAX, position, true);
        args.Boolean("relative", relative);
        if (!args.Ok()) return done(Error(400, args.Error()));
        return one(relative ? frames::MoveRelative(nBus, id, position)
                            : frames::MoveAbsolute(nBus, id, position));
    }
    if (action == "rotate") {
        // The speed travels as a magnitude with the direction in the command: -INT32_MIN has none.
        int32_t velocity = 0;
        if (!args.Integer("velocity", -INT32_MAX, INT32_MAX, velocity, true))
            return done(Error(400, args.Error()));
        // -500 is sent as rotate left with 500, and 0 goes out as rotate right with 0.
        return one(velocity >= 0 ? frames::RotateRight(nBus, id, velocity)
                                 : frames::RotateLeft(nBus, id, -velocity));
    }
    if (action == "stop") return one(frames::Stop(nBus, id));
    if (action == "home") return one(frames::StartRefSearch(nBus, id));
    done(Error(404, "no such resource"));
}

// Reads the whole table when key is empty, otherwise resolves key to a number and a kind and then
// reads, writes, stores or restores that one parameter. The answer repeats the number and kind
// that were used, so a caller that gave a name sees what it stood for.
void Api::Parameter(const ApiRequest& request, int nBus, int nModule, const std::string& key,
                    const std::string& kind, const std::string& action, const json& body, ApiDone done) {
    const std::string& method = request.method;
    const uint8_t id = static_cast<uint8_t>(nModule);
    if (key.empty()) {
        if (method != "GET") return done(Error(405, "use GET"));
        // One read for each row of the table, each a turn of its own on the bus, so a full list
        // takes many exchanges and other clients can come in between.
        std::vector<Frame> frames;
        for (const ParameterName& p : ParameterNames()) {
            bool global = std::string(p.kind) == "global";
            frames.push_back(frames::GetParam(nBus, id, global, static_cast<uint8_t>(p.number)));
        }
        RunFrames(nBus, request.caller, frames, [done](std::vector<ExchangeResult> results) {
            json list = json::array();
            const auto& names = ParameterNames();
            // Stops at the shorter list: if the bus is gone the results are empty, and the answer
            // is an empty list with status 200. A parameter that could not be read keeps its row,
            // with the failing result and a null value.
            for (size_t i = 0; i < names.size() && i < results.size(); ++i) {
                json row = ParameterJson(names[i]);
                row["result"] = results[i].nResult;
                row["value"] =
                    results[i].nResult == ORVO_SUCCESS ? json(FrameValue(*results[i].reply)) : json();
                list.push_back(row);
            }
            done({200, list});
        });
        return;
    }
    // A name from the shared table, or a number with kind axis (the default) or global.
    int number = -1;
    std::string resolvedKind = kind.empty() ? "axis" : kind;
    std::string name;
    // A key that reads as a number is not looked up, so parameters missing from the table can be
    // reached too; name then stays empty and the answer has no "name".
    if (ToInt(key, number)) {
        if (number < 0 || number > 255) return done(Error(400, "parameter: a number from 0 to 255"));
    } else {
        for (const ParameterName& p : ParameterNames()) {
            // The first matching row wins. Without a kind the row supplies it; with one, a name
            // that exists only in the other kind ends in the 404 below.
            if (key == p.name && (kind.empty() || kind == p.kind)) {
                number = p.number;
                resolvedKind = p.kind;
                name = p.name;
                break;
            }
        }
        if (number < 0) return done(Error(404, "no parameter named " + key));
    }
    bool global = resolvedKind == "global";
    uint8_t type = static_cast<uint8_t>(number);
    Frame frame;
    if (action.empty() && method == "GET") {
        frame = frames::GetParam(nBus, id, global, type);
    } else if (action.empty() && method == "PUT") {
        JsonArgs args(body);
        int32_t value = 0;
        if (!args.Integer("value", INT32_MIN, INT32_MAX, value, true)) return done(Error(400, args.Error()));
        frame = frames::SetParam(nBus, id, global, type, value);
        if (recorder && recorder->Recording()) {
            // The value it had, read just before, for the history's record of the change.
            std::vector<Frame> both = {frames::GetParam(nBus, id, global, type), frame};
            RunFrames(nBus, request.caller, both,
                      [done, number, resolvedKind, name](std::vector<ExchangeResult> results) {
                          // Two frames went out, so the outcome of the write is the second result.
                          // Status and value come from it alone.
                          ExchangeResult result = results.size() == 2 ? results[1] : ExchangeResult{};
                          json reply = ResultBody(result);
                          reply["number"] = number;
                          reply["kind"] = resolvedKind;
                          if (!name.empty()) reply["name"] = name;
                          // A failed read only leaves "previous" out: the write was sent
                          // regardless, and its own result decides the status.
                          if (!results.empty() && results[0].nResult == ORVO_SUCCESS && results[0].reply)
                              reply["previous"] = FrameValue(*results[0].reply);
                          done({HttpStatusFor(result.nResult), reply});
                      });
            return;
        }
    } else if (action == "store" && method == "POST") {
        frame = frames::StoreParam(nBus, id, global, type);
    } else if (action == "restore" && method == "POST") {
        frame = frames::RestoreParam(nBus, id, global, type);
    } else {
        return done(Error(405, "GET or PUT a parameter, POST store or restore"));
    }
    RunFrames(nBus, request.caller, {frame},
              [done, number, resolvedKind, name](std::vector<ExchangeResult> results) {
                  ExchangeResult result = results.empty() ? ExchangeResult{} : results[0];
                  json reply = ResultBody(result);
                  reply["number"] = number;
                  reply["kind"] = resolvedKind;
                  if (!name.empty()) reply["name"] = name;
                  done({HttpStatusFor(result.nResult), reply});
              });
}

}  // namespace orvod

namespace orvod {

// Starts or ends the recording of a bus's frames in the history. It needs an open store and
// refuses keys it does not know, so a misspelt "seconds" is an error and does not silently give
// the preset 600.
void Api::CaptureRoute(int nBus, const json& body, ApiDone done) {
    if (!recorder || !recorder->Store())
        return done(Error(404, "the history is off: no capture can be kept"));
    JsonArgs args(body);
    bool on = false;
    int64_t seconds = 600;
    args.OnlyKeys({"on", "seconds"});
    args.Boolean("on", on, true);
    args.Integer("seconds", 1, 7 * 86400, seconds);
    if (!args.Ok()) return done(Error(400, args.Error()));
    // The end is an absolute time in milliseconds: 600 seconds give now plus 600000. 0 is passed
    // to switch the capture off, and the answer then has null for "until".
    const int64_t untilMs = on ? HistoryNowMs() + seconds * 1000 : 0;
    recorder->Capture(nBus, untilMs);
    json reply = {{"bus", nBus}, {"on", on}};
    reply["until"] = on ? json(untilMs) : json();
    done({200, reply});
}

// Serves the history's state, samples, events and traffic, for GET only. The sections read their
// arguments from one JsonArgs over the query, check Ok once before they ask the store, and answer
// without using the bus.
void Api::HistoryRoute(const ApiRequest& request, const std::vector<std::string>& parts,
                       const std::string& query, ApiDone done) {
    if (request.method != "GET") return done(Error(405, "use GET"));
    if (parts.size() > 3) return done(Error(404, "no such resource"));
    History* history = recorder ? recorder->Store() : nullptr;
    if (!history)
        return done(Error(404, "the history is off (--history off, or its file could not be opened)"));
    const std::string sub = parts.size() == 3 ? parts[2] : "";
    const json fields = QueryObject(query);
    JsonArgs args(fields, "query");
    std::string format = "json";
    const int64_t now = HistoryNowMs();
    // Fills in a time range in milliseconds. Without "to" it ends just after now, and without
    // "from" it starts defaultSpan earlier: with a span of one hour, to=7200000 alone gives
    // from=3600000. The limit of half of INT64_MAX leaves room for sums on these times.
    auto range = [&](int64_t& from, int64_t& to, int64_t defaultSpan) {
        to = now + 1;
        args.Integer("to", 0, INT64_MAX / 2, to);
        from = to - defaultSpan;
        args.Integer("from", 0, INT64_MAX / 2, from);
        // The order is checked only when both values were read properly, so that an earlier error
        // is the one reported.
        if (args.Ok() && from >= to) args.Fail("from", "before to");
    };
    // Sends text in place of a JSON body; the file name is what the client is offered to save it
    // under.
    auto csv = [&](std::string text, const std::string& name) {
        ApiReply reply;
        reply.text = std::move(text);
        reply.contentType = "text/csv; charset=utf-8";
        reply.fileName = name;
        done(std::move(reply));
    };
    std::string error;
    if (sub.empty()) {
        // The state takes no arguments, so an unknown one is refused here as in the other
        // sections.
        if (!args.OnlyKeys({})) return done(Error(400, args.Error()));
        HistoryStats stats = history->Stats();
        json buses = json::object();
        for (auto& [port, bus] : m_buses)
            buses[std::to_string(port)] = {{"rate", history->SampleRate(port, -1)}};
        return done({200,
                     {{"path", history->Path()},
                      {"notice", history->Notice()},
                      {"recording", stats.recording},
                      {"stopReason", stats.stopReason},
                      {"queued", stats.queued},
                      {"written", stats.written},
                      {"dropped", stats.dropped},
                      {"batches", stats.batches},
                      {"lagSeconds", stats.lagSeconds},
                      {"databaseBytes", stats.databaseBytes},
                      {"resumeAttempts", stats.resumeAttempts},
                      {"retention",
                       {{"maxAgeSeconds", history->Options().maxAge.count()},
                        {"maxBytes", history->Options().maxBytes}}},
                      {"buses", buses}}});
    }
    if (sub == "samples") {
        SampleQuery q;
        std::string fieldList;
        int64_t points = 1000;
        args.OnlyKeys({"bus", "module", "fields", "from", "to", "points", "format"});
        args.Integer("bus", 0, 255, q.nBus, true);
        args.Integer("module", 0, 255, q.nModule, true);
        args.String("fields", fieldList);
        // Without a range the samples cover the last hour.
        range(q.fromMs, q.toMs, 3600 * 1000);
        args.Integer("points", 1, 100000, points);
        args.String("format", format, false, 8, {"json", "csv"});
        if (!args.Ok()) return done(Error(400, args.Error()));
        q.maxPoints = static_cast<size_t>(points);
        if (!fieldList.empty()) q.fields = SplitList(fieldList);
        SampleSeries series;
        // The numbers have been checked by now; what the store still refuses is reported against
        // "fields".
        if (!history->QuerySamples(q, series, error)) return done(Error(400, "fields: " + error));
        if (format == "csv")
            return csv(SamplesCsv(series), "orvod-bus" + std::to_string(q.nBus) + "-module" +
                                               std::to_string(q.nModule) + "-" + std::to_string(q.fromMs) +
                                               ".csv");
        json buckets = json::array();
        for (const SampleBucket& bucket : series.buckets) {
            json min = json::array(), max = json::array();
            // min and max run parallel to the list of fields, so a field without a value in this
            // bucket needs its null to keep the later ones in place.
            for (size_t i = 0; i < bucket.min.size(); ++i) {
                min.push_back(Maybe(bucket.min[i]));
                max.push_back(Maybe(bucket.max[i]));
            }
            buckets.push_back({{"t", bucket.startMs},
                               {"first", bucket.firstMs},
                               {"last", bucket.lastMs},
                               {"count", bucket.count},
                               {"min", min},
                               {"max", max}});
        }
        return done({200,
                     {{"fields", series.fields},
                      {"units", series.units},
                      {"bucketMs", series.bucketMs},
                      {"buckets", buckets}}});
    }
    if (sub == "events") {
        EventQuery q;
        int64_t from = 0, to = 0, limit = 10000;
        std::string kinds, who;
        args.OnlyKeys({"from", "to", "bus", "module", "kind", "who", "limit", "format"});
        // Unlike samples, events have no preset range: an end that is not given stays unset in the
        // query, which is why Has is asked before each value is read.
        if (args.Has("from")) {
            args.Integer("from", 0, INT64_MAX / 2, from);
            q.fromMs = from;
        }
        if (args.Has("to")) {
            args.Integer("to", 0, INT64_MAX / 2, to);
            q.toMs = to;
        }
        // The order can only be wrong when both ends are given; one open end passes.
        if (args.Ok() && q.fromMs && q.toMs && *q.fromMs >= *q.toMs) args.Fail("from", "before to");
        if (args.Has("bus")) {
            int bus = 0;
            args.Integer("bus", 0, 255, bus);
            q.nBus = bus;
        }
        if (args.Has("module")) {
            int module = 0;
            args.Integer("module", 0, 255, module);
            q.nModule = module;
        }
        args.String("kind", kinds);
        if (args.Has("who")) {
            args.String("who", who, false, 256);
            q.who = who;
        }
        args.Integer("limit", 1, 100000, limit);
        args.String("format", format, false, 8, {"json", "csv"});
        if (args.Ok() && !kinds.empty()) {
            q.kinds = SplitList(kinds);
            // Stops at the first unknown kind and lists the known ones in the error, so that the
            // caller can correct the request without other help.
            for (const std::string& kind : q.kinds) {
                if (!EventKindFromName(kind)) {
                    std::string known;
                    for (const std::string& k : EventKindNames()) known += (known.empty() ? "" : ", ") + k;
                    args.Fail("kind", "unknown kind " + kind + " (" + known + ")");
                    break;
                }
            }
        }
        if (!args.Ok()) return done(Error(400, args.Error()));
        q.limit = static_cast<size_t>(limit);
        std::vector<Event> events;
        if (!history->QueryEvents(q, events, error)) return done(Error(400, error));
        if (format == "csv") return csv(EventsCsv(events), "orvod-events.csv");
        json list = json::array();
        // Bus, module, result and the old and new values can be missing from an event, and Maybe
        // writes them as null; the text fields are written as they are.
        for (const Event& event : events) {
            list.push_back({{"id", event.id},
                            {"t", event.timeMs},
                            {"kind", EventKindName(event.kind)},
                            {"bus", Maybe(event.nBus)},
                            {"module", Maybe(event.nModule)},
                            {"who", event.who},
                            {"result", Maybe(event.nResult)},
                            {"parameter", event.parameter},
                            {"old", Maybe(event.oldValue)},
                            {"new", Maybe(event.newValue)},
                            {"detail", event.detail}});
        }
        return done({200, {{"events", list}}});
    }
    if (sub == "traffic") {
        TrafficQuery q;
        int64_t limit = 10000;
        args.OnlyKeys({"bus", "from", "to", "limit"});
        args.Integer("bus", 0, 255, q.nBus, true);
        range(q.fromMs, q.toMs, 3600 * 1000);
        args.Integer("limit", 1, 100000, limit);
        if (!args.Ok()) return done(Error(400, args.Error()));
        q.limit = static_cast<size_t>(limit);
        std::vector<TrafficFrame> frames;
        if (!history->QueryTraffic(q, frames, error)) return done(Error(400, error));
        json list = json::array();
        for (const TrafficFrame& frame : frames) {
            // An exchange that got no reply was stored with empty bytes and is written as null, so
            // it cannot be mistaken for a frame.
            list.push_back({{"id", frame.id},
                            {"t", frame.timeMs},
                            {"bus", frame.nBus},
                            {"client", frame.client},
                            {"command", HexBytes(frame.command)},
                            {"reply", frame.reply.empty() ? json() : json(HexBytes(frame.reply))},
                            {"result", frame.nResult}});
        }
        return done({200, {{"frames", list}}});
    }
    done(Error(404, "no such resource"));
}

}  // namespace orvod
