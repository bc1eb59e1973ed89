// The command functions of the table: their frames, their argument checks, and both forms
// against the simulator.
#include <gtest/gtest.h>

#include <climits>
#include <cctype>
#include <cstring>
#include <functional>
#include <vector>
#include <string>

#include "OrvoMotionApi.h"
#include "ApiTest.h"

using namespace orvotest;

namespace {

// The fixture opens the tests on this port and every command call that should reach the simulator
// names it. The tests use 77 where they need a port that is not open.
const int kPort = TestComPort(5);

// Starts the simulator with modules 1, 2 and 3, which are the ids the tests address. The sim
// member comes from ApiTest and is the side channel: it answers questions about what arrived
// without using the library under test.
class CommandFunctions : public ApiTest {
  protected:
    CommandFunctions() : ApiTest(kPort, {"--ids", "1,2,3"}) {}

    // Frames the simulator has received so far, after a round trip (counted) that proves all
    // frames sent before it have arrived.
    long Received() {
        int v = 0;
        // The waiting form returns 100 only once a reply has come back, so the frames written
        // before the probe have been received by then. The probe is counted as well, which is why
        // a difference between two readings is always one more than the frames sent in between.
        EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, v), 100);
        return sim.Query("received");
    }
};

// Each row makes one send-only call and compares the nine bytes the library built. They are id,
// command, type, motor, the value in four bytes with the high byte first, and the low byte of the
// sum of the first eight. For SetAxisParam(1, 4, 1000), 1000 is 03 E8 and 01+05+04+03+E8 gives F5.
// For -1000 the value bytes are FF FF FC 18, and RotateLeft's sum of 0x316 leaves 16.
TEST_F(CommandFunctions, ExampleFrames) {
    struct Case {
        const char* call;
        std::function<int()> send;
        const char* frame;
    } cases[] = {
        {"SetAxisParam(1, 4, 1000)", [] { return ORVOTech_QDRV_SetAxisParam(kPort, 1, 4, 1000); },
         "01 05 04 00 00 00 03 E8 F5"},
        {"SetMicroStep(1, 8)", [] { return ORVOTech_QDRV_SetMicroStep(kPort, 1, 8); },
         "01 05 8C 00 00 00 00 08 9A"},
        {"SetEncoderZeroPosition(3)", [] { return ORVOTech_QDRV_SetEncoderZeroPosition(kPort, 3); },
         "03 05 D1 00 00 00 00 00 D9"},
        {"GetGlobalParam(1, 66)", [] { return ORVOTech_QDRV_GetGlobalParam(kPort, 1, 66); },
         "01 0A 42 00 00 00 00 00 4D"},
        {"RotateLeft(2, -1000)", [] { return ORVOTech_QDRV_RotateLeft(kPort, 2, -1000); },
         "02 02 00 00 FF FF FC 18 16"},
        {"Rotate(1, 257, 500)", [] { return ORVOTech_QDRV_Rotate(kPort, 1, 257, 500); },
         "01 01 00 00 00 00 01 F4 F7"},
        {"Stop(1)", [] { return ORVOTech_QDRV_Stop(kPort, 1); }, "01 03 00 00 00 00 00 00 04"},
        {"MoveToPosition(1, 0, 5000)", [] { return ORVOTech_QDRV_MoveToPosition(kPort, 1, 0, 5000); },
         "01 04 00 00 00 00 13 88 A0"},
        {"MoveToPosition(1, 2, 5000): the coordinate travels",
         [] { return ORVOTech_QDRV_MoveToPosition(kPort, 1, 2, 5000); }, "01 04 02 00 00 00 13 88 A2"},
        {"MoveToPosition(1, 7, 5000)", [] { return ORVOTech_QDRV_MoveToPosition(kPort, 1, 7, 5000); },
         "01 04 07 00 00 00 13 88 A7"},
        {"MoveCoordinate(1, 7): the coordinate travels",
         [] { return ORVOTech_QDRV_MoveCoordinate(kPort, 1, 7); }, "01 04 02 00 00 00 00 07 0E"},
        {"MoveAbsolute(1, INT_MIN)", [] { return ORVOTech_QDRV_MoveAbsolute(kPort, 1, INT_MIN); },
         "01 04 00 00 80 00 00 00 85"},
        {"MoveRelative(1, INT_MAX)", [] { return ORVOTech_QDRV_MoveRelative(kPort, 1, INT_MAX); },
         "01 04 01 00 7F FF FF FF 82"},
        {"IsMoving(1)", [] { return ORVOTech_QDRV_IsMoving(kPort, 1); }, "01 06 03 00 00 00 00 00 0A"},
        {"GetActualSpeed(1)", [] { return ORVOTech_QDRV_GetActualSpeed(kPort, 1); },
         "01 06 03 00 00 00 00 00 0A"},
        {"GetDigitalInput(1, 2)", [] { return ORVOTech_QDRV_GetDigitalInput(kPort, 1, 2); },
         "01 0F 02 00 00 00 00 00 12"},
        {"GetAnalogInput(1, 0)", [] { return ORVOTech_QDRV_GetAnalogInput(kPort, 1, 0); },
         "01 0F 00 01 00 00 00 00 11"},
        {"SetDigitalOutput(1, 3, 1)", [] { return ORVOTech_QDRV_SetDigitalOutput(kPort, 1, 3, 1); },
         "01 0E 03 02 00 00 00 01 15"},
        {"SetCoordinate(1, 5, -1000)", [] { return ORVOTech_QDRV_SetCoordinate(kPort, 1, 5, -1000); },
         "01 1E 05 00 FF FF FC 18 36"},
        {"CaptureCoordinate(1, 5)", [] { return ORVOTech_QDRV_CaptureCoordinate(kPort, 1, 5); },
         "01 20 05 00 00 00 00 00 26"},
        {"StartRefSearch(1)", [] { return ORVOTech_QDRV_StartRefSearch(kPort, 1); },
         "01 0D 00 00 00 00 00 00 0E"},
        {"GetRefSearchStatus(1)", [] { return ORVOTech_QDRV_GetRefSearchStatus(kPort, 1); },
         "01 0D 02 00 00 00 00 00 10"},
        {"SetSearchMode(1, 8)", [] { return ORVOTech_QDRV_SetSearchMode(kPort, 1, 8); },
         "01 05 C1 00 00 00 00 08 CF"},
        {"SetRefSearchSpeed(1, 268435454)",
         [] { return ORVOTech_QDRV_SetRefSearchSpeed(kPort, 1, 268435454); }, "01 05 C2 00 0F FF FF FE D3"},
        {"SetRefSearchSpeed(1, -1)", [] { return ORVOTech_QDRV_SetRefSearchSpeed(kPort, 1, -1); },
         "01 05 C2 00 FF FF FF FF C4"},
        {"SetMaxCurrent(1, 200)", [] { return ORVOTech_QDRV_SetMaxCurrent(kPort, 1, 200); },
         "01 05 06 00 00 00 00 C8 D4"},
        {"SetCLBeta(1, 300)", [] { return ORVOTech_QDRV_SetCLBeta(kPort, 1, 300); },
         "01 05 6F 00 00 00 01 2C A2"},
        {"SetCLOffset(1, -1)", [] { return ORVOTech_QDRV_SetCLOffset(kPort, 1, -1); },
         "01 05 70 00 FF FF FF FF 72"},
        {"GetAlarmCode(1)", [] { return ORVOTech_QDRV_GetAlarmCode(kPort, 1); },
         "01 06 CF 00 00 00 00 00 D6"},
        {"ResetAlarm(1)", [] { return ORVOTech_QDRV_ResetAlarm(kPort, 1); }, "01 05 FC 00 00 00 00 01 03"},
        {"ResetError(1, 1)", [] { return ORVOTech_QDRV_ResetError(kPort, 1, 1); },
         "01 05 FC 00 00 00 00 01 03"},
        {"ResetPosError(1)", [] { return ORVOTech_QDRV_ResetPosError(kPort, 1); },
         "01 05 FC 00 00 00 00 04 06"},
        {"ResetError(1, 4)", [] { return ORVOTech_QDRV_ResetError(kPort, 1, 4); },
         "01 05 FC 00 00 00 00 04 06"},
        {"SetFreeWheeling(1, 65535)", [] { return ORVOTech_QDRV_SetFreeWheeling(kPort, 1, 65535); },
         "01 05 CC 00 00 00 FF FF D0"},
        {"SetServoOn(1, 1)", [] { return ORVOTech_QDRV_SetServoOn(kPort, 1, 1); },
         "01 41 00 00 00 00 00 01 43"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(c.send(), 100);
        // The packet has to be read before the next row sends, because it reflects the latest
        // send. The table must keep upper-case hex with single spaces, since the comparison is on
        // text.
        EXPECT_EQ(Hex(ORVOTech_QDRV_GetSendPacket(kPort), 9), c.frame);
    }
}

// Each row is tried at both ends of its range and then one step outside, through the send-only
// form and the waiting form. Frames are counted on the simulator's side and replies in the
// library's queue, so a refusal that still sent or consumed something would show.
TEST_F(CommandFunctions, ArgumentChecksAtTheirBounds) {
    using Send = std::function<int(int)>;
    using Sync = std::function<int(int, int&)>;
    struct Case {
        const char* name;
        Send send;
        Sync sync;
        // The bounds are wider than int so that lo - 1 and hi + 1 can be computed even where a
        // bound is INT_MIN.
        long long lo, hi;
    } cases[] = {
        {"SetMicroStep", [](int v) { return ORVOTech_QDRV_SetMicroStep(kPort, 1, v); },
         [](int v, int& r) { return ORVOTech_QDRV_Sync_SetMicroStep(kPort, 1, v, r); }, 0, 8},
        {"SetMaxPositionSpeed", [](int v) { return ORVOTech_QDRV_SetMaxPositionSpeed(kPort, 1, v); },
         [](int v, int& r) { return ORVOTech_QDRV_Sync_SetMaxPositionSpeed(kPort, 1, v, r); }, 1, 268435454},
        {"SetMaxAcceleration", [](int v) { return ORVOTech_QDRV_SetMaxAcceleration(kPort, 1, v); },
         [](int v, int& r) { return ORVOTech_QDRV_Sync_SetMaxAcceleration(kPort, 1, v, r); }, 1, 33554431},
        {"Rotate", [](int v) { return ORVOTech_QDRV_Rotate(kPort, 1, 1, v); },
         [](int v, int& r) { return ORVOTech_QDRV_Sync_Rotate(kPort, 1, 2, v, r); }, -268435455, 268435454},
        {"RotateRight", [](int v) { return ORVOTech_QDRV_RotateRight(kPort, 1, v); },
         [](int v, int& r) { return ORVOTech_QDRV_Sync_RotateRight(kPort, 1, v, r); }, -268435455, 268435454},
        {"RotateLeft", [](int v) { return ORVOTech_QDRV_RotateLeft(kPort, 1, v); },
         [](int v, int& r) { return ORVOTech_QDRV_Sync_RotateLeft(kPort, 1, v, r); }, -268435455, 268435454},
        {"SetSearchMode", [](int v) { return ORVOTech_QDRV_SetSearchMode(kPort, 1, v); },
         [](int v, int& r) { return ORVOTech_QDRV_Sync_SetSearchMode(kPort, 1, v, r); }, 1, 8},
        {"SetRefSearchSpeed", [](int v) { return ORVOTech_QDRV_SetRefSearchSpeed(kPort, 1, v); },
         [](int v, int& r) { return ORVOTech_QDRV_Sync_SetRefSearchSpeed(kPort, 1, v, r); }, INT_MIN,
         268435454},
        {"SetRefSwitchSpeed", [](int v) { return ORVOTech_QDRV_SetRefSwitchSpeed(kPort, 1, v); },
         [](int v, int& r) { return ORVOTech_QDRV_Sync_SetRefSwitchSpeed(kPort, 1, v, r); }, INT_MIN,
         268435454},
        {"SetFreeWheeling", [](int v) { return ORVOTech_QDRV_SetFreeWheeling(kPort, 1, v); },
         [](int v, int& r) { return ORVOTech_QDRV_Sync_SetFreeWheeling(kPort, 1, v, r); }, 0, 65535},
        {"Rotate's direction", [](int d) { return ORVOTech_QDRV_Rotate(kPort, 1, d, 100); },
         [](int d, int& r) { return ORVOTech_QDRV_Sync_Rotate(kPort, 1, d, 100, r); }, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This reading already includes its own probe. A row then sends four frames for its two
        // bounds and one more probe, so sent ends at 5 and the closing reading must be before + 6.
        const long before = Received();
        int sent = 0;
        for (long long v : {c.lo, c.hi}) {
            // In range: both forms send (what the module makes of the value is its own affair).
            int r = 0;
            const int synced = c.sync(static_cast<int>(v), r);
            // Non-negative results other than 1 pass, so the module may answer a value with a
            // status of its own and the call still counts as sent. A negative result would be the
            // library's refusal or failure.
            EXPECT_TRUE(synced >= 0 && synced != 1) << v << " gave " << synced;
            EXPECT_EQ(c.send(static_cast<int>(v)), 100) << v;
            // The send-only form leaves its reply in the queue. Taking it here keeps it from
            // answering the next waiting call and from spoiling the count of exactly one expected
            // below.
            EXPECT_GE(ORVOTech_QDRV_WaitAndGetReply(kPort, r), 0);
            sent += 2;
        }
        // One past each bound: refused at once by both forms, nothing sent, nothing taken.
        ASSERT_EQ(ORVOTech_QDRV_IsModuleAlive(kPort, 1), 100);
        // One unread reply is placed in the queue on purpose, as bait for a refused waiting call.
        // The reply arrives some time after the send returns, so the test waits for it before
        // going on.
        ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_GetQueueCount(kPort) == 1; }));
        sent += 1;
        for (long long v : {c.lo - 1, c.hi + 1}) {
            // A value beyond int cannot be passed at all. For a range starting at INT_MIN the
            // lower neighbour is -2147483649, so such a row tests only its upper bound.
            if (v < INT_MIN || v > INT_MAX) continue;
            EXPECT_EQ(c.send(static_cast<int>(v)), -4) << v;
            // A marker value: a refused waiting call must leave the caller's variable as it was,
            // even though a reply is lying in the queue.
            int r = 4242;
            EXPECT_EQ(c.sync(static_cast<int>(v), r), -4) << v;
            EXPECT_EQ(r, 4242);
        }
        EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(kPort), 1) << "a refused call takes no reply";
        // The bait has to go before Received() runs, because its waiting probe could otherwise be
        // answered by the old reply and return before its own frame had been counted.
        ORVOTech_QDRV_EmptyQueue(kPort);
        EXPECT_EQ(Received(), before + sent + 1) << "a refused call puts nothing on the line";
    }
    // Directions whose low 8 bits are 1 or 2 turn; every other value is another command and refused.
    for (int dir : {257, 258, -255}) EXPECT_EQ(ORVOTech_QDRV_Rotate(kPort, 1, dir, 100), 100) << dir;
    // 256 and INT_MIN end in a zero byte and -1 ends in 0xFF, so a large or negative direction is
    // judged by its low byte just as 0 or 3 is.
    for (int dir : {0, 3, 4, 5, 7, 255, 256, -1, INT_MIN})
        EXPECT_EQ(ORVOTech_QDRV_Rotate(kPort, 1, dir, 100), -4) << dir;
}

}  // namespace

