// A module's parameters as a file, in the format orvoctl and the Python binding read and write:
// GET .../parameters/file downloads it; POST .../parameters/file checks a whole file, shows what it
// would change (dry_run) or writes the settings that differ, reads every setting back and, when
// asked, stores them. Each write is in the audit log with its old and new value.
#include <algorithm>
#include <memory>

#include "Api.h"
#include "JsonArgs.h"
#include "Log.h"
#include "ModuleFrames.h"
#include "OrvoMotionApi.h"
#include "Recorder.h"
#include "params_file.h"

namespace orvod {

using nlohmann::json;
using ParamAccess = orvo_params::Access;
using orvo_params::Bank;
using orvo_params::ParamInfo;

namespace {

// Puts bank, number and name in one text for errors and audit lines: number 5 named speed gives
// the bank's name, then "5 (speed)".
std::string Label(const ParamInfo& param) {
    return std::string(orvo_params::BankName(param.bank)) + " " + std::to_string(param.number) + " (" +
           param.name + ")";
}

// The two codes for a bus that is down and a refused caller are answered first. For the rest the
// library's meaning is used, and a code it has no text for is shown by its number, so the result
// is never an empty pointer turned into a string.
std::string ResultText(int nResult) {
    if (nResult == kResultBusDown) return "the bus is down";
    if (nResult == kResultRefused) return "refused: the caller has too much queued";
    const char* meaning = OrvoResultMeaning(nResult);
    return meaning ? std::string(meaning) : "module status " + std::to_string(nResult);
}

// The first read, the read back and the download all build their frames here. The flag tells the
// global bank from the other, and the number is sent as one byte.
Frame GetFrame(int nBus, uint8_t id, const ParamInfo& param) {
    return frames::GetParam(nBus, id, param.bank == Bank::Global, static_cast<uint8_t>(param.number));
}

// Starting from json::array() makes an empty list come out as [] and not as null.
json Names(const std::vector<const ParamInfo*>& params) {
    json list = json::array();
    for (const ParamInfo* param : params) list.push_back(param->name);
    return list;
}

// True only for a bare key, key=1 or key=true; store=0 or store=yes counts as not set. In
// "store=1&dry_run" the first pair ends at index 7, the search goes on at 8, and "dry_run" matches
// as the last pair.
bool QueryFlag(const std::string& query, const std::string& key) {
    // The bound takes in query.size() itself: an empty query or a trailing & gives one empty pair,
    // which matches no key, and the next step ends the loop.
    for (size_t at = 0; at <= query.size();) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(at, end - at);
        if (pair == key || pair == key + "=1" || pair == key + "=true") return true;
        at = end + 1;
    }
    return false;
}

// One load from its check to its end, carried from one turn on the bus to the next.
struct FileLoad {
    int bus = 0;
    uint8_t id = 0;
    std::string who;
    bool store = false;
    bool dryRun = false;
    // Owns the entries that settings and changes point into, so its list must not grow or be
    // replaced once those are filled.
    orvo_params::ParamsFile file;
    std::vector<const orvo_params::Entry*> settings;  // what is read, compared and read back
    json skipped = json::array();                     // what is never written, and why
    // One setting whose value in the module differs from the file's. old is the value read before
    // the first write, and written turns true only after the module has answered the write with
    // success.
    struct Change {
        const orvo_params::Entry* entry;
        int32_t old;
        bool written = false;
    };
    std::vector<Change> changes;
    // Settings that already had the file's value: they are not written, but they are read back and
    // stored with the others.
    int unchanged = 0;
    // The parameters of the changes marked written, in the order they were written.
    std::vector<const ParamInfo*> written;

