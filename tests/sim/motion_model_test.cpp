// The modules' motion in simulated time: moves under the speed and acceleration limits, ramped
// rotation, limit switches and the reference search. The bus clock is the test's, so nothing waits.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "sim_test_support.h"

namespace orvo::sim::test {
namespace {

// Sends command frames to module 1 on a simulated bus and checks the replies against positions and
// speeds that follow from constant acceleration. Two table-driven tests share query, which turns
// one exchange into one number. The first samples a single move every 10 ms and checks limits,
// direction and arrival; the second replays a list of timed events. Each case builds its own bus,
// so settings made in one do not reach the next, and advances it by writing nowUs.
enum AxisParam { kActualPosition = 1, kActualSpeed = 3, kMaxSpeed = 4, kMaxAcceleration = 5, kReached = 8 };

// The length is checked before the status byte is read, and a reply of another length gives 0. The
// checks are EXPECTs because a gtest ASSERT needs a function that returns void.
std::int32_t query(ManualClockBus& sim, int command, int type, std::int32_t value = 0) {
    const Bytes reply = sim.exchange(frame(1, command, type, 0, value));
    EXPECT_EQ(reply.size(), 9u);
    if (reply.size() != 9) return 0;
    EXPECT_EQ(reply[2], 100) << "command " << command << " type " << type;
    return valueOf(reply);
}

struct MoveCase {
    const char* name;
    std::int32_t maxSpeed;
    std::int32_t maxAcceleration;
    std::int32_t start;
    int mode;  // 0 absolute, 1 relative, 2 coordinate 7
    std::int32_t value;
    std::int32_t target;
    double seconds;  // duration of the ideal profile
};

const MoveCase kMoves[] = {
    // Cruise reached: distance / speed + speed / acceleration.
    {"Trapezoid", 1000, 2000, 0, 0, 5000, 5000, 5.5},
    // Too short to cruise: 2 * sqrt(distance / acceleration).
    {"Triangle", 5000, 1000, 0, 0, 1000, 1000, 2.0},
    {"RelativeBackwards", 2000, 4000, 500, 1, -3000, -2500, 2.0},
    {"ToStoredCoordinate", 1000, 1000, 0, 2, 7, 4000, 5.0},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MoveCase& value, std::ostream* out) {
    *out << value.name;
}

class MoveProfile : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MoveProfile, ReachesTargetWithinLimits) {
    const MoveCase& c = GetParam();
    ManualClockBus sim;
    // The limits, the start position and coordinate 7 must be set before the move is sent. The
    // move's reply is expected to carry the absolute target in all three modes.
    query(sim, 5, kMaxSpeed, c.maxSpeed);
    query(sim, 5, kMaxAcceleration, c.maxAcceleration);
    query(sim, 5, kActualPosition, c.start);
    query(sim, 30, 7, 4000);
    EXPECT_EQ(query(sim, 4, c.mode, c.value), c.target);

