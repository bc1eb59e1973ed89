// The reader thread's framing: whole 9-byte frames in arrival order, partial frames joined later.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdio>
#include <functional>
#include <future>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "OrvoMotionApi.h"
#include "ApiTest.h"

using namespace orvotest;

namespace {

const int kPort = TestComPort(4);

class Reader : public ApiTest {
  protected:
    Reader() : ApiTest(kPort, {}) {}

    std::string Take() {
        int value = 0;
        if (ORVOTech_QDRV_GetReply(kPort, value) == -2) return "none";
        return Hex(ORVOTech_QDRV_GetRecvPacket(kPort), 9);
    }
    bool QueueReaches(int n) {
        return WaitUntil([&] { return ORVOTech_QDRV_GetQueueCount(kPort) >= n; });
    }
};

TEST_F(Reader, PartialFramesWaitForTheirRest) {
    // 5 bytes: nothing queued, and the reader sleeps instead of spinning on them.
    ASSERT_EQ(sim.Control("send 02 01 64 06 00"), "ok");
    EXPECT_EQ(SpinningThreads(), 0);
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

// After a waiting call, the caller that waits next watches the line itself while the reader stands
// aside; frames that come in between are still counted, taken, emptied and waited for in order.
TEST_F(Reader, FramesThatComeBetweenWaitingCallsKeepTheirOrder) {
    const std::string one = "02 01 64 06 00 00 00 01 6E", two = "02 01 64 06 00 00 00 02 6F",
                      three = "02 01 64 06 00 00 00 03 70";
    struct Case {
        const char* name;
        std::string sent;  // by the module after a waiting call, unasked
        int queued;        // frames that must then be counted
        std::function<void()> check;
    };
    const Case cases[] = {
        {"counted and taken in order", one + " " + two, 2,
         [&] {
             EXPECT_EQ(Take(), one);
             EXPECT_EQ(Take(), two);
             EXPECT_EQ(Take(), "none");
         }},
        {"emptied before the next call", three, 1,
         [&] {
             ORVOTech_QDRV_EmptyQueue(kPort);
             int value = 0;
             EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, value), 100);
             EXPECT_EQ(value, 1);
         }},
        {"taken by the next waiting call as the oldest", three, 1,
         [&] {
             int value = 0;
             EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, value), 100);
             EXPECT_EQ(value, 3) << "the frame that came first";
             ASSERT_TRUE(QueueReaches(1));
             EXPECT_EQ(ORVOTech_QDRV_GetReply(kPort, value), 100);
             EXPECT_EQ(value, 1);
         }},
        {"a partial frame joined across the hand-over", "02 01 64 06 00", 0,
         [&] {
             ASSERT_EQ(sim.Control("send 00 00 02 6F"), "ok");
             ASSERT_TRUE(QueueReaches(1));
             EXPECT_EQ(Take(), two);
         }},
    };
    // Replies in pieces, so that the reader has taken a piece when it hands the line over; a
    // time-out shorter than the reader then stands aside, so that a caller left waiting misses.
    ASSERT_EQ(sim.Control("split 1 4,5 5"), "ok");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ORVOTech_QDRV_CloseComm(kPort);
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
        ORVOTech_QDRV_SetTimeout(kPort, kLibraryTimeoutMs);  // shorter than the reader's stand-aside
        for (int i = 0; i < 2; ++i) {  // the first call hands the line over, the second watches it
            int value = 0;
            ASSERT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, value), 100);
            ASSERT_EQ(value, 1);
        }
        ASSERT_EQ(sim.Control("send " + c.sent), "ok");
        if (c.queued > 0) {
            ASSERT_TRUE(QueueReaches(c.queued));
        }
        c.check();
    }
    EXPECT_EQ(SpinningThreads(), 0) << "neither the reader nor a caller spins on the line";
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
