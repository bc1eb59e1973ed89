// Lines that go away under a waiting call, and signals during a write that cannot finish: the wait
// ends as soon as the line is gone, not at its time-out; a signal does not cut the write's grace.
// The devices are the test's own: a pseudo-terminal whose master side it holds, and a TCP server
// on loopback, so that the test decides when the line goes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "OrvoMotionApi.h"
#include "SimProcess.h"

namespace {

using orvotest::MapPort;
using orvotest::WaitUntil;

constexpr int kPort = 41;

// Reads exactly n bytes within the deadline.
bool ReadBytes(int fd, int n) {
    const auto end = std::chrono::steady_clock::now() + orvotest::kDeadline;
    unsigned char buffer[64];
    while (n > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t got = ::read(fd, buffer, static_cast<size_t>(std::min<int>(n, sizeof buffer)));
        if (got <= 0) return false;
        n -= static_cast<int>(got);
    }
    return true;
}

// A pseudo-terminal: the library opens its slave, the test holds the master as the device's far end.
struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        if (const char* name = ptsname(master)) slave = name;
    }
    ~Pty() { Close(); }
    void Close() {
        if (master >= 0) ::close(master);
        master = -1;
    }
};

// A serial device server on loopback that takes one connection.
struct LoopbackServer {
    int listener = -1, peer = -1;
    int port = 0;
    LoopbackServer() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            return;
        port = ntohs(addr.sin_port);
    }
    ~LoopbackServer() { Close(); }
    bool Accept() {
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return peer >= 0;
    }
    void Close() {
        for (int* fd : {&peer, &listener}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
};

// A line whose far end the test holds; it goes when the test says.
struct FarEnd {
    virtual ~FarEnd() = default;
    // Maps and opens the port; the descriptor on which the host's frames arrive, or -1.
    virtual int PlugIn() = 0;
    virtual void Unplug() = 0;
};

struct PtyFarEnd : FarEnd {
    Pty pty;
    int PlugIn() override {
        if (pty.slave.empty()) return -1;
        MapPort(kPort, pty.slave);
        return ORVOTech_QDRV_OpenComm(kPort, 115200) == 1 ? pty.master : -1;
    }
    void Unplug() override { pty.Close(); }
};

struct TcpFarEnd : FarEnd {
    LoopbackServer server;
    int PlugIn() override {
        if (server.port == 0) return -1;
        MapPort(kPort, "tcp://127.0.0.1:" + std::to_string(server.port));
        if (ORVOTech_QDRV_OpenComm(kPort, 115200) != 1 || !server.Accept()) return -1;
        return server.peer;
    }
    void Unplug() override { server.Close(); }
};

// A wait far longer than the test's deadline: only the hang-up can end it in time.
int WaitLong() {
    int value = -7;
    const int result = ORVOTech_QDRV_Sync_SetAxisParam(kPort, 1, 20, 111, value);
    return value == -7 ? result : -100;  // nothing written to the output
}

// The result of a call that must end within the deadline. One still waiting then is ended by a
// close, so that a failure never holds up the suite: it reads as -1000.
int Within(std::future<int>& call) {
    if (call.wait_for(orvotest::kDeadline) == std::future_status::ready) return call.get();
    ORVOTech_QDRV_CloseComm(kPort);
    call.get();
    return -1000;
}

TEST(HangUps, AWaitOnALineThatGoesEndsAtOnce) {
    struct Line {
        const char* name;
        std::function<std::unique_ptr<FarEnd>()> make;
    };
    const Line lines[] = {
        {"a pseudo-terminal whose master side closes", [] { return std::make_unique<PtyFarEnd>(); }},
        {"a TCP connection that the server closes", [] { return std::make_unique<TcpFarEnd>(); }},
    };
    for (const Line& line : lines) {
        for (const bool idle : {false, true}) {
            SCOPED_TRACE(std::string(line.name) + (idle ? ", while the port is idle" : ", during a wait"));
            const std::unique_ptr<FarEnd> far = line.make();
            const int farEnd = far->PlugIn();
            ASSERT_GE(farEnd, 0);
            ORVOTech_QDRV_SetTimeout(kPort, 600000);
            if (idle) {
                // Gone before any call waits: the reader alone sees it, and the wait that comes
                // next must learn it from the port.
                far->Unplug();
                ASSERT_TRUE(WaitUntil([] { return ORVOTech_QDRV_IsModuleAlive(kPort, 1) == -1; }));
                int value = -7;
                auto waiting = std::async(std::launch::async,
                                          [&] { return ORVOTech_QDRV_WaitAndGetReply(kPort, value); });
                EXPECT_EQ(Within(waiting), -3);
                EXPECT_EQ(value, -7);
            } else {
                auto waiting = std::async(std::launch::async, &WaitLong);
                EXPECT_TRUE(ReadBytes(farEnd, 9)) << "the frame reached the far end";
                far->Unplug();
                EXPECT_EQ(Within(waiting), -3);
            }
            // The port stays registered but dead: a call that sends fails at once.
            auto next = std::async(std::launch::async, &WaitLong);
            EXPECT_EQ(Within(next), -1);
            ORVOTech_QDRV_CloseComm(kPort);
            ORVOTech_QDRV_SetTimeout(kPort, 100);
        }
    }
}

std::atomic<long> g_nAlarms{0};
void CountAlarm(int) {
    ++g_nAlarms;
}

TEST(HangUps, SignalsDoNotCutTheGraceOfAWriteThatCannotFinish) {
    // Nobody reads the far end: the output fills, and a write then has a second for the line to
    // drain before it fails. A storm of signals on the writing thread must not end it early.
    struct Line {
        const char* name;
        std::function<std::unique_ptr<FarEnd>()> make;
    };
    const Line lines[] = {
        {"a pseudo-terminal", [] { return std::make_unique<PtyFarEnd>(); }},
        {"a TCP connection", [] { return std::make_unique<TcpFarEnd>(); }},
    };
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    struct sigaction action {
    }, previous{};
    action.sa_handler = &CountAlarm;  // no SA_RESTART: each alarm interrupts the call it meets
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    for (const Line& line : lines) {
        SCOPED_TRACE(line.name);
        const std::unique_ptr<FarEnd> far = line.make();
        // The reader starts with the alarm blocked, so that every alarm lands on this thread's write.
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm, nullptr), 0);
        ASSERT_GE(far->PlugIn(), 0);
        ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr), 0);
        const itimerval storm{{0, 200}, {0, 200}};  // every 200 microseconds
        ASSERT_EQ(setitimer(ITIMER_REAL, &storm, nullptr), 0);
        int result = 100;
        long sent = 0, alarmsDuring = 0;
        std::chrono::steady_clock::duration failedAfter{};
        while (result == 100 && sent < 10000000) {
            const long alarmsBefore = g_nAlarms;
            const auto start = std::chrono::steady_clock::now();
            result = ORVOTech_QDRV_IsModuleAlive(kPort, 1);
            failedAfter = std::chrono::steady_clock::now() - start;
            alarmsDuring = g_nAlarms - alarmsBefore;
            if (result == 100) ++sent;
        }
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        EXPECT_EQ(result, -1) << "a write that cannot finish fails, after " << sent << " frames";
        EXPECT_GT(alarmsDuring, 10) << "the storm went on during the failing write";
        EXPECT_GE(failedAfter, std::chrono::milliseconds(950)) << "the write had its grace";
        ORVOTech_QDRV_CloseComm(kPort);
    }
    sigaction(SIGALRM, &previous, nullptr);
}

}  // namespace
