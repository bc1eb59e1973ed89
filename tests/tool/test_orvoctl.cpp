// orvoctl as a user runs it: the real tool, the real library, orvo-sim on a pseudo-terminal.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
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

// A simulator that the user started with orvoctl sim start must not stand in for the tests' own:
// every test sees a folder of its own for that state, empty unless the test starts one.
class SimStateIsolation : public ::testing::Environment {
  public:
    void SetUp() override {
        char dir[] = "/tmp/orvoctl-state-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        setenv("ORVO_SIM_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        unlink((m_dir + "/sim.json").c_str());
        unlink((m_dir + "/sim.log").c_str());
        rmdir(m_dir.c_str());
    }

  private:
    std::string m_dir;
};

[[maybe_unused]] ::testing::Environment* const g_isolation =
    ::testing::AddGlobalTestEnvironment(new SimStateIsolation);

// The tool on COM7, which the test maps to its simulator.
// With the harness's reply time-out unless the test gives one: the tool's own 100 ms would turn a
// loaded machine's answer into a time-out.
std::vector<std::string> OnPort(std::vector<std::string> args) {
    const bool timeoutGiven = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
        return arg == "--timeout" || arg.rfind("-t", 0) == 0;
    });
    if (!timeoutGiven) args.insert(args.begin(), {"-t", std::to_string(kReplyTimeoutMs)});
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
     {"-t", "100", "scan", "--max", "6"},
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
     {"-m", "9", "-t", "100", "get", "axis", "pos"},
     3,
     "",
     "module 9: get axis 1 (pos): result -3 (time-out"},
    {"AbsentIdHasNoVersion", {"-m", "9", "-t", "100", "info"}, 3, "", "result -3"},
    // The command line as users of other bus tools type it, help and suggestions.
    {"Version", {"--version"}, 0, "orvoctl " ORVO_VERSION_STRING, ""},
    {"VersionShort", {"-V"}, 0, "orvoctl " ORVO_VERSION_STRING, ""},
    // A command's help names what it takes: the parameters with number, access, unit and range.
    {"HelpGetListsTheParameters",
     {"help", "get"},
     0,
     "          maxspeed           4  setting    steps/s    1 to 268435454  (maximum positioning speed)",
     ""},
    {"HelpGetMarksReadOnly", {"help", "get"}, 0, "          alarm            207  read-only", ""},
    {"HelpGetHasAnExample", {"get", "--help"}, 0, "Examples:\n  orvoctl get axis maxspeed", ""},
    {"HelpMoveHasItsTimeOut", {"help", "move"}, 0, "--timeout S", ""},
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
    {"ScanShowsProgress",
     {"-t", "100", "scan", "--max", "3"},
     0,
     "",
     "scan: id 1 of 3, 0 found, at most 0.3 s left"},
    // Each field's range: the boundary goes out, one past it, a float or a word is refused unsent.
    {"ModuleIdAtItsTop", {"-m", "255", "-t", "30", "get", "axis", "pos"}, 3, "", "module 255: get axis 1"},
    {"ModuleIdOnePast", {"-m", "256", "info"}, 2, "", "-m wants a number from 0 to 255"},
    {"ModuleIdAsAFloat", {"-m", "1.0", "info"}, 2, "", "-m wants a number from 0 to 255"},
    {"ValueAtTheTop", {"set", "axis", "77", "2147483647"}, 0, "axis 77 = 2147483647", ""},
    {"ValueAtTheBottom", {"set", "axis", "77", "-2147483648"}, 0, "axis 77 = -2147483648", ""},
    {"ValueOnePastTheTop", {"set", "axis", "77", "2147483648"}, 2, "", "must be a 32-bit whole number"},
    {"ValueOnePastTheBottom", {"set", "axis", "77", "-2147483649"}, 2, "", "must be a 32-bit whole number"},
    {"ValueAsAFloat", {"set", "axis", "77", "1.5"}, 2, "", "must be a 32-bit whole number"},
    {"ValueAsABool", {"set", "axis", "77", "true"}, 2, "", "must be a 32-bit whole number"},
    {"CoordinateOnePast", {"move", "coord", "256"}, 2, "", "move takes"},
    {"RawTypeOnePast", {"raw", "6", "256", "0", "0"}, 2, "", "raw takes"},
    {"RawValueOnePastItsBits", {"raw", "5", "77", "0", "4294967296"}, 2, "", "raw takes"},
    {"VelocityOnePast", {"rotate", "right", "2147483648"}, 2, "", "rotate takes"},
    {"SimWithoutAnAction", {"sim"}, 2, "", "sim takes start [IDS], stop, status, or control LINE"},
    {"SimStartWithBadIds", {"sim", "start", "1,x"}, 2, "", "sim takes start [IDS]"},
    {"PortsTakesNoArguments", {"ports", "now"}, 2, "", "unexpected 'now'"},
    {"MonitorReconnectBeyondADay", {"monitor", "--reconnect", "86401"}, 2, "", "--reconnect takes seconds"},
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
    ToolResult result = RunTool(OnPort({"--json", "-t", "100", "scan", "--max", "6"}));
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
    ToolResult result = RunTool({"--sim=1,2,5", "-t", "100", "scan", "--max", "6"});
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
    result = RunTool({"--sim", "--json", "info"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_NE(result.err.find("the simulator did not start"), std::string::npos) << result.err;
    const auto failure = Records(result.out);
    ASSERT_EQ(failure.size(), 1u) << result.out;
    EXPECT_EQ(Text(failure[0], "command"), "info");
    EXPECT_EQ(Text(failure[0], "error"), "simulator");
    unsetenv("ORVO_SIM");
}

// A folder of its own for each test's started simulator; the simulator is stopped at the end
// whatever the test found.
class StartedSimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* outer = std::getenv("ORVO_SIM_DIR");
        m_outer = outer ? outer : "";
        char dir[] = "/tmp/orvoctl-sim-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        setenv("ORVO_SIM_DIR", m_dir.c_str(), 1);
        unsetenv("ORVO_SIM");
    }
    void TearDown() override {
        RunTool({"sim", "stop"});
        unlink((m_dir + "/sim.json").c_str());
        unlink((m_dir + "/sim.log").c_str());
        rmdir(m_dir.c_str());
        setenv("ORVO_SIM_DIR", m_outer.c_str(), 1);
    }
    std::string m_dir;
    std::string m_outer;
};

