// Lines that the host does not control: another reader on the terminal, a fork of the host, a
// second open of a held port, a line that hangs up, a UART whose divisor cannot make the rate.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "OrvoMotionApi.h"
#include "SimPortTest.h"
#include "UartDivisor.h"

namespace {

using orvotest::MapPort;
using orvotest::SimProcess;
using orvotest::WaitUntil;

constexpr int kPort = 24;

class LineDefects : public orvotest::SimPortTest {
  protected:
    LineDefects() : SimPortTest(kPort, {"--ids", "1"}) {}

    static int Probe() {
        int value = 0;
        const int result = ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, &value);
        return result == 100 && value != 1 ? -100 : result;
    }
    // The terminal's exclusive flag as the kernel holds it.
    int ExclusiveFlag() {
        const int fd = ::open(sim.Device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return -1;
        int flag = -1;
        if (ioctl(fd, TIOCGEXCL, &flag) != 0) flag = -1;
        ::close(fd);
        return flag;
    }
};

TEST_F(LineDefects, AReadThatFindsNothingIsNoHangUp) {
    // A second reader on the same terminal takes replies before the library's reader gets to them.
    const int other = ::open(sim.Device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0) << "root opens a terminal held exclusively";
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::thread thief([&] {
        // Whole frames at a time, as the simulator writes them, so that a reply is seldom cut
        // between the two readers.
        unsigned char buf[7 * 9];
        while (!stop) {
            pollfd p{other, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && ::read(other, buf, sizeof buf) > 0) ++taken;
        }
    });
    const std::string reply = "02 01 64 0A 00 00 00 01 72";
    for (int i = 0; i < 400 && taken < 40; ++i) ASSERT_EQ(sim.Control("send " + reply), "ok");
    stop = true;
    thief.join();
    ::close(other);
    EXPECT_GT(taken, 0) << "the other reader took some replies";
    ORVOTech_QDRV_EmptyQueue(kPort);
    // The other reader may have cut a reply in two and left its tail in the driver queue, which
    // then spoils the next reply (1, bad checksum). Either way the reply came: no hang-up (-1).
    const int probe = Probe();
    EXPECT_TRUE(probe == 100 || probe == 1) << "the port still works, not " << probe;
}

TEST_F(LineDefects, ForkLeavesTheParentsPortsAlone) {
    struct Case {
        const char* name;
        int (*child)();
    } cases[] = {
        {"a child that only exits", [] { return 0; }},
        {"a child that calls the library",
         [] {
             int value = 0;
             ORVOTech_QDRV_SetTimeout(kPort, 20);
             const int probe = ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, &value);
             const int reopen = ORVOTech_QDRV_OpenComm(kPort, 115200);
             ORVOTech_QDRV_CloseComm(-1);
             // The port is the parent's: not open here, and not to be opened a second time.
             return probe == -3 && reopen == 0 ? 0 : 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ExclusiveFlag(), 1);
        const long before = sim.Query("received");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) std::exit(c.child());  // static destructors run, as in a real child
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(sim.Query("received"), before) << "the child sent nothing on the parent's line";
        EXPECT_EQ(Probe(), 100) << "the parent's port works and its reply is its own";
        EXPECT_EQ(ExclusiveFlag(), 1) << "the parent's port is still exclusive";
        EXPECT_EQ(orvotest::SpinningThreads(), 0) << "no reader spins";
    }
}

TEST_F(LineDefects, ARefusedOpenLeavesTheHoldersPortExclusive) {
    // The same device under a second number: the open is refused and the holder keeps its line.
    constexpr int kSecond = 25;
    MapPort(kSecond, sim.Device());
    EXPECT_EQ(ORVOTech_QDRV_OpenComm(kSecond, 115200), 0);
    EXPECT_EQ(ExclusiveFlag(), 1);
    EXPECT_EQ(Probe(), 100);
    // A program that does not lock, run by a user other than root, still cannot open it.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    struct stat st {};
    ASSERT_EQ(stat(sim.Device().c_str(), &st), 0);
    ASSERT_EQ(chmod(sim.Device().c_str(), 0666), 0);
    const std::string command =
        "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- /bin/sh -c 'exec 3<>" + sim.Device() +
        "' 2>/dev/null";
    const int rc = std::system(command.c_str());
    chmod(sim.Device().c_str(), st.st_mode & 07777);
    EXPECT_NE(rc, 0) << "a plain open by another user must fail while the port is held";
}