namespace {

// The series for module 1, in its order on the wire.
const char* const kSeriesFrames[] = {
    "010F00000000000010", "010F01000000000011", "010F02000000000012", "01060800000000000F",
    "01060300000000000A", "010F02020000000014", "010609000000000010", "01060A000000000011",
    "01060B000000000012", "010601000000000008", "014101000000000043", "0106B40000000000BB",
    "0106CE0000000000D5", "010F02020000000014",
};

// Splits at single spaces. An empty answer gives no words, a trailing space adds none, and two
// spaces in a row give an empty word between them.
std::vector<std::string> Words(const std::string& answer) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < answer.size()) {
        const size_t end = answer.find(' ', pos);
        words.push_back(answer.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return words;
}

// Adds what the whole-status tests need: the list of frames that reached the simulator, and
// records preset to a known value so that a field left unwritten can be told from one written with
// 0.
class WholeStatus : public CommandFunctions {
  protected:
    // The frames the simulator received since the last call, after a round trip that proves all
    // sent have arrived (the round trip's own probe is dropped).
    std::vector<std::string> Sent() {
        int v = 0;
        // The probe must be the last frame sent before the history is read, since the code below
        // removes the last word on that assumption.
        EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, v), 100);
        std::vector<std::string> words = Words(sim.Control("history"));
        // The leading ok is the control channel's acknowledgement, not a frame. It is removed
        // first so that the last word dropped next is the probe.
        if (!words.empty() && words.front() == "ok") words.erase(words.begin());
        if (!words.empty()) words.pop_back();
        // The expected frames are written in upper case. The cast to unsigned char is needed
        // because toupper is undefined for negative char values other than EOF.
        for (auto& w : words)
            for (char& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return words;
    }
    static bool AllZero(const tagMotorStatus& s) {
        // Comparing raw memory works because the record is fifteen 4-byte fields, 60 bytes with no
        // padding whose content could differ.
        const tagMotorStatus zero = Filled(0);
        return std::memcmp(&s, &zero, sizeof s) == 0;
    }
    // Writes fifteen consecutive values starting at nDigitalInput0, so that field must stay first
    // and the count must follow any change to the record.
    static tagMotorStatus Filled(int32_t v) {
        tagMotorStatus s;
        int32_t* p = &s.nDigitalInput0;
        for (int i = 0; i < 15; ++i) p[i] = v;
        return s;
    }
};