// sim start leaves a simulator running after the command has ended: --sim finds it, so a setting
// made by one command is there for the next, until sim stop.
TEST_F(StartedSimTest, OutlivesOneCommandUntilStopped) {
    ToolResult result = RunTool({"sim", "status"});
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_NE(result.out.find("no simulator started"), std::string::npos) << result.out;

    result = RunTool({"-p", "4", "--json", "sim", "start", "1,2,5"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto records = Records(result.out);
    ASSERT_EQ(records.size(), 1u) << result.out;
    const std::string device = Text(records[0], "device");
    const auto pid = static_cast<pid_t>(Number(records[0], "pid"));
    EXPECT_EQ(Text(records[0], "export"), "export ORVO_COM4=" + device);
    EXPECT_EQ(Text(records[0], "ids"), "1,2,5");
    // Not a child of this test, nor of the orvoctl that started it, which has ended.
    EXPECT_NE(getsid(pid), getsid(0));

    ASSERT_EQ(RunTool({"--sim", "-m", "2", "set", "axis", "maxspeed", "2222"}).exitCode, 0);
    result = RunTool({"--sim", "-m", "2", "get", "axis", "maxspeed"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("axis 4 (maxspeed) = 2222"), std::string::npos) << result.out;
    // The same ids name the same simulator; other ids get a private one with its own state.
    result = RunTool({"--sim=1,2,5", "-m", "2", "get", "axis", "maxspeed"});
    EXPECT_NE(result.out.find("= 2222"), std::string::npos) << result.out;
    result = RunTool({"--sim=2", "-m", "2", "get", "axis", "maxspeed"});
    EXPECT_NE(result.out.find("= 5000"), std::string::npos) << result.out;

    // Its control channel, as the tests drive the simulator's faults.
    result = RunTool({"sim", "control", "silent", "5", "on"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "ok\n");
    EXPECT_EQ(RunTool({"--sim", "-m", "5", "get", "axis", "pos"}).exitCode, 3);
    EXPECT_EQ(RunTool({"sim", "control", "frob"}).exitCode, 1);

    result = RunTool({"--json", "sim", "status"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    records = Records(result.out);
    ASSERT_EQ(records.size(), 1u) << result.out;
    EXPECT_TRUE(records[0].at("running").boolean);
    EXPECT_EQ(Text(records[0], "device"), device);
    EXPECT_GE(Number(records[0], "received"), 3);
    EXPECT_EQ(Number(records[0], "discarded"), 0);
    EXPECT_EQ(Number(records[0], "badsum"), 0);

    // Started again: the one running is kept when the ids agree, refused when they do not.
    result = RunTool({"sim", "start", "1,2,5"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("already runs"), std::string::npos) << result.err;
    EXPECT_EQ(RunTool({"sim", "start", "3"}).exitCode, 2);

    result = RunTool({"--json", "sim", "stop"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    records = Records(result.out);
    ASSERT_EQ(records.size(), 1u) << result.out;
    EXPECT_TRUE(records[0].at("stopped").boolean);
    EXPECT_EQ(RunTool({"sim", "status"}).exitCode, 3);
    // Gone, or a zombie that only its new parent may reap.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
        EXPECT_NE(line.find(") Z"), std::string::npos) << line;
    }
    EXPECT_EQ(RunTool({"sim", "stop"}).exitCode, 0);  // nothing to stop is no failure
}

// A started simulator that died is forgotten: --sim starts a private one again, status says none.
TEST_F(StartedSimTest, OneThatDiedIsForgotten) {
    ToolResult result = RunTool({"--json", "sim", "start", "1"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto records = Records(result.out);
    ASSERT_EQ(records.size(), 1u) << result.out;
    const auto pid = static_cast<pid_t>(Number(records[0], "pid"));
    ASSERT_EQ(RunTool({"--sim", "set", "axis", "maxspeed", "1234"}).exitCode, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return RunTool({"sim", "status"}).exitCode == 3; }));
    EXPECT_NE(access((m_dir + "/sim.json").c_str(), F_OK), 0);
    result = RunTool({"--sim", "get", "axis", "maxspeed"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("= 5000"), std::string::npos) << result.out;
}

// ports lists the simulator's terminal, which is no device of the machine but a port all the same.
TEST_F(StartedSimTest, PortsListTheStartedSimulator) {
    ToolResult result = RunTool({"--json", "sim", "start", "1,2"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto started = Records(result.out);
    ASSERT_EQ(started.size(), 1u);
    const std::string device = Text(started[0], "device");

    result = RunTool({"ports"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find(device), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("simulator of modules 1,2"), std::string::npos) << result.out;
    result = RunTool({"--json", "ports"});
    bool listed = false;
    for (const JsonObject& record : Records(result.out)) {
        if (!record.count("simulator")) continue;
        listed = true;
        EXPECT_EQ(Text(record, "device"), device);
        EXPECT_EQ(Text(record, "ids"), "1,2");
        EXPECT_EQ(Number(record, "pid"), Number(started[0], "pid"));
    }
    EXPECT_TRUE(listed) << result.out;
    ASSERT_EQ(RunTool({"sim", "stop"}).exitCode, 0);
    EXPECT_EQ(RunTool({"ports"}).out.find(device), std::string::npos);
}

// Its one line on stdout is made to be evaluated by a shell.
TEST_F(StartedSimTest, StartPrintsALineForTheShell) {
    ToolProcess shell({"-m", "1", "get", "axis", "maxspeed"}, false, false,
                      {"/bin/bash", "-c", "eval \"$(\"$1\" sim start)\" && exec \"$@\"", "bash"});
    const ToolResult result = shell.Finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("axis 4 (maxspeed) = 5000"), std::string::npos) << result.out;
}

// ---- monitor ------------------------------------------------------------------------------------

struct MonitorFaultCase {
    const char* name;
    const char* fault;  // for module 2 only
    bool allGaps;       // every sample of module 2 is lost
};

const MonitorFaultCase kMonitorFaults[] = {
    {"SilentModule", "silent 2 on", true},
    {"LateModule", "late 2 300", false},
    {"GarbledModule", "badsum 2 on", true},
};

void PrintTo(const MonitorFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class MonitorFaultTest : public ToolTest, public ::testing::WithParamInterface<MonitorFaultCase> {};

// Several modules at once, one of them faulty: its samples are gaps, never another module's
// value, and the others go on being read.
TEST_P(MonitorFaultTest, OneFaultyModuleAmongSeveral) {
    const MonitorFaultCase& c = GetParam();
    for (const auto& [module, speed] :
         {std::pair<const char*, const char*>{"1", "1111"}, {"2", "2222"}, {"5", "5555"}})
        ASSERT_EQ(RunTool(OnPort({"-m", module, "set", "axis", "maxspeed", speed})).exitCode, 0);
    ASSERT_EQ(m_sim.Control(c.fault), "ok");
    for (const bool strict : {false, true}) {
        std::vector<std::string> args = {"-t", "200",     "--json", "monitor",   "--rate",
                                         "50", "--count", "4",      "--modules", "1,2,5"};
        if (strict) args.push_back("--strict");
        args.push_back("maxspeed");
        const ToolResult result = RunTool(OnPort(args));
        EXPECT_EQ(result.exitCode, strict ? 3 : 0) << result.err;
        const auto records = Records(result.out);
        ASSERT_EQ(records.size(), 12u) << result.out;
        std::map<int, int> values, gaps;
        for (const JsonObject& record : records) {
            const int module = static_cast<int>(Number(record, "module"));
            const JsonValue& value = record.at("maxspeed");
            if (value.kind == JsonValue::Kind::Null) {
                ++gaps[module];
                continue;
            }
            ++values[module];
            EXPECT_EQ(value.number, module * 1111) << "module " << module;
        }
        EXPECT_GE(values[1], 1);
        EXPECT_GE(values[5], 1);
        EXPECT_GE(gaps[2], 1);
        if (c.allGaps) {
            EXPECT_EQ(gaps[2], 4);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Orvoctl, MonitorFaultTest, ::testing::ValuesIn(kMonitorFaults),
                         [](const auto& info) { return std::string(info.param.name); });

struct HangUpCase {
    const char* name;
    bool deviceServer;  // a serial device server over TCP rather than an adapter's terminal
    bool comesBack;     // a new simulator takes the device's name while the monitor waits
    const char* reconnectS;
    int exitCode;
};

const HangUpCase kHangUps[] = {
    {"DeviceComesBack", false, true, "60", 0},
    {"DeviceStaysAway", false, false, "1", 3},
    {"DeviceServerComesBack", true, true, "60", 0},
};

void PrintTo(const HangUpCase& c, std::ostream* os) {
    *os << c.name;
}

class MonitorHangUpTest : public ::testing::TestWithParam<HangUpCase> {};

// An unplugged adapter, or a device server gone: the line hangs up; the monitor says so, waits for
// the device under its name and goes on once it is back, or gives up after the wait it was given.
TEST_P(MonitorHangUpTest, RidesThroughAnUnpluggedAdapter) {
    const HangUpCase& c = GetParam();
    char dir[] = "/tmp/orvoctl-hangup-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/usb-FTDI_RS485-if00-port0";
    std::vector<std::string> args = {"--ids", "1"};
    if (c.deviceServer) {
        args.insert(args.end(), {"--tcp", "0"});
    } else {
        args.insert(args.end(), {"--link", link});
    }
    auto first = std::make_unique<SimProcess>(args);
    ASSERT_TRUE(first->Started());
    std::string name = link;
    if (c.deviceServer) {
        const std::string announced = first->NextLine();  // "tcp-port N"
        ASSERT_EQ(announced.rfind("tcp-port ", 0), 0u) << announced;
        const std::string tcpPort = announced.substr(9);
        name = "tcp://127.0.0.1:" + tcpPort;
        args = {"--ids", "1", "--tcp", tcpPort};  // the server comes back where it was
    }
    ASSERT_EQ(first->Control("late 1 0"), "ok");
    MapPort(kPort, name);
    ToolProcess tool(OnPort(
        {"--json", "monitor", "--rate", "20", "--count", "30", "--reconnect", c.reconnectS, "maxspeed"}));
    ASSERT_TRUE(WaitUntil([&] {
        tool.Pump();
        return Lines(tool.Out()).size() >= 3;
    })) << tool.Err();
    // Unplugged: the adapter's side of the line is gone, and udev takes its by-id link away (left
    // behind, it would name whichever terminal gets that number next).
    first->Kill();
    unlink(link.c_str());
    ASSERT_TRUE(WaitUntil([&] {
        tool.Pump();
        return tool.Err().find("the line hung up on " + name) != std::string::npos;
    })) << tool.Err();
    std::unique_ptr<SimProcess> second;
    if (c.comesBack) {
        second = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(second->Started());
    }
    const ToolResult result = tool.Finish();
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;

    std::vector<std::string> events;
    int samplesAfterReturn = 0;
    for (const JsonObject& record : Records(result.out)) {
        if (record.count("event")) {
            events.push_back(Text(record, "event"));
            continue;
        }
        const JsonValue& value = record.at("maxspeed");
        if (value.kind != JsonValue::Kind::Null) {
            EXPECT_EQ(value.number, 5000);
        }
        if (!events.empty() && value.kind != JsonValue::Kind::Null) ++samplesAfterReturn;
    }
    if (c.comesBack) {
        EXPECT_EQ(events, (std::vector<std::string>{"hang-up", "reconnected"}));
        EXPECT_GE(samplesAfterReturn, 1);
        EXPECT_NE(result.err.find(name + " is back after"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("1 hang-ups"), std::string::npos) << result.err;
    } else {
        EXPECT_EQ(events, (std::vector<std::string>{"hang-up", "gone"}));
        EXPECT_NE(result.err.find(name + " did not come back within 1 s"), std::string::npos) << result.err;
    }
    second.reset();
    first.reset();
    unlink(link.c_str());
    rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Orvoctl, MonitorHangUpTest, ::testing::ValuesIn(kHangUps),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- ports --------------------------------------------------------------------------------------

// This machine's own serial devices, whatever it has: each record names a device that exists, and
// an empty list is a record too.
TEST(ToolPorts, ListsThisMachinesDevicesAsRecords) {
    const ToolResult text = RunTool({"ports"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_TRUE(text.out.find("serial device") != std::string::npos ||
                text.out.find("no serial devices found") != std::string::npos)
        << text.out;

    const ToolResult json = RunTool({"--json", "ports"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    const auto records = Records(json.out);
    ASSERT_GE(records.size(), 1u);
    for (const JsonObject& record : records) {
        EXPECT_EQ(Text(record, "command"), "ports");
        if (record.count("found")) {
            EXPECT_EQ(records.size(), 1u);
            continue;
        }
        const std::string device = Text(record, "device");
        struct stat info {};
        EXPECT_EQ(stat(device.c_str(), &info), 0) << device;
        EXPECT_EQ(record.at("may_open").boolean, access(device.c_str(), R_OK | W_OK) == 0) << device;
        EXPECT_EQ(record.at("aliases").kind, JsonValue::Kind::Array);
        ASSERT_EQ(record.at("held_by").kind, JsonValue::Kind::Array);
        for (const JsonValue& holder : record.at("held_by").items) {
            ASSERT_EQ(holder.kind, JsonValue::Kind::Object);
            EXPECT_EQ(holder.members.at(0).first, "pid");
        }
    }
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

// Without -t the scan's time-out comes from the baud rate, never below the floor that covers
// UARTs and USB adapters, and it is the time-out each silent id costs: at least that long, on a
// bus with nobody among the ids probed.
TEST(OrvoctlScan, TimeOutFromTheBaudRate) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
        int timeoutMs;
    } cases[] = {
        {{"scan", "--max", "2"}, "scan time-out 30 ms from 9600 baud", 30},  // at the floor
        {{"-b", "1200", "scan", "--max", "2"}, "scan time-out 189 ms from 1200 baud", 189},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        SimProcess empty({"--ids", "9"});
        ASSERT_TRUE(empty.Started());
        std::vector<std::string> args = {"--device", empty.Device()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto start = std::chrono::steady_clock::now();
        const ToolResult result = RunTool(args);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.exitCode, 3) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_EQ(empty.Query("received"), 2);
        EXPECT_GE(waited, std::chrono::milliseconds(2 * c.timeoutMs));
    }
}

// An answer that comes after its probe's time-out is seen later on the line: the scan says that a
// module may have been missed and exits with 3, rather than reporting fewer modules as all.
TEST_F(ToolTest, ScanCutShortByLateRepliesSaysSo) {
    // Later than its probe's time-out, sooner than the scan's end.
    ASSERT_EQ(m_sim.Control("late 2 600"), "ok");
    const ToolResult result = RunTool(OnPort({"--json", "-t", "200", "scan", "--max", "16"}));
    ASSERT_EQ(m_sim.Control("late 2 0"), "ok");
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_NE(result.err.find("a module may have answered too late and been missed"), std::string::npos)
        << result.err;
    const auto records = Records(result.out);
    ASSERT_EQ(records.size(), 3u) << result.out;  // modules 1 and 5, then the warning
    EXPECT_EQ(Number(records[0], "id"), 1);
    EXPECT_EQ(Number(records[1], "id"), 5);
    EXPECT_EQ(Text(records[2], "error"), "replies late or garbled");
    EXPECT_GE(Number(records[2], "stray"), 1);

    // On a quiet line the same scan finds all three and exits with 0.
    const ToolResult quiet = RunTool(OnPort({"-t", "200", "scan", "--max", "16"}));
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_NE(quiet.out.find("3 modules answered"), std::string::npos) << quiet.out;
}

// Ctrl-C in the middle of a scan ends it with 130, and that is a record too.
TEST_F(ToolTest, InterruptedScanIsARecord) {
    ToolProcess tool(OnPort({"--json", "-t", "100", "scan", "--max", "255"}));
    ASSERT_TRUE(WaitUntil([&] {
        tool.Pump();
        return Records(tool.Out()).size() == 3;  // modules 1, 2 and 5 found
    })) << tool.Err();
    tool.Signal(SIGINT);
    const ToolResult result = tool.Finish();
    EXPECT_EQ(result.exitCode, 130) << result.err;
    const auto records = Records(result.out);
    ASSERT_GE(records.size(), 1u) << result.out;
    EXPECT_EQ(Text(records.back(), "command"), "scan");
    EXPECT_TRUE(records.back().at("interrupted").boolean);
    EXPECT_EQ(records.size(), 4u) << "modules 1, 2 and 5, then the interrupt";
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
    {"ReplySplitWithinTheTimeOut", "split 1 3,3 20", "2000", true},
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
    {"RefusedConnection", "ECONNREFUSED", "no serial device server answers at tcp://127.0.0.1:"},
    {"UnknownOption", "EINVAL", "the port name or one of its options is not understood"},
    {"Rs485OnAPseudoTerminal", "ENOTTY", "the adapter must switch direction by itself"},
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
    if (name == "RefusedConnection") {
        // A port that was free a moment ago, with nobody listening on it now.
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
        close(probe);
        device = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    if (name == "UnknownOption") device += "?parity=even";
    if (name == "Rs485OnAPseudoTerminal") device += "?rs485=on";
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
        // Another program holds it: restarting the simulator that serves the line would not help.
        EXPECT_EQ(result.err.find("restart"), std::string::npos) << result.err;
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
