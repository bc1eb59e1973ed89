// The simulated bus in-process: reply layout, the module contract, parameters, I/O and faults.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/control.h"
#include "sim_test_support.h"

namespace orvo::sim::test {
namespace {

// Exercises the simulated bus inside the test process, with a clock that tests move by setting
// nowUs, so late replies and quiet lines are exact to the microsecond without sleeping. Text
// commands to sim.control set up faults and inputs. After that, exchange feeds request bytes and
// returns what is due at once, while receive and takeDue do the two halves separately for replies
// that leave later. Tables hold the cases and parameterised tests walk them; a test builds its own
// bus, so state lasts from step to step but not from case to case.
struct ExpectedReply {
    int id;
    int thirdByte;  // status, or the request's type with the type field on
    int command;
    std::int32_t value;
    bool checksumRight = true;
};

// One request and one of three outcomes. A non-empty raw is looked at first and compared whole, so
// reply is ignored then; with raw empty, nullopt demands silence and a value demands a decoded
// reply of nine bytes.
struct Step {
    Bytes request;
    std::optional<ExpectedReply> reply;  // nullopt with raw empty: no byte at all
    Bytes raw = {};                      // exact bytes expected instead of a decoded reply
};

// The steps run in order on one bus, so a later step may rely on what an earlier one set. The name
// becomes part of the gtest name and must therefore be unique and made of letters, digits or
// underscores.
struct Scenario {
    const char* name;
    std::vector<std::string> controls;  // each must answer "ok"
    std::vector<Step> steps;
};

// Adding one is wrong for any sum, as 255 wraps to 0. The probe frame(1, 10, 66, 0, 0) sums to 77
// and leaves here with 78. The argument is a copy, so the caller's frame stays valid.
Bytes withWrongChecksum(Bytes bytes) {
    bytes[8] = static_cast<std::uint8_t>(bytes[8] + 1);
    return bytes;
}

// The version reply is a 2 and eight characters, with no checksum. Short text is padded with
// zeros: "V2.5" gives 2, 'V', '2', '.', '5' and four zeros. The pointer stops at the terminator,
// so nothing past it is read.
Bytes text(const char* version) {
    Bytes bytes = {2};
    for (std::size_t i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(*version ? *version++ : 0));
    return bytes;
}

// In AxisParameterStoreAndRestore, 777 is set (command 5) and stored (7), then overwritten with 5;
// restore (8) brings 777 back, and a read (6) confirms it. Parameter 140 was never stored, so its
// restore gives 4; setting it to 9 is refused with status 4, and the reply carries the value still
// in force. In TypeFieldCarriesRequestType the reply that switches the field on already shows the
// request's type, 92, and the one that switches it off shows 100 again; module 3 is unaffected
// throughout.
const Scenario kScenarios[] = {
    {"ProbeAnswersWithOwnId",
     {},
     {{frame(1, 10, 66, 0, 0), ExpectedReply{1, 100, 10, 1}},
      {frame(3, 10, 66, 0, 0), ExpectedReply{3, 100, 10, 3}}}},
    {"AbsentIdAndBadChecksumStaySilent",
     {},
     {{frame(2, 10, 66, 0, 0), std::nullopt},
      {withWrongChecksum(frame(1, 10, 66, 0, 0)), std::nullopt},
      {frame(1, 10, 66, 0, 0), ExpectedReply{1, 100, 10, 1}}}},
    {"UnknownCommandGetsStatusTwo", {}, {{frame(1, 200, 7, 0, 55), ExpectedReply{1, 2, 200, 0}}}},
    {"VersionTextDefaultAndSet",
     {"version 3 V2.5"},
     {{frame(1, 136, 0, 0, 0), std::nullopt, text("ORVO1.00")},
      {frame(3, 136, 0, 0, 0), std::nullopt, text("V2.5")}}},
    {"TypeFieldCarriesRequestType",
     {},
     {{frame(1, 9, 92, 0, 1), ExpectedReply{1, 92, 9, 1}},
      {frame(1, 6, 4, 0, 0), ExpectedReply{1, 4, 6, 5000}},
      {frame(3, 6, 4, 0, 0), ExpectedReply{3, 100, 6, 5000}},
      {frame(1, 9, 92, 0, 2), ExpectedReply{1, 100, 9, 2}},
      {frame(1, 6, 4, 0, 0), ExpectedReply{1, 100, 6, 5000}}}},
    {"AxisParameterStoreAndRestore",
     {},
     {{frame(1, 5, 4, 0, 777), ExpectedReply{1, 100, 5, 777}},
      {frame(1, 7, 4, 0, 0), ExpectedReply{1, 100, 7, 777}},
      {frame(1, 5, 4, 0, 5), ExpectedReply{1, 100, 5, 5}},
      {frame(1, 8, 4, 0, 0), ExpectedReply{1, 100, 8, 777}},
      {frame(1, 6, 4, 0, 0), ExpectedReply{1, 100, 6, 777}},
      {frame(1, 5, 140, 0, 8), ExpectedReply{1, 100, 5, 8}},
      {frame(1, 8, 140, 0, 0), ExpectedReply{1, 100, 8, 4}},
      {frame(1, 5, 140, 0, 9), ExpectedReply{1, 4, 5, 4}},
      {frame(1, 5, 3, 0, 9), ExpectedReply{1, 3, 5, 0}}}},
    {"GlobalParameterStoreAndRestore",
     {},
     {{frame(3, 9, 7, 0, 11), ExpectedReply{3, 100, 9, 11}},
      {frame(3, 11, 7, 0, 0), ExpectedReply{3, 100, 11, 11}},
      {frame(3, 9, 7, 0, 22), ExpectedReply{3, 100, 9, 22}},
      {frame(3, 12, 7, 0, 0), ExpectedReply{3, 100, 12, 11}},
      {frame(1, 10, 7, 0, 0), ExpectedReply{1, 100, 10, 0}}}},
    {"ClosedLoopAndCurrentKept",
     {},
     {{frame(1, 5, 111, 0, 300), ExpectedReply{1, 100, 5, 300}},
      {frame(1, 5, 134, 0, -1), ExpectedReply{1, 100, 5, -1}},
      {frame(1, 6, 111, 0, 0), ExpectedReply{1, 100, 6, 300}},
      {frame(1, 6, 134, 0, 0), ExpectedReply{1, 100, 6, -1}},
      {frame(1, 6, 6, 0, 0), ExpectedReply{1, 100, 6, 128}},
      {frame(1, 5, 204, 0, 65536), ExpectedReply{1, 4, 5, 0}}}},
    {"InputsFromControlOutputsReadBack",
     {"input 1 digital 2 1", "input 1 analog 0 512"},
     {{frame(1, 14, 3, 2, 1), ExpectedReply{1, 100, 14, 1}},
      {frame(1, 15, 3, 2, 0), ExpectedReply{1, 100, 15, 1}},
      {frame(1, 15, 2, 0, 0), ExpectedReply{1, 100, 15, 1}},
      {frame(1, 15, 0, 1, 0), ExpectedReply{1, 100, 15, 512}},
      {frame(3, 15, 2, 0, 0), ExpectedReply{3, 100, 15, 0}}}},
    {"CoordinatesSetReadCaptured",
     {},
     {{frame(1, 30, 5, 0, -1000), ExpectedReply{1, 100, 30, -1000}},
      {frame(1, 31, 5, 0, 0), ExpectedReply{1, 100, 31, -1000}},
      {frame(1, 5, 1, 0, 1234), ExpectedReply{1, 100, 5, 1234}},
      {frame(1, 32, 6, 0, 0), ExpectedReply{1, 100, 32, 1234}},
      {frame(1, 31, 6, 0, 0), ExpectedReply{1, 100, 31, 1234}}}},
    {"AlarmServoAndStatusSnapshot",
     {"alarm 1 7"},
     {{frame(1, 6, 207, 0, 0), ExpectedReply{1, 100, 6, 7}},
      {frame(1, 5, 252, 0, 1), ExpectedReply{1, 100, 5, 1}},
      {frame(1, 6, 207, 0, 0), ExpectedReply{1, 100, 6, 0}},
      {frame(1, 65, 0, 0, 0), ExpectedReply{1, 100, 65, 0}},
      {frame(1, 65, 1, 0, 0), ExpectedReply{1, 100, 65, 0}},
      {frame(1, 5, 250, 0, 0), ExpectedReply{1, 100, 5, 2}}}},
    {"FaultsOnTheWayOut",
     {"status 1 3", "fromid 3 5", "badsum 1 on"},
     {{frame(1, 10, 66, 0, 0), ExpectedReply{1, 3, 10, 1, false}},
      {frame(3, 10, 66, 0, 0), ExpectedReply{5, 100, 10, 3}}}},
    {"SilentModuleStillCounts",
     {"silent 3 on"},
     {{frame(3, 5, 4, 0, 99), std::nullopt}, {frame(1, 10, 66, 0, 0), ExpectedReply{1, 100, 10, 1}}}},
    {"StrayBytesOnceBeforeNextReply",
     {"stray 1 aa bb"},
     {{frame(1, 3, 0, 0, 0), std::nullopt, {0xaa, 0xbb, 2, 1, 100, 3, 0, 0, 0, 0, 0x6a}},
      {frame(1, 3, 0, 0, 0), std::nullopt, {2, 1, 100, 3, 0, 0, 0, 0, 0x6a}}}},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Scenario& value, std::ostream* out) {
    *out << value.name;
}

// Holds no state: the bus is made in the test body, so faults and counters do not carry over
// between scenarios.
class BusScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(BusScenario, RepliesAsExpected) {
    ManualClockBus sim;
    // A control that was refused would leave the scenario testing an unfaulted bus, hence the stop
    // at the first answer that is not "ok".
    for (const std::string& line : GetParam().controls) ASSERT_EQ(sim.control.execute(line), "ok") << line;
    int index = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        const Bytes reply = sim.exchange(step.request);
        if (!step.raw.empty()) {
            EXPECT_EQ(reply, step.raw);
            continue;
        }
        if (!step.reply) {
            EXPECT_TRUE(reply.empty());
            continue;
        }
        // Fatal, because the checks below index up to byte 8. The layout is 2, id, status,
        // command, four value bytes with the highest first, and the sum of the first eight modulo
        // 256: 2 + 1 + 100 + 10 + 1 = 114, or 0x72, for module 1's probe reply.
        ASSERT_EQ(reply.size(), 9u);
        EXPECT_EQ(reply[0], 2);
        EXPECT_EQ(reply[1], step.reply->id);
        EXPECT_EQ(reply[2], step.reply->thirdByte);
        EXPECT_EQ(reply[3], step.reply->command);
        EXPECT_EQ(valueOf(reply), step.reply->value);
        // Compares two truth values, so checksumRight = false demands a wrong checksum instead of
        // skipping the check.
        EXPECT_EQ(reply[8] == sumOfFirstEight(reply), step.reply->checksumRight);
    }
    // Unanswered frames count too: those for an absent id, with a bad checksum or for a silent
    // module. A step must therefore hold exactly one whole frame.
    EXPECT_EQ(sim.bus.framesReceived(), GetParam().steps.size());
}

// The generator uses the case's name as the test's suffix, so a case can be picked by name in a
// gtest filter and keeps that name when the table is reordered.
INSTANTIATE_TEST_SUITE_P(Sim, BusScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BusStream, FramesCutFromPiecesAndBurstsInOrder) {
    ManualClockBus sim;
    Bytes two = frame(1, 10, 66, 0, 0);
    const Bytes second = frame(3, 6, 4, 0, 0);
    two.insert(two.end(), second.begin(), second.end());
    // Feed a byte at a time: nothing answers before a frame is whole.
    Bytes replies;
    for (std::size_t i = 0; i < two.size(); ++i) {
        const Bytes out = sim.exchange({two[i]});
        // A reply comes with the byte that completes its frame, at index 8 and at index 17. The ||
        // binds tighter than the ?:, so both indexes select 9.
        EXPECT_EQ(out.size(), i == 8 || i == 17 ? 9u : 0u) << i;
        replies.insert(replies.end(), out.begin(), out.end());
    }
    ASSERT_EQ(replies.size(), 18u);
    EXPECT_EQ(replies[1], 1);
    EXPECT_EQ(replies[10], 3);
    EXPECT_EQ(sim.control.execute("last"), std::string("ok ") + "030604" + "0000000000" + "0d");

    // The burst needs no requests and is due at once. Its replies carry the values 0 to 999 in
    // order, so a lost, repeated or swapped one shows up as a wrong value at index k.
    ASSERT_EQ(sim.control.execute("burst 3 1000"), "ok");
    const Bytes burst = sim.bus.takeDue();
    ASSERT_EQ(burst.size(), 9000u);
    for (std::size_t k = 0; k < 1000; ++k) {
        const Bytes reply(burst.begin() + 9 * k, burst.begin() + 9 * k + 9);
        ASSERT_EQ(reply[8], sumOfFirstEight(reply)) << k;
        ASSERT_EQ(valueOf(reply), static_cast<std::int32_t>(k));
    }
}

// restart: the bus as just made, whatever the session did before; a test program that shares one
// simulator between tests relies on each of these.
TEST(BusRestart, EveryModuleFaultQueueAndCounterAsAtStartUp) {
    ManualClockBus sim;
    ASSERT_EQ(sim.exchange(frame(1, 5, 1, 0, 777)).size(), 9u);  // actual position 777
    ASSERT_EQ(sim.control.execute("silent 3 on"), "ok");
    ASSERT_EQ(sim.control.execute("late 1 500"), "ok");
    ASSERT_EQ(sim.exchange(frame(1, 6, 1, 0, 0)).size(), 0u);  // held back for 500 ms
    const Bytes half = frame(1, 6, 1, 0, 0);
    ASSERT_EQ(sim.exchange(Bytes(half.begin(), half.begin() + 4)).size(), 0u);

    ASSERT_EQ(sim.control.execute("restart"), "ok");
    EXPECT_EQ(sim.bus.framesReceived(), 0u);
    EXPECT_EQ(sim.control.execute("last"), "ok none");
    EXPECT_EQ(sim.control.execute("history"), "ok");
    // The clock is not put back by this test, so one second more passes the 500 ms at which the
    // held reply was due; a reply that had survived the restart would come out here.
    sim.nowUs += 1000000;  // the held reply would be due by now
    EXPECT_TRUE(sim.bus.takeDue().empty()) << "the held reply is dropped";
    const Bytes position = sim.exchange(frame(1, 6, 1, 0, 0));
    ASSERT_EQ(position.size(), 9u) << "no late fault, no partial frame left in front";
    // Position 777 was set before the restart, so 0 shows that the module's own parameters were
    // reset along with the queue and the counters.
    EXPECT_EQ(valueOf(position), 0);
    EXPECT_EQ(sim.exchange(frame(3, 6, 1, 0, 0)).size(), 9u) << "module 3 answers again";
}

// The requests go in together at time 0. The times in bytesByTimeUs must ascend, and the counts
// are running totals, not the bytes of one moment.
struct TimedCase {
    const char* name;
    std::vector<std::string> controls;
    bool baudTiming;
    int replyDelayMs;
    std::vector<Bytes> requests;
    std::vector<std::pair<std::int64_t, std::size_t>> bytesByTimeUs;  // bytes handed out so far at that time
};

// "split 1 4,4 10" cuts nine bytes into 4, 4 and the remaining 1, sent 10 ms apart: totals 4, 8
// and 9 at 0, 10000 and 20000 us. In SplitRepliesDoNotInterleave the second reply starts as the
// last byte of the first leaves, so the total at 20000 us is 9 + 4 = 13. Pairs such as 49999 and
// 50000 pin the due time to the microsecond.
const TimedCase kTimedCases[] = {
    {"LateReply", {"late 1 50"}, false, 0, {frame(1, 10, 66, 0, 0)}, {{0, 0}, {49999, 0}, {50000, 9}}},
    {"SplitReply",
     {"split 1 4,4 10"},
     false,
     0,
     {frame(1, 10, 66, 0, 0)},
     {{0, 4}, {9999, 4}, {10000, 8}, {20000, 9}}},
    {"LateModuleDoesNotHoldOthers",
     {"late 1 30"},
     false,
     0,
     {frame(1, 10, 66, 0, 0), frame(3, 10, 66, 0, 0)},
     {{0, 9}, {30000, 18}}},
    // 18 bytes of 10 bits at 9600 bit/s take 18750 us; the turnaround adds 5 ms.
    {"BaudTimingAndTurnaround", {}, true, 5, {frame(1, 10, 66, 0, 0)}, {{23749, 0}, {23750, 9}}},
    // The second reply of a module waits until the last piece of the first has left.
    {"SplitRepliesDoNotInterleave",
     {"split 1 4,4 10"},
     false,
     0,
     {frame(1, 6, 4, 0, 0), frame(1, 10, 66, 0, 0)},
     {{0, 4}, {10000, 8}, {20000, 13}, {30000, 17}, {40000, 18}}},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TimedCase& value, std::ostream* out) {
    *out << value.name;
}

class TimedDelivery : public ::testing::TestWithParam<TimedCase> {};

TEST_P(TimedDelivery, BytesLeaveWhenDue) {
    ManualClockBus sim;
    sim.bus.setTiming(BusTiming{GetParam().baudTiming, GetParam().replyDelayMs, [] { return 9600L; }});
    for (const std::string& line : GetParam().controls) ASSERT_EQ(sim.control.execute(line), "ok");
    const std::int64_t start = sim.nowUs;
    // receive is used here, not exchange, so that no byte is taken before the table's first time.
    for (const Bytes& request : GetParam().requests) sim.bus.receive(request.data(), request.size());
    Bytes out;
    for (const auto& [atUs, expected] : GetParam().bytesByTimeUs) {
        sim.nowUs = start + atUs;
        const Bytes due = sim.bus.takeDue();
        out.insert(out.end(), due.begin(), due.end());
        EXPECT_EQ(out.size(), expected) << "at " << atUs << " us";
    }
    // Nothing may still be queued after the last row, so a row's final total has to be the whole
    // output.
    EXPECT_FALSE(sim.bus.nextDueUs().has_value());
    // A reply that left in pieces or late is still one whole, valid frame.
    for (std::size_t at = 0; at + 9 <= out.size(); at += 9)
        EXPECT_EQ(out[at + 8], sumOfFirstEight(Bytes(out.begin() + at, out.begin() + at + 9)));
}

INSTANTIATE_TEST_SUITE_P(Sim, TimedDelivery, ::testing::ValuesIn(kTimedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A foreign frame of 8 bytes (another tool's poll on the same line) and what follows it: the
// modules drop the partial frame once the line has been quiet, as real ones do, and count it.
struct ResyncCase {
    const char* name;
    std::vector<std::string> controls;
    long lineRate;         // what the host set; 0: not known
    long answerRate;       // --baud; 0: any
    std::int64_t quietUs;  // between the foreign bytes and the module's frame
    bool answered;         // whether the module's frame after them is answered
    std::string counters;  // the counters afterwards
};

// Without a pause, the 8 foreign bytes and the first byte of the module's frame make up nine and
// are taken as one frame with a bad checksum: received 1, badsum 1, no answer. With a long enough
// pause the 8 are discarded and the module's frame is read whole. At the wrong rate nothing is
// framed, and all 8 + 9 = 17 bytes count as both discarded and wrongbaud.
const ResyncCase kResyncCases[] = {
    {"QuietLineDropsThePartialFrame",
     {},
     115200,
     0,
     10000,
     true,
     "ok received 1 discarded 8 badsum 0 wrongbaud 0 exclusive-cleared 0"},
    {"NoPauseNoResync",
     {},
     115200,
     0,
     0,
     false,
     "ok received 1 discarded 0 badsum 1 wrongbaud 0 exclusive-cleared 0"},
    // Three characters at 300 baud are 100 ms: 50 ms is not yet a pause, 150 ms is.
    {"SlowLineWantsALongerPause",
     {},
     300,
     0,
     50000,
     false,
     "ok received 1 discarded 0 badsum 1 wrongbaud 0 exclusive-cleared 0"},
    {"SlowLinePaused",
     {},
     300,
     0,
     150000,
     true,
     "ok received 1 discarded 8 badsum 0 wrongbaud 0 exclusive-cleared 0"},
    {"GapZeroKeepsBytesForEver",
     {"gap 0"},
     115200,
     0,
     1000000,
     false,
     "ok received 1 discarded 0 badsum 1 wrongbaud 0 exclusive-cleared 0"},
    {"FixedGap",
     {"gap 20"},
     115200,
     0,
     15000,
     false,
     "ok received 1 discarded 0 badsum 1 wrongbaud 0 exclusive-cleared 0"},
    {"WrongRateIsNoise",
     {},
     115200,
     9600,
     10000,
     false,
     "ok received 0 discarded 17 badsum 0 wrongbaud 17 exclusive-cleared 0"},
    {"RightRate",
     {},
     9600,
     9600,
     10000,
     true,
     "ok received 1 discarded 8 badsum 0 wrongbaud 0 exclusive-cleared 0"},
};

void PrintTo(const ResyncCase& value, std::ostream* out) {
    *out << value.name;
}

class Resync : public ::testing::TestWithParam<ResyncCase> {};

TEST_P(Resync, AfterAForeignFrame) {
    const ResyncCase& c = GetParam();
    ManualClockBus sim;
    sim.bus.setTiming(BusTiming{false, 0, [rate = c.lineRate] { return rate; }});
    sim.bus.setAnswerRate(c.answerRate);
    for (const std::string& line : c.controls) ASSERT_EQ(sim.control.execute(line), "ok");
    const Bytes foreign = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};  // a Modbus read, 8 bytes
    EXPECT_TRUE(sim.exchange(foreign).empty());
    sim.nowUs += c.quietUs;
    const Bytes reply = sim.exchange(frame(1, 10, 66, 0, 0));
    EXPECT_EQ(reply.size(), c.answered ? 9u : 0u);
    if (c.answered) {
        EXPECT_EQ(valueOf(reply), 1);
    }
    // Read before the recovery below, which changes the counters.
    EXPECT_EQ(sim.control.execute("counters"), c.counters);
    // Whatever happened, a quiet line and a whole frame bring the module back.
    sim.nowUs += 1000000;
    // Undoes "gap 0" and "gap 20", which would otherwise outlast their case. In the unanswered
    // cases with a bad checksum, 17 - 9 = 8 bytes are still waiting; the second of quiet exceeds
    // even the 100 ms wanted at 300 baud, so they are dropped before the next frame.
    ASSERT_EQ(sim.control.execute("gap auto"), "ok");
    sim.bus.setAnswerRate(0);
    EXPECT_EQ(sim.exchange(frame(1, 10, 66, 0, 0)).size(), 9u);
    ASSERT_EQ(sim.control.execute("restart"), "ok");
    EXPECT_EQ(sim.control.execute("counters"),
              "ok received 0 discarded 0 badsum 0 wrongbaud 0 exclusive-cleared 0");
}

INSTANTIATE_TEST_SUITE_P(Sim, Resync, ::testing::ValuesIn(kResyncCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ControlChannel, AnswersEveryLineOnce) {
    ManualClockBus sim;
    // The lines run in order on one bus, so "received" and "last" come first, while nothing has
    // been sent. The refused ones sit just outside a limit or a format: nine characters of version
    // text, input 256, a piece of 0 bytes, a negative delay, a digit that is not hex.
    const std::pair<const char*, const char*> kLines[] = {
        {"received", "ok 0"},
        {"last", "ok none"},
        {"silent 1 on", "ok"},
        {"reset", "ok"},
        {"split 1 2,3 5", "ok"},
        {"split 1 off", "ok"},
        {"status 1 100", "ok"},
        {"switch 1 right 2000", "ok"},
        {"switch 1 right off", "ok"},
        {"send 02 01 64 0a 00 00 00 01 72", "ok"},
        {"", "error"},
        {"bogus", "error"},
        {"silent 9 on", "error"},
        {"silent 1 maybe", "error"},
        {"late 1 -5", "error"},
        {"split 1 0 5", "error"},
        {"version 1 123456789", "error"},
        {"send 0g", "error"},
        {"input 1 digital 256 1", "error"},
        {"help",
         "ok help [<verb>]; received; counters; last; history; reset; restart; flush; gap <ms>|auto; "
         "send <hex bytes>; "
         "burst <id> "
         "<count>; "
         "silent <id> on|off;"},
        {"help split", "ok split <id> <n1,n2,...> <gap_ms> | split <id> off"},
        {"help bogus", "error unknown command: bogus"},
        {"help split late", "error usage: help"},
        {"late 1", "error usage: late <id> <ms>"},
    };
    for (const auto& [line, answer] : kLines) {
        const std::string got = sim.control.execute(line);
        // Only the beginning is compared, so a bare "error" accepts any message after it. An
        // answer shorter than expected yields a shorter substring and fails without throwing.
        EXPECT_EQ(got.substr(0, std::string(answer).size()), answer) << "'" << line << "' -> " << got;
    }
    // Exactly the bytes given to "send" are due, which shows that the lines after it, refused or
    // help, queued nothing.
    EXPECT_EQ(sim.bus.takeDue(), (Bytes{2, 1, 100, 10, 0, 0, 0, 1, 0x72}));
}

}  // namespace
}  // namespace orvo::sim::test
