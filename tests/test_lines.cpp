// Lines other than a plain terminal, through the library against real parts: the simulator
// served over TCP and RFC 2217, Debian's ser2net in front of a simulator's pseudo-terminal in
// raw and in Telnet mode, a simulator that echoes like a 2-wire adapter, the trace, RS-485 mode
// on a pseudo-terminal, and the port names that must fail.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#define ORVO_POINTER_OUTPUTS
#include "OrvoMotionApi.h"
#include "SimProcess.h"

extern char** environ;

using namespace orvotest;

namespace {

constexpr int kPort = 11;

// A TCP port on 127.0.0.1 that nothing listens on just now.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    close(fd);
    return ntohs(addr.sin_port);
}

// Whether something listens on 127.0.0.1:port, from the kernel's table: no probe connection,
// which a server of one client at a time would count as one.
bool Listening(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

// The port a simulator announces after its device: "tcp-port N" or "rfc2217-port N".
int AnnouncedPort(SimProcess& sim, const std::string& name) {
    const std::string line = sim.NextLine();
    if (line.rfind(name + " ", 0) != 0) return -1;
    return std::atoi(line.c_str() + name.size() + 1);
}

// Debian's ser2net serving one terminal on 127.0.0.1, started and stopped by its pid.
class Ser2Net {
  public:
    enum class Mode { Raw, Telnet, Rfc2217 };

    Ser2Net(const std::string& device, Mode mode) : m_port(FreePort()) {
        m_config = "/tmp/orvo-ser2net-" + std::to_string(getpid()) + "-" + std::to_string(m_port) + ".yaml";
        const char* accepter = mode == Mode::Raw      ? "tcp"
                               : mode == Mode::Telnet ? "telnet,tcp"
                                                      : "telnet(rfc2217),tcp";
        std::ofstream(m_config) << "connection: &line\n"
                                << "    accepter: " << accepter << ",127.0.0.1," << m_port << "\n"
                                << "    connector: serialdev," << device << ",115200n81,local\n"
                                << "    options:\n"
                                << "      mdns: false\n";
        std::vector<std::string> args = {kProgram, "-n", "-c", m_config};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // its mdns notice
        if (posix_spawn(&m_pid, kProgram, &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (m_pid > 0) m_ready = WaitUntil([this] { return Listening(m_port); });
    }
    ~Ser2Net() {
        Stop();
        std::remove(m_config.c_str());
    }

    bool Ready() const { return m_ready; }
    int Port() const { return m_port; }
    // Ends ser2net: every connection it holds is closed.
    void Stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    static constexpr const char* kProgram = "/usr/sbin/ser2net";

  private:
    int m_port;
    std::string m_config;
    pid_t m_pid = -1;
    bool m_ready = false;
};

// The speed the host side of a simulator's terminal runs at, as a server set it.
long TerminalSpeed(const std::string& device) {
    const int fd = open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    termios settings{};
    const bool ok = tcgetattr(fd, &settings) == 0;
    close(fd);
    if (!ok) return -1;
    switch (cfgetospeed(&settings)) {
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        default:
            return 0;
    }
}

// How the host reaches the simulator.
enum class Via { Terminal, SimTcp, SimRfc2217, Ser2NetRaw, Ser2NetRfc2217 };

// A simulator with modules 1 and 3, reached as the case says; the port name it gives is mapped
// to COM kPort.
class Line {
  public:
    Line(Via via, std::vector<std::string> simArgs, const std::string& options = "") : m_via(via) {
        simArgs.insert(simArgs.end(), {"--ids", "1,3"});
        if (via == Via::SimTcp) simArgs.insert(simArgs.end(), {"--tcp", "0"});
        if (via == Via::SimRfc2217) simArgs.insert(simArgs.end(), {"--rfc2217", "0"});
        sim = std::make_unique<SimProcess>(simArgs);
        if (!sim->Started()) return;
        switch (via) {
            case Via::Terminal:
                name = sim->Device();
                break;
            case Via::SimTcp:
                name = "tcp://127.0.0.1:" + std::to_string(AnnouncedPort(*sim, "tcp-port"));
                break;
            case Via::SimRfc2217:
                name = "rfc2217://127.0.0.1:" + std::to_string(AnnouncedPort(*sim, "rfc2217-port"));
                break;
            case Via::Ser2NetRaw:
            case Via::Ser2NetRfc2217:
                server = std::make_unique<Ser2Net>(
                    sim->Device(), via == Via::Ser2NetRaw ? Ser2Net::Mode::Raw : Ser2Net::Mode::Rfc2217);
                if (!server->Ready()) return;
                name = std::string(via == Via::Ser2NetRaw ? "tcp" : "rfc2217") +
                       "://127.0.0.1:" + std::to_string(server->Port());
                break;
        }
        name += options;
        MapPort(kPort, name);
        ORVOTech_QDRV_SetTimeout(kPort, 200);
    }
    ~Line() { ORVOTech_QDRV_CloseComm(kPort); }

    bool Ready() const { return !name.empty() && name.find(":-1") == std::string::npos; }

    Via m_via;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<Ser2Net> server;
    std::string name;
};

const char* ViaName(Via via) {
    switch (via) {
        case Via::Terminal:
            return "terminal";
        case Via::SimTcp:
            return "orvo-sim --tcp";
        case Via::SimRfc2217:
            return "orvo-sim --rfc2217";
        case Via::Ser2NetRaw:
            return "ser2net raw";
        case Via::Ser2NetRfc2217:
            return "ser2net telnet(rfc2217)";
    }
    return "?";
}

// Scan, a move to a target whose bytes hold 0xFF (doubled on a Telnet line), and a reply whose
// value does too: every byte of both ways arrives as it was sent.
void ExpectScanAndMove(SimProcess& sim) {
    EXPECT_EQ(ORVOTech_QDRV_GetNodeCount(kPort, 4), 2) << "modules 1 and 3";
    sim.Control("history");
    int value = 0;
    EXPECT_EQ(ORVOTech_QDRV_Sync_MoveAbsolute(kPort, 3, -2, &value), 100);
    EXPECT_EQ(sim.Control("history"), "ok 03040000fffffffe02");
    ASSERT_EQ(sim.Control("send 02 03 64 06 ff ff ff ff 6b"), "ok");
    EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply(kPort, &value), 100)
        << Hex(ORVOTech_QDRV_GetRecvPacket(kPort), 9);
    EXPECT_EQ(value, -1);
}

bool HaveSer2Net() {
    return access(Ser2Net::kProgram, X_OK) == 0;
}

TEST(Transports, OpenScanAndMoveOnEveryKindOfLine) {
    ASSERT_TRUE(HaveSer2Net()) << "ser2net (Debian package ser2net) is needed for these tests";
    for (const Via via :
         {Via::Terminal, Via::SimTcp, Via::SimRfc2217, Via::Ser2NetRaw, Via::Ser2NetRfc2217}) {
        SCOPED_TRACE(ViaName(via));
        Line line(via, {});
        ASSERT_TRUE(line.Ready()) << line.name;
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1) << line.name << ": " << std::strerror(errno);
        ExpectScanAndMove(*line.sim);
    }
}

TEST(Transports, ARefusedConnectionFailsTheOpenWithItsErrno) {
    for (const char* scheme : {"tcp", "rfc2217"}) {
        MapPort(kPort, std::string(scheme) + "://127.0.0.1:" + std::to_string(FreePort()));
        errno = 0;
        EXPECT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 0) << scheme;
        EXPECT_EQ(errno, ECONNREFUSED) << scheme;
        EXPECT_EQ(ORVOTech_QDRV_IsPortOpen(kPort), 0);
    }
}

