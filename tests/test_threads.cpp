// Hosts that call the library from several threads: a table of patterns against two simulators,
// one module each (id 3 on the first line, id 5 on the second), so that a frame carried out on the
// wrong line, or a reply handed to the wrong caller, shows in the values and in the lines' histories.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OrvoMotionApi.h"
#include "SimProcess.h"
#include "TestFrame.h"

namespace {

using orvotest::Frame;
using orvotest::FrameValue;
using orvotest::MakeFrame;
using orvotest::MapPort;
using orvotest::SimProcess;
using orvotest::WaitUntil;

// Runs host call patterns from several threads against two simulated lines: port 21 with module 3
// and port 22 with module 5. The fixture starts both simulators and opens both ports; one test
// then walks a table of patterns, closing and reopening the ports and reading off the frame
// histories before each. Worker threads only count failures in atomics, and the test thread checks
// the counts after joining them. The simulators live through all the patterns, so a pattern that
// changes a time-out or silences a module has to undo it.
struct Line {
    int nPortNum;
    unsigned char nModuleId;
};
constexpr Line kA{21, 3};
constexpr Line kB{22, 5};

// Splits at whitespace of any length; an empty text gives an empty list.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The members are public because the patterns reach them through a Threads reference from inside
// the derived test class, where protected access would not compile.
class Threads : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_TRUE(simA.Started() && simB.Started());
        MapPort(kA.nPortNum, simA.Device());
        MapPort(kB.nPortNum, simB.Device());
        ORVOTech_QDRV_SetTimeout(kA.nPortNum, orvotest::kReplyTimeoutMs);
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kA.nPortNum, 115200), 1);
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kB.nPortNum, 115200), 1);
        simA.Control("history");
        simB.Control("history");
    }
    void TearDown() override { ORVOTech_QDRV_CloseComm(-1); }

    // Every frame the line received since the last look went to its own module: none strayed.
    static void ExpectOnlyOwnFrames(SimProcess& sim, const Line& line, size_t nAtLeast) {
        // The answer is "ok" followed by one word per frame, each starting with the module's
        // address as two hex digits.
        const std::vector<std::string> words = Words(sim.Control("history"));
        ASSERT_FALSE(words.empty());
        EXPECT_EQ(words[0], "ok");
        // Room for two hex digits and the terminating null: module 3 gives "03", module 5 gives
        // "05".
        char own[3];
        std::snprintf(own, sizeof own, "%02X", line.nModuleId);
        size_t frames = 0, foreign = 0;
        // Starts at 1 to skip the "ok". The frame count rises in the loop header, so it takes in
        // foreign frames as well as the line's own.
        for (size_t i = 1; i < words.size(); ++i, ++frames)
            if (words[i].compare(0, 2, own) != 0) ++foreign;
        EXPECT_EQ(foreign, 0u) << "frames for the other line's module";
        EXPECT_GE(frames, nAtLeast);
    }

    // One probe: 100 and the module's own id, or a count of what went wrong.
    static void Probe(const Line& line, std::atomic<int>& wrong) {
        // No module id is -7, so a call that returns 100 without storing a value still counts as
        // wrong.
        int value = -7;
        const int result = ORVOTech_QDRV_Sync_IsModuleAlive(line.nPortNum, line.nModuleId, &value);
        if (result != 100 || value != line.nModuleId) ++wrong;
    }

    // Members are destroyed after TearDown has run, so the ports are closed while both simulators
    // still exist.
    SimProcess simA{{"--ids", "3"}};
    SimProcess simB{{"--ids", "5"}};
};

