// orvoctl as a user runs it: the real tool, the real library, orvo-sim on a pseudo-terminal.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "JsonLine.h"
#include "OrvoMotionApi.h"
#include "SimProcess.h"
#include "ToolProcess.h"

namespace orvotest {
namespace {

constexpr int kPort = 7;

// The tool on COM7, which the test maps to its simulator.
std::vector<std::string> OnPort(std::vector<std::string> args) {
    args.insert(args.begin(), {"-p", std::to_string(kPort)});
    return args;
}

std::vector<JsonObject> Records(const std::string& out) {
    std::vector<JsonObject> records;
    for (const std::string& line : Lines(out)) {
        const auto record = ParseJsonLine(line);
        EXPECT_TRUE(record) << "not a JSON object: " << line;
        if (record) records.push_back(*record);
    }
    return records;
}

double Number(const JsonObject& record, const std::string& key) {
    const auto found = record.find(key);
    EXPECT_NE(found, record.end()) << "no key " << key;
    if (found == record.end()) return 0;
    EXPECT_EQ(found->second.kind, JsonValue::Kind::Number) << key;
    return found->second.number;
}

std::string Text(const JsonObject& record, const std::string& key) {
    const auto found = record.find(key);
    EXPECT_NE(found, record.end()) << "no key " << key;
    return found == record.end() ? std::string() : found->second.text;
}

class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_sim.Started());
        MapPort(kPort, m_sim.Device());
    }

    // Reads an axis parameter of module 1 through the tool.
    int Axis(const std::string& param) {
        const ToolResult result = RunTool(OnPort({"--json", "get", "axis", param}));
        EXPECT_EQ(result.exitCode, 0) << result.err;
        const auto records = Records(result.out);
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? 0 : static_cast<int>(Number(records[0], "value"));
    }

    SimProcess m_sim{{"--ids", "1,2,5"}};
};

struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* inOut;  // text that stdout must hold
    const char* inErr;  // text that stderr must hold
};

