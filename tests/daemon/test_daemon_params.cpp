// Parameter files through orvod: downloaded from one simulated module and loaded on another, files
// refused whole with nothing sent, and a load cut short by a module that goes silent. The real
// daemon, library and simulator; the simulator's own record of frames says what reached the line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "DaemonClients.h"
#include "SimProcess.h"
#include "TestSupport.h"
#include "ToolProcess.h"

namespace orvotest {
namespace {

using boost::beast::http::verb;
using nlohmann::json;

// The module number and the rest of the path are appended to this. The 3 is the bus that BusArgs
// defines; the expected download file name and the history query spell the same number out again,
// so they have to change together.
const std::string kModules = "/api/buses/3/modules/";

// The HTTP port is passed as 0 and asked for afterwards with HttpPort(), so no test relies on a
// fixed port number. Options in more go after the common ones.
std::vector<std::string> BusArgs(const SimProcess& sim, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--bus", "port=3,device=" + sim.Device() + ",tcp=0", "--http", "0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Matches on kind and name together and returns a copy, or JSON null when nothing matches.
// Indexing that temporary with "value" then yields null, so a missing parameter shows up as a
// failed comparison. A const copy behaves differently: indexing a const null by key throws, which
// also fails the test.
json Entry(const json& file, const std::string& kind, const std::string& name) {
    for (const json& entry : file["parameters"])
        if (entry["kind"] == kind && entry["name"] == name) return entry;
    return nullptr;
}

// Takes lists of plain strings as well as lists of objects with a name. Order and duplicates are
// kept, so a result can be compared with an exact vector.
std::vector<std::string> NamesIn(const json& list) {
    std::vector<std::string> names;
    for (const json& item : list)
        names.push_back(item.is_string() ? item.get<std::string>() : item["name"].get<std::string>());
    return names;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The steps build on each other: module 1 is set up and downloaded, the dry run must come before
// the real load because the load removes the differences it reports, and the restore, audit log
// and history checks rely on that load having been made with store.
TEST(DaemonParamsFile, DownloadedFromOneModuleLoadedOnAnotherReadsBackEqual) {
    SimProcess sim({"--ids", "1,2"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon(BusArgs(sim));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    const unsigned short port = daemon.HttpPort();

    // One table drives three checks: value is put on module 1, then expected in its file, and
    // loaded says whether the name must be among the changes when the file is posted to module 2.
    // Settings marked loaded need values that differ from module 2's own, as maxspeed does with
    // 20000 against 5000.
    const struct {
        const char* kind;
        const char* name;
        int value;
        bool loaded;  // a setting: module 2 gets it
    } cases[] =
        {
            {"axis", "maxspeed", 20000, true}, {"axis", "accel", 40000, true},
            {"axis", "microstep", 2, true},    {"axis", "searchspeed", -3000, true},
            {"axis", "pos", 1234, false},  // a state: recorded, never loaded
            {"axis", "alarm", 5, false},   // read-only, set through the simulator
            {"global", "id", 1, false},    // would renumber the module
        };
    for (const auto& c : cases) {
        // The id needs no step here: the simulator was started with ids 1 and 2, so module 1
        // already holds the expected 1.
        if (std::string(c.name) == "alarm") {
            ASSERT_EQ(sim.Control("alarm 1 5"), "ok");
        } else if (std::string(c.name) != "id") {
            ASSERT_EQ(Http(port, verb::put, kModules + "1/parameters/" + c.name, {{"value", c.value}}).status,
                      200u)
                << c.name;
        }
    }
    HttpReply download = Http(port, verb::get, kModules + "1/parameters/file");
    ASSERT_EQ(download.status, 200u) << download.body.dump();
    EXPECT_EQ(download.contentType, "application/json");
    // rfind limited to position 0 is a prefix test. Whatever follows the last dash in the file
    // name is not checked.
    EXPECT_EQ(download.disposition.rfind("attachment; filename=\"bus3-module1-", 0), 0u)
        << download.disposition;
    const json file = download.body;
    EXPECT_EQ(file["format"], "orvo-parameters");
    EXPECT_EQ(file["version"], 1);
    EXPECT_EQ(file["module"], json({{"id", 1}, {"firmware", "ORVO1.00"}}));
    EXPECT_EQ(file["saved"].get<std::string>().size(), 20u);
    // States and read-only values are in the file beside the settings, so this count is well above
    // the 11 that are stored by the load further down.
    EXPECT_EQ(file["parameters"].size(), 25u);
    for (const auto& c : cases) EXPECT_EQ(Entry(file, c.kind, c.name)["value"], c.value) << c.name;

    // A dry run reports the changes and writes nothing.
    sim.ReceivedFrames();
    // The discarded ReceivedFrames call just before this is there so that the frames counted below
    // belong to this request.
    HttpReply dry = Http(port, verb::post, kModules + "2/parameters/file?dry_run=1", file);
    ASSERT_EQ(dry.status, 200u) << dry.body.dump();
    EXPECT_TRUE(dry.body["dryRun"].get<bool>());
    std::vector<std::string> frames = sim.ReceivedFrames();
    // Frames are matched by their leading bytes in hex: module, then command, then parameter
    // number. For module 2, 0206 is a read, 0205 a write of an axis parameter and 0209 a write of
    // a global one.
    EXPECT_GT(CountFrames(frames, "0206"), 0) << "it read the module";
    EXPECT_EQ(CountFrames(frames, "0205") + CountFrames(frames, "0209"), 0) << "it wrote nothing";
    const std::vector<std::string> dryChanges = NamesIn(dry.body["changes"]);
    for (const auto& c : cases) EXPECT_EQ(Contains(dryChanges, c.name), c.loaded) << c.name;
    for (const json& change : dry.body["changes"]) {
        EXPECT_FALSE(change["written"].get<bool>());
        if (change["name"] == "maxspeed") {
            // Nothing has been written to module 2 yet, so the old value is the one it started
            // with and not module 1's 20000.
            EXPECT_EQ(change["old"], 5000);
        }
    }

    json body = file;
    // The store flag travels as an extra top-level key of the file's JSON. It is set on a copy,
    // because file itself is compared with module 2 further down.
    body["store"] = true;
    HttpReply load = Http(port, verb::post, kModules + "2/parameters/file", body);
    ASSERT_EQ(load.status, 200u) << load.body.dump();
    EXPECT_TRUE(load.body["verified"].get<bool>());
    EXPECT_EQ(load.body["stored"].size(), 11u);  // the file's settings but the type field
    for (const json& change : load.body["changes"])
        EXPECT_TRUE(change["written"].get<bool>()) << change.dump();
    // Entries that cannot be loaded are no error: the load still answers 200 and names them in
    // this list.
    const std::vector<std::string> skipped = NamesIn(load.body["skipped"]);
    for (const char* name : {"pos", "alarm", "id", "typefield", "encoder"})
        EXPECT_TRUE(Contains(skipped, name)) << name;
    frames = sim.ReceivedFrames();
    // The third byte is the parameter number: 01 for pos, cf (207) for alarm, 42 (66) for id and
    // 5c (92) for the type field.
    EXPECT_EQ(CountFrames(frames, "020501"), 0) << "pos is a state";
    EXPECT_EQ(CountFrames(frames, "0205cf"), 0) << "alarm is read-only";
    EXPECT_EQ(CountFrames(frames, "020942"), 0) << "the module id is never written";
    EXPECT_EQ(CountFrames(frames, "02095c"), 0) << "the type field is left as it is";

    // What module 2 holds now is module 1's settings; the rest is its own.
    const json two = Http(port, verb::get, kModules + "2/parameters/file").body;
    for (const json& entry : file["parameters"]) {
        const json other = Entry(two, entry["kind"], entry["name"]);
        if (entry["access"] == "setting") {
            EXPECT_EQ(other["value"], entry["value"]) << entry.dump();
        }
    }
    EXPECT_EQ(Entry(two, "global", "id")["value"], 2);
    EXPECT_NE(Entry(two, "axis", "pos")["value"], 1234);
    // Stored: a restore brings the loaded value back.
    ASSERT_EQ(Http(port, verb::put, kModules + "2/parameters/maxspeed", {{"value", 99}}).status, 200u);
    ASSERT_EQ(Http(port, verb::post, kModules + "2/parameters/maxspeed/restore").status, 200u);
    EXPECT_EQ(Http(port, verb::get, kModules + "2/parameters/maxspeed").body["value"], 20000);
    // Each write is in the audit log with its old and new value.
    EXPECT_TRUE(daemon.ErrSays("module 2 set axis 4 (maxspeed) 5000 -> 20000")) << daemon.Err();
    // And in the history, as parameter writes with their old and new value, and the store.
    json events;
    // The history is polled because events may reach it after the HTTP reply. Five are the four
    // settings marked loaded plus the store. The last answer is kept outside the lambda so that a
    // failure can print it.
    ASSERT_TRUE(WaitUntil([&] {
        events = Http(port, verb::get, "/api/history/events?bus=3&module=2&kind=parameter_write,store").body;
        return events.contains("events") && events["events"].size() >= 5;
    })) << events.dump();
    bool maxspeed = false, store = false;
    for (const json& event : events["events"]) {
        // The detail tells the load's write of maxspeed from the plain PUT of 99, which concerns
        // the same parameter.
        if (event["kind"] == "parameter_write" && event["parameter"] == "maxspeed" &&
            event["detail"] == "from a parameter file") {
            maxspeed = true;
            EXPECT_EQ(event["old"], 5000);
            EXPECT_EQ(event["new"], 20000);
        }
        store = store || event["kind"] == "store";
    }
    EXPECT_TRUE(maxspeed && store) << events.dump();
}

// One format for every program: a file orvoctl saved loads through orvod, and the file orvod
// gives back is one that orvoctl diffs against the module it came from and Python's reader takes.
TEST(DaemonParamsFile, OrvoctlOrvodAndPythonShareTheFile) {
    SimProcess sim({"--ids", "1,2"});
    ASSERT_TRUE(sim.Started());
    // orvoctl is given its port as a number, so 8 is mapped to the simulator's device before the
    // tool first runs.
    MapPort(8, sim.Device());
    const std::string dir = ::testing::TempDir();
    const std::string fromTool = dir + "orvod-params-orvoctl.json",
                      fromDaemon = dir + "orvod-params-orvod.json";
    const std::vector<std::string> tool = {"-p", "8", "-t", std::to_string(kReplyTimeoutMs), "-m"};
    // The common arguments end in -m, so the module number has to be pushed before the command's
    // own words.
    auto orvoctl = [&](const std::string& module, std::vector<std::string> args) {
        std::vector<std::string> all = tool;
        all.push_back(module);
        all.insert(all.end(), args.begin(), args.end());
        return RunTool(all);
    };
    ASSERT_EQ(orvoctl("1", {"set", "axis", "accel", "33333"}).exitCode, 0);
    ASSERT_EQ(orvoctl("1", {"set", "axis", "microstep", "3"}).exitCode, 0);
    ToolResult saved = orvoctl("1", {"params", "save", fromTool});
    int settings = 0;  // in orvod's file
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    {
        // The daemon lives only inside this block, so orvod and orvoctl use the simulator's device
        // in turn and not at the same time.
        Daemon daemon(BusArgs(sim));
        ASSERT_TRUE(daemon.Ready()) << daemon.Err();
        std::ifstream in(fromTool);
        HttpReply load = Http(daemon.HttpPort(), verb::post, kModules + "2/parameters/file", json::parse(in));
        ASSERT_EQ(load.status, 200u) << load.body.dump();
        // Only what differs from module 2 is written: the two values set on module 1 above. The
        // comparison with a vector fixes their order as well.
        EXPECT_EQ(NamesIn(load.body["written"]), (std::vector<std::string>{"accel", "microstep"}));
        HttpReply download = Http(daemon.HttpPort(), verb::get, kModules + "2/parameters/file");
        ASSERT_EQ(download.status, 200u);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before orvoctl and Python read it.
        std::ofstream(fromDaemon) << download.body.dump(2);
        for (const json& entry : download.body["parameters"])
            settings += entry["access"] == "setting" ? 1 : 0;
        EXPECT_EQ(daemon.Terminate(), 0);
    }
    // The pairs are crossed: module 1 is compared with the file downloaded from module 2, and
    // module 2 with the file saved from module 1. Exit code 0 for both shows that either program's
    // file describes the other module too.
    for (const auto& [module, file] : {std::pair{"1", fromDaemon}, std::pair{"2", fromTool}}) {
        const ToolResult diff = orvoctl(module, {"params", "diff", file});
        EXPECT_EQ(diff.exitCode, 0) << module << " " << file << ": " << diff.out << diff.err;
    }
    if (!ORVOD_SANITIZED) {  // Python cannot load a library built with a sanitizer
        // setenv changes this test process, whose environment the Python child inherits. The
        // settings stay in place for whatever runs later in the same process.
        setenv("PYTHONPATH", PYTHON_BINDING_DIR, 1);
        setenv("ORVO_LIBRARY", LIBRARY_PATH, 1);
        // With -c, sys.argv[0] is "-c" itself, so the path given after the script is sys.argv[1].
        // The script prints how many parameters the reader accepts, to be compared with the
        // settings counted from orvod's file.
        ToolProcess python("/usr/bin/python3", {"-c",
                                                "import json, sys\nfrom orvomotion import parameters\n"
                                                "print(len(parameters.check(json.load(open(sys.argv[1])))))",
                                                fromDaemon});
        ASSERT_TRUE(python.Started());
        const ToolResult checked = python.Finish();
        EXPECT_EQ(checked.exitCode, 0) << checked.err;
        EXPECT_EQ(checked.out, std::to_string(settings) + "\n") << "the settings Python would load";
    }
    std::remove(fromTool.c_str());
    std::remove(fromDaemon.c_str());
}

// A file that another program might send: the documented schema by hand.
json GoodFile() {
    // Tests spoil entries by index, so maxspeed must stay at 0 and accel at 1. The id entry is
    // there to be passed over: the cut-short load lists only the other three. The keys "saved" and
    // "access" are left out, and the file still loads, so a sender need not supply them.
    return {
        {"format", "orvo-parameters"},
        {"version", 1},
        {"module", {{"id", 1}, {"firmware", "ORVO1.00"}}},
        {"parameters", json::array({{{"kind", "axis"}, {"name", "maxspeed"}, {"number", 4}, {"value", 7000}},
                                    {{"kind", "axis"}, {"name", "accel"}, {"number", 5}, {"value", 9000}},
                                    {{"kind", "axis"}, {"name", "microstep"}, {"number", 140}, {"value", 7}},
                                    {{"kind", "global"}, {"name", "id"}, {"number", 66}, {"value", 9}}})}};
}

// Refusals come first, then the check that the line stayed quiet, then the same file unspoilt.
// That last load shows that the spoiling caused the refusals, and not the token or the shape of
// the request.
TEST(DaemonParamsFile, BadFilesAreRefusedWithNothingSent) {
    const std::string token = "params-token-value";
    const std::string tokenFile = ::testing::TempDir() + "orvod-params-token";
    std::ofstream(tokenFile) << token << "\n";
    chmod(tokenFile.c_str(), 0600);
    SimProcess sim({"--ids", "1,2"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon(BusArgs(sim, {"--token-file", tokenFile}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    const unsigned short port = daemon.HttpPort();
    const std::string target = kModules + "2/parameters/file";

    const struct {
        const char* name;
        // This is a plain function pointer, so the lambdas in the table must capture nothing. Each
        // changes one thing, for instance giving maxspeed the number 5, which belongs to accel, so
        // that name and number disagree.
        void (*spoil)(json& file);
        const char* inError;
    } cases[] = {
        {"unknown name", [](json& f) { f["parameters"][1]["name"] = "acel"; },
         "no axis parameter named 'acel'"},
        {"below its range", [](json& f) { f["parameters"][0]["value"] = 0; },
         "maxspeed = 0 is out of its range 1 to 268435454"},
        {"number of another", [](json& f) { f["parameters"][0]["number"] = 5; },
         "maxspeed is axis parameter 4"},
        {"newer version", [](json& f) { f["version"] = 2; }, "version 2 is not one this orvod reads"},
        {"other format", [](json& f) { f["format"] = "x"; }, "not a parameter file"},
        {"a float", [](json& f) { f["parameters"][1]["value"] = 1.5; }, "must be a 32-bit whole number"},
        {"twice", [](json& f) { f["parameters"].push_back(f["parameters"][0]); }, "is in the file twice"},
        {"no list", [](json& f) { f.erase("parameters"); }, "\"parameters\" must be a list"},
        {"store not a flag", [](json& f) { f["store"] = "yes"; }, "store"},
    };
    sim.ReceivedFrames();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one case's damage out of the next.
        json bad = GoodFile();
        c.spoil(bad);
        for (const char* query : {"", "?dry_run=1"}) {
            HttpReply reply = Http(port, verb::post, target + query, bad, token);
            EXPECT_EQ(reply.status, 400u) << reply.body.dump();
            // The empty default turns a reply without an "error" key into a failed search, with
            // the body printed, instead of an exception.
            EXPECT_NE(reply.body.value("error", "").find(c.inError), std::string::npos) << reply.body.dump();
        }
    }
    // Several faults are all listed.
    json many = GoodFile();
    many["parameters"][0]["value"] = 0;
    many["parameters"][1]["name"] = "acel";
    HttpReply reply = Http(port, verb::post, target, many, token);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body["problems"].size(), 2u) << reply.body.dump();
    // Without the token, a good file is refused as every write is.
    EXPECT_EQ(Http(port, verb::post, target, GoodFile()).status, 403u);
    // The token is right this time, so the foreign origin given as the last argument is what earns
    // the 403.
    EXPECT_EQ(Http(port, verb::post, target, GoodFile(), token, "http://elsewhere.example").status, 403u);
    // This has to stand before the good load below, which does write to the module.
    EXPECT_TRUE(sim.ReceivedFrames().empty()) << "a refused file puts nothing on the line";
    // The unspoilt file loads.
    reply = Http(port, verb::post, target, GoodFile(), token);
    EXPECT_EQ(reply.status, 200u) << reply.body.dump();
    EXPECT_EQ(Http(port, verb::get, kModules + "2/parameters/accel").body["value"], 9000);
    std::remove(tokenFile.c_str());
}

// The module goes silent once the first write is on its way: the reply says which setting was
// written, which one may have been, and which were not.
TEST(DaemonParamsFile, LoadCutShortSaysWhatWasWritten) {
    SimProcess sim({"--ids", "1,2"});
    ASSERT_TRUE(sim.Started());
    // Each reply held back, so that the fault comes between the first write and the second; the
    // daemon waits for replies well beyond that.
    const int lateMs = 300 * kSlowdown;
    // With kSlowdown at 1, replies come 300 ms late and the daemon gives up after 1200 ms, so a
    // late reply is still taken as an answer and only real silence ends the load.
    Daemon daemon(BusArgs(sim, {"--timeout", std::to_string(lateMs * 4)}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    const unsigned short port = daemon.HttpPort();
    ASSERT_EQ(sim.Control("late 2 " + std::to_string(lateMs)), "ok");
    sim.ReceivedFrames();
    // The request blocks until the daemon gives up, so it runs on its own thread while this one
    // drives the simulator. If an assertion below ends the test early, the future's destructor
    // still waits for the request to finish.
    auto load = std::async(std::launch::async, [&] {
        return Http(port, verb::post, kModules + "2/parameters/file", GoodFile());
    });
    // 020504 is the write of maxspeed. Its reply is being held back at this moment, which leaves
    // time to silence the module before the daemon sends the next write.
    ASSERT_TRUE(
        WaitUntil([&] { return sim.Control("last").rfind("ok 020504", 0) == 0; }, std::chrono::seconds(30)))
        << "the first write (maxspeed) never came";
    // The reply to maxspeed still arrives after this, which is why maxspeed is expected as written
    // and accel as the uncertain one.
    ASSERT_EQ(sim.Control("silent 2 on"), "ok");
    const HttpReply reply = load.get();
    // The reset waits for load.get(), since a module that answers again any earlier could let the
    // load go on.
    ASSERT_EQ(sim.Control("reset"), "ok");

    EXPECT_EQ(reply.status, 504u) << reply.body.dump();
    EXPECT_EQ(reply.body["written"], json::array({"maxspeed"})) << reply.body.dump();
    // accel is in this list and is also the unsure one: its frame went out, but no reply told
    // whether the module took it. microstep was never sent.
    EXPECT_EQ(reply.body["notWritten"], json::array({"accel", "microstep"})) << reply.body.dump();
    EXPECT_EQ(reply.body["unsure"], "accel");
    EXPECT_NE(reply.body["error"].get<std::string>().find("stopped part-way"), std::string::npos);
    // On the line: maxspeed's write (answered), accel's (no reply), and no write of microstep.
    const std::vector<std::string> frames = sim.ReceivedFrames();
    EXPECT_EQ(CountFrames(frames, "020504"), 1);
    // Exactly one frame means that the unanswered write was not repeated. In the next check 8c is
    // 140, the number of microstep.
    EXPECT_EQ(CountFrames(frames, "020505"), 1);
    EXPECT_EQ(CountFrames(frames, "02058c"), 0);
}

}  // namespace
}  // namespace orvotest
