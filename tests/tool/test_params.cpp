// Commissioning with orvoctl: parameter files saved from one simulated module and loaded on
// another, files refused whole before anything is sent, a load cut short, and waits that end at
// their time-out with the motor stopped. The real tool, the real library, orvo-sim on a
// pseudo-terminal; files are read back with a JSON library of their own, apart from the tool.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "JsonLine.h"
#include "SimProcess.h"
#include "TestSupport.h"
#include "ToolProcess.h"

namespace orvotest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kPort = 8;

// The tool on COM8, with a reply time-out that a busy machine keeps to, unless the test gives one.
std::vector<std::string> OnPort(std::vector<std::string> args) {
    if (std::find(args.begin(), args.end(), "-t") == args.end())
        args.insert(args.begin(), {"-t", std::to_string(kReplyTimeoutMs)});
    args.insert(args.begin(), {"-p", std::to_string(kPort)});
    return args;
}

std::vector<JsonObject> RecordsOf(const std::string& out) {
    std::vector<JsonObject> records;
    for (const std::string& line : Lines(out)) {
        const auto record = ParseJsonLine(line);
        EXPECT_TRUE(record) << "not a JSON object: " << line;
        if (record) records.push_back(*record);
    }
    return records;
}

class ParamsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_sim.Started());
        MapPort(kPort, m_sim.Device());
        char dir[] = "/tmp/orvoctl-params-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        // The tool's private state (a marker of an unsettled line) stays in this test's folder.
        setenv("ORVO_SIM_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // An axis or global value of a module, read through the tool.
    long long Get(const std::string& module, const std::string& kind, const std::string& name) {
        const ToolResult result = RunTool(OnPort({"--json", "-m", module, "get", kind, name}));
        EXPECT_EQ(result.exitCode, 0) << result.err;
        const auto records = RecordsOf(result.out);
        if (records.size() != 1 || !records[0].count("value")) return -999999;
        return static_cast<long long>(records[0].at("value").number);
    }

    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    SimProcess m_sim{{"--ids", "1,2,5"}};
    std::string m_dir;
};

// ---- save on one module, load on another --------------------------------------------------------

struct KindCase {
    const char* kind;
    const char* name;
    int number;
    long long value;     // given to module 1 before the save, or written into the file
    const char* access;  // as the file records it
    bool loaded;         // module 2 gets it
    bool edited;         // put into the saved file by hand, as a commissioning engineer may
};

const KindCase kKinds[] = {
    {"axis", "maxspeed", 4, 20000, "setting", true, false},
    {"axis", "accel", 5, 40000, "setting", true, false},
    {"axis", "microstep", 140, 2, "setting", true, false},
    {"axis", "searchspeed", 194, -3000, "setting", true, false},  // a direction: negative is a setting too
    {"axis", "freewheel", 204, 65535, "setting", true, false},    // the top of its range
    {"axis", "encdeviation", 212, 77, "setting", true, true},
    {"axis", "pos", 1, 1234, "state", false, false},        // recorded, never loaded
    {"axis", "alarm", 207, 5, "read-only", false, false},   // set by the simulator's control
    {"global", "id", 66, 9, "read-only", false, true},      // loading it would renumber the module
    {"global", "typefield", 92, 1, "setting", true, true},  // changes how the module answers: written last
};