// Fourteen queries fill fifteen fields, because the speed reply supplies both nActualSpeed and
// nMoving. The module is first put in a state where inputs 0 and 2, output 2, servo, speed and
// position all read non-zero, while input 1 is expected to read 0.
TEST_F(WholeStatus, FourteenQueriesInOrderFillEveryField) {
    int r = 0;
    ASSERT_EQ(sim.Control("input 1 digital 0 1"), "ok");
    ASSERT_EQ(sim.Control("input 1 digital 2 1"), "ok");
    ASSERT_EQ(ORVOTech_QDRV_Sync_SetDigitalOutput(kPort, 1, 2, 1, r), 100);
    ASSERT_EQ(ORVOTech_QDRV_Sync_SetServoOn(kPort, 1, 1, r), 100);
    ASSERT_EQ(ORVOTech_QDRV_Sync_RotateLeft(kPort, 1, 2000, r), 100);
    // Waiting until the position is below -100 makes sure the motor is really turning left, so the
    // later checks for a negative speed and position do not race its start.
    ASSERT_TRUE(WaitUntil([&] { return ORVOTech_QDRV_Sync_GetActualPos(kPort, 1, r) == 100 && r < -100; }));
    // Discards the setup and polling frames from the history, so that the next call returns the
    // status series alone.
    Sent();

    // No checked field is expected to be 0x5555, so one the call failed to write would be noticed,
    // including input 1, whose correct value is 0.
    tagMotorStatus st = Filled(0x5555);
    EXPECT_EQ(ORVOTech_QDRV_GetAllStatus(kPort, 1, &st), 100);
    const std::vector<std::string> sent = Sent();
    // Whole lists are compared, so a missing, extra or reordered query fails here.
    EXPECT_EQ(sent, std::vector<std::string>(std::begin(kSeriesFrames), std::end(kSeriesFrames)));
    EXPECT_EQ(st.nDigitalInput0, 1);
    EXPECT_EQ(st.nDigitalInput1, 0);
    EXPECT_EQ(st.nDigitalInput2, 1);
    EXPECT_EQ(st.nMoving, 1) << "a negative speed is moving";
    EXPECT_LT(st.nActualSpeed, 0);
    EXPECT_EQ(st.nDigitalOutput2, 1);
    EXPECT_EQ(st.nDigitalOutput2Again, 1);
    EXPECT_EQ(st.nServoStatus, 1);
    EXPECT_LT(st.nActualPos, 0);
    EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(kPort), 0) << "one reply taken per query";
    ASSERT_EQ(ORVOTech_QDRV_Sync_Stop(kPort, 1, r), 100);
}

