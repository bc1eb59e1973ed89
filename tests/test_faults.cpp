// Faults of the line and of its modules, through the library against the simulator: each case
// states its set-up and the outcome that must hold.
#include <gtest/gtest.h>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <future>
#include <string>
#include <thread>

#define ORVO_POINTER_OUTPUTS  // hostile callers pass null out-pointers
#include "OrvoMotionApi.h"
#include "SimPortTest.h"

using namespace orvotest;

namespace {

constexpr int kPort = 7;

size_t HeapInUse() {
    return mallinfo2().uordblks;
}

class Faults : public SimPortTest {
  protected:
    Faults() : SimPortTest(kPort, {"--ids", "1,2"}) {}

    int Probe(unsigned char id, int& value) { return ORVOTech_QDRV_Sync_IsModuleAlive(kPort, id, &value); }
};

TEST_F(Faults, ATruncatedReplyThenSilenceTimesOutNoSooner) {
    ORVOTech_QDRV_SetTimeout(kPort, 150);
    ASSERT_EQ(sim.Control("send 02 01 64 0A 00"), "ok");  // 5 bytes and nothing more
    int value = 9;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply(kPort, &value), -3);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The wait counts whole ticks of a millisecond clock, so it may start up to one tick late.
    EXPECT_GE(waited, std::chrono::milliseconds(149)) << "never before the time-out";
    EXPECT_LT(waited, std::chrono::milliseconds(150 + 2000)) << "a generous bound: it must end";
    EXPECT_EQ(value, 9);
}

TEST_F(Faults, ALateReplyAnswersTheNextWaitUnlessTheQueueIsEmptied) {
    ORVOTech_QDRV_SetTimeout(kPort, 50);
    ASSERT_EQ(sim.Control("late 1 200"), "ok");
    int value = 0;
    EXPECT_EQ(Probe(1, value), -3);
    ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_GetQueueCount(kPort) == 1; })) << "it does come, late";
    ASSERT_EQ(sim.Control("late 1 0"), "ok");
    value = 0;
    EXPECT_EQ(Probe(2, value), 100);
    EXPECT_EQ(value, 1) << "the late reply of module 1 answers the probe of module 2";
    ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_GetQueueCount(kPort) == 1; })) << "module 2's own reply";
    ORVOTech_QDRV_EmptyQueue(kPort);

    // A host that empties the queue before each command never sees a late reply.
    ASSERT_EQ(sim.Control("late 1 200"), "ok");
    EXPECT_EQ(Probe(1, value), -3);
    ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_GetQueueCount(kPort) == 1; }));
    ORVOTech_QDRV_EmptyQueue(kPort);
    EXPECT_EQ(Probe(2, value), 100);
    EXPECT_EQ(value, 2);
}

TEST_F(Faults, RepliesFromAnotherIdAndWithOtherStatusesArePassedOn) {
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

TEST_F(Faults, ABabblingModuleCostsOnlyItsQueue) {
    ORVOTech_QDRV_EmptyQueue(kPort);
    const size_t before = HeapInUse();
    constexpr int kFrames = 50000;
    ASSERT_EQ(sim.Control("burst 2 " + std::to_string(kFrames)), "ok");
    ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_GetQueueCount(kPort) == kFrames; }));
    const size_t queued = HeapInUse();
    const double perFrame = static_cast<double>(queued - before) / kFrames;
    EXPECT_LT(perFrame, 32.0);
    int value = 0;
    EXPECT_EQ(ORVOTech_QDRV_GetReply(kPort, &value), 100) << "calls keep answering";
    EXPECT_EQ(value, 0);
    ORVOTech_QDRV_EmptyQueue(kPort);
    EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(kPort), 0);
    // A few kilobytes of slack for what the test itself allocates, against about 500 for the queue.
    EXPECT_LT(HeapInUse(), before + 16384) << "emptying the queue gives its memory back";
    std::printf("heap per queued frame: %.1f bytes; %ld bytes left after emptying\n", perFrame,
                static_cast<long>(HeapInUse()) - static_cast<long>(before));
    EXPECT_EQ(Probe(1, value), 100);
}

TEST_F(Faults, HangUpDuringAWaitAndWhileIdleThenTheDeviceComesBack) {
    // COM7 names a link that a new simulator can take over, as a USB adapter plugged in again.
    ORVOTech_QDRV_CloseComm(kPort);
    const std::string link = "/tmp/orvo-fault-link-" + std::to_string(getpid());
    auto first = std::make_unique<SimProcess>(std::vector<std::string>{"--link", link});
    ASSERT_TRUE(first->Started());
    MapPort(kPort, link);
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
    ORVOTech_QDRV_SetTimeout(kPort, 3000);

    // A wait in progress when the line goes: it ends with its time-out, later calls fail at once.
    ASSERT_EQ(first->Control("silent 1 on"), "ok");
    ASSERT_EQ(ORVOTech_QDRV_IsModuleAlive(kPort, 1), 100);
    auto waiting = std::async(std::launch::async, [] {
        int value = 0;
        return ORVOTech_QDRV_WaitAndGetReply(kPort, &value);
    });
    first->Kill();
    EXPECT_EQ(waiting.get(), -3);
    ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_IsModuleAlive(kPort, 1) == -1; }));
    int value = 0;
    EXPECT_EQ(Probe(1, value), -1);
    const double cpu = CpuOverHalfASecond();
    std::printf("CPU over half a second on a hung-up line: %.4f s\n", cpu);
    EXPECT_LT(cpu, 0.2) << "the reader sleeps on a hung-up line";
    ORVOTech_QDRV_CloseComm(kPort);
    EXPECT_EQ(ORVOTech_QDRV_IsPortOpen(kPort), 0);

    SimProcess second({"--link", link});
    ASSERT_TRUE(second.Started());
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1) << "the port opens again when the device is back";
    ORVOTech_QDRV_SetTimeout(kPort, 100);
    EXPECT_EQ(Probe(1, value), 100);
}

TEST_F(Faults, TenThousandOpenAndCloseCyclesLeakNothing) {
    ORVOTech_QDRV_CloseComm(kPort);
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);  // the first use may set up lasting state
    ORVOTech_QDRV_CloseComm(kPort);
    const int fds = CountEntries("/proc/self/fd");
    const int threads = CountEntries("/proc/self/task");
    const size_t heap = HeapInUse();
    for (int i = 0; i < 10000; ++i) {
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1) << i;
        ORVOTech_QDRV_CloseComm(kPort);
    }
    std::printf("after 10000 cycles: %d descriptors (%d before), %d threads (%d before), heap %+ld bytes\n",
                CountEntries("/proc/self/fd"), fds, CountEntries("/proc/self/task"), threads,
                static_cast<long>(HeapInUse()) - static_cast<long>(heap));
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
    EXPECT_LT(HeapInUse(), heap + 4096);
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

TEST_F(Faults, EveryExportTakesHostileArgumentsWithoutHarm) {
    ASSERT_EQ(std::size(kExports), 207u);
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
    ORVOTech_QDRV_SetTimeout(kPort, 100);
    int value = 0;
    ORVOTech_QDRV_EmptyQueue(kPort);
    EXPECT_EQ(Probe(1, value), 100) << "the port still works";
    ORVOTech_QDRV_CloseComm(INT_MIN);
    ORVOTech_QDRV_CloseComm(-1);
    EXPECT_EQ(ORVOTech_QDRV_IsPortOpen(kPort), 0);
}

}  // namespace
