// Faults of the modules and of the host's arguments that the simulator produces on demand, through
// the library: each case states its set-up and the outcome that must hold. Built into the Linux
// fault suite and the Wine suite alike; the faults that need the Linux harness (a line that hangs
// up, the heap and the descriptors of the process) are in test_faults.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <iterator>
#include <string>
#include <type_traits>

#define ORVO_POINTER_OUTPUTS  // hostile callers pass null out-pointers
#include "ApiTest.h"
#include "OrvoMotionApi.h"

using namespace orvotest;

namespace {

const int kPort = TestComPort(7);

class ModuleFaults : public ApiTest {
  protected:
    ModuleFaults() : ApiTest(kPort, {"--ids", "1,2"}) {}

    int Probe(unsigned char id, int& value) { return ORVOTech_QDRV_Sync_IsModuleAlive(kPort, id, &value); }
};

TEST_F(ModuleFaults, ATruncatedReplyThenSilenceTimesOutNoSooner) {
    ORVOTech_QDRV_SetTimeout(kPort, 150);
    ASSERT_EQ(sim.Control("send 02 01 64 0A 00"), "ok");  // 5 bytes and nothing more
    int value = 9;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply(kPort, &value), -3);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The wait counts whole ticks of a millisecond clock, so it may start up to one tick late.
    EXPECT_GE(waited, std::chrono::milliseconds(149)) << "never before the time-out";
    EXPECT_EQ(value, 9);
}

TEST_F(ModuleFaults, ALateReplyAnswersTheNextWaitUnlessTheQueueIsEmptied) {
    // Late beyond the time-out, whatever the machine's load: the reply waits 200 ms, the wait 50.
    ORVOTech_QDRV_SetTimeout(kPort, 50);
    ASSERT_EQ(sim.Control("late 1 200"), "ok");
    int value = 0;
    EXPECT_EQ(Probe(1, value), -3);
    ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_GetQueueCount(kPort) == 1; })) << "it does come, late";
    ORVOTech_QDRV_SetTimeout(kPort, kReplyTimeoutMs);
    ASSERT_EQ(sim.Control("late 1 0"), "ok");
    value = 0;
    EXPECT_EQ(Probe(2, value), 100);
    EXPECT_EQ(value, 1) << "the late reply of module 1 answers the probe of module 2";
    ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_GetQueueCount(kPort) == 1; })) << "module 2's own reply";
    ORVOTech_QDRV_EmptyQueue(kPort);

    // A host that empties the queue before each command never sees a late reply.
    ORVOTech_QDRV_SetTimeout(kPort, 50);
    ASSERT_EQ(sim.Control("late 1 200"), "ok");
    EXPECT_EQ(Probe(1, value), -3);
    ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_GetQueueCount(kPort) == 1; }));
    ORVOTech_QDRV_EmptyQueue(kPort);
    ORVOTech_QDRV_SetTimeout(kPort, kReplyTimeoutMs);
    EXPECT_EQ(Probe(2, value), 100);
    EXPECT_EQ(value, 2);
}

TEST_F(ModuleFaults, RepliesFromAnotherIdAndWithOtherStatusesArePassedOn) {
    ASSERT_EQ(sim.Control("fromid 1 9"), "ok");
    unsigned char id = 0, cmd = 0;
    int value = 0;
    ASSERT_EQ(ORVOTech_QDRV_IsModuleAlive(kPort, 1), 100);
    EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply3(kPort, &id, &cmd, &value), 100);
    EXPECT_EQ(id, 9) << "the id the reply carries, not the one the command went to";
    ASSERT_EQ(sim.Control("status 2 7"), "ok");
    value = -1;
    EXPECT_EQ(Probe(2, value), 7);
    EXPECT_EQ(value, 2) << "a reply with another status still hands out its value";
    ASSERT_EQ(sim.Control("badsum 2 on"), "ok");
    value = -1;
    EXPECT_EQ(Probe(2, value), 1);
    EXPECT_EQ(value, -1);
    ASSERT_EQ(sim.Control("reset"), "ok");
    EXPECT_EQ(Probe(2, value), 100) << "nothing else disturbed";
}

// Every export, called with the arguments a careless caller might pass. Each parameter type gets
// hostile values; out-pointers and records are null.
template <typename T>
T Hostile(int round);
template <>
int Hostile<int>(int round) {
    const int values[] = {INT_MIN, -1, 0, INT_MAX};
    return values[round % 4];
}
template <>
unsigned char Hostile<unsigned char>(int round) {
    return round % 2 ? 255 : 0;
}
template <>
int* Hostile<int*>(int) {
    return nullptr;
}
template <>
unsigned char* Hostile<unsigned char*>(int) {
    return nullptr;
}
template <>
tagMotorStatus* Hostile<tagMotorStatus*>(int) {
    return nullptr;
}
template <>
const tagMotorStatus* Hostile<const tagMotorStatus*>(int) {
    return nullptr;
}