TEST(Transports, AConnectionClosedByTheServerIsAHangUp) {
    ASSERT_TRUE(HaveSer2Net());
    for (const Via via : {Via::SimTcp, Via::SimRfc2217, Via::Ser2NetRaw, Via::Ser2NetRfc2217}) {
        SCOPED_TRACE(ViaName(via));
        Line line(via, {});
        ASSERT_TRUE(line.Ready());
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
        ASSERT_EQ(ORVOTech_QDRV_IsModuleAlive(kPort, 1), 100);
        if (line.server)
            line.server->Stop();
        else
            line.sim->Kill();
        EXPECT_TRUE(WaitUntil([] { return ORVOTech_QDRV_IsModuleAlive(kPort, 1) == -1; }));
        int value = 0;
        EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, &value), -1) << "and it stays hung up";
        EXPECT_LT(CpuOverHalfASecond(), 0.2) << "the reader sleeps on a closed connection";
    }
}

TEST(Rfc2217, TheRateSetAtOpenIsTheRemoteTerminalsRate) {
    ASSERT_TRUE(HaveSer2Net());
    for (const Via via : {Via::SimRfc2217, Via::Ser2NetRfc2217}) {
        for (const int baud : {19200, 57600}) {
            SCOPED_TRACE(std::string(ViaName(via)) + " at " + std::to_string(baud));
            Line line(via, {});
            ASSERT_TRUE(line.Ready());
            ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, baud), 1);
            EXPECT_EQ(TerminalSpeed(line.sim->Device()), baud);
            EXPECT_EQ(ORVOTech_QDRV_IsModuleAlive(kPort, 1), 100);
        }
    }
}