TEST_F(Threads, HostPatterns) {
    // Being constexpr, it can be used in the patterns' lambdas without a capture.
    constexpr int kRounds = 150;
    struct Pattern {
        const char* name;
        std::function<void(Threads&)> run;
    };
    const Pattern patterns[] = {
        {"two ports from two threads: every value and every frame stays on its own line",
         [](Threads& t) {
             std::atomic<int> wrong{0};
             // Captures the counter by reference, which holds because both threads are joined
             // before the pattern returns.
             auto drive = [&](const Line& line) {
                 for (int i = 0; i < kRounds; ++i) {
                     Probe(line, wrong);
                     int value = 0;
                     // Port 21 gets targets 2100000 to 2100149 and port 22 gets 2200000 to
                     // 2200149, so the two threads never send the same target.
                     const int target = line.nPortNum * 100000 + i;
                     if (ORVOTech_QDRV_Sync_MoveToPosition(line.nPortNum, line.nModuleId, 0, target,
                                                           &value) != 100)
                         ++wrong;
                 }
             };
             std::thread a(drive, kA), b(drive, kB);
             a.join();
             b.join();
             EXPECT_EQ(wrong, 0);
             // Each round sends a probe and a move, so 150 rounds put at least 300 frames on each
             // line.
             ExpectOnlyOwnFrames(t.simA, kA, 2 * kRounds);
             ExpectOnlyOwnFrames(t.simB, kB, 2 * kRounds);
             // The send buffer holds one whole frame of one of the threads.
             const unsigned char* sent = ORVOTech_QDRV_GetSendPacket(kA.nPortNum);
             Frame whole{};
             std::copy(sent, sent + 9, whole.begin());
             // Rebuilds the frame from its own first four bytes and its value, so the comparison
             // tests whether the last byte fits the rest. A mixture of two frames would normally
             // fail it.
             EXPECT_EQ(whole, MakeFrame(whole[0], whole[1], whole[2], whole[3], FrameValue(whole)));
             // Either thread may have sent last, even though the buffer is asked for by the first
             // port's number.
             EXPECT_TRUE(sent[0] == kA.nModuleId || sent[0] == kB.nModuleId);
         }},
        {"status polling beside moves on one port: whole records of status values only",
         [](Threads& t) {
             // Three different values, so that fields filled in the wrong order show up as well as
             // lost ones.
             ASSERT_EQ(t.simA.Control("input 3 digital 0 111"), "ok");
             ASSERT_EQ(t.simA.Control("input 3 digital 1 222"), "ok");
             ASSERT_EQ(t.simA.Control("input 3 digital 2 333"), "ok");
             std::atomic<int> wrong{0};
             std::thread poller([&] {
                 tagMotorStatus request{};
                 request.nDigitalInput0 = request.nDigitalInput1 = request.nDigitalInput2 = 1;
                 for (int i = 0; i < kRounds / 3; ++i) {
                     // Cleared in each round, so values from the round before cannot hide a field
                     // that was not filled.
                     tagMotorStatus status{};
                     const int result =
                         ORVOTech_QDRV_GetAllStatus2(kA.nPortNum, kA.nModuleId, &request, &status);
                     if (result != 100 || status.nDigitalInput0 != 111 || status.nDigitalInput1 != 222 ||
                         status.nDigitalInput2 != 333)
                         ++wrong;
                 }
             });
             std::thread mover([&] {
                 for (int i = 0; i < kRounds; ++i) {
                     Probe(kA, wrong);
                     int value = 0;
                     // Targets are multiples of ten from 0 to 1490 and a probe expects 3, so none
                     // of these numbers could pass for 111, 222 or 333 if the poller were handed
                     // one of them.
                     if (ORVOTech_QDRV_Sync_MoveToPosition(kA.nPortNum, kA.nModuleId, 0, i * 10, &value) !=
                         100)
                         ++wrong;
                 }
             });
             poller.join();
             mover.join();
             EXPECT_EQ(wrong, 0);
         }},
        {"open and close from several threads beside callers: no crash, the other port undisturbed",
         [](Threads&) {
             std::atomic<int> wrongOnB{0}, impossible{0};
             std::atomic<bool> done{false};
             // Results are ignored on purpose: with two threads racing, an open may find the port
             // taken, and a close may hit the other thread's open.
             auto churn = [&] {
                 for (int i = 0; i < kRounds / 3; ++i) {
                     ORVOTech_QDRV_OpenComm(kA.nPortNum, 115200);
                     ORVOTech_QDRV_CloseComm(kA.nPortNum);
                 }
             };
             std::thread c1(churn), c2(churn);
             std::thread callerA([&] {
                 while (!done) {
                     int value = -7;
                     const int r = ORVOTech_QDRV_Sync_IsModuleAlive(kA.nPortNum, kA.nModuleId, &value);
                     // Reads as: with 100 the value must be the module's own id, otherwise the
                     // result must be -3 or -1. A result of -1 is thus fine, while 0, or 100 with
                     // the value -7, is counted.
                     if (r == 100 ? value != kA.nModuleId : r != -3 && r != -1) ++impossible;
                     ORVOTech_QDRV_GetQueueCount(kA.nPortNum);
                     ORVOTech_QDRV_IsPortOpen(kA.nPortNum);
                 }
             });
             // This port is never closed during the churn, so here every failed probe counts.
             std::thread callerB([&] {
                 while (!done) Probe(kB, wrongOnB);
             });
             // The churning threads end by themselves, but the callers loop until done is set, so
             // the flag has to come between the two pairs of joins.
             c1.join();
             c2.join();
             done = true;
             callerA.join();
             callerB.join();
             EXPECT_EQ(impossible, 0);
             EXPECT_EQ(wrongOnB, 0);
             ORVOTech_QDRV_CloseComm(kA.nPortNum);
             EXPECT_EQ(ORVOTech_QDRV_OpenComm(kA.nPortNum, 115200), 1) << "the port opens again afterwards";
             std::atomic<int> wrong{0};
             Probe(kA, wrong);
             EXPECT_EQ(wrong, 0);
         }},
        {"close and CloseComm(-1) under waits: each wait ends at once with -3 or -1",
         [](Threads& t) {
             // The first pass closes the ports one by one, the second closes both with a single
             // call.
             for (const bool all : {false, true}) {
                 SCOPED_TRACE(all ? "CloseComm(-1)" : "CloseComm(port)");
                 // The first pass finds the ports open; the second finds them closed by the first.
                 // Opening a port that is already open returns 0 and would fail the assertion.
                 if (!ORVOTech_QDRV_IsPortOpen(kA.nPortNum)) {
                     ASSERT_EQ(ORVOTech_QDRV_OpenComm(kA.nPortNum, 115200), 1);
                 }
                 if (!ORVOTech_QDRV_IsPortOpen(kB.nPortNum)) {
                     ASSERT_EQ(ORVOTech_QDRV_OpenComm(kB.nPortNum, 115200), 1);
                 }
                 // A silent module still receives frames but does not answer, so no reply can end
                 // the waits.
                 ASSERT_EQ(t.simA.Control("silent 3 on"), "ok");
                 ASSERT_EQ(t.simB.Control("silent 5 on"), "ok");
                 ORVOTech_QDRV_SetTimeout(kA.nPortNum, 600000);  // ten minutes: only the close can end it
                 // Read before the threads start, so that a higher count later proves that their
                 // frames went out.
                 const long receivedA = t.simA.Query("received"), receivedB = t.simB.Query("received");
                 auto wait = [](const Line& line) {
                     int value = 0;
                     return ORVOTech_QDRV_Sync_IsModuleAlive(line.nPortNum, line.nModuleId, &value);
                 };
                 auto onA = std::async(std::launch::async, wait, kA);
                 auto onB = std::async(std::launch::async, wait, kB);
                 // Closing before the frame has arrived could end the call at its send, and the
                 // wait would go untested.
                 ASSERT_TRUE(WaitUntil([&] { return t.simA.Query("received") > receivedA; }));
                 ASSERT_TRUE(WaitUntil([&] { return t.simB.Query("received") > receivedB; }));
                 ORVOTech_QDRV_CloseComm(all ? -1 : kA.nPortNum);
                 ASSERT_EQ(onA.wait_for(orvotest::kDeadline), std::future_status::ready);
                 const int a = onA.get();
                 EXPECT_TRUE(a == -3 || a == -1) << a;
                 // In the first pass the second port is closed only after the first wait has
                 // returned, so each close is tested on its own.
                 if (!all) ORVOTech_QDRV_CloseComm(kB.nPortNum);
                 ASSERT_EQ(onB.wait_for(orvotest::kDeadline), std::future_status::ready);
                 const int b = onB.get();
                 EXPECT_TRUE(b == -3 || b == -1) << b;
                 // The long time-out must not outlast the pass, or a later call that misses its
                 // reply would hang for ten minutes.
                 ORVOTech_QDRV_SetTimeout(kA.nPortNum, orvotest::kReplyTimeoutMs);
                 t.simA.Control("reset");
                 t.simB.Control("reset");
             }
         }},
    };
    for (const Pattern& p : patterns) {
        SCOPED_TRACE(p.name);
        // Patterns may leave ports open or closed. Closing all of them first gives each the same
        // start and lets the opens below return 1.
        ORVOTech_QDRV_CloseComm(-1);
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kA.nPortNum, 115200), 1);
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kB.nPortNum, 115200), 1);
        // The answers are dropped; reading them keeps the frames of earlier patterns out of the
        // next count.
        simA.Control("history");
        simB.Control("history");
        p.run(*this);
    }
}

}  // namespace