// Calls f with nPortNum first and hostile values for the rest; returns the result, or 0 for void.
template <typename R, typename... Rest>
long CallHostile(R (*f)(int, Rest...), int port, int round) {
    if constexpr (std::is_void_v<R>) {
        f(port, Hostile<Rest>(round)...);
        return 0;
    } else if constexpr (std::is_pointer_v<R>) {
        return f(port, Hostile<Rest>(round)...) != nullptr ? 1 : 0;
    } else {
        return f(port, Hostile<Rest>(round)...);
    }
}

struct Export {
    const char* name;
    bool command;  // a command function: its results are result codes
    bool waiting;
    std::function<long(int, int)> call;
};

#define ORVO_COMMAND(op, ...)                                              \
    {"ORVOTech_QDRV_" #op, true, false,                                    \
     [](int p, int r) { return CallHostile(&ORVOTech_QDRV_##op, p, r); }}, \
        {"ORVOTech_QDRV_Sync_" #op, true, true,                            \
         [](int p, int r) { return CallHostile(&ORVOTech_QDRV_Sync_##op, p, r); }},
#define ORVO_FUNCTION(result, name, params) \
    {"ORVOTech_QDRV_" #name, false, false,  \
     [](int p, int r) { return CallHostile(&ORVOTech_QDRV_##name, p, r); }},
const Export kExports[] = {
#include "OrvoMotionTable.h"
};
#undef ORVO_COMMAND
#undef ORVO_FUNCTION

// The count the rows give: two forms of each command, one of each other function.
#define ORVO_COMMAND(op, ...) 2 +
#define ORVO_FUNCTION(result, name, params) 1 +
constexpr std::size_t kExportCount =
#include "OrvoMotionTable.h"
    0;
#undef ORVO_COMMAND
#undef ORVO_FUNCTION

TEST_F(ModuleFaults, EveryExportTakesHostileArgumentsWithoutHarm) {
    ASSERT_EQ(std::size(kExports), kExportCount);
    for (const int port : {kPort, -1, INT_MIN, INT_MAX, 0, 255}) {
        for (int round = 0; round < 4; ++round) {
            for (const Export& e : kExports) {
                const std::string name = e.name;
                // These would close the test's port, or wait for ever with a time-out of -1.
                if (name == "ORVOTech_QDRV_CloseComm" || name == "ORVOTech_QDRV_OpenComm") continue;
                if (name == "ORVOTech_QDRV_SetTimeout" || name == "ORVOTech_QDRV_GetNodeCount") continue;
                SCOPED_TRACE(name + " on port " + std::to_string(port) + ", round " + std::to_string(round));
                ORVOTech_QDRV_SetTimeout(kPort, 0);  // waits make one poll
                const long result = e.call(port, round);
                if (!e.command) continue;
                if (port != kPort) {
                    EXPECT_TRUE(result == (e.waiting ? -3 : -1) || result == -4) << result;
                } else {
                    EXPECT_TRUE(result == -4 || result == -3 || (result >= 0 && result <= 255) ||
                                (!e.waiting && result == 100))
                        << result;
                }
            }
        }
    }
    // The ones left out above, with their documented answers.
    EXPECT_EQ(ORVOTech_QDRV_OpenComm(-1, 9600), 0);
    EXPECT_EQ(ORVOTech_QDRV_OpenComm(INT_MIN, INT_MIN), 0);
    EXPECT_EQ(ORVOTech_QDRV_OpenComm(kPort, -1), 0) << "already open";
    EXPECT_EQ(ORVOTech_QDRV_GetNodeCount(INT_MAX, INT_MAX), 0) << "not open: at once";
    EXPECT_EQ(ORVOTech_QDRV_GetNodeCount(kPort, INT_MIN), 0);
    ORVOTech_QDRV_SetTimeout(kPort, kReplyTimeoutMs);
    int value = 0;
    ORVOTech_QDRV_EmptyQueue(kPort);
    EXPECT_EQ(Probe(1, value), 100) << "the port still works";
    ORVOTech_QDRV_CloseComm(INT_MIN);
    ORVOTech_QDRV_CloseComm(-1);
    EXPECT_EQ(ORVOTech_QDRV_IsPortOpen(kPort), 0);
}

}  // namespace
