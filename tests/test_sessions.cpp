// Replies and the sessions of a port: a reply to a frame sent before a close or a reopen never
// answers a later session's wait or take, while within one session a reply that nobody took still
// answers the next wait. The simulator's late fault holds a reply back for as long as asked, so the
// old reply is certain to arrive after the reopen; a plain axis parameter answers with the value it
// was set to, so every reply names the call that it answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OrvoMotionApi.h"
#include "SimPortTest.h"
#include "TestFrame.h"

namespace {

using orvotest::MapPort;
using orvotest::SimProcess;
using orvotest::WaitUntil;

constexpr unsigned char kId = 1;
constexpr unsigned char kParam = 20;  // a plain stored axis parameter
using Outcome = std::pair<int, int>;  // result, value received

Outcome Set(int nPortNum, int nValue) {
    int value = -7;
    const int result = ORVOTech_QDRV_Sync_SetAxisParam(nPortNum, kId, kParam, nValue, value);
    return {result, value};
}

constexpr int kPort = 31;

class Sessions : public orvotest::SimPortTest {
  protected:
    Sessions() : SimPortTest(kPort, {"--ids", "1"}) {}

    void Reopen() {
        ORVOTech_QDRV_CloseComm(kPort);
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
    }
    void AwaitReceived(long nFrames) {
        ASSERT_TRUE(WaitUntil([&] { return sim.Query("received") >= nFrames; }));
    }
};

TEST_F(Sessions, AReplyGoesOnlyToTheSessionThatAskedForIt) {
    struct Case {
        const char* name;
        // Leaves a reply to the value 111 on its way, held back by the module, and the port open.
        std::function<void()> leaveReplyBehind;
        Outcome next, afterNext;  // what the next two calls, setting 222 and 333, receive
        int queuedAfter;          // replies left queued after them
    };
    const Case cases[] = {
        {"a wait ended by a close under it, then a reopen",
         [this] {
             ORVOTech_QDRV_SetTimeout(kPort, 30000);  // only the close ends the wait
             const long before = sim.Query("received");
             auto waiting = std::async(std::launch::async, [] { return Set(kPort, 111); });
             AwaitReceived(before + 1);
             ORVOTech_QDRV_CloseComm(kPort);
             ASSERT_EQ(waiting.wait_for(orvotest::kDeadline), std::future_status::ready);
             EXPECT_EQ(waiting.get().first, -3);
             ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
         },
         {100, 222},
         {100, 333},
         0},
        {"a sending form, then a close and a reopen on the same thread",
         [this] {
             const long before = sim.Query("received");
             ASSERT_EQ(ORVOTech_QDRV_SetAxisParam(kPort, kId, kParam, 111), 100);
             AwaitReceived(before + 1);
             Reopen();
         },
         {100, 222},
         {100, 333},
         0},
        {"within one session a late reply answers the next wait, as it always has",
         [] {
             ORVOTech_QDRV_SetTimeout(kPort, 100);
             EXPECT_EQ(Set(kPort, 111).first, -3);
             ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_GetQueueCount(kPort) == 1; }));
         },
         {100, 111},
         {100, 222},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sim.Control("late 1 300"), "ok");
        c.leaveReplyBehind();
        ASSERT_EQ(sim.Control("late 1 0"), "ok");
        ORVOTech_QDRV_SetTimeout(kPort, 5000);
        EXPECT_EQ(Set(kPort, 222), c.next);
        EXPECT_EQ(Set(kPort, 333), c.afterNext);
        EXPECT_TRUE(WaitUntil([&] { return ORVOTech_QDRV_GetQueueCount(kPort) == c.queuedAfter; }))
            << ORVOTech_QDRV_GetQueueCount(kPort);
        ORVOTech_QDRV_EmptyQueue(kPort);
        sim.Control("reset");
    }
}