    json ChangesJson() const {
        json list = json::array();
        for (const Change& change : changes)
            list.push_back({{"kind", orvo_params::BankName(change.entry->param->bank)},
                            {"name", change.entry->param->name},
                            {"number", change.entry->param->number},
                            {"unit", change.entry->param->unit},
                            {"old", change.old},
                            {"new", change.entry->value},
                            {"written", change.written}});
        return list;
    }
    // The part that the load's replies share from the first read on; callers add error, verified
    // and the like. nResult is the exchange that ended the load, or success. In a dry run written
    // is empty and each change says written false.
    json Body(int nResult) const {
        return {{"result", nResult},      {"bus", bus},         {"module", id},
                {"dryRun", dryRun},       {"store", store},     {"changes", ChangesJson()},
                {"unchanged", unchanged}, {"skipped", skipped}, {"written", Names(written)}};
    }
};

}  // namespace

// Checks the request and the whole file before any frame goes out, then reads the present values
// and compares them. The rest happens in callbacks, which hand the shared FileLoad from
// WriteParameterChanges to ReadParametersBack; each path ends by calling done with one reply.
void Api::ParameterFile(const ApiRequest& request, int nBus, int nModule, const std::string& query,
                        ApiDone done) {
    const uint8_t id = static_cast<uint8_t>(nModule);
    if (request.method == "GET") return SaveParameterFile(request, nBus, id, done);
    if (request.method != "POST") return done(Error(405, "GET the file, or POST one to load it"));

    // The body is the file itself, with "store" beside its keys (a reader ignores keys it does not
    // know), or {"file": {...}, "store": bool, "dry_run": bool}; dry_run=1 and store=1 in the query
    // do the same.
    const json& body = request.body;
    // A body with a "format" key is taken as the file itself, even if it also has a key named
    // "file".
    const bool wrapped = body.contains("file") && !body.contains("format");
    auto load = std::make_shared<FileLoad>();
    load->bus = nBus;
    load->id = id;
    // Kept as text in the load because the later steps get the caller but not the request, which
    // knows whether the token was shown.
    load->who =
        (request.caller ? request.caller->Name() : std::string("?")) + (request.authorized ? " (token)" : "");
    JsonArgs args(body);
    args.Boolean("store", load->store);
    args.Boolean("dry_run", load->dryRun);
    if (!args.Ok()) return done(Error(400, args.Error()));
    // The query can only switch a flag on: store=0 does not undo a true in the body.
    load->store = load->store || QueryFlag(query, "store");
    load->dryRun = load->dryRun || QueryFlag(query, "dry_run");
    const std::vector<std::string> problems =
        orvo_params::CheckFile(wrapped ? body["file"] : body, load->file, "orvod");
    // One problem refuses the whole file. With three problems the message quotes the first and
    // adds "(and 2 more)"; the list is cut at kProblemsShown, while problemCount still gives the
    // full number.
    if (!problems.empty()) {
        std::string message = "the file is refused, nothing sent: " + problems[0];
        if (problems.size() > 1) message += " (and " + std::to_string(problems.size() - 1) + " more)";
        json shown = json::array();
        for (size_t i = 0; i < problems.size() && i < orvo_params::kProblemsShown; ++i)
            shown.push_back(problems[i]);
        return done({400, {{"error", message}, {"problems", shown}, {"problemCount", problems.size()}}});
    }
    for (const orvo_params::Entry& entry : load->file.entries) {
        const ParamInfo& param = *entry.param;
        // Only settings that WrittenLast does not pick out go on to be read and written. Every
        // other entry is reported as skipped with its reason and does not make the load fail.
        if (param.access == ParamAccess::Setting && !orvo_params::WrittenLast(param)) {
            load->settings.push_back(&entry);
            continue;
        }
        // The type field changes how the module frames its replies, which every client of the bus
        // shares: orvod leaves it as it is (orvoctl params load writes it on a line of its own).
        const char* why = param.access == ParamAccess::ReadOnly ? "read-only"
                          : param.access == ParamAccess::State
                              ? "a state, not a setting"
                              : "changes how the module answers every client";
        load->skipped.push_back({{"kind", orvo_params::BankName(param.bank)},
                                 {"name", param.name},
                                 {"number", param.number},
                                 {"access", orvo_params::AccessName(param.access)},
                                 {"value", entry.value},
                                 {"why", why}});
    }

    std::vector<Frame> reads;
    // One read per setting in the same order, so results[i] belongs to settings[i]; the callbacks
    // depend on this.
    for (const orvo_params::Entry* entry : load->settings) reads.push_back(GetFrame(nBus, id, *entry->param));
    // The request is only a reference and may be gone when the callback runs, so what is needed
    // later is copied.
    auto caller = request.caller;
    RunFrames(nBus, caller, reads, [this, load, caller, done](std::vector<ExchangeResult> results) {
        for (size_t i = 0; i < load->settings.size(); ++i) {
            const orvo_params::Entry& entry = *load->settings[i];
            // A missing result counts as a time-out. As that is not success, the test below stops
            // before it touches results[i].
            const int nResult = i < results.size() ? results[i].nResult : int{ORVO_TIMEOUT};
            if (nResult != ORVO_SUCCESS || !results[i].reply) {
                // All reads are judged before the first write, so a failure here leaves the
                // module's settings as they were. The reply lists the differences found up to this
                // point.
                json reply = load->Body(nResult);
                reply["error"] =
                    "get " + Label(*entry.param) + ": " + ResultText(nResult) + "; nothing written";
                return done({HttpStatusFor(nResult), reply});
            }
            const int32_t current = FrameValue(*results[i].reply);
            // With 1200 in the file and 1000 in the module, a change from 1000 to 1200 is noted;
            // with 1200 in both, only the count goes up.
            if (current == entry.value)
                ++load->unchanged;
            else
                load->changes.push_back({&entry, current});
        }
        // A dry run ends after the reads, so its old values are the module's own, and store has no
        // effect beyond being reported.
        if (load->dryRun) return done({200, load->Body(ORVO_SUCCESS)});
        // With no changes this goes straight on to the read back, and to the store if asked.
        WriteParameterChanges(caller, load, 0, done);
    });
}