// One result stands for a series of queries. The test provokes a silent module, a module with
// another status, a closed port and null records, and looks at both the result and what is left in
// the record.
TEST_F(WholeStatus, TheResultSpeaksForEveryStep) {
    // Starting from 7 shows that the call itself clears the record, not that it was already zero.
    tagMotorStatus st = Filled(7);
    ORVOTech_QDRV_SetTimeout(kPort, kLibraryTimeoutMs);  // the silent module's waits run out
    ASSERT_EQ(sim.Control("silent 2 on"), "ok");
    EXPECT_EQ(ORVOTech_QDRV_GetAllStatus(kPort, 2, &st), -3) << "a silent module";
    EXPECT_TRUE(AllZero(st)) << "no reply leaves every field 0";

    ORVOTech_QDRV_SetTimeout(kPort, kReplyTimeoutMs);  // module 3's fourteen replies all come
    ASSERT_EQ(sim.Control("status 3 9"), "ok");
    EXPECT_EQ(ORVOTech_QDRV_GetAllStatus(kPort, 3, &st), 9) << "a status other than 100 on every step";

    EXPECT_EQ(ORVOTech_QDRV_GetAllStatus(77, 1, &st), -1) << "port not open";
    EXPECT_TRUE(AllZero(st));
    tagMotorStatus req = Filled(1);
    // The previous call cleared st, so it is filled again; otherwise the zero check for the second
    // form would prove nothing.
    st = Filled(7);
    EXPECT_EQ(ORVOTech_QDRV_GetAllStatus2(77, 1, &req, &st), -1);
    EXPECT_TRUE(AllZero(st));

    // Nothing but the probe of the closing Received() may be added after this reading, hence
    // before + 1 below.
    const long before = Received();
    EXPECT_EQ(ORVOTech_QDRV_GetAllStatus(kPort, 1, nullptr), -4);
    EXPECT_EQ(ORVOTech_QDRV_GetAllStatus2(kPort, 1, nullptr, &st), -4);
    EXPECT_EQ(ORVOTech_QDRV_GetAllStatus2(kPort, 1, &req, nullptr), -4);
    EXPECT_EQ(Received(), before + 1) << "a null record sends nothing";
}