TEST(Rfc2217, ASettingTheServerDoesNotMakeFailsTheOpen) {
    ASSERT_TRUE(HaveSer2Net());
    {
        // The simulator answers a rate its terminal cannot run at with the one it keeps.
        Line line(Via::SimRfc2217, {});
        ASSERT_TRUE(line.Ready());
        errno = 0;
        EXPECT_EQ(ORVOTech_QDRV_OpenComm(kPort, 12345), 0);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(ORVOTech_QDRV_OpenComm(kPort, 9600), 1) << "the server is still willing";
    }
    {
        // ser2net in plain Telnet mode refuses the COM-PORT-OPTION itself.
        SimProcess sim({"--ids", "1"});
        Ser2Net server(sim.Device(), Ser2Net::Mode::Telnet);
        ASSERT_TRUE(server.Ready());
        MapPort(kPort, "rfc2217://127.0.0.1:" + std::to_string(server.Port()));
        errno = 0;
        EXPECT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 0);
        EXPECT_EQ(errno, EPROTONOSUPPORT);
    }
}

TEST(Echo, A2WireAdaptersEchoNeedsEchoDrop) {
    struct Case {
        const char* name;
        std::vector<std::string> simArgs;
        const char* options;
        std::vector<int> results;  // of three probes of module 1, one after another
    };
    const Case cases[] = {
        // The echo of the command is taken for its reply: its type byte, 66, reads as the status.
        {"echo, no echo=drop", {"--echo"}, "", {66, 66, 66}},
        {"echo, echo=drop", {"--echo"}, "?echo=drop", {100, 100, 100}},
        {"the second echo spoiled", {"--echo-corrupt", "2"}, "?echo=drop", {100, 1, 100}},
        {"no echo, no echo=drop", {}, "", {100, 100, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line(Via::Terminal, c.simArgs, c.options);
        ASSERT_TRUE(line.Ready());
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
        int value = 0;
        ASSERT_EQ(line.sim->Control("history"), "ok");
        std::vector<int> results;
        for (int i = 0; i < 3; ++i) {
            results.push_back(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, &value));
            ORVOTech_QDRV_EmptyQueue(kPort);
        }
        EXPECT_EQ(results, c.results);
    }
}

TEST(Trace, EveryFrameSentAndTakenIsALineOfTheFile) {
    const std::string path = "/tmp/orvo-trace-" + std::to_string(getpid()) + ".log";
    std::remove(path.c_str());
    Line line(Via::Terminal, {}, "?trace=" + path);
    ASSERT_TRUE(line.Ready());
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
    int value = 0;
    ASSERT_EQ(ORVOTech_QDRV_Sync_GetActualPos(kPort, 3, &value), 100);
    const std::string sent = Hex(ORVOTech_QDRV_GetSendPacket(kPort), 9);
    const std::string taken = Hex(ORVOTech_QDRV_GetRecvPacket(kPort), 9);
    ORVOTech_QDRV_CloseComm(kPort);
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string text; std::getline(file, text);) lines.push_back(text.substr(28));
    EXPECT_EQ(lines, (std::vector<std::string>{"sent  " + sent, "taken " + taken}));
    std::remove(path.c_str());
}

TEST(Rs485, APseudoTerminalHasNoRs485Mode) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    struct Case {
        const char* options;
        int opened;
        int error;
    };
    for (const Case& c : {Case{"?rs485=on", 0, ENOTTY},
                          Case{"?rs485=on&rts-on-send&delay-after=2", 0, ENOTTY}, Case{"?rs485=off", 1, 0}}) {
        SCOPED_TRACE(c.options);
        MapPort(kPort, sim.Device() + c.options);
        errno = 0;
        EXPECT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), c.opened);
        if (c.opened == 0) {
            EXPECT_EQ(errno, c.error);
            // The refused open left the terminal free.
            MapPort(kPort, sim.Device());
            EXPECT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
        }
        ORVOTech_QDRV_CloseComm(kPort);
    }
}

TEST(PortNames, AnEmptyOrUnknownNameFailsWithEinval) {
    for (const char* name : {"", "/dev/null?speed=fast", "tcp://127.0.0.1", "serial:///dev/ttyS0"}) {
        SCOPED_TRACE(std::string("'") + name + "'");
        MapPort(kPort, name);
        errno = 0;
        EXPECT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 0);
        EXPECT_EQ(errno, EINVAL);
    }
}

}  // namespace