// Writes one change per call and calls itself from the callback, so each result is judged before
// the next write is sent. With two changes the calls have next 0, 1 and 2, and the third starts
// the read back.
void Api::WriteParameterChanges(const std::shared_ptr<Caller>& caller, const std::shared_ptr<void>& state,
                                size_t next, ApiDone done) {
    // FileLoad is local to this source, so the header can pass it only as void. The cast checks
    // nothing: state must be the load that ParameterFile made.
    auto load = std::static_pointer_cast<FileLoad>(state);
    if (next == load->changes.size()) return ReadParametersBack(caller, state, done);
    FileLoad::Change& change = load->changes[next];
    const ParamInfo& param = *change.entry->param;
    const Frame frame = frames::SetParam(load->bus, load->id, param.bank == Bank::Global,
                                         static_cast<uint8_t>(param.number), change.entry->value);
    RunFrames(
        load->bus, caller, {frame}, [this, caller, load, next, done](std::vector<ExchangeResult> results) {
            // Looked up again by index: the callback holds the load, which keeps the change and
            // its entry alive until the result comes.
            FileLoad::Change& change = load->changes[next];
            const ParamInfo& param = *change.entry->param;
            const int nResult = results.empty() ? int{ORVO_TIMEOUT} : results[0].nResult;
            const std::string what = "parameter file: bus " + std::to_string(load->bus) + " module " +
                                     std::to_string(load->id) + " set " + Label(param) + " " +
                                     std::to_string(change.old) + " -> " +
                                     std::to_string(change.entry->value);
            // Comes before the result is judged, so a failed write is logged and recorded too.
            Audit(load->who, what, "result " + std::to_string(nResult));
            if (recorder && recorder->Recording()) {
                CommandEvent event;
                event.kind = EventKind::ParameterWrite;
                event.who = load->who;
                event.nBus = load->bus;
                event.nModule = load->id;
                event.nResult = nResult;
                event.parameter = param.name;
                event.oldValue = change.old;
                event.newValue = change.entry->value;
                event.detail = "from a parameter file";
                recorder->Command(event);
            }
            if (nResult != ORVO_SUCCESS) {
                json notWritten = json::array();
                // Starts at next, so the failed setting is included. If the second of three
                // changes fails, written holds the first and notWritten the second and third.
                // Nothing is put back: the first keeps its new value.
                for (size_t j = next; j < load->changes.size(); ++j)
                    notWritten.push_back(load->changes[j].entry->param->name);
                json reply = load->Body(nResult);
                reply["notWritten"] = notWritten;
                // No good reply: the module may have taken the value all the same.
                if (nResult == ORVO_TIMEOUT || nResult == ORVO_BAD_CHECKSUM) reply["unsure"] = param.name;
                reply["error"] = "set " + Label(param) + " to " + std::to_string(change.entry->value) + ": " +
                                 ResultText(nResult) + "; stopped part-way: written " +
                                 (load->written.empty() ? std::string("none") : Names(load->written).dump());
                return done({HttpStatusFor(nResult), reply});
            }
            // Both records are set before the next call, because a failure there builds its reply
            // from them.
            change.written = true;
            load->written.push_back(&param);
            WriteParameterChanges(caller, load, next + 1, done);
        });
}