// In the request record a non-zero field asks for its query and a zero field skips it. Each part
// sets a few fields, then checks the frames sent, the fields filled and the fields left at 0.
TEST_F(WholeStatus, GetAllStatus2SendsOnlyWhatIsAskedFor) {
    int r = 0;
    ASSERT_EQ(ORVOTech_QDRV_Sync_SetDigitalOutput(kPort, 1, 2, 1, r), 100);
    ASSERT_EQ(ORVOTech_QDRV_Sync_RotateRight(kPort, 1, 1000, r), 100);
    ASSERT_TRUE(WaitUntil([&] { return ORVOTech_QDRV_Sync_GetActualPos(kPort, 1, r) == 100 && r > 100; }));
    Sent();

    tagMotorStatus req = Filled(0), st = Filled(9);
    EXPECT_EQ(ORVOTech_QDRV_GetAllStatus2(kPort, 1, &req, &st), 100) << "nothing asked";
    // With nothing asked the call still returns 100 and clears the result from 9 to 0, without a
    // single frame.
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(AllZero(st));

    req.nMoving = 1;
    st = Filled(9);
    EXPECT_EQ(ORVOTech_QDRV_GetAllStatus2(kPort, 1, &req, &st), 100);
    EXPECT_EQ(Sent(), std::vector<std::string>{kSeriesFrames[4]});
    EXPECT_EQ(st.nMoving, 1);
    EXPECT_GT(st.nActualSpeed, 0) << "the one speed query fills both";

    req = Filled(0);
    req.nDigitalOutput2Again = -1;  // any non-zero value asks
    EXPECT_EQ(ORVOTech_QDRV_GetAllStatus2(kPort, 1, &req, &st), 100);
    // Entries 5 and 13 of the series are the same bytes, so the frame alone cannot tell which
    // query ran. The two field checks below do: only the repeated output field is filled.
    EXPECT_EQ(Sent(), std::vector<std::string>{kSeriesFrames[13]});
    EXPECT_EQ(st.nDigitalOutput2, 0);
    EXPECT_EQ(st.nDigitalOutput2Again, 1);

    // The same record as request and result.
    tagMotorStatus both = Filled(0);
    both.nDigitalOutput2 = 1;
    both.nActualPos = 1;
    // The request has to be taken in before the result is cleared. If the shared record were
    // zeroed first, no field would ask for anything and no frames would be sent.
    EXPECT_EQ(ORVOTech_QDRV_GetAllStatus2(kPort, 1, &both, &both), 100);
    EXPECT_EQ(Sent(), (std::vector<std::string>{kSeriesFrames[5], kSeriesFrames[9]}));
    EXPECT_EQ(both.nDigitalOutput2, 1);
    EXPECT_GT(both.nActualPos, 0);
    EXPECT_EQ(both.nActualSpeed, 0) << "not asked";

    // A failing step is the result, though the other fields are filled.
    ASSERT_EQ(sim.Control("status 1 5"), "ok");
    req = Filled(0);
    req.nDigitalOutput2 = 1;
    // The module still sends its value along with status 5, so the output field is filled while
    // the call reports 5.
    EXPECT_EQ(ORVOTech_QDRV_GetAllStatus2(kPort, 1, &req, &st), 5);
    EXPECT_EQ(st.nDigitalOutput2, 1);
    // The forced status would also apply to the Stop below, which is expected to return 100, so it
    // is lifted first.
    ASSERT_EQ(sim.Control("reset"), "ok");
    ASSERT_EQ(ORVOTech_QDRV_Sync_Stop(kPort, 1, r), 100);
}