TEST_F(LineDefects, NodeCountOnAHungUpPortReturnsAtOnce) {
    sim.Kill();
    ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_IsModuleAlive(kPort, 1) == -1; }));
    // Spinning through every id up to INT_MAX would outlast the deadline many times over.
    auto count = std::async(std::launch::async, [] { return ORVOTech_QDRV_GetNodeCount(kPort, INT_MAX); });
    ASSERT_EQ(count.wait_for(orvotest::kDeadline), std::future_status::ready);
    EXPECT_EQ(count.get(), 0);
}

TEST_F(LineDefects, AStalledWriteFailsAndAModuleThatFramesByPausesRecovers) {
    ASSERT_EQ(sim.Control("gap 20"), "ok");
    // A stopped simulator reads nothing: sending forms fill the terminal until a write cannot finish.
    ASSERT_EQ(kill(sim.Pid(), SIGSTOP), 0);
    long sent = 0;
    int result = 0;
    while ((result = ORVOTech_QDRV_IsModuleAlive(kPort, 1)) == 100 && sent < 1000000) ++sent;
    ASSERT_EQ(kill(sim.Pid(), SIGCONT), 0);
    EXPECT_EQ(result, -1) << "a write that cannot finish fails";
    ASSERT_TRUE(WaitUntil([&] { return sim.Query("received") >= sent; }));
    ASSERT_TRUE(WaitUntil([&] { return ORVOTech_QDRV_GetQueueCount(kPort) >= sent; }))
        << "every frame answered";
    ORVOTech_QDRV_EmptyQueue(kPort);
    // Whether the terminal took part of that frame depends on its room; a frame cut short is put
    // on the line here for certain, as a stalled write can leave it.
    const int other = ::open(sim.Device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    const unsigned char cut[] = {0x01, 0x0A, 0x42, 0x00};
    ASSERT_EQ(::write(other, cut, sizeof cut), static_cast<ssize_t>(sizeof cut));
    ::close(other);
    // The partial frame is dropped after the pause; the line frames again.
    EXPECT_TRUE(WaitUntil([] {
        ORVOTech_QDRV_EmptyQueue(kPort);
        return Probe() == 100;
    }));
}

TEST(UartDivisor, RatesTheDivisorCannotMakeAreRefused) {
    struct Case {
        uint32_t baudBase, rate;
        uint64_t actual;
        bool accepted;
    } cases[] = {
        {115200, 100000, 115200, false},  // divisor 1: +15 %
        {115200, 115200, 115200, true},  {115200, 9600, 9600, true}, {115200, 57600, 57600, true},
        {115200, 230400, 115200, false},  // above the clock: the fastest it has
        {115200, 50000, 57600, false},    // divisor 2: +15 %
        {115200, 19000, 19200, true},     // divisor 6: +1 %
        {115200, 31250, 28800, false},    // MIDI on a PC clock: divisor 4, -8 %
        {921600, 500000, 460800, false},  // divisor 2: -8 %
        {1500000, 500000, 500000, true},  // divisor 3: exact
        {115200, 300, 300, true},        {115200, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " on a base of " + std::to_string(c.baudBase));
        EXPECT_EQ(orvo::UartDivisorRate(c.baudBase, c.rate), c.actual);
        EXPECT_EQ(orvo::UartDivisorRateAcceptable(c.baudBase, c.rate), c.accepted);
    }
    EXPECT_FALSE(orvo::UartDivisorRateAcceptable(0, 9600));
    EXPECT_FALSE(orvo::UartDivisorRateAcceptable(115200, 0));
}

}  // namespace