    const std::int64_t start = sim.nowUs;
    const std::int64_t stepUs = 10000;
    // Multiplying by the sign lets the same two comparisons below serve forward and backward
    // moves.
    const double direction = c.target > c.start ? 1.0 : -1.0;
    std::int32_t lastPosition = c.start;
    std::int32_t lastSpeed = 0;
    // Runs 100 ms past the ideal end, so that the state at rest is sampled too.
    for (std::int64_t t = stepUs; t <= static_cast<std::int64_t>(c.seconds * 1e6) + 100000; t += stepUs) {
        sim.nowUs = start + t;
        const std::int32_t position = query(sim, 6, kActualPosition);
        const std::int32_t speed = query(sim, 6, kActualSpeed);
        const std::int32_t reached = query(sim, 6, kReached);
        SCOPED_TRACE("at " + std::to_string(t) + " us: position " + std::to_string(position) + " speed " +
                     std::to_string(speed));
        ASSERT_LE(std::abs(speed), c.maxSpeed);
        // Multiplying first keeps the integer division from giving 0: 2000 * 10000 / 1000000 = 20
        // per step, and the 2 on top leaves room for whole-number speeds.
        ASSERT_LE(std::abs(speed - lastSpeed), c.maxAcceleration * stepUs / 1000000 + 2);
        ASSERT_GE((position - lastPosition) * direction, 0);
        ASSERT_GE((c.target - position) * direction, 0);
        // Samples from 20 ms before the ideal end up to the end itself are free to read either
        // way. For a 2.0 s move, 1970 ms must still read 0 and 2010 ms must read 1.
        if (t < static_cast<std::int64_t>(c.seconds * 1e6) - 20000) {
            ASSERT_EQ(reached, 0);
        }
        if (t > static_cast<std::int64_t>(c.seconds * 1e6)) {
            ASSERT_EQ(position, c.target);
            ASSERT_EQ(speed, 0);
            ASSERT_EQ(reached, 1);
        }
        lastPosition = position;
        lastSpeed = speed;
    }
    // The expected distance is signed: the backwards case gives -2500 - 500 = -3000.
    EXPECT_EQ(query(sim, 6, 209), c.target - c.start);
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Sim, MoveProfile, ::testing::ValuesIn(kMoves),
                         [](const auto& info) { return std::string(info.param.name); });

// One step of a timeline: at a simulated time, either a control line (answer "ok") or a frame to
// module 1 whose reply must carry status 100 and the value given.
struct Event {
    std::int64_t atMs;
    // A non-empty string makes this a control event, and the fields below are then ignored.
    std::string control;
    int command = 0;
    int type = 0;
    std::int32_t value = 0;
    std::int32_t expected = 0;
};

Event control(std::int64_t atMs, std::string line) {
    return Event{atMs, std::move(line)};
}
Event send(std::int64_t atMs, int command, int type, std::int32_t value, std::int32_t expected) {
    return Event{atMs, "", command, type, value, expected};
}
// Reads a parameter with command 6, so the value sent is 0.
Event expect(std::int64_t atMs, int type, std::int32_t expected) {
    return Event{atMs, "", 6, type, 0, expected};
}

struct Timeline {
    const char* name;
    // Run in list order, so times must not decrease; events at the same time act one after the
    // other.
    std::vector<Event> events;
};

// Rotation at acceleration 2000 covers 62.5 in 250 ms, read as 63, and 250 + 500 = 750 in the
// first second. Reversing adds 250 until standstill at 1000, then takes it off again. Cases that
// set no acceleration expect 10000: 5 s at 1000 gives 5000 - 1000 * 1000 / 20000 = 4950. The
// search at 2000 reaches the left limit after 600 ms, and 100 ms of ramp back from -1000 gives
// -950.
const Timeline kTimelines[] = {
    {"RotationRampsThroughStandstill",
     {send(0, 5, kMaxAcceleration, 2000, 2000), send(0, 1, 0, 1000, 1000), expect(250, kActualSpeed, 500),
      expect(250, kActualPosition, 63), expect(1000, kActualSpeed, 1000), expect(1000, kActualPosition, 750),
      send(1000, 2, 0, 1000, 1000), expect(1500, kActualSpeed, 0), expect(1500, kActualPosition, 1000),
      expect(2000, kActualSpeed, -1000), expect(2000, kActualPosition, 750), send(2000, 3, 0, 0, 0),
      expect(2000, kActualSpeed, 0), expect(3000, kActualPosition, 750), expect(3000, kReached, 0)}},
    {"RightLimitStopsRotation",
     {control(0, "switch 1 right 2000"), send(0, 1, 0, 1000, 1000), expect(1000, 10, 0),
      expect(5000, kActualPosition, 2000), expect(5000, kActualSpeed, 0), expect(5000, 10, 1),
      send(5000, 1, 0, 1000, 1000), expect(6000, kActualPosition, 2000), send(6000, 2, 0, 1000, 1000),
      expect(7000, kActualSpeed, -1000), expect(7000, 10, 0)}},
    {"DisabledRightStopPassesThrough",
     {control(0, "switch 1 right 2000"), send(0, 5, 12, 1, 1), send(0, 1, 0, 1000, 1000),
      expect(5000, kActualPosition, 4950), expect(5000, kActualSpeed, 1000), expect(5000, 10, 1)}},
    {"LeftLimitStopsMove",
     {control(0, "switch 1 left -1000"), send(0, 4, 0, -3000, -3000), expect(10000, kActualPosition, -1000),
      expect(10000, kActualSpeed, 0), expect(10000, kReached, 0), expect(10000, 11, 1)}},
    {"ReferenceSearchZeroesAtHome",
     {control(0, "switch 1 home -3000"), send(0, 13, 0, 0, 0), expect(500, kActualPosition, -800),
      send(500, 13, 2, 0, 1), expect(5000, kActualPosition, 0), expect(5000, 9, 1), send(5000, 13, 2, 0, 0)}},
    {"ReferenceSearchReversesAtLimit",
     {control(0, "switch 1 left -1000"), control(0, "switch 1 home 500"), send(0, 5, 193, 1, 1),
      send(0, 13, 0, 0, 0), expect(700, kActualPosition, -950), send(1000, 13, 2, 0, 1),
      expect(5000, kActualPosition, 0), expect(5000, 9, 1), expect(5000, 11, 0), send(5000, 13, 2, 0, 0),
      expect(6000, kActualPosition, 0)}},
    {"ReferenceSearchStops",
     {send(0, 5, 193, 2, 2), send(0, 13, 0, 0, 0), expect(1000, kActualSpeed, 2000), send(1000, 13, 1, 0, 0),
      expect(1000, kActualSpeed, 0), send(1000, 13, 2, 0, 0)}},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Timeline& value, std::ostream* out) {
    *out << value.name;
}

class MotionTimeline : public ::testing::TestWithParam<Timeline> {};

TEST_P(MotionTimeline, FollowsTheCommands) {
    ManualClockBus sim;
    const std::int64_t start = sim.nowUs;
    for (const Event& event : GetParam().events) {
        sim.nowUs = start + event.atMs * 1000;
        if (!event.control.empty()) {
            // A refused control line ends the case, since the later expectations depend on it; a
            // wrong reply value below is only recorded and the timeline goes on.
            ASSERT_EQ(sim.control.execute(event.control), "ok") << event.control;
            continue;
        }
        EXPECT_EQ(query(sim, event.command, event.type, event.value), event.expected)
            << "at " << event.atMs << " ms: command " << event.command << " type " << event.type;
    }
}

INSTANTIATE_TEST_SUITE_P(Sim, MotionTimeline, ::testing::ValuesIn(kTimelines),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvo::sim::test