// Replies are matched to queries by order of arrival. With one left over, fifteen replies meet
// fourteen queries: each query takes the reply of the one before it, and the last reply remains.
TEST_F(WholeStatus, AStaleReplyShiftsTheSeriesByOne) {
    ASSERT_EQ(ORVOTech_QDRV_IsModuleAlive(kPort, 1), 100);  // its reply is left in the queue
    ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_GetQueueCount(kPort) == 1; }));
    tagMotorStatus st = Filled(0);
    EXPECT_EQ(ORVOTech_QDRV_GetAllStatus(kPort, 1, &st), 100);
    EXPECT_EQ(st.nDigitalInput0, 1) << "the probe's reply (value: the id) answers the first query";
    // The call can return before the reply to its last query has arrived, so the count is awaited
    // rather than read once.
    EXPECT_TRUE(WaitUntil([] { return ORVOTech_QDRV_GetQueueCount(kPort) == 1; })) << "the last reply stays";
}

// Each row writes through one waiting form and reads back through another, so both have to agree
// with the simulator's state. Longer sequences follow for stored parameters, coordinates, servo
// state and an unknown command.
TEST_F(CommandFunctions, WaitingFormsAgainstTheModel) {
    int r = 0;
    struct Case {
        const char* name;
        std::function<int(int&)> set;
        std::function<int(int&)> get;
        int expected;
    } cases[] = {
        {"micro-step", [](int& v) { return ORVOTech_QDRV_Sync_SetMicroStep(kPort, 1, 6, v); },
         [](int& v) { return ORVOTech_QDRV_Sync_GetMicroStep(kPort, 1, v); }, 6},
        {"axis parameter", [](int& v) { return ORVOTech_QDRV_Sync_SetAxisParam(kPort, 2, 4, 1234, v); },
         [](int& v) { return ORVOTech_QDRV_Sync_GetAxisParam(kPort, 2, 4, v); }, 1234},
        {"global parameter", [](int& v) { return ORVOTech_QDRV_Sync_SetGlobalParam(kPort, 3, 77, -5, v); },
         [](int& v) { return ORVOTech_QDRV_Sync_GetGlobalParam(kPort, 3, 77, v); }, -5},
        {"digital output", [](int& v) { return ORVOTech_QDRV_Sync_SetDigitalOutput(kPort, 1, 4, 1, v); },
         [](int& v) { return ORVOTech_QDRV_Sync_GetDigitalOutput(kPort, 1, 4, v); }, 1},
        {"coordinate", [](int& v) { return ORVOTech_QDRV_Sync_SetCoordinate(kPort, 1, 5, -1000, v); },
         [](int& v) { return ORVOTech_QDRV_Sync_GetCoordinate(kPort, 1, 5, v); }, -1000},
        {"closed loop", [](int& v) { return ORVOTech_QDRV_Sync_SetCLBeta(kPort, 1, 300, v); },
         [](int& v) { return ORVOTech_QDRV_Sync_GetCLBeta(kPort, 1, v); }, 300},
        {"free-wheeling", [](int& v) { return ORVOTech_QDRV_Sync_SetFreeWheeling(kPort, 1, 65535, v); },
         [](int& v) { return ORVOTech_QDRV_Sync_GetFreeWheeling(kPort, 1, v); }, 65535},
        {"encoder deviation", [](int& v) { return ORVOTech_QDRV_Sync_SetEncoderDeviation(kPort, 1, 17, v); },
         [](int& v) { return ORVOTech_QDRV_Sync_GetEncoderDeviation(kPort, 1, v); }, 17},
        {"alarm reset", [](int& v) { return ORVOTech_QDRV_Sync_ResetAlarm(kPort, 1, v); },
         [](int& v) { return ORVOTech_QDRV_Sync_GetAlarmCode(kPort, 1, v); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.set(r), 100);
        // Overwrites whatever the set call returned, so the comparison can only succeed with a
        // value delivered by the get call.
        r = 99999;
        EXPECT_EQ(c.get(r), 100);
        EXPECT_EQ(r, c.expected);
    }

    // Store and restore: restore brings back the stored value.
    ASSERT_EQ(ORVOTech_QDRV_Sync_SetAxisParam(kPort, 1, 4, 3000, r), 100);
    ASSERT_EQ(ORVOTech_QDRV_Sync_StoreAxisParam(kPort, 1, 4, r), 100);
    // Without this change to 100, the final read would give 3000 even if the restore did nothing.
    ASSERT_EQ(ORVOTech_QDRV_Sync_SetAxisParam(kPort, 1, 4, 100, r), 100);
    ASSERT_EQ(ORVOTech_QDRV_Sync_RestoreAxisParam(kPort, 1, 4, r), 100);
    ASSERT_EQ(ORVOTech_QDRV_Sync_GetAxisParam(kPort, 1, 4, r), 100);
    EXPECT_EQ(r, 3000);

    // A move to a stored coordinate goes to that coordinate.
    ASSERT_EQ(ORVOTech_QDRV_Sync_SetCoordinate(kPort, 1, 3, 400, r), 100);
    ASSERT_EQ(ORVOTech_QDRV_Sync_SetCoordinate(kPort, 1, 4, 800, r), 100);
    ASSERT_EQ(ORVOTech_QDRV_Sync_MoveCoordinate(kPort, 1, 4, r), 100);
    EXPECT_TRUE(
        WaitUntil([&] { return ORVOTech_QDRV_Sync_IsPositionReached(kPort, 1, r) == 100 && r == 1; }));
    ASSERT_EQ(ORVOTech_QDRV_Sync_GetActualPos(kPort, 1, r), 100);
    EXPECT_EQ(r, 800);

    // The servo state: type 0 sets it, the whole-status query reads it.
    ASSERT_EQ(ORVOTech_QDRV_Sync_SetServoOn(kPort, 1, 0, r), 100);
    // Command 65 is 0x41; with type 1 it is the same servo query as in the status series, sent
    // here through the general form.
    ASSERT_EQ(ORVOTech_QDRV_Sync_SendCommand(kPort, 1, 65, 1, 0, 0, r), 100);
    EXPECT_EQ(r, 0);

    // An unknown command gets a status other than 100, passed on.
    const int unknown = ORVOTech_QDRV_Sync_SendCommand(kPort, 1, 200, 0, 0, 0, r);
    EXPECT_NE(unknown, 100);
    // A non-negative result shows that the module answered, as the library's own failures in these
    // tests are negative.
    EXPECT_GE(unknown, 0);
}

}  // namespace
