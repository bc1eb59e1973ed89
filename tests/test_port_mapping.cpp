// The tests through the library that need more of the Linux harness than the shared API tests
// have: several simulators at once, a simulator that ends under a caller's wait, glibc's malloc
// arenas.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "OrvoMotionApi.h"
#include "SimPortTest.h"

using namespace orvotest;

namespace {

constexpr int kPort = 3;
constexpr int kMorePorts = 20;  // the arena test's extra ports, clear of the others

// The C library's malloc arenas: a thread that first calls malloc or free gets one of its own,
// which reserves 64 MiB of address space on 64-bit glibc. Under a sanitizer's allocator the
// count does not move, so the check there is empty.
int MallocArenas() {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out) return -1;
    malloc_info(0, out);
    std::fclose(out);
    int count = 0;
    for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++count;
    std::free(text);
    return count;
}

class PortMapping : public SimPortTest {
  protected:
    PortMapping() : SimPortTest(kPort, {"--ids", "1,3"}) {}
    // A round trip that proves every earlier frame has reached the simulator.
    void Settle() {
        int v = 0;
        ASSERT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, v), 100);
    }
};

TEST_F(PortMapping, OpenTwiceAndCloseAll) {
    EXPECT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 0) << "the number is taken";
    EXPECT_EQ(ORVOTech_QDRV_IsPortOpen(kPort), 1);
    EXPECT_EQ(ORVOTech_QDRV_SetCurrentPort(kPort), 1);
    EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(kPort), 0);
    Settle();

    SimProcess second, third;
    MapPort(10, second.Device());
    MapPort(15, third.Device());
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(10, 9600), 1);
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(15, 250000), 1) << "a rate without a constant of its own";
    int value = 0;
    EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(15, 1, value), 100);
    ORVOTech_QDRV_CloseComm(-1);
    for (int port : {kPort, 10, 15}) {
        EXPECT_EQ(ORVOTech_QDRV_IsPortOpen(port), 0) << port;
        EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(port), -1) << port;
    }
    EXPECT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1) << "a closed port opens again";
    Settle();
}

TEST_F(PortMapping, ReadersNeverTakeAMallocArenaOfTheirOwn) {
    // Readers that are alive together: an arena of a reader that has ended would be reused.
    constexpr int kMore = 4;
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (int i = 0; i < kMore; ++i) {
        sims.push_back(std::make_unique<SimProcess>(std::vector<std::string>{}));
        ASSERT_TRUE(sims.back()->Started());
        MapPort(kMorePorts + i, sims.back()->Device());
    }
    const int before = MallocArenas();
    ASSERT_GT(before, 0);
    for (int i = 0; i < kMore; ++i) {
        const int port = kMorePorts + i;
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(port, 115200), 1);
        int value = 0;
        EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(port, 1, value), 100);
        // A burst that fills the queue past its first block (within the blocks made at open), taken
        // and emptied by this thread.
        ASSERT_EQ(sims[static_cast<size_t>(i)]->Control("burst 1 150"), "ok");
        ASSERT_TRUE(WaitUntil([&] { return ORVOTech_QDRV_GetQueueCount(port) >= 150; }));
        EXPECT_EQ(ORVOTech_QDRV_GetReply(port, value), 100);
        ORVOTech_QDRV_EmptyQueue(port);
    }
    EXPECT_EQ(MallocArenas(), before);
}

TEST_F(PortMapping, AHangUpWhileACallerWatchesTheLineEndsItsWait) {
    int value = 0;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, value), 100);
    ASSERT_EQ(sim.Control("silent 1 on"), "ok");
    ORVOTech_QDRV_SetTimeout(kPort, 400);
    auto waiting = std::async(std::launch::async, [] {
        int v = 0;
        return ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, v);
    });
    ASSERT_TRUE(WaitUntil([&] { return sim.Query("received") >= 3; }));
    sim.Kill();
    EXPECT_EQ(waiting.get(), -3);
    ASSERT_TRUE(WaitUntil([&] { return ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, value) == -1; }));
    EXPECT_EQ(SpinningThreads(), 0) << "nothing spins on the hung-up line";
}

}  // namespace