// Reads every setting of the load again, not just the written ones, so one that moved away from
// the file's value since the first read shows up as well.
void Api::ReadParametersBack(const std::shared_ptr<Caller>& caller, const std::shared_ptr<void>& state,
                             ApiDone done) {
    auto load = std::static_pointer_cast<FileLoad>(state);
    std::vector<Frame> reads;
    for (const orvo_params::Entry* entry : load->settings)
        reads.push_back(GetFrame(load->bus, load->id, *entry->param));
    RunFrames(load->bus, caller, reads, [this, caller, load, done](std::vector<ExchangeResult> results) {
        json differing = json::array();
        for (size_t i = 0; i < load->settings.size(); ++i) {
            const orvo_params::Entry& entry = *load->settings[i];
            const int nResult = i < results.size() ? results[i].nResult : int{ORVO_TIMEOUT};
            if (nResult != ORVO_SUCCESS || !results[i].reply) {
                // The writes are already done at this point, and the body still shows them as
                // written; only the check could not be finished.
                json reply = load->Body(nResult);
                reply["verified"] = false;
                reply["error"] = "read back " + Label(*entry.param) + ": " + ResultText(nResult);
                return done({HttpStatusFor(nResult), reply});
            }
            const int32_t now = FrameValue(*results[i].reply);
            // A differing value does not end the loop, so the reply names them all: wanted 500 and
            // now 480, for instance.
            if (now != entry.value)
                differing.push_back({{"name", entry.param->name}, {"wanted", entry.value}, {"now", now}});
        }
        // The exchanges themselves went well, so result stays success; verified false and status
        // 502 carry the mismatch. Returning here also keeps values that did not take from being
        // stored.
        if (!differing.empty()) {
            json reply = load->Body(ORVO_SUCCESS);
            reply["verified"] = false;
            reply["differing"] = differing;
            reply["error"] = "read back otherwise: " + differing[0]["name"].get<std::string>() + " reads " +
                             std::to_string(differing[0]["now"].get<int32_t>());
            return done({502, reply});
        }
        if (!load->store) {
            json reply = load->Body(ORVO_SUCCESS);
            reply["verified"] = true;
            return done({200, reply});
        }
        // Settings that matched from the start are stored too, in the order of settings.
        std::vector<Frame> stores;
        for (const orvo_params::Entry* entry : load->settings)
            stores.push_back(frames::StoreParam(load->bus, load->id, entry->param->bank == Bank::Global,
                                                static_cast<uint8_t>(entry->param->number)));
        RunFrames(load->bus, caller, stores, [this, load, done](std::vector<ExchangeResult> results) {
            json stored = json::array();
            for (size_t i = 0; i < load->settings.size(); ++i) {
                const int nResult = i < results.size() ? results[i].nResult : int{ORVO_TIMEOUT};
                // Only the status counts here, as no value is taken from the reply.
                if (nResult != ORVO_SUCCESS) {
                    json reply = load->Body(nResult);
                    // Still true: the read back passed before the first store. The stored list
                    // ends at the first failure, so a bad result at index 2 leaves the names at 0
                    // and 1.
                    reply["verified"] = true;
                    reply["stored"] = stored;
                    reply["error"] = "store " + Label(*load->settings[i]->param) + ": " + ResultText(nResult);
                    return done({HttpStatusFor(nResult), reply});
                }
                stored.push_back(load->settings[i]->param->name);
            }
            // One audit line and one event stand for the whole store, after the last result was
            // found good.
            Audit(load->who,
                  "parameter file: bus " + std::to_string(load->bus) + " module " + std::to_string(load->id) +
                      " store " + std::to_string(stored.size()) + " settings",
                  "result " + std::to_string(ORVO_SUCCESS));
            if (recorder && recorder->Recording()) {
                CommandEvent event;
                event.kind = EventKind::Store;
                event.who = load->who;
                event.nBus = load->bus;
                event.nModule = load->id;
                event.nResult = ORVO_SUCCESS;
                event.detail = std::to_string(stored.size()) + " settings of a parameter file";
                recorder->Command(event);
            }
            json reply = load->Body(ORVO_SUCCESS);
            reply["verified"] = true;
            reply["stored"] = stored;
            done({200, reply});
        });
    });
}