const CommandCase kCommandCases[] = {
    {"ScanListsIdsAndVersions",
     {"scan", "--max", "6"},
     0,
     "5    ORVO1.00\n3 modules answered among ids 1 to 6",
     ""},
    {"Info", {"-m", "2", "info"}, 0, "version      ORVO1.00", ""},
    {"GetByName", {"get", "axis", "maxspeed"}, 0, "axis 4 (maxspeed) = 5000", ""},
    {"GetGlobalId", {"-m", "5", "get", "global", "id"}, 0, "global 66 (id) = 5", ""},
    {"SetThroughTheCheckedSetter", {"set", "axis", "accel", "40000"}, 0, "axis 5 (accel) = 40000", ""},
    {"SetByNumber", {"set", "axis", "77", "-12"}, 0, "axis 77 = -12", ""},
    {"Rotate", {"rotate", "left", "1000"}, 0, "module 1 rotating left at 1000", ""},
    {"Stop", {"stop"}, 0, "module 1 stopped", ""},
    {"MoveWaitsForTheTarget", {"move", "rel", "-1500"}, 0, "module 1 at -1500 (target -1500)", "100%"},
    {"MoveNoWait", {"move", "abs", "900000", "--no-wait"}, 0, "module 1 moving to 900000", ""},
    {"Io", {"io", "set", "output", "2", "1"}, 0, "digital output 2 = 1", ""},
    {"RawShowsBothFrames",
     {"raw", "6", "4", "0", "0"},
     0,
     "sent   01 06 04 00 00 00 00 00 0B\ntaken  02 01 64 06 00 00 13 88 08\nresult 100 (success), value 5000",
     ""},
    {"StatusTable", {"status"}, 0, "  servo          1\n", ""},
    {"Monitor", {"monitor", "--count", "2", "pos,speed"}, 0, "pos        speed", ""},
    {"Help", {"--help"}, 0, "Exit status", ""},
    {"ModuleRefusesAReadOnlyParameter",
     {"set", "axis", "speed", "5"},
     1,
     "",
     "result 3 (module status 3: parameter or type not usable"},
    {"ModuleRefusesAnUnknownCommand",
     {"raw", "99", "0", "0", "0"},
     1,
     "result 2 (module status 2: unknown command)",
     ""},
    {"LibraryRefusesZeroSpeed", {"set", "axis", "maxspeed", "0"}, 2, "", "result -4 (argument out of range"},
    {"LibraryRefusesMicroStep9", {"set", "axis", "microstep", "9"}, 2, "", "result -4"},
    {"LibraryRefusesAVelocity", {"rotate", "right", "300000000"}, 2, "", "result -4"},
    {"UnknownCommand", {"frob"}, 2, "", "unknown command 'frob'"},
    {"ParameterBeyondAByte", {"get", "axis", "256"}, 2, "", "unknown parameter '256'"},
    {"MissingArgument", {"move", "abs"}, 2, "", "move takes"},
    {"ModuleIdBeyondAByte", {"-m", "300", "info"}, 2, "", "-m wants a number from 0 to 255"},
    {"AbsentIdTimesOut",
     {"-m", "9", "get", "axis", "pos"},
     3,
     "",
     "module 9: get axis 1 (pos): result -3 (time-out"},
    {"AbsentIdHasNoVersion", {"-m", "9", "info"}, 3, "", "result -3"},
    // The command line as users of other bus tools type it, help and suggestions.
    {"Version", {"--version"}, 0, "orvoctl " ORVO_VERSION_STRING, ""},
    {"HelpForACommand", {"help", "move"}, 0, "Usage: orvoctl move [OPTIONS]", ""},
    {"HelpFlagOfACommand", {"move", "--help"}, 0, "--no-wait", ""},
    {"HelpListsTheCommands", {"--help"}, 0, "monitor ", ""},
    {"HelpForAnUnknownCommand", {"help", "frob"}, 2, "", "no command 'frob'"},
    {"UnknownOptionGetsASuggestion",
     {"--modul", "3", "info"},
     2,
     "",
     "unknown option '--modul' (did you mean --module?)"},
    {"UnknownCommandOptionGetsASuggestion", {"monitor", "--rat", "5"}, 2, "", "(did you mean --rate?)"},
    {"UnknownCommandGetsASuggestion", {"scna"}, 2, "", "unknown command 'scna' (did you mean scan?)"},
    {"AttachedValues", {"-m2", "-t150", "-b9600", "info"}, 0, "module 2\n", ""},
    {"OptionsAfterTheCommand", {"get", "axis", "pos", "-m", "5"}, 0, "axis 1 (pos) = 0", ""},
    {"NegativeSpeedRefused", {"rotate", "right", "-5"}, 2, "", "rotate takes left|right VELOCITY"},
    {"OutputValueBeyondOnOffRefused", {"io", "set", "output", "3", "5"}, 2, "", "set output N 0|1"},
    {"InputNumberBeyondAByteRefused", {"io", "get", "input", "256"}, 2, "", "io takes"},
    {"RawVersionShowsTheText", {"raw", "136", "0", "0", "0"}, 0, "version ORVO1.00", ""},
    {"ScanTimeOutFromTheBaudRate", {"scan", "--max", "2"}, 0, "", "scan time-out 25 ms from 9600 baud"},
    {"ScanShowsProgress",
     {"-t", "100", "scan", "--max", "3"},
     0,
     "",
     "scan: id 1 of 3, 0 found, at most 0.3 s left"},
    {"DeviceThatIsNoTerminal",
     {"--device", "/dev/null", "info"},
     3,
     "",
     "cannot open COM7 (/dev/null) at 9600 baud: Inappropriate ioctl for device (ENOTTY)"},
};

