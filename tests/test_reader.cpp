// The reader thread's framing: whole 9-byte frames in arrival order, partial frames joined later.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdio>
#include <string>

#include "OrvoMotionApi.h"
#include "SimProcess.h"

using namespace orvotest;

namespace {

constexpr int kPort = 4;

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time the whole process uses over a quiet half second: a spinning reader would use all of it.
double CpuOverHalfASecond() {
    const double start = ProcessCpuSeconds();
    timespec half{0, 500000000};
    nanosleep(&half, nullptr);  // a measuring window, not a synchronisation
    return ProcessCpuSeconds() - start;
}

class Reader : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim.Started());
        MapPort(kPort, sim.Device());
        ORVOTech_QDRV_SetTimeout(kPort, 1000);  // the engine's time-out outlives a test run in one process
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
    }
    void TearDown() override { ORVOTech_QDRV_CloseComm(-1); }

    std::string Take() {
        int value = 0;
        if (ORVOTech_QDRV_GetReply(kPort, value) == -2) return "none";
        return Hex(ORVOTech_QDRV_GetRecvPacket(kPort), 9);
    }
    bool QueueReaches(int n) {
        return WaitUntil([&] { return ORVOTech_QDRV_GetQueueCount(kPort) >= n; });
    }

    SimProcess sim;
};

TEST_F(Reader, PartialFramesWaitForTheirRest) {
    // 5 bytes: nothing queued, and the reader sleeps instead of spinning on them.
    ASSERT_EQ(sim.Control("send 02 01 64 06 00"), "ok");
    const double cpu = CpuOverHalfASecond();
    std::printf("CPU over half a second with a partial frame waiting: %.4f s\n", cpu);
    EXPECT_LT(cpu, 0.2);
    EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(kPort), 0);
    ASSERT_EQ(sim.Control("send 00 03 E8 58"), "ok");
    ASSERT_TRUE(QueueReaches(1));
    EXPECT_EQ(Take(), "02 01 64 06 00 00 03 E8 58");

    // 20 bytes: two frames in order, the last 2 bytes wait for 7 more.
    ASSERT_EQ(sim.Control("send 02 01 64 06 00 00 00 01 6E 02 01 64 06 00 00 00 02 6F 02 01"), "ok");
    ASSERT_TRUE(QueueReaches(2));
    EXPECT_EQ(Take(), "02 01 64 06 00 00 00 01 6E");
    EXPECT_EQ(Take(), "02 01 64 06 00 00 00 02 6F");
    EXPECT_EQ(Take(), "none");
    ASSERT_EQ(sim.Control("send 64 06 00 00 00 03 70"), "ok");
    ASSERT_TRUE(QueueReaches(1));
    EXPECT_EQ(Take(), "02 01 64 06 00 00 00 03 70");
}

TEST_F(Reader, ARepliesSplitIntoPiecesIsOneFrame) {
    for (const char* pieces : {"1,8", "4,5", "1,1,1,1,1,1,1,1,1"}) {
        SCOPED_TRACE(pieces);
        ASSERT_EQ(sim.Control(std::string("split 1 ") + pieces + " 2"), "ok");
        int value = 0;
        EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, value), 100);
        EXPECT_EQ(value, 1);
        EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(kPort), 0);
    }
}

TEST_F(Reader, ABurstOfThousandsOfFramesArrivesWholeAndInOrder) {
    constexpr int kFrames = 5000;  // far more than one read pass holds
    ASSERT_EQ(sim.Control("burst 1 " + std::to_string(kFrames)), "ok");
    ASSERT_TRUE(QueueReaches(kFrames));
    EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(kPort), kFrames);
    for (int k = 0; k < kFrames; ++k) {
        int value = -1;
        ASSERT_EQ(ORVOTech_QDRV_GetReply(kPort, value), 100) << k;
        ASSERT_EQ(value, k);
    }
    EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(kPort), 0);
}

TEST_F(Reader, StrayBytesShiftTheFramingUntilThePortIsOpenedAgain) {
    ASSERT_EQ(sim.Control("stray 1 AA"), "ok");
    int value = 0;
    // The reply now straddles two frame slots: its first 8 bytes and a stray byte make one bad frame.
    EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, value), 1);
    ORVOTech_QDRV_CloseComm(kPort);
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
    EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, value), 100);
    EXPECT_EQ(value, 1);
}

TEST_F(Reader, CloseWhileTheReaderIsBlockedOrFramesStreamIn) {
    ORVOTech_QDRV_CloseComm(kPort);  // the reader sleeps in its wait: close wakes it
    EXPECT_EQ(ORVOTech_QDRV_IsPortOpen(kPort), 0);
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
    ASSERT_EQ(sim.Control("burst 1 20000"), "ok");
    ORVOTech_QDRV_CloseComm(kPort);
    EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(kPort), -1);
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1) << "the open flushes what was left on the line";
}

}  // namespace