TEST_F(Sessions, AModuleThatNeverAnswersDoesNotKeepAReopenedPortFromWorking) {
    // The reply owed is given up at its due time; the reopened port then works as ever.
    ORVOTech_QDRV_SetTimeout(kPort, 200);
    ASSERT_EQ(sim.Control("silent 1 on"), "ok");
    ASSERT_EQ(ORVOTech_QDRV_SetAxisParam(kPort, kId, kParam, 111), 100);
    Reopen();
    ASSERT_EQ(sim.Control("silent 1 off"), "ok");
    EXPECT_EQ(Set(kPort, 222), Outcome(100, 222));
    EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(kPort), 0);
}

TEST_F(Sessions, AHungUpLineOwesNothingToTheLineThatTakesItsPlace) {
    // The device goes with a reply owed; on the one plugged in under the same name the first frame
    // that arrives is queued, not taken for the old line's reply.
    ORVOTech_QDRV_SetTimeout(kPort, 1000);
    ASSERT_EQ(sim.Control("silent 1 on"), "ok");
    ASSERT_EQ(ORVOTech_QDRV_SetAxisParam(kPort, kId, kParam, 111), 100);
    sim.Kill();
    ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_IsModuleAlive(kPort, kId) == -1; }));
    ORVOTech_QDRV_CloseComm(kPort);
    SimProcess next({"--ids", "1"});
    ASSERT_TRUE(next.Started());
    MapPort(kPort, next.Device());
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
    const orvotest::Frame frame = orvotest::MakeFrame(2, kId, 100, 5, 4242);
    ASSERT_EQ(next.Control("send " + orvotest::Hex(frame.data(), 9)), "ok");
    ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_GetQueueCount(kPort) == 1; }));
    int value = -7;
    EXPECT_EQ(ORVOTech_QDRV_GetReply(kPort, value), 100);
    EXPECT_EQ(value, 4242);
    EXPECT_EQ(Set(kPort, 222), Outcome(100, 222));
}

// Several ports, several threads on each, and every port closed and opened again every 20 ms: a
// call may fail while its port is closed, but a value received is always the caller's own.
TEST(SessionChurn, ReopensUnderManyCallersNeverHandOutAnotherCallsReply) {
    constexpr int kPorts = 4, kThreadsPerPort = 8, kReopens = 60;
    constexpr int kFirstPort = 32;
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (int p = 0; p < kPorts; ++p) {
        // A turnaround of a few milliseconds keeps replies on the wire when the closes come.
        sims.push_back(
            std::make_unique<SimProcess>(std::vector<std::string>{"--ids", "1", "--reply-delay", "3"}));
        ASSERT_TRUE(sims.back()->Started());
        MapPort(kFirstPort + p, sims.back()->Device());
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kFirstPort + p, 115200), 1);
    }
    ORVOTech_QDRV_SetTimeout(kFirstPort, 300);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<int> answered[kPorts] = {};
    std::vector<std::thread> callers;
    for (int p = 0; p < kPorts; ++p) {
        for (int t = 0; t < kThreadsPerPort; ++t) {
            callers.emplace_back([&, p, t] {
                const int base = ((p * kThreadsPerPort + t) + 1) * 1000000;
                for (int i = 0; !done; ++i) {
                    const int mine = base + i % 1000000;
                    const Outcome got = Set(kFirstPort + p, mine);
                    if (got.first != 100) continue;  // the port closed under the call
                    if (got.second == mine)
                        ++answered[p];
                    else
                        ++wrong;
                }
            });
        }
    }
    for (int i = 0; i < kReopens; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the pace of the churn
        for (int p = 0; p < kPorts; ++p) {
            ORVOTech_QDRV_CloseComm(kFirstPort + p);
            ORVOTech_QDRV_OpenComm(kFirstPort + p, 115200);
        }
    }
    done = true;
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(wrong, 0) << "values that answered another call";
    for (int p = 0; p < kPorts; ++p) {
        SCOPED_TRACE("port " + std::to_string(kFirstPort + p));
        EXPECT_GT(answered[p], 0) << "calls went through between the reopens";
        ASSERT_EQ(ORVOTech_QDRV_IsPortOpen(kFirstPort + p), 1);
        EXPECT_EQ(Set(kFirstPort + p, 4242), Outcome(100, 4242));
    }
    ORVOTech_QDRV_CloseComm(-1);
}

}  // namespace
