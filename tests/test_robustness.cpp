// Devices that are not what they seem, exclusive opens, hang-ups and leaks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "OrvoMotionApi.h"
#include "SimProcess.h"
#include "TestSimulator.h"

// Drives the library against paths that are no terminal, one device under two port numbers, a line
// whose other end is killed, and hundreds of open and close rounds. Each test ties a port number
// to a path with MapPort before it opens it, then judges the outcome by the library's return
// values or by counts under /proc. Open ports belong to the whole process, so the tests use
// different numbers and close what they opened.
extern char** environ;

using namespace orvotest;

namespace {

// Runs the open probe in another process: its exit status is OpenComm's result.
int OpenInAnotherProcess(int nPortNum) {
    std::string port = std::to_string(nPortNum);
    char* argv[] = {const_cast<char*>(ORVO_OPEN_PROBE_PATH), port.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns an error number, not -1 with errno. The -1 returned here cannot be
    // confused with an exit status, which lies between 0 and 255.
    if (posix_spawn(&pid, ORVO_OPEN_PROBE_PATH, nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A probe ended by a signal gives -1, so a crash is not read as a refused open, which is 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TempPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array, copied to
        // dir only afterwards.
        char dirTemplate[] = "/tmp/orvo-test-XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir = dirTemplate;
    }
    void TearDown() override {
        ORVOTech_QDRV_CloseComm(-1);
        // Names that a test did not create simply fail to be removed. The entries go before the
        // directory, because rmdir takes only an empty one.
        std::remove((dir + "/file").c_str());
        std::remove((dir + "/fifo").c_str());
        rmdir((dir + "/sub").c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
};

TEST_F(TempPaths, OnlyATerminalOpensAsAPort) {
    std::ofstream(dir + "/file") << "not a port";
    mkdir((dir + "/sub").c_str(), 0700);
    // A plain blocking open of a fifo for reading waits for a writer, so an open that does not
    // guard against this would hang here.
    mkfifo((dir + "/fifo").c_str(), 0600);
    for (const std::string& path :
         {dir + "/file", dir + "/sub", dir + "/fifo", dir + "/absent", std::string("")}) {
        SCOPED_TRACE(path);
        MapPort(9, path.empty() ? "/dev/ttyS-unknown" : path);
        EXPECT_EQ(ORVOTech_QDRV_OpenComm(9, 9600), 0);
        EXPECT_EQ(ORVOTech_QDRV_IsPortOpen(9), 0);
        EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(9), -1) << "nothing registered";
    }
}

TEST(Exclusive, ASecondOpenOfTheSameDeviceIsRefusedHereAndElsewhere) {
    SimProcess sim;
    ASSERT_TRUE(sim.Started());
    MapPort(3, sim.Device());
    // With a free number on the same device, a refusal can only come from the device being in use.
    MapPort(4, sim.Device());
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(3, 115200), 1);
    EXPECT_EQ(ORVOTech_QDRV_OpenComm(4, 115200), 0) << "same device under another number";
    EXPECT_EQ(OpenInAnotherProcess(3), 0) << "another process";
    ORVOTech_QDRV_CloseComm(3);
    EXPECT_EQ(OpenInAnotherProcess(3), 1) << "free again after close";
    EXPECT_EQ(ORVOTech_QDRV_OpenComm(4, 115200), 1);
    ORVOTech_QDRV_CloseComm(-1);
}

TEST(HangUp, CallsFailAndTheReaderSleeps) {
    SimProcess sim;
    ASSERT_TRUE(sim.Started());
    MapPort(5, sim.Device());
    ORVOTech_QDRV_SetTimeout(5, kReplyTimeoutMs);
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(5, 115200), 1);
    int value = 0;
    ASSERT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(5, 1, value), 100);

    sim.Kill();  // the other side of the line is gone
    // The hang-up may take a moment to show, so the sending form is repeated until it fails with
    // -1. After that the waiting form must fail at its send too, instead of running into its
    // time-out.
    ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_IsModuleAlive(5, 1) == -1; }));
    // A marker that the failed call must leave as it is.
    value = 31;
    EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(5, 1, value), -1)
        << "a frame that did not go out is not waited for";
    EXPECT_EQ(value, 31);
    EXPECT_EQ(ORVOTech_QDRV_GetNodeCount(5, 3), 0);

    EXPECT_EQ(SpinningThreads(), 0) << "the reader must not spin on a hung-up device";

    ORVOTech_QDRV_CloseComm(5);
    EXPECT_EQ(ORVOTech_QDRV_IsPortOpen(5), 0);
    EXPECT_EQ(ORVOTech_QDRV_OpenComm(5, 115200), 0) << "the device is gone";
}

TEST(Cycles, OpenAndCloseLeakNoDescriptorOrThread) {
    SimProcess sim;
    ASSERT_TRUE(sim.Started());
    MapPort(6, sim.Device());
    ORVOTech_QDRV_SetTimeout(6, kReplyTimeoutMs);
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(6, 115200), 1);  // first use may set up lasting state
    ORVOTech_QDRV_CloseComm(6);
    // The baseline is taken after one full cycle, so state set up once is not counted as a leak.
    const int fds = CountEntries("/proc/self/fd");
    const int threads = CountEntries("/proc/self/task");
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(6, 115200), 1) << i;
        // Rounds 0, 50 and so on up to 250 make a call, six in all; the others close a port that
        // was never used.
        if (i % 50 == 0) {
            int value = 0;
            ASSERT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(6, 1, value), 100);
        }
        ORVOTech_QDRV_CloseComm(6);
    }
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
}

}  // namespace