TEST_F(ParamsTest, SavedOnOneModuleLoadedOnAnotherReadsBackEqual) {
    for (const KindCase& c : kKinds) {
        if (c.edited) continue;
        if (std::string(c.name) == "alarm") {
            ASSERT_EQ(m_sim.Control("alarm 1 5"), "ok");
            continue;
        }
        ASSERT_EQ(RunTool(OnPort({"-m", "1", "set", c.kind, c.name, std::to_string(c.value)})).exitCode, 0)
            << c.name;
    }
    const std::string file = m_dir + "/module1.json";
    ToolResult result = RunTool(OnPort({"-m", "1", "params", "save", file}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    {
        std::ifstream in(file);
        json saved = json::parse(in);
        for (json& entry : saved["parameters"])
            for (const KindCase& c : kKinds)
                if (c.edited && entry["kind"] == c.kind && entry["name"] == c.name) entry["value"] = c.value;
        std::ofstream(file) << saved.dump(2);
    }

    std::ifstream in(file);
    const json saved = json::parse(in);
    EXPECT_EQ(saved["format"], "orvo-parameters");
    EXPECT_EQ(saved["version"], 1);
    EXPECT_EQ(saved["module"]["id"], 1);
    EXPECT_EQ(saved["module"]["firmware"], "ORVO1.00");
    const std::string when = saved["saved"];
    EXPECT_EQ(when.size(), 20u) << when;  // 2026-01-31T12:00:00Z
    EXPECT_EQ(when.back(), 'Z');
    EXPECT_EQ(saved["parameters"].size(), 25u);  // every named parameter of the table
    for (const KindCase& c : kKinds) {
        bool found = false;
        for (const json& entry : saved["parameters"]) {
            if (entry["kind"] != c.kind || entry["name"] != c.name) continue;
            found = true;
            EXPECT_EQ(entry["number"], c.number) << c.name;
            EXPECT_EQ(entry["value"], c.value) << c.name;
            EXPECT_EQ(entry["access"], c.access) << c.name;
        }
        EXPECT_TRUE(found) << c.name;
    }

    m_sim.ReceivedFrames();  // the record of frames starts here
    result = RunTool(OnPort({"--json", "-m", "2", "params", "load", file, "--store"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto records = RecordsOf(result.out);
    ASSERT_FALSE(records.empty());
    const JsonObject& summary = records.back();
    EXPECT_TRUE(summary.at("verified").boolean);
    EXPECT_TRUE(summary.at("stored").boolean);
    for (const KindCase& c : kKinds) {
        bool changed = false;
        for (std::size_t i = 0; i + 1 < records.size(); ++i)
            if (records[i].at("name").text == c.name) {
                changed = true;
                EXPECT_EQ(records[i].at("new").number, c.value) << c.name;
                EXPECT_TRUE(records[i].at("written").boolean) << c.name;
            }
        EXPECT_EQ(changed, c.loaded) << c.name;
    }
    // Nothing but settings went to module 2: no write of pos (1), alarm (207) or id (66).
    const std::vector<std::string> frames = m_sim.ReceivedFrames();
    EXPECT_EQ(CountFrames(frames, "020501"), 0);
    EXPECT_EQ(CountFrames(frames, "0205d1"), 0);  // nor encoder (209), a state
    EXPECT_EQ(CountFrames(frames, "0205cf"), 0);
    EXPECT_EQ(CountFrames(frames, "020942"), 0);
    EXPECT_EQ(CountFrames(frames, "02095c"), 1);  // the type field, once
    // The type field went last: every other write came before it.
    std::size_t lastWrite = 0, typeField = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].rfind("0205", 0) == 0) lastWrite = i;
        if (frames[i].rfind("02095c", 0) == 0) typeField = i;
    }
    EXPECT_LT(lastWrite, typeField);

    // Back to plain replies for the reads below (the module answers this in the new mode).
    ASSERT_EQ(RunTool(OnPort({"-m", "2", "raw", "9", "92", "0", "0"})).exitCode, 0);
    for (const KindCase& c : kKinds) {
        if (std::string(c.name) == "typefield") continue;
        const long long onTwo = Get("2", c.kind, c.name);
        if (c.loaded) {
            EXPECT_EQ(onTwo, c.value) << c.name;
        } else {
            EXPECT_NE(onTwo, c.value) << c.name << " was not to be loaded";
        }
    }
    // --store put them in the module's memory: a restore brings the loaded value back.
    ASSERT_EQ(RunTool(OnPort({"-m", "2", "set", "axis", "maxspeed", "99"})).exitCode, 0);
    ASSERT_EQ(RunTool(OnPort({"-m", "2", "restore", "axis", "maxspeed"})).exitCode, 0);
    EXPECT_EQ(Get("2", "axis", "maxspeed"), 20000);
}

// diff says what differs and exits with 1 for a setting; a dry run shows the change and writes
// nothing; a clone copies one module's settings to another, after which diff finds none.
TEST_F(ParamsTest, DiffDryRunAndClone) {
    const std::string file = m_dir + "/one.json";
    ASSERT_EQ(RunTool(OnPort({"-m", "1", "set", "axis", "maxspeed", "12345"})).exitCode, 0);
    ASSERT_EQ(RunTool(OnPort({"-m", "1", "params", "save", file})).exitCode, 0);

    ToolResult result = RunTool(OnPort({"-m", "5", "params", "diff", file}));
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.out.find("axis 4 (maxspeed): file 12345, module 5000"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("1 setting differs"), std::string::npos) << result.out;

    m_sim.ReceivedFrames();
    result = RunTool(OnPort({"-m", "5", "params", "load", file, "--dry-run"}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("axis 4 (maxspeed): 5000 -> 12345 (not written: --dry-run)"), std::string::npos)
        << result.out;
    const std::vector<std::string> frames = m_sim.ReceivedFrames();
    EXPECT_GT(CountFrames(frames, "0506"), 0) << "it read the module";
    EXPECT_EQ(CountFrames(frames, "0505") + CountFrames(frames, "0509"), 0) << "it wrote nothing";
    EXPECT_EQ(Get("5", "axis", "maxspeed"), 5000);

    result = RunTool(OnPort({"-m", "1", "params", "clone", "--to", "5"}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("axis 4 (maxspeed): 5000 -> 12345"), std::string::npos) << result.out;
    EXPECT_EQ(Get("5", "axis", "maxspeed"), 12345);
    result = RunTool(OnPort({"-m", "5", "params", "diff", file}));
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;

    EXPECT_EQ(RunTool(OnPort({"-m", "5", "params", "clone", "--to", "5"})).exitCode, 2);
}

// ---- files refused whole, nothing sent ----------------------------------------------------------

// A file as another program (Python, orvod) would write it: the documented schema by hand.
json GoodFile() {
    return json{
        {"format", "orvo-parameters"},
        {"version", 1},
        {"saved", "2026-01-31T12:00:00Z"},
        {"module", {{"id", 1}, {"firmware", "ORVO1.00"}}},
        {"parameters", json::array({{{"kind", "axis"}, {"name", "maxspeed"}, {"number", 4}, {"value", 7000}},
                                    {{"kind", "axis"}, {"name", "accel"}, {"number", 5}, {"value", 9000}},
                                    {{"kind", "axis"}, {"name", "pos"}, {"number", 1}, {"value", 5}},
                                    {{"kind", "global"}, {"name", "id"}, {"number", 66}, {"value", 9}}})}};
}

struct RefusedCase {
    const char* name;
    void (*spoil)(json& file);
    const char* inErr;
};

const RefusedCase kRefused[] = {
    {"UnknownName", [](json& f) { f["parameters"][1]["name"] = "acel"; }, "no axis parameter named 'acel'"},
    {"NumberOfAnotherName", [](json& f) { f["parameters"][0]["number"] = 5; },
     "maxspeed is axis parameter 4, not 5"},
    {"BelowItsRange", [](json& f) { f["parameters"][0]["value"] = 0; },
     "maxspeed = 0 is out of its range 1 to 268435454"},
    {"Beyond32Bits", [](json& f) { f["parameters"][1]["value"] = 4294967296LL; },
     "must be a 32-bit whole number"},
    {"AFloat", [](json& f) { f["parameters"][1]["value"] = 1.5; }, "must be a 32-bit whole number"},
    {"AString", [](json& f) { f["parameters"][1]["value"] = "9000"; }, "must be a 32-bit whole number"},
    {"WrongKind", [](json& f) { f["parameters"][0]["kind"] = "global"; },
     "no global parameter named 'maxspeed'"},
    {"NoKind", [](json& f) { f["parameters"][0].erase("kind"); }, "\"kind\" must be \"axis\" or \"global\""},
    {"Twice", [](json& f) { f["parameters"].push_back(f["parameters"][0]); },
     "axis maxspeed is in the file twice"},
    {"NewerVersion", [](json& f) { f["version"] = 2; }, "version 2 is not one this orvoctl reads"},
    {"NoVersion", [](json& f) { f.erase("version"); }, "\"version\" must be a whole number"},
    {"OtherFormat", [](json& f) { f["format"] = "something-else"; }, "not a parameter file"},
    {"NoList", [](json& f) { f["parameters"] = 3; }, "\"parameters\" must be a list"},
    // Read-only and state values are never written, but a wrong name among them is still wrong.
    {"BadReadOnlyEntry", [](json& f) { f["parameters"][3]["number"] = 67; },
     "id is global parameter 66, not 67"},
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedFileTest : public ParamsTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFileTest, NothingSent) {
    const RefusedCase& c = GetParam();
    json good = GoodFile();
    // The unspoilt file loads: what is refused below is refused for the one fault.
    ASSERT_EQ(RunTool(OnPort({"-m", "2", "params", "load", Write("good.json", good.dump())})).exitCode, 0);
    EXPECT_EQ(Get("2", "axis", "maxspeed"), 7000);
    ASSERT_EQ(RunTool(OnPort({"-m", "2", "set", "axis", "maxspeed", "5000"})).exitCode, 0);

    json bad = GoodFile();
    c.spoil(bad);
    const std::string path = Write("bad.json", bad.dump(2));
    m_sim.ReceivedFrames();
    for (const char* verb : {"load", "diff"}) {
        const ToolResult result = RunTool(OnPort({"--json", "-m", "2", "params", verb, path}));
        EXPECT_EQ(result.exitCode, 2) << verb << ": " << result.err;
        EXPECT_NE(result.err.find("is refused, nothing sent"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.inErr), std::string::npos) << result.err;
        const auto records = RecordsOf(result.out);
        ASSERT_EQ(records.size(), 1u) << result.out;
        EXPECT_EQ(records[0].at("error").text, "usage");
    }
    EXPECT_TRUE(m_sim.ReceivedFrames().empty()) << "a refused file puts nothing on the line";
    EXPECT_EQ(Get("2", "axis", "maxspeed"), 5000);
}

INSTANTIATE_TEST_SUITE_P(Orvoctl, RefusedFileTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParamsTest, UnreadableFilesAreRefusedToo) {
    const struct {
        std::string path;
        const char* inErr;
    } cases[] = {
        {m_dir + "/missing.json", "cannot read"},
        {Write("empty.json", ""), "not JSON"},
        {Write("list.json", "[1,2]"), "not a JSON object"},
        {Write("cut.json", GoodFile().dump().substr(0, 40)), "not JSON"},
    };
    m_sim.ReceivedFrames();
    for (const auto& c : cases) {
        const ToolResult result = RunTool(OnPort({"-m", "2", "params", "load", c.path}));
        EXPECT_EQ(result.exitCode, 2) << c.path;
        EXPECT_NE(result.err.find(c.inErr), std::string::npos) << result.err;
    }
    EXPECT_TRUE(m_sim.ReceivedFrames().empty());
}

// ---- a load cut short ---------------------------------------------------------------------------

// The module goes silent once the first write is on its way: the tool says which setting was
// written, which one may have been, and which were not.
TEST_F(ParamsTest, LoadCutShortSaysWhatWasWritten) {
    json file = GoodFile();
    file["parameters"].push_back({{"kind", "axis"}, {"name", "microstep"}, {"number", 140}, {"value", 7}});
    const std::string path = Write("three.json", file.dump());
    // Each reply held back, so that the fault comes between the first write and the second.
    ASSERT_EQ(m_sim.Control("late 2 500"), "ok");
    ToolProcess tool(OnPort({"--json", "-t", "2000", "-m", "2", "params", "load", path}));
    ASSERT_TRUE(tool.Started());
    ASSERT_TRUE(
        WaitUntil([&] { return m_sim.Control("last").rfind("ok 020504", 0) == 0; }, std::chrono::seconds(30)))
        << "the first write (maxspeed) never came";
    ASSERT_EQ(m_sim.Control("silent 2 on"), "ok");
    const ToolResult result = tool.Finish();
    ASSERT_EQ(m_sim.Control("reset"), "ok");

    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_NE(
        result.err.find("stopped part-way: written maxspeed; not written accel, microstep (accel got no "
                        "good reply: it may have been written)"),
        std::string::npos)
        << result.err;
    const auto records = RecordsOf(result.out);
    bool reported = false;
    for (const JsonObject& record : records) {
        if (!record.count("not_written")) continue;
        reported = true;
        ASSERT_EQ(record.at("written").items.size(), 1u);
        EXPECT_EQ(record.at("written").items[0].text, "maxspeed");
        ASSERT_EQ(record.at("not_written").items.size(), 2u);
        EXPECT_EQ(record.at("not_written").items[1].text, "microstep");
    }
    EXPECT_TRUE(reported) << result.out;
    // Replies held back by the fault may still drain: read once the line answers again.
    long long maxspeed = 0, microstep = 0;
    EXPECT_TRUE(WaitUntil([&] {
        const ToolResult read =
            RunTool(OnPort({"-t", "1000", "--json", "-m", "2", "get", "axis", "maxspeed"}));
        const auto values = RecordsOf(read.out);
        if (read.exitCode != 0 || values.size() != 1) return false;
        maxspeed = static_cast<long long>(values[0].at("value").number);
        return true;
    }));
    microstep = Get("2", "axis", "microstep");
    EXPECT_EQ(maxspeed, 7000);
    EXPECT_EQ(microstep, 4) << "the default: never written";
}

// ---- waits that end at their time-out -----------------------------------------------------------

struct WaitCase {
    const char* name;
    std::vector<std::string> args;
    const char* inErr;
    bool search;
};

const WaitCase kWaits[] = {
    // No home switch on this axis: the search would run for ever.
    {"HomeWithoutASwitch", {"home", "--timeout", "1"}, "reference search did not end within 1.0 s", true},
    {"MoveTooFar", {"move", "abs", "100000000", "--timeout", "1"}, "move did not end within 1.0 s", false},
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.name;
}

class WaitTest : public ParamsTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitTest, EndsAtItsTimeOutWithTheMotorStopped) {
    const WaitCase& c = GetParam();
    m_sim.ReceivedFrames();
    std::vector<std::string> args = {"--json", "-m", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto began = std::chrono::steady_clock::now();
    const ToolResult result = RunTool(OnPort(args));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_NE(result.err.find(c.inErr), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("stopping module 1: result 100 (success)"), std::string::npos) << result.err;
    const auto records = RecordsOf(result.out);
    ASSERT_EQ(records.size(), 1u) << result.out;
    EXPECT_EQ(records[0].at("error").text, "timeout");
    EXPECT_EQ(records[0].at("timeout_s").number, 1);
    EXPECT_EQ(records[0].at("stop_result").number, 100);

    // The simulator got a stop (and for a search, the search's own stop first).
    const std::vector<std::string> frames = m_sim.ReceivedFrames();
    EXPECT_EQ(CountFrames(frames, "0103"), 1);
    if (c.search) {
        EXPECT_EQ(CountFrames(frames, "010d01"), 1);
    }
    // And the motor stands: no speed, no search running, the position read twice alike.
    EXPECT_EQ(Get("1", "axis", "speed"), 0);
    const ToolResult search = RunTool(OnPort({"--json", "-m", "1", "raw", "13", "2", "0", "0"}));
    const auto searching = RecordsOf(search.out);
    ASSERT_EQ(searching.size(), 1u);
    EXPECT_EQ(searching[0].at("value").number, 0);
    const long long position = Get("1", "axis", "pos");
    EXPECT_NE(position, 0);
    EXPECT_EQ(Get("1", "axis", "pos"), position);
}

INSTANTIATE_TEST_SUITE_P(Orvoctl, WaitTest, ::testing::ValuesIn(kWaits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParamsTest, WaitTimeOutsOutOfRangeAreUsageErrors) {
    for (const char* bad : {"0", "-1", "86401", "soon", "nan"}) {
        EXPECT_EQ(RunTool(OnPort({"home", "--timeout", bad})).exitCode, 2) << bad;
        EXPECT_EQ(RunTool(OnPort({"move", "rel", "10", "--timeout", bad})).exitCode, 2) << bad;
    }
    EXPECT_EQ(m_sim.Query("received"), 0);
    // A move that ends well within its time-out is no failure.
    EXPECT_EQ(RunTool(OnPort({"move", "rel", "300", "--timeout", "30"})).exitCode, 0);
}

// ---- a line settled only when it needs it -------------------------------------------------------

// A command left unanswered leaves a mark for the next orvoctl on the device, which settles the
// line first and takes the mark away; a quiet line leaves none.
TEST_F(ParamsTest, AnUnansweredCommandMarksTheLineForTheNextOne) {
    const auto marks = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(m_dir))
            count += entry.path().filename().string().rfind("unsettled", 0) == 0 ? 1 : 0;
        return count;
    };
    ASSERT_EQ(RunTool(OnPort({"get", "axis", "pos"})).exitCode, 0);
    EXPECT_EQ(marks(), 0);
    ASSERT_EQ(RunTool(OnPort({"-m", "9", "-t", "50", "get", "axis", "pos"})).exitCode, 3);
    EXPECT_EQ(marks(), 1);
    ASSERT_EQ(RunTool(OnPort({"get", "axis", "pos"})).exitCode, 0);
    EXPECT_EQ(marks(), 0);
}

// A monitor's sample is stamped when it is read: when the line must first be settled (here after
// an unanswered command), the first sample's time includes that wait instead of showing 0.
TEST_F(ParamsTest, MonitorSamplesAreStampedWhenRead) {
    ASSERT_EQ(RunTool(OnPort({"-m", "9", "-t", "300", "get", "axis", "pos"})).exitCode, 3);
    const ToolResult result =
        RunTool(OnPort({"--json", "-t", "300", "monitor", "--count", "2", "--rate", "10"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto records = RecordsOf(result.out);
    ASSERT_EQ(records.size(), 2u) << result.out;
    EXPECT_GE(records[0].at("t").number, 0.3) << "the settling came before the first reading";
    EXPECT_GE(records[1].at("t").number, records[0].at("t").number);
}

}  // namespace
}  // namespace orvotest
