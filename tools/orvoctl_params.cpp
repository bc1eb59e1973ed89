// params: a module's parameters as a file (save, load, diff) and from one module to another
// (clone). The file is JSON, "format": "orvo-parameters", "version": 1, as README describes it for
// every program that reads or writes one. A file is checked whole before the first frame goes out.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "OrvoMotionApi.h"
#include "orvoctl_link.h"
#include "orvoctl_platform.h"
#include "orvoctl_runner.h"

namespace orvoctl {

namespace {

using orvo_params::Entry;
using orvo_params::kProblemsShown;
using orvo_params::ParamsFile;

// A parameter's "kind" in the file: its bank's name, as orvod's /api/parameters gives it.
const char* KindName(Bank bank) {
    return BankName(bank);
}

std::string Label(const ParamInfo& param) {
    return ParamLabel(param.bank, param.number);
}

bool ReadWhole(const std::string& path, std::string& text, std::string& error) {
    // Standard input is read up to its end, and this path sets no error.
    if (path == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    // Binary mode hands the bytes on unchanged, with no line-end translation on platforms that do
    // one.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

// Returns the status of the exchange, not the parameter. The callers use value only after
// ORVO_SUCCESS.
int ReadParam(Session& session, const ParamInfo& param, int& value) {
    const int port = session.port;
    const unsigned char module = session.module;
    const auto type = static_cast<unsigned char>(param.number);
    return Exchange(
        session,
        [&] {
            return param.bank == Bank::Axis ? ORVOTech_QDRV_GetAxisParam(port, module, type)
                                            : ORVOTech_QDRV_GetGlobalParam(port, module, type);
        },
        value);
}

// The request carries the parameter's number and no value, so it cannot say what is to be stored.
// Load therefore calls this only after every setting has read back equal to the file.
int StoreParam(Session& session, const ParamInfo& param) {
    const int port = session.port;
    const unsigned char module = session.module;
    const auto type = static_cast<unsigned char>(param.number);
    int reply = 0;
    return Exchange(
        session,
        [&] {
            return param.bank == Bank::Axis ? ORVOTech_QDRV_StoreAxisParam(port, module, type)
                                            : ORVOTech_QDRV_StoreGlobalParam(port, module, type);
        },
        reply);
}

// An empty list becomes "none", so that a message such as "written none; not written ..." still
// reads as a sentence.
std::string Names(const std::vector<const ParamInfo*>& params) {
    std::string text;
    for (const ParamInfo* param : params) text += (text.empty() ? "" : ", ") + std::string(param->name);
    return text.empty() ? std::string("none") : text;
}

nlohmann::ordered_json NameList(const std::vector<const ParamInfo*>& params) {
    // Made an array explicitly: a default-constructed JSON value is null, and an empty list would
    // then appear as null instead of [].
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ParamInfo* param : params) list.push_back(param->name);
    return list;
}

// Reads every parameter of the table and the version of the session's module; false when a
// reply failed (reported, and the exit status in status).
bool ReadModule(Session& session, const std::string& command, ParamsFile& file, int& status) {
    std::string version;
    // Asked before any parameter, so a module that does not answer fails on the first exchange and
    // the parameter loop is not entered.
    if (const int result = session.link->Version(session.module, version); result != ORVO_SUCCESS) {
        status = Fail(session, command, "version query", result);
        return false;
    }
    file.moduleId = session.module;
    file.firmware = version;
    file.saved = orvo_params::UtcNow();
    for (const ParamInfo& param : Parameters()) {
        int value = 0;
        // One failed read gives up the whole file. The entries gathered so far stay in it, so
        // callers must not use it after false; they return status instead.
        if (const int result = ReadParam(session, param, value); result != ORVO_SUCCESS) {
            status = Fail(session, command, "get " + Label(param), result);
            return false;
        }
        // The entry points into the table that Parameters() returns and does not copy it, so that
        // table must outlive the file.
        file.entries.push_back({&param, value});
    }
    return true;
}

// Whole or not at all: a reader never sees half a file, and a failed save leaves the old one.
bool WriteFile(const std::string& path, const std::string& text, std::string& error) {
    // Standard output gets the text directly, without the temporary file and the rename.
    if (path == "-") {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        return true;
    }
    // The temporary file sits beside the target, as press-7.json.new for press-7.json, so the
    // rename stays within one folder and does not have to cross file systems.
    const std::string temporary = path + ".new";
    {
        // The stream lives in a block of its own so that its destructor closes the file before the
        // rename below.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            error = "cannot write " + temporary + ": " + std::strerror(errno);
            std::remove(temporary.c_str());
            return false;
        }
    }
    // On POSIX a rename replaces an existing target in one step. When it fails, the temporary file
    // is removed so that no .new file is left beside the target.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

int Save(Session& session, const std::string& path) {
    ParamsFile file;
    int status = kExitOk;
    // The module is read completely before the file is touched, so a failed read leaves an
    // existing file as it was.
    if (!ReadModule(session, "params save", file, status)) return status;
    int settings = 0;
    for (const Entry& entry : file.entries) {
        if (entry.param->access != Access::Setting) continue;
        ++settings;
        // Such a value is saved as the module reported it and only draws a message. The limits are
        // inclusive: a value equal to minimum or maximum passes without one.
        if (entry.value < entry.param->minimum || entry.value > entry.param->maximum)
            session.console.Message(
                "orvoctl: module " + std::to_string(session.module) + ": " + Label(*entry.param) + " = " +
                std::to_string(entry.value) + " lies outside the range the tools write (" +
                std::to_string(entry.param->minimum) + " to " + std::to_string(entry.param->maximum) +
                "); a load of this file refuses it");
    }
    std::string error;
    if (!WriteFile(path, orvo_params::FileJson(file).dump(2) + "\n", error)) {
        session.console.Message("orvoctl: params save: " + error);
        session.out.Record(
            JsonRecord().Add("module", session.module).Add("command", "params save").Add("error", error));
        return kExitUsage;
    }
    const std::string where = path == "-" ? std::string("standard output") : path;
    session.console.Message("orvoctl: module " + std::to_string(session.module) + " (" + file.firmware +
                            "): " + std::to_string(file.entries.size()) + " parameters saved to " + where +
                            ", " + std::to_string(settings) + " of them settings");
    // When the file's own JSON went to standard output, no record follows it.
    if (path != "-")
        session.out.Record(JsonRecord()
                               .Add("module", session.module)
                               .Add("command", "params save")
                               .Add("file", path)
                               .Add("firmware", file.firmware)
                               .Add("parameters", static_cast<long long>(file.entries.size()))
                               .Add("settings", settings)
                               .Result(ORVO_SUCCESS));
    return kExitOk;
}

struct LoadOptions {
    // Stores all the settings of the file, the unchanged ones too, once they have read back equal.
    bool store = false;
    // Ends the load after the comparison, before the first write; store then has no effect.
    bool dryRun = false;
};

// Writes the file's settings that differ, reads every one back, and stores them when asked; a
// failure part-way says what was written and what was not.
int Load(Session& session, const std::string& command, const ParamsFile& file, const LoadOptions& options) {
    const std::string module = "orvoctl: module " + std::to_string(session.module) + ": ";
    // Only settings are compared and written. The skipped ones are kept just to be counted in the
    // text and listed in the record.
    std::vector<const ParamInfo*> settings, skipped;
    for (const Entry& entry : file.entries)
        (entry.param->access == Access::Setting ? settings : skipped).push_back(entry.param);
    // A negative moduleId means that the file names no module, so there is nothing to compare. A
    // clone goes to another module on purpose and has already printed its own message.
    if (command != "params clone" && file.moduleId >= 0 && file.moduleId != session.module)
        session.console.Message("orvoctl: " + command + ": the file was saved from module " +
                                std::to_string(file.moduleId) +
                                (file.firmware.empty() ? std::string() : " (" + file.firmware + ")") +
                                "; loading it on module " + std::to_string(session.module));

    // Points into file.entries, which stays unchanged while Load runs, so the pointers hold
    // through sorting and writing. The old value is kept for the report.
    struct Change {
        const Entry* entry;
        int old;
    };
    std::vector<Change> changes;
    int unchanged = 0;
    // All settings are read before any is written. A failed read or an interrupt in this loop
    // therefore leaves the module as it was, and the old values are known for the report.
    for (const Entry& entry : file.entries) {
        if (entry.param->access != Access::Setting) continue;
        if (Interrupted()) return Interruption(session, command);
        int current = 0;
        if (const int result = ReadParam(session, *entry.param, current); result != ORVO_SUCCESS) {
            session.console.Message(module + "nothing written");
            return Fail(session, command, "get " + Label(*entry.param), result);
        }
        // An equal value causes no write, but it is still read back and, when asked, stored
        // further down.
        if (current == entry.value) {
            ++unchanged;
        } else {
            changes.push_back({&entry, current});
        }
    }
    // The type field changes how the module answers: every other write goes before it.
    std::stable_partition(changes.begin(), changes.end(), [](const Change& change) {
        // True sends a change to the front. The partition is stable, so the file's order holds
        // within both groups: first, type field, second becomes first, second, type field.
        return !orvo_params::WrittenLast(*change.entry->param);
    });
    // Shared by the dry run and the real writes, so both give the same lines and records apart
    // from the written flag.
    const auto report = [&](const Change& change, bool written) {
        session.out.Text(Label(*change.entry->param) + ": " + std::to_string(change.old) + " -> " +
                         std::to_string(change.entry->value) + (written ? "" : " (not written: --dry-run)"));
        session.out.Record(JsonRecord()
                               .Add("module", session.module)
                               .Add("command", command)
                               .Add("kind", KindName(change.entry->param->bank))
                               .Add("name", change.entry->param->name)
                               .Add("number", change.entry->param->number)
                               .Add("old", change.old)
                               .Add("new", static_cast<int>(change.entry->value))
                               .Add("written", written));
    };
    // Up to here the module has only been read, so returning now leaves it unchanged.
    if (options.dryRun) {
        for (const Change& change : changes) report(change, false);
        session.out.Text(std::to_string(changes.size()) + " of " + std::to_string(settings.size()) +
                         " settings would change; " + std::to_string(skipped.size()) +
                         " values in the file are not settings and are never loaded");
        session.out.Record(JsonRecord()
                               .Add("module", session.module)
                               .Add("command", command)
                               .Add("dry_run", true)
                               .Add("changed", static_cast<long long>(changes.size()))
                               .Add("unchanged", unchanged)
                               .AddJson("skipped", NameList(skipped))
                               .Result(ORVO_SUCCESS));
        return kExitOk;
    }

    // Grows only after a successful write, so that a stop part-way can name exactly the writes
    // that were acknowledged.
    std::vector<const ParamInfo*> written;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Entry& entry = *changes[i].entry;
        int reply = 0;
        // Once the interrupt flag is up, no further write is sent. ORVO_SUCCESS then merely fills
        // result, because the test below asks Interrupted() first.
        const int result = Interrupted()
                               ? ORVO_SUCCESS
                               : Exchange(
                                     session,
                                     [&] {
                                         return SendSetParam(session.port, session.module, entry.param->bank,
                                                             entry.param->number, entry.value);
                                     },
                                     reply);
        if (Interrupted() || result != ORVO_SUCCESS) {
            std::vector<const ParamInfo*> rest;
            // Starts at i, so the setting that failed is listed with those not tried. With five
            // changes and a failure at i = 2, written holds the first two and rest the other
            // three.
            for (std::size_t j = i; j < changes.size(); ++j) rest.push_back(changes[j].entry->param);
            // In both cases the request may have reached the module and only the reply was lost or
            // damaged, so the message says that the value may have been written. Other errors get
            // no such note.
            const bool unsure = result == ORVO_TIMEOUT || result == ORVO_BAD_CHECKSUM;
            session.console.Message(module + command + " stopped part-way: written " + Names(written) +
                                    "; not written " + Names(rest) +
                                    (unsure ? " (" + std::string(entry.param->name) +
                                                  " got no good reply: it may have been written)"
                                            : std::string()));
            session.out.Record(
                JsonRecord()
                    .Add("module", session.module)
                    .Add("command", command)
                    .Add("error", Interrupted() ? std::string("interrupted") : "set " + Label(*entry.param))
                    .AddJson("written", NameList(written))
                    .AddJson("not_written", NameList(rest))
                    .Result(Interrupted() ? ORVO_SUCCESS : result));
            // An interrupt has its own exit status and is not reported as a failed exchange.
            if (Interrupted()) return kExitInterrupted;
            return Fail(session, command, "set " + Label(*entry.param) + " to " + std::to_string(entry.value),
                        result);
        }
        written.push_back(entry.param);
        report(changes[i], true);
        // Told only when the parameter is set to 1. Writing another value to it brings no message.
        if (orvo_params::WrittenLast(*entry.param) && entry.value == 1)
            session.console.Message(module +
                                    "the type field is on now: a program that does not enable it reads each "
                                    "reply's type as its status (orvoctl raw 9 92 0 0 turns it off)");
    }

    // Every setting of the file read back, the unchanged ones too: what the module holds now.
    std::vector<const ParamInfo*> differing;
    for (const Entry& entry : file.entries) {
        if (entry.param->access != Access::Setting) continue;
        int now = 0;
        if (const int result = ReadParam(session, *entry.param, now); result != ORVO_SUCCESS) {
            session.console.Message(module + "written " + Names(written) + "; the read-back failed");
            return Fail(session, command, "read back " + Label(*entry.param), result);
        }
        // A difference does not end the loop, so one run names every setting that differs. A
        // failed read does end it, since the rest could no longer be vouched for.
        if (now != entry.value) {
            differing.push_back(entry.param);
            session.console.Message(module + Label(*entry.param) + " reads back " + std::to_string(now) +
                                    ", not " + std::to_string(entry.value));
        }
    }
    // Returns before the store step, so nothing is stored unless all settings match the file. The
    // library result in the record is still success, because each exchange worked; the error field
    // and the exit status carry the mismatch.
    if (!differing.empty()) {
        session.out.Record(JsonRecord()
                               .Add("module", session.module)
                               .Add("command", command)
                               .Add("error", "read-back")
                               .AddJson("written", NameList(written))
                               .AddJson("differing", NameList(differing))
                               .Result(ORVO_SUCCESS));
        return kExitRefused;
    }

    std::vector<const ParamInfo*> stored;
    if (options.store) {
        // Goes through all settings and not just the changed ones: a value that already matched
        // may be in use on the module without ever having been stored.
        for (const ParamInfo* param : settings) {
            if (const int result = StoreParam(session, *param); result != ORVO_SUCCESS) {
                // Settings stored before the failure stay stored, as nothing is rolled back, so
                // the message names them.
                session.console.Message(module + "written and read back: all; stored " + Names(stored) +
                                        " before the failure");
                return Fail(session, command, "store " + Label(*param), result);
            }
            stored.push_back(param);
        }
    }
    // The first number counts the writes and the second the settings in the file: two differing
    // values among ten give "2 of 10 settings changed".
    session.out.Text("module " + std::to_string(session.module) + ": " + std::to_string(changes.size()) +
                     " of " + std::to_string(settings.size()) + " settings changed, all read back equal" +
                     (options.store ? ", all stored" : "") + "; " + std::to_string(skipped.size()) +
                     " values in the file are not settings and were not loaded");
    session.out.Record(JsonRecord()
                           .Add("module", session.module)
                           .Add("command", command)
                           .Add("changed", static_cast<long long>(changes.size()))
                           .Add("unchanged", unchanged)
                           .Add("verified", true)
                           .Add("stored", options.store)
                           .AddJson("written", NameList(written))
                           .AddJson("skipped", NameList(skipped))
                           .Result(ORVO_SUCCESS));
    return kExitOk;
}

// Every value of the file against the module's; 1 when a setting differs.
int Diff(Session& session, const std::string& path, const ParamsFile& file) {
    // Counts differing settings, and alone decides the closing text and the exit status.
    int differences = 0;
    // Counts differing values that are not settings, such as a position. They are printed and
    // recorded but do not make the comparison fail, because a load would not write them.
    int others = 0;
    for (const Entry& entry : file.entries) {
        if (Interrupted()) return Interruption(session, "params diff");
        int current = 0;
        if (const int result = ReadParam(session, *entry.param, current); result != ORVO_SUCCESS)
            return Fail(session, "params diff", "get " + Label(*entry.param), result);
        // Equal values give no line and no record.
        if (current == entry.value) continue;
        const bool setting = entry.param->access == Access::Setting;
        (setting ? differences : others) += 1;
        session.out.Text(Label(*entry.param) + ": file " + std::to_string(entry.value) + ", module " +
                         std::to_string(current) +
                         (setting ? std::string()
                                  : std::string(" (") + AccessName(entry.param->access) + ", never loaded)"));
        session.out.Record(JsonRecord()
                               .Add("module", session.module)
                               .Add("command", "params diff")
                               .Add("kind", KindName(entry.param->bank))
                               .Add("name", entry.param->name)
                               .Add("number", entry.param->number)
                               .Add("access", AccessName(entry.param->access))
                               .Add("file", static_cast<int>(entry.value))
                               .Add("value", current));
    }
    session.out.Text(differences == 0
                         ? "module " + std::to_string(session.module) + ": the settings are as in " + path
                         : "module " + std::to_string(session.module) + ": " + std::to_string(differences) +
                               (differences == 1 ? " setting differs from " : " settings differ from ") +
                               path);
    session.out.Record(JsonRecord()
                           .Add("module", session.module)
                           .Add("command", "params diff")
                           .Add("differing", differences)
                           .Add("differing_others", others)
                           .Result(ORVO_SUCCESS));
    return differences == 0 ? kExitOk : kExitRefused;
}

std::string ReadAndCheck(const std::string& path, ParamsFile& file, std::string& error) {
    std::string text;
    // Returns the problem, or an empty string when the file is good. error only receives
    // ReadWhole's message here, and ParseParams builds its final text from the returned string.
    if (!ReadWhole(path, text, error)) return error;
    // Fills file and gathers the problems in one pass, so the user can see several at once instead
    // of one per run.
    const std::vector<std::string> problems = orvo_params::CheckFileText(text, file, "orvoctl");
    if (problems.empty()) return {};
    std::string message = path + " is refused, nothing sent:";
    for (std::size_t i = 0; i < problems.size() && i < kProblemsShown; ++i) message += "\n  " + problems[i];
    // Problems beyond the limit are only counted: three over it end the message with "and 3 more".
    if (problems.size() > kProblemsShown)
        message += "\n  and " + std::to_string(problems.size() - kProblemsShown) + " more";
    return message;
}

}  // namespace

std::string ParamsHelp() {
    return "Only settings are written; read-only values (alarm, the module id) and states (pos, encoder)\n"
           "are recorded and never loaded. A file is checked whole before anything is sent; a refused\n"
           "file exits with 2, a setting that differs (diff) or reads back otherwise (load) with 1.\n"
           "\nThe file (README: Parameter files):\n"
           "  {\"format\": \"orvo-parameters\", \"version\": 1, \"saved\": \"2026-01-31T12:00:00Z\",\n"
           "   \"module\": {\"id\": 1, \"firmware\": \"ORVO1.00\"},\n"
           "   \"parameters\": [{\"kind\": \"axis\", \"name\": \"maxspeed\", \"number\": 4, \"value\": "
           "20000,\n"
           "                    \"access\": \"setting\", \"unit\": \"steps/s\"}, ...]}\n"
           "\nExamples:\n"
           "  orvoctl -m 1 params save press-7.json\n"
           "  orvoctl -m 2 params diff press-7.json\n"
           "  orvoctl -m 2 params load press-7.json --dry-run\n"
           "  orvoctl -m 2 params load press-7.json --store\n"
           "  orvoctl -m 1 params clone --to 2\n";
}

// args is taken by value because options are removed from it as they are recognised. What remains
// must be the action and, except for clone, one file name.
Action ParseParams(Words args, std::string& error) {
    const std::string usage =
        "params takes save FILE, load FILE [--store] [--dry-run], diff FILE, or clone --to ID "
        "[--store] [--dry-run]";
    LoadOptions options;
    // Taken out first, so the flags may stand anywhere among the words and the size checks below
    // do not count them.
    options.store = TakeFlag(args, "--store");
    options.dryRun = TakeFlag(args, "--dry-run");
    // Stays -1 when --to is not given. Valid ids start at 0, so the sign alone tells later whether
    // there was one.
    long long to = -1;
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (*it != "--to") continue;
        // The end is tested before the next word is read, so a trailing --to gives the error
        // instead of a read past the last word.
        if (it + 1 == args.end() || !ParseNumber(*(it + 1), 0, 255, to)) {
            error = "params: --to takes a module id from 0 to 255";
            return {};
        }
        // Erasing makes the iterator invalid, so the loop must stop here. A second --to stays in
        // args, and the size checks below then answer with the usage text.
        args.erase(it, it + 2);
        break;
    }
    // With no words left the action is empty, matches no branch and ends in the usage error.
    const std::string action = args.empty() ? std::string() : args[0];
    const bool loads = action == "load" || action == "clone";
    if ((options.store || options.dryRun) && !loads) {
        error = "params: --store and --dry-run belong to load and clone";
        return {};
    }
    if (action == "clone") {
        // Clone takes no file name, so only the action itself may remain, and --to is required.
        if (args.size() != 1 || to < 0) {
            error = usage;
            return {};
        }
        return [to, options](Session& session) {
            // Tested when the action runs, because the source module is known only from the
            // session.
            if (to == session.module) {
                session.console.Message("orvoctl: params clone: --to names module " + std::to_string(to) +
                                        ", the module it copies from (-m)");
                return kExitUsage;
            }
            ParamsFile file;
            int status = kExitOk;
            // The source is read completely before the target gets its first frame, so a failed
            // read here leaves the target untouched.
            if (!ReadModule(session, "params clone", file, status)) return status;
            const unsigned char from = session.module;
            // From here on the session addresses the target: Load and its helpers take the module
            // from the session at each call. The source id is kept in from for the message.
            session.module = static_cast<unsigned char>(to);
            session.console.Message("orvoctl: params clone: module " + std::to_string(from) + " (" +
                                    file.firmware + ") to module " + std::to_string(to));
            return Load(session, "params clone", file, options);
        };
    }
    // The other actions take exactly one file name, and --to is refused for them.
    if (args.size() != 2 || to >= 0 || (action != "save" && !loads && action != "diff")) {
        error = usage;
        return {};
    }
    const std::string path = args[1];
    // Save leaves before the check below, since its file is an output and need not exist yet.
    if (action == "save") return [path](Session& session) { return Save(session, path); };
    // Read and checked now: a file that would be refused is refused before the port opens.
    auto file = std::make_shared<ParamsFile>();
    if (const std::string problem = ReadAndCheck(path, *file, error); !problem.empty()) {
        error = "params " + action + ": " + problem;
        return {};
    }
    // The callable shares ownership of the checked file, which keeps it alive after this function
    // returns. Neither action reads the path again, so a later change to the file on disk has no
    // effect.
    if (action == "diff") return [path, file](Session& session) { return Diff(session, path, *file); };
    return [file, options](Session& session) { return Load(session, "params load", *file, options); };
}

}  // namespace orvoctl