// Reads the firmware version and then every parameter of the table, read-only ones and states
// included, which a later load reports as skipped. The file is made only if all of them were read.
void Api::SaveParameterFile(const ApiRequest& request, int nBus, uint8_t id, ApiDone done) {
    std::vector<Frame> reads = {frames::FirmwareVersion(nBus, id)};
    for (const ParamInfo& param : orvo_params::Parameters()) reads.push_back(GetFrame(nBus, id, param));
    // Captures the bus and module by value and not the request, which may be gone by then.
    RunFrames(nBus, request.caller, reads, [nBus, id, done](std::vector<ExchangeResult> results) {
        orvo_params::ParamsFile file;
        file.moduleId = id;
        file.saved = orvo_params::UtcNow();
        const auto& params = orvo_params::Parameters();
        // The version query is result 0 and params[i - 1] belongs to result i, so n parameters
        // give n + 1 results and the loop includes params.size().
        for (size_t i = 0; i <= params.size(); ++i) {
            // A version reply carries text where other replies have their status.
            const int nResult = i >= results.size()          ? int{ORVO_TIMEOUT}
                                : i == 0 && results[0].reply ? int{ORVO_SUCCESS}
                                                             : results[i].nResult;
            // The first failure ends the download with an error that names the query or parameter,
            // so a file with gaps is never handed out.
            if (nResult != ORVO_SUCCESS || !results[i].reply) {
                const std::string what =
                    i == 0 ? std::string("version query") : "get " + Label(params[i - 1]);
                return done({HttpStatusFor(nResult),
                             {{"result", nResult}, {"error", what + ": " + ResultText(nResult)}}});
            }
            if (i == 0)
                file.firmware = frames::VersionText(*results[0].reply);
            else
                file.entries.push_back({&params[i - 1], FrameValue(*results[i].reply)});
        }
        ApiReply reply;
        const nlohmann::ordered_json document = orvo_params::FileJson(file);
        // HTTP sends the text in the file's own order; a WebSocket or MQTT caller gets the JSON.
        reply.text = document.dump(2) + "\n";
        // Parsing the finished text gives both forms the same content; plain json sorts its keys,
        // which is why the text is made from the ordered document.
        reply.body = json::parse(reply.text);
        // bus3-module1-20261225T122235Z.json: the time without the colons a file name cannot have everywhere.
        std::string stamp = file.saved;
        stamp.erase(std::remove_if(stamp.begin(), stamp.end(), [](char c) { return c == ':' || c == '-'; }),
                    stamp.end());
        reply.contentType = "application/json";
        reply.fileName =
            "bus" + std::to_string(nBus) + "-module" + std::to_string(id) + "-" + stamp + ".json";
        done(std::move(reply));
    });
}

}  // namespace orvod
