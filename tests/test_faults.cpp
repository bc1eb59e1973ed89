// Faults that need the Linux harness, through the library against the simulator: a line that hangs
// up and comes back, a babbling module's cost in heap, open and close cycles against the process's
// descriptors and threads. Each case states its set-up and the outcome that must hold; the module
// and argument faults that the Wine suite runs too are in test_module_faults.cpp.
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

    // A wait in progress when the line goes: it ends with -3 then, later calls fail at once.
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
    EXPECT_EQ(SpinningThreads(), 0) << "the reader sleeps on a hung-up line";
    ORVOTech_QDRV_CloseComm(kPort);
    EXPECT_EQ(ORVOTech_QDRV_IsPortOpen(kPort), 0);

    SimProcess second({"--link", link});
    ASSERT_TRUE(second.Started());
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1) << "the port opens again when the device is back";
    ORVOTech_QDRV_SetTimeout(kPort, kReplyTimeoutMs);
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
}  // namespace
