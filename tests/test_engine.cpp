// The engine's reply wait with a tick source under the test's control.
#include <gtest/gtest.h>

#include "OrvoMotorCmd.h"

namespace {

// The tick source is a plain function, so its state lives here and each case has to reset both
// variables before it waits.
uint32_t g_tick = 0;
int g_tickReads = 0;

// Advances one millisecond per reading, so a wait's number of polls is exact.
uint32_t SteppingTick() {
    ++g_tickReads;
    return g_tick++;
}

// No port is opened, so each poll comes back empty. From 0xFFFFFFFE with time-out 5 the later
// readings are 0xFFFFFFFF, 0, 1, 2 and 3; the unsigned difference 3 - 0xFFFFFFFE is 5, which ends
// the wait after five polls.
TEST(EngineWait, PollsUntilTheTimeOutAcrossTheTickWrap) {
    struct Case {
        const char* name;
        uint32_t start;
        uint32_t timeout;
        int polls;
    } cases[] = {
        {"time-out 0: exactly one poll", 1000, 0, 1},
        {"ordinary", 1000, 5, 5},
        {"across the wrap", 0xFFFFFFFEu, 5, 5},
        {"starting at the last tick", 0xFFFFFFFFu, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvo::COrvoMotorCmd engine;
        engine.SetTickSource(&SteppingTick);
        engine.m_dwWaitTime = c.timeout;
        g_tick = c.start;
        g_tickReads = 0;
        // A timed-out wait must leave the caller's value untouched.
        int value = 42;
        EXPECT_EQ(engine.WaitAndGetReply(7, value), orvo::kResultTimeout);
        EXPECT_EQ(value, 42);
        EXPECT_EQ(g_tickReads - 1, c.polls) << "one reading at the start, one after each empty poll";
    }
}

TEST(EngineWait, ANegativeTimeOutIsAVeryLongUnsignedOne) {
    orvo::COrvoMotorCmd engine;
    // Converted to unsigned, -1 becomes the largest 32-bit count, about 49.7 days in milliseconds.
    engine.SetTimeout(5, -1);
    EXPECT_EQ(engine.m_dwWaitTime, 0xFFFFFFFFu);
}

TEST(EngineRegistry, OpenFailureRegistersNothing) {
    orvo::COrvoMotorCmd engine;
    EXPECT_EQ(engine.OpenComm(-3, 9600), 0);
    EXPECT_EQ(engine.OpenComm(1, 0), 0) << "a baud rate of 0 is refused";
    EXPECT_TRUE(engine.m_mapPort.empty());
    EXPECT_EQ(engine.SendCmd(-3, 1, 2, 3, 4, 5), orvo::kResultNotOpen);
}

}  // namespace