// Names the case in test output, in place of its bytes.
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandTest : public ToolTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, ExitStatusAndOutput) {
    const CommandCase& c = GetParam();
    const ToolResult result = RunTool(OnPort(c.args));
    EXPECT_EQ(result.exitCode, c.exitCode) << "stdout:\n" << result.out << "stderr:\n" << result.err;
    EXPECT_NE(result.out.find(c.inOut), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.inErr), std::string::npos) << result.err;
    // A usage error, or an argument the library refuses, puts nothing on the line.
    if (c.exitCode == 2) {
        EXPECT_EQ(m_sim.Query("received"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Orvoctl, CommandTest, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolTest, JsonRecordsParseBack) {
    ToolResult result = RunTool(OnPort({"--json", "scan", "--max", "6"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto records = Records(result.out);
    ASSERT_EQ(records.size(), 3u);
    const int ids[] = {1, 2, 5};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(Number(records[i], "id"), ids[i]);
        EXPECT_EQ(Text(records[i], "version"), "ORVO1.00");
        EXPECT_EQ(Number(records[i], "result"), 100);
    }

    // Progress goes to stderr; stdout holds the one record.
    result = RunTool(OnPort({"--json", "move", "abs", "1500"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("pos 1500"), std::string::npos) << result.err;
    records = Records(result.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Number(records[0], "position"), 1500);
    EXPECT_EQ(Number(records[0], "target"), 1500);
    EXPECT_TRUE(records[0].at("reached").boolean);

    result = RunTool(OnPort({"--json", "status"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    records = Records(result.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].size(), 15u + 3u);  // the fifteen fields, module, result, meaning
    EXPECT_EQ(Number(records[0], "pos"), 1500);
    EXPECT_EQ(Number(records[0], "reached"), 1);
    EXPECT_EQ(Number(records[0], "moving"), 0);

    // A failure is a record too.
    result = RunTool(OnPort({"--json", "-m", "9", "get", "axis", "pos"}));
    EXPECT_EQ(result.exitCode, 3);
    records = Records(result.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Number(records[0], "module"), 9);
    EXPECT_EQ(Number(records[0], "result"), -3);
    EXPECT_EQ(Text(records[0], "meaning"), "time-out: no reply");
}

TEST_F(ToolTest, HexShowsTheFramesOnStderrOnly) {
    ASSERT_EQ(RunTool(OnPort({"move", "abs", "1500"})).exitCode, 0);
    const ToolResult result = RunTool(OnPort({"--json", "--hex", "get", "axis", "pos"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Records(result.out).size(), 1u);
    // 1500 is 0x05DC; the checksum is the low byte of the sum of the first eight bytes.
    EXPECT_NE(result.err.find("sent  01 06 01 00 00 00 00 00 08\ntaken 02 01 64 06 00 00 05 DC 4E\n"),
              std::string::npos)
        << result.err;
}

TEST_F(ToolTest, StoreAndRestore) {
    ASSERT_EQ(RunTool(OnPort({"set", "axis", "maxspeed", "1234"})).exitCode, 0);
    ASSERT_EQ(RunTool(OnPort({"store", "axis", "maxspeed"})).exitCode, 0);
    ASSERT_EQ(RunTool(OnPort({"set", "axis", "maxspeed", "99"})).exitCode, 0);
    const ToolResult result = RunTool(OnPort({"restore", "axis", "maxspeed"}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("axis 4 (maxspeed) restored: 1234"), std::string::npos) << result.out;
    EXPECT_EQ(Axis("maxspeed"), 1234);
}

TEST_F(ToolTest, MoveStoppedByALimitSwitchEndsAsRefused) {
    ASSERT_EQ(m_sim.Control("switch 1 right 700"), "ok");
    const ToolResult result = RunTool(OnPort({"move", "abs", "5000"}));
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("stopped at 700 at the right limit switch, short of 5000"), std::string::npos)
        << result.err;
}

TEST_F(ToolTest, HomeRunsTheReferenceSearchToTheSwitch) {
    ASSERT_EQ(RunTool(OnPort({"move", "abs", "1000"})).exitCode, 0);
    ASSERT_EQ(m_sim.Control("switch 1 home 400"), "ok");
    ASSERT_EQ(RunTool(OnPort({"set", "axis", "searchspeed", "4000"})).exitCode, 0);
    const ToolResult result = RunTool(OnPort({"--json", "home"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto records = Records(result.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].at("home_found").boolean);
    EXPECT_EQ(Number(records[0], "position"), 0);
}

// Ctrl-C during a long move: the tool stops the motor, then exits with 130.
TEST_F(ToolTest, InterruptDuringAMoveStopsTheMotor) {
    m_sim.Control("history");  // start the record of frames here
    ToolProcess tool(OnPort({"move", "abs", "100000000"}));
    ASSERT_TRUE(tool.Started());
    // The first progress line comes once the move is under way.
    ASSERT_TRUE(WaitUntil([&] {
        tool.Pump();
        return tool.Err().find("module 1  pos") != std::string::npos;
    })) << tool.Err();
    tool.Signal(SIGINT);
    const ToolResult result = tool.Finish();
    EXPECT_EQ(result.exitCode, 130) << result.err;
    EXPECT_NE(result.err.find("interrupted: stopping module 1: result 100 (success)"), std::string::npos)
        << result.err;

    // The simulator got the move and, after it, a stop (module 1, command 3).
    const std::string history = m_sim.Control("history");
    const auto move = history.find(" 0104000005f5e100");
    const auto stop = history.rfind(" 010300000000000004");
    ASSERT_NE(move, std::string::npos) << history;
    ASSERT_NE(stop, std::string::npos) << history;
    EXPECT_LT(move, stop);

    // And the motor stands, far from its target.
    EXPECT_EQ(Axis("speed"), 0);
    const int position = Axis("pos");
    EXPECT_GT(position, 0);
    EXPECT_LT(position, 100000000);
    EXPECT_EQ(Axis("reached"), 0);
    EXPECT_EQ(Axis("pos"), position);
}

TEST_F(ToolTest, ProgressIsALiveLineOnATerminalAndPlainLinesElsewhere) {
    ToolProcess onTerminal(OnPort({"move", "rel", "3000"}), true);
    const ToolResult live = onTerminal.Finish();
    ASSERT_EQ(live.exitCode, 0) << live.err;
    // Redrawn in place: carriage return, the line, erase to its end.
    EXPECT_NE(live.err.find("\rmodule 1  pos"), std::string::npos) << live.err;
    EXPECT_NE(live.err.find("100%"), std::string::npos) << live.err;
    EXPECT_NE(live.err.find("\x1b[K"), std::string::npos) << live.err;

    const ToolResult plain = RunTool(OnPort({"move", "rel", "3000"}));
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.err.find('\r'), std::string::npos);
    EXPECT_EQ(plain.err.find('\x1b'), std::string::npos);
    EXPECT_NE(plain.err.find("module 1  pos 6000  speed 0  100%"), std::string::npos) << plain.err;
}

// --sim: the tool's own simulator, found beside it in the build tree or through ORVO_SIM.
TEST(ToolSim, PrivateSimulator) {
    unsetenv("ORVO_SIM");
    ToolResult result = RunTool({"--sim=1,2,5", "scan", "--max", "6"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("3 modules answered among ids 1 to 6"), std::string::npos) << result.out;

    // Without ids the simulator has the module named by -m.
    setenv("ORVO_SIM", ORVO_SIM_PATH, 1);
    result = RunTool({"--sim", "-m", "3", "--json", "move", "abs", "800"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto records = Records(result.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Number(records[0], "module"), 3);
    EXPECT_EQ(Number(records[0], "position"), 800);

    setenv("ORVO_SIM", "/nonexistent/orvo-sim", 1);
    result = RunTool({"--sim", "info"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_NE(result.err.find("the simulator did not start"), std::string::npos) << result.err;
    unsetenv("ORVO_SIM");
}

// A terminal's Ctrl-C reaches the whole foreground group; the private simulator stays out of it, so
// the stop still gets an answer.
TEST(ToolSim, CtrlCToTheGroupStillStopsThroughThePrivateSimulator) {
    unsetenv("ORVO_SIM");
    ToolProcess tool({"--sim", "move", "abs", "100000000"}, false, true);
    ASSERT_TRUE(tool.Started());
    ASSERT_TRUE(WaitUntil([&] {
        tool.Pump();
        return tool.Err().find("module 1  pos") != std::string::npos;
    })) << tool.Err();
    tool.SignalGroup(SIGINT);
    const ToolResult result = tool.Finish();
    EXPECT_EQ(result.exitCode, 130) << result.err;
    EXPECT_NE(result.err.find("interrupted: stopping module 1: result 100 (success)"), std::string::npos)
        << result.err;
}

// Every outcome is a record with --json, failures included, and they read back.
TEST_F(ToolTest, FailuresAreRecordsToo) {
    ToolResult result = RunTool(OnPort({"--json", "move", "sideways", "5"}));
    EXPECT_EQ(result.exitCode, 2);
    auto records = Records(result.out);
    ASSERT_EQ(records.size(), 1u) << result.out;
    EXPECT_EQ(Text(records[0], "command"), "move");
    EXPECT_EQ(Text(records[0], "error"), "usage");
    EXPECT_NE(Text(records[0], "message").find("move takes"), std::string::npos);

    SimProcess empty({"--ids", "9"});
    ASSERT_TRUE(empty.Started());
    result = RunTool({"--device", empty.Device(), "--json", "-t", "50", "scan", "--max", "3"});
    EXPECT_EQ(result.exitCode, 3);
    records = Records(result.out);
    ASSERT_EQ(records.size(), 1u) << result.out;
    EXPECT_EQ(Text(records[0], "command"), "scan");
    EXPECT_EQ(Number(records[0], "found"), 0);

    // The status fields carry the same names as everywhere else; output 2 is there once.
    result = RunTool(OnPort({"--json", "status"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    records = Records(result.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Text(records[0], "command"), "status");
    EXPECT_EQ(records[0].count("output2"), 1u);
    EXPECT_EQ(records[0].count("output2_again"), 0u);

    result = RunTool(OnPort({"--json", "raw", "136", "0", "0", "0"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    records = Records(result.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Text(records[0], "version"), "ORVO1.00");
}

// ---- every answer belongs to its question -------------------------------------------------------

struct MoveFaultCase {
    const char* name;
    const char* fault;  // control line sent once the move is under way
    const char* timeoutMs;
    bool reaches;  // the fault leaves every reply within the time-out
};

const MoveFaultCase kMoveFaults[] = {
    {"LateReplies", "late 1 400", "100", false},
    {"SilentModule", "silent 1 on", "100", false},
    {"BadChecksum", "badsum 1 on", "100", false},
    {"ReplySplitBeyondTheTimeOut", "split 1 4,5 400", "100", false},
    {"ReplySplitWithinTheTimeOut", "split 1 3,3 20", "400", true},
};

void PrintTo(const MoveFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class MoveFaultTest : public ToolTest, public ::testing::WithParamInterface<MoveFaultCase> {};

// A fault of the line in the middle of a move: the move is reported reached only at its target, and
// a move that cannot be followed any more is stopped before the tool exits with 3.
TEST_P(MoveFaultTest, ReachedOnlyAtTheTargetElseStopped) {
    const MoveFaultCase& c = GetParam();
    ASSERT_EQ(RunTool(OnPort({"set", "axis", "maxspeed", "40000"})).exitCode, 0);
    ASSERT_EQ(RunTool(OnPort({"set", "axis", "accel", "200000"})).exitCode, 0);
    const long long target = c.reaches ? 60000 : 100000000;
    m_sim.Control("history");  // the record of frames starts here
    ToolProcess tool(OnPort({"-t", c.timeoutMs, "--json", "move", "abs", std::to_string(target)}));
    ASSERT_TRUE(tool.Started());
    ASSERT_TRUE(WaitUntil([&] {
        tool.Pump();
        return tool.Err().find("module 1  pos") != std::string::npos;
    })) << tool.Err();
    ASSERT_EQ(m_sim.Control(c.fault), "ok");
    const ToolResult result = tool.Finish();
    ASSERT_EQ(m_sim.Control("reset"), "ok");
    const std::string history = m_sim.Control("history");
    // Replies held back by the fault still drain from the simulator: read back once the line
    // answers again.
    const auto axis = [&](const std::string& param) {
        long long value = -1;
        EXPECT_TRUE(WaitUntil([&] {
            const ToolResult read = RunTool(OnPort({"-t", "1000", "--json", "get", "axis", param}));
            const auto values = Records(read.out);
            if (read.exitCode != 0 || values.size() != 1) return false;
            value = static_cast<long long>(Number(values[0], "value"));
            return true;
        })) << param;
        return value;
    };
    const auto records = Records(result.out);
    ASSERT_EQ(records.size(), 1u) << result.out;
    const JsonObject& record = records[0];

    if (c.reaches) {
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(record.at("reached").boolean);
        EXPECT_EQ(Number(record, "position"), target);
        EXPECT_EQ(axis("pos"), target);
        return;
    }
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_EQ(record.count("reached"), 0u) << result.out;
    EXPECT_NE(record.count("stop_result"), 0u) << result.out;
    EXPECT_NE(result.err.find("stopping module 1"), std::string::npos) << result.err;
    // The simulator got the move and, after it, a stop; the motor stands short of the target.
    const auto move = history.find(" 010400");
    const auto stop = history.rfind(" 010300000000000004");
    ASSERT_NE(move, std::string::npos) << history;
    ASSERT_NE(stop, std::string::npos) << history;
    EXPECT_LT(move, stop);
    EXPECT_EQ(axis("speed"), 0);
    const int position = axis("pos");
    EXPECT_LT(position, target);
    EXPECT_EQ(axis("pos"), position);
}

INSTANTIATE_TEST_SUITE_P(Orvoctl, MoveFaultTest, ::testing::ValuesIn(kMoveFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Two parameters of one module answer alike on the wire; late replies, dropped while the line
// settles, never show up as the value of the next query. The monitor marks the gaps and goes on.
TEST_F(ToolTest, LateRepliesNeverAnswerTheNextQuery) {
    ASSERT_EQ(RunTool(OnPort({"set", "axis", "maxspeed", "7777"})).exitCode, 0);
    ASSERT_EQ(RunTool(OnPort({"set", "axis", "accel", "12345"})).exitCode, 0);
    for (const bool strict : {false, true}) {
        std::vector<std::string> args = {"-t", "200", "--json", "monitor", "--rate", "20", "--count", "30"};
        if (strict) args.push_back("--strict");
        args.push_back("maxspeed,accel");
        ToolProcess tool(OnPort(args));
        ASSERT_TRUE(tool.Started());
        const auto rows = [&] { return Lines(tool.Out()).size(); };
        ASSERT_TRUE(WaitUntil([&] {
            tool.Pump();
            return rows() >= 2;
        })) << tool.Err();
        // Later than one time-out, sooner than two: each reply arrives while the line settles.
        ASSERT_EQ(m_sim.Control("late 1 300"), "ok");
        ASSERT_TRUE(WaitUntil([&] {
            tool.Pump();
            return tool.Out().find("\"gap\":true") != std::string::npos;
        })) << tool.Out();
        const std::size_t atRecovery = rows();
        ASSERT_EQ(m_sim.Control("late 1 0"), "ok");
        const ToolResult result = tool.Finish();
        EXPECT_EQ(result.exitCode, strict ? 3 : 0) << result.err;
        EXPECT_NE(result.err.find("samples had lost replies on"), std::string::npos) << result.err;

        int gaps = 0;
        int after = 0;
        const auto records = Records(result.out);
        ASSERT_EQ(records.size(), 30u);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const JsonObject& record = records[i];
            if (record.count("gap")) ++gaps;
            for (const auto& [key, expected] :
                 {std::pair<std::string, double>{"maxspeed", 7777}, {"accel", 12345}}) {
                const JsonValue& value = record.at(key);
                if (value.kind == JsonValue::Kind::Null) continue;
                EXPECT_EQ(value.number, expected) << "sample " << i << ": " << key;
                if (i > atRecovery && key == "accel") ++after;
            }
        }
        EXPECT_GE(gaps, 1);
        EXPECT_GE(after, 1) << "the monitor went on after the gap";
    }
}

// ---- open failures ------------------------------------------------------------------------------

struct OpenFailureCase {
    const char* name;
    const char* errnoName;
    const char* inErr;
};

const OpenFailureCase kOpenFailures[] = {
    {"MissingPath", "ENOENT", "orvoctl ports lists the serial devices"},
    {"Directory", "EISDIR", "is a directory, not a device"},
    {"RegularFile", "ENOTTY", "is not a terminal device"},
    {"Fifo", "ENOTTY", "is not a terminal device"},
    {"UnprivilegedUser", "EACCES", "may not open"},
    {"HeldByAnotherProcess", "EBUSY", "is held by process "},
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class OpenFailureTest : public ToolTest, public ::testing::WithParamInterface<OpenFailureCase> {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        char dir[] = "/tmp/orvoctl-open-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override {
        unlink((m_dir + "/file").c_str());
        unlink((m_dir + "/fifo").c_str());
        rmdir(m_dir.c_str());
    }
    std::string m_dir;
};

TEST_P(OpenFailureTest, SaysWhyAndWhatToDo) {
    const OpenFailureCase& c = GetParam();
    const std::string name = c.name;
    std::string device = m_sim.Device();
    std::vector<std::string> launcher;
    std::unique_ptr<ToolProcess> holder;
    if (name == "MissingPath") device = m_dir + "/ttyUSB9";
    if (name == "Directory") device = m_dir;
    if (name == "RegularFile") {
        device = m_dir + "/file";
        std::ofstream(device) << "not a port\n";
    }
    if (name == "Fifo") {
        device = m_dir + "/fifo";
        ASSERT_EQ(mkfifo(device.c_str(), 0600), 0);
    }
    if (name == "UnprivilegedUser") {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
        launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    if (name == "HeldByAnotherProcess") {
        holder = std::make_unique<ToolProcess>(OnPort({"monitor", "--rate", "2"}));
        ASSERT_TRUE(WaitUntil([&] {
            holder->Pump();
            return holder->Out().find("t_s") != std::string::npos;
        })) << holder->Err();
    }
    ToolProcess tool({"--device", device, "--json", "get", "axis", "pos"}, false, false, launcher);
    const ToolResult result = tool.Finish();
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_NE(result.err.find("cannot open COM1 (" + device + ") at 9600 baud: "), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(std::string("(") + c.errnoName + ")"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.inErr), std::string::npos) << result.err;
    if (holder) {
        EXPECT_NE(result.err.find(std::to_string(holder->Pid()) + " (orvoctl)"), std::string::npos)
            << result.err;
    }
    const auto records = Records(result.out);
    ASSERT_EQ(records.size(), 1u) << result.out;
    EXPECT_EQ(Text(records[0], "command"), "get");
    EXPECT_EQ(Text(records[0], "error"), "open");
    EXPECT_EQ(Text(records[0], "errno_name"), c.errnoName);
    EXPECT_EQ(Text(records[0], "device"), device);
    EXPECT_GT(Number(records[0], "errno"), 0);
    if (name == "UnprivilegedUser") {
        EXPECT_NE(result.err.find("sudo usermod -aG "), std::string::npos) << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Orvoctl, OpenFailureTest, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvotest
