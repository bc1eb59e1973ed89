// Lines other than a plain terminal, through the library against real parts: the simulator
// served over TCP and RFC 2217, Debian's ser2net in front of a simulator's pseudo-terminal in
// raw and in Telnet mode, a simulator that echoes like a 2-wire adapter, the trace, RS-485 mode
// on a pseudo-terminal, and the port names that must fail.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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
#include <thread>
#include <vector>

#define ORVO_POINTER_OUTPUTS
#include "OrvoMotionApi.h"
#include "ChildProcess.h"
#include "SimProcess.h"
#include "TestFrame.h"
#include "TestSimulator.h"
#include "ToolProcess.h"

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
        ChildOptions options;
        options.argv = {kProgram, "-n", "-c", m_config};
        options.in = ChildOptions::Stream::Null;
        options.out = ChildOptions::Stream::Null;
        options.err = ChildOptions::Stream::Null;  // its mdns notice
        m_process = std::make_unique<ChildProcess>(options);
        if (m_process->Started()) m_ready = WaitUntil([this] { return Listening(m_port); });
    }
    ~Ser2Net() {
        Stop();
        std::remove(m_config.c_str());
    }

    bool Ready() const { return m_ready; }
    int Port() const { return m_port; }
    // Ends ser2net: every connection it holds is closed.
    void Stop() {
        m_process->Signal(SIGTERM);
        if (!m_process->Wait()) m_process->Kill();
    }

    static constexpr const char* kProgram = "/usr/sbin/ser2net";

  private:
    int m_port;
    std::string m_config;
    std::unique_ptr<ChildProcess> m_process;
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
        ORVOTech_QDRV_SetTimeout(kPort, kReplyTimeoutMs);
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
    // Ids 1 to 3: the absent id 2 costs a whole reply time-out.
    EXPECT_EQ(ORVOTech_QDRV_GetNodeCount(kPort, 3), 2) << "modules 1 and 3";
    sim.Control("history");
    int value = 0;
    EXPECT_EQ(ORVOTech_QDRV_Sync_MoveAbsolute(kPort, 3, -2, &value), 100);
    EXPECT_EQ(sim.Control("history"), "ok 03040000fffffffe02");
    ASSERT_EQ(sim.Control("send 02 03 64 06 ff ff ff ff 6b"), "ok");
    EXPECT_EQ(ORVOTech_QDRV_WaitAndGetReply(kPort, &value), 100)
        << Hex(ORVOTech_QDRV_GetRecvPacket(kPort), 9);
    EXPECT_EQ(value, -1);
}

using Bytes = std::vector<unsigned char>;

// A server of the test's own on 127.0.0.1, for input in an order and with a timing that no real
// server produces on demand. One client.
class ScriptedServer {
  public:
    ScriptedServer() {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(m_listen, 1) == 0 &&
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~ScriptedServer() {
        for (const int fd : {m_client, m_listen})
            if (fd >= 0) close(fd);
    }

    int Port() const { return m_port; }
    void Close() {
        close(m_client);
        m_client = -1;
    }
    bool Accept() {
        pollfd pfd{m_listen, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(kDeadline.count())) != 1) return false;
        m_client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        return m_client >= 0;
    }
    // All of it in one write, so that it arrives as one piece on the loopback.
    bool Send(const Bytes& bytes) {
        return ::send(m_client, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Exactly n bytes, within the deadline.
    Bytes Receive(size_t n) {
        Bytes got(n);
        size_t have = 0;
        while (have < n) {
            pollfd pfd{m_client, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(kDeadline.count())) != 1) break;
            const ssize_t k = recv(m_client, got.data() + have, n - have, 0);
            if (k <= 0) break;
            have += static_cast<size_t>(k);
        }
        got.resize(have);
        return got;
    }

  private:
    int m_listen = -1;
    int m_client = -1;
    int m_port = -1;
};

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes ReplyFrame(int value) {
    const Frame f = MakeFrame(2, 100, 100, 6, value);
    return Bytes(f.begin(), f.end());
}

// An RFC 2217 server's answers to the settings made at 115200 baud: the rate, 8 data bits, no
// parity, one stop bit, no flow control.
const Bytes kSettingsAnswered = {255, 250, 44, 101, 0x00, 0x01, 0xC2, 0x00, 255, 240,  //
                                 255, 250, 44, 102, 8,    255,  240,                   //
                                 255, 250, 44, 103, 1,    255,  240,                   //
                                 255, 250, 44, 104, 1,    255,  240,                   //
                                 255, 250, 44, 105, 1,    255,  240};

Bytes SentPacket() {
    const unsigned char* p = ORVOTech_QDRV_GetSendPacket(kPort);
    return Bytes(p, p + 9);
}

std::string FileText(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool HaveSer2Net() {
    return access(Ser2Net::kProgram, X_OK) == 0;
}

TEST(Transports, OpenScanAndMoveOnEveryKindOfLine) {
    ASSERT_TRUE(HaveSer2Net()) << "ser2net (Debian package ser2net) is needed for these tests";
    struct Case {
        Via via;
        std::vector<std::string> simArgs;
        std::string options;
    };
    const Case cases[] = {
        {Via::Terminal, {}, ""},
        // A pty has no latency timer: the option is taken and the line works as without it.
        {Via::Terminal, {}, "?latency=1"},
        {Via::SimTcp, {}, ""},
        {Via::SimRfc2217, {}, ""},
        {Via::Ser2NetRaw, {}, ""},
        {Via::Ser2NetRfc2217, {}, ""},
        // An echoing adapter behind a Telnet server: the echo of 0xFF bytes, doubled on the wire,
        // is compared with what was sent once the Telnet coding is undone.
        {Via::Ser2NetRfc2217, {"--echo"}, "?echo=drop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ViaName(c.via)) + c.options);
        Line line(c.via, c.simArgs, c.options);
        ASSERT_TRUE(line.Ready()) << line.name;
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1) << line.name << ": " << std::strerror(errno);
        ExpectScanAndMove(*line.sim);
    }
}

TEST(Transports, TheReaderSleepsOnAQuietLineOfEveryKind) {
    ASSERT_TRUE(HaveSer2Net());
    const std::string trace = "/tmp/orvo-trace-quiet-" + std::to_string(getpid()) + ".log";
    struct Case {
        Via via;
        std::vector<std::string> simArgs;
        std::string options;  // the echo and trace filter between the device and the queue
    };
    const Case cases[] = {
        {Via::Terminal, {}, ""},       {Via::Terminal, {"--echo"}, "?echo=drop&trace=" + trace},
        {Via::SimTcp, {}, ""},         {Via::SimTcp, {}, "?trace=" + trace},
        {Via::SimRfc2217, {}, ""},     {Via::Ser2NetRaw, {}, ""},
        {Via::Ser2NetRfc2217, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ViaName(c.via)) + c.options);
        Line line(c.via, c.simArgs, c.options);
        ASSERT_TRUE(line.Ready());
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
        int value = 0;
        ASSERT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, &value), 100);
        EXPECT_EQ(SpinningThreads(), 0);
        ORVOTech_QDRV_CloseComm(kPort);
    }
    std::remove(trace.c_str());
}

TEST(Transports, ClosingAPortLetsItGoWhileAForkedChildLivesOn) {
    // A child holds a copy of the descriptor. The host's close must still end the connection, or
    // the server keeps the line taken and refuses the host's next one; and must still unlock the
    // terminal, or the host's next open finds it held.
    for (const Via via : {Via::Terminal, Via::SimTcp, Via::SimRfc2217}) {
        SCOPED_TRACE(ViaName(via));
        Line line(via, {});
        ASSERT_TRUE(line.Ready());
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
        // A child that exits, static destructors and all, leaves the parent's connection alone.
        const pid_t exiting = fork();
        ASSERT_GE(exiting, 0);
        if (exiting == 0) std::exit(0);
        int status = 0;
        ASSERT_EQ(waitpid(exiting, &status, 0), exiting);
        int value = 0;
        EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, &value), 100);
        int hold[2];
        ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char byte;
            close(hold[1]);
            [[maybe_unused]] const ssize_t n = read(hold[0], &byte, 1);  // until the parent lets go
            _exit(0);
        }
        close(hold[0]);
        ORVOTech_QDRV_CloseComm(kPort);
        EXPECT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1) << std::strerror(errno);
        EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, &value), 100);
        close(hold[1]);
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
    }
}

TEST(Transports, AHostNameIsResolvedAndEachAddressTried) {
    // localhost may name ::1 before 127.0.0.1; the simulator listens on 127.0.0.1 only.
    Line line(Via::SimTcp, {});
    ASSERT_TRUE(line.Ready());
    const std::string name = "tcp://localhost" + line.name.substr(line.name.rfind(':'));
    MapPort(kPort, name);
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1) << name << ": " << std::strerror(errno);
    int value = 0;
    EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 3, &value), 100);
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
        EXPECT_EQ(SpinningThreads(), 0) << "the reader sleeps on a closed connection";
    }
}

// A proxy on 127.0.0.1 in front of a server that forwards both ways until told to fall silent;
// from then on it neither forwards nor reads, and keeps both connections open: a device server
// that has dropped off the network, as far as loopback can show one. Its receive buffer is small,
// so that a few hundred frames fill the window it offers.
class BlackHoleProxy {
  public:
    explicit BlackHoleProxy(int upstreamPort) : m_upstreamPort(upstreamPort) {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 2048;
        setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // inherited by the client
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(m_listen, 1) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
            pipe2(m_control, O_CLOEXEC) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~BlackHoleProxy() {
        if (m_thread.joinable()) {
            [[maybe_unused]] const ssize_t n = write(m_control[1], "q", 1);
            m_thread.join();
        }
        for (const int fd : {m_client, m_upstream, m_listen, m_control[0], m_control[1]})
            if (fd >= 0) close(fd);
    }
    int Port() const { return m_port; }
    void FallSilent() { [[maybe_unused]] const ssize_t n = write(m_control[1], "s", 1); }

  private:
    void Run() {
        bool silent = false;
        for (;;) {
            pollfd fds[4] = {{m_control[0], POLLIN, 0},
                             {m_listen, POLLIN, 0},
                             {m_client, POLLIN, 0},
                             {m_upstream, POLLIN, 0}};
            const nfds_t count = silent ? 1 : m_client >= 0 ? 4 : 2;
            if (poll(fds, count, -1) < 0) continue;
            if (fds[0].revents & POLLIN) {
                char what = 0;
                if (read(m_control[0], &what, 1) != 1 || what == 'q') return;
                silent = true;
                continue;
            }
            if (count > 1 && (fds[1].revents & POLLIN) && m_client < 0) {
                m_client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                m_upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                addr.sin_port = htons(static_cast<uint16_t>(m_upstreamPort));
                if (connect(m_upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
            }
            if (count == 4) {
                if (fds[2].revents & POLLIN) Forward(m_client, m_upstream);
                if (fds[3].revents & POLLIN) Forward(m_upstream, m_client);
            }
        }
    }
    static void Forward(int from, int to) {
        char buffer[4096];
        const ssize_t n = recv(from, buffer, sizeof buffer, 0);
        if (n > 0) [[maybe_unused]]
            const ssize_t sent = send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
    }

    int m_upstreamPort;
    int m_listen = -1;
    int m_client = -1;
    int m_upstream = -1;
    int m_control[2] = {-1, -1};
    int m_port = -1;
    std::thread m_thread;
};

TEST(Transports, AServerThatFallsSilentIsALostLineWithinTheKeepaliveTime) {
    // Without keepalive and the limit on unacknowledged data, every call would return -3 for ever.
    // Both are on by default (about 10 s); a URL may make the time shorter.
    const std::pair<Via, const char*> cases[] = {{Via::SimTcp, "?keepalive=2"}, {Via::SimRfc2217, ""}};
    for (const auto& [via, options] : cases) {
        SCOPED_TRACE(std::string(ViaName(via)) + options);
        Line line(via, {});
        ASSERT_TRUE(line.Ready());
        const std::string scheme = line.name.substr(0, line.name.find("://"));
        BlackHoleProxy proxy(std::atoi(line.name.substr(line.name.rfind(':') + 1).c_str()));
        ASSERT_GT(proxy.Port(), 0);
        MapPort(kPort, scheme + "://127.0.0.1:" + std::to_string(proxy.Port()) + options);
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1) << std::strerror(errno);
        ORVOTech_QDRV_SetTimeout(kPort, 200);
        ASSERT_EQ(ORVOTech_QDRV_IsModuleAlive(kPort, 1), 100) << "through the proxy while it forwards";
        proxy.FallSilent();
        // Commands into the silence: they fill the window the proxy offered, and what cannot go
        // out any more is what the limit on unacknowledged data counts.
        for (int i = 0; i < 1000 && ORVOTech_QDRV_SendCommand(kPort, 1, 6, 1, 0, 0) == 100; ++i) {
        }
        EXPECT_TRUE(
            WaitUntil([] { return ORVOTech_QDRV_IsModuleAlive(kPort, 1) == -1; }, std::chrono::seconds(60)));
        ORVOTech_QDRV_CloseComm(kPort);
    }
}

TEST(Transports, AServersRefusalTextReachesTheNoticeFile) {
    // ser2net gives its line to one client; the next one is told why it is refused, and closed:
    // at the open on a Telnet line, after it on a raw one. The words must reach the host.
    ASSERT_TRUE(HaveSer2Net());
    char path[] = "/tmp/orvo-notice-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("ORVO_NOTICE_FILE", path, 1);
    for (const Via via : {Via::Ser2NetRaw, Via::Ser2NetRfc2217}) {
        SCOPED_TRACE(ViaName(via));
        std::ofstream(path, std::ios::trunc).flush();
        Line line(via, {});
        ASSERT_TRUE(line.Ready());
        // Another host holds the line.
        const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(line.server->Port()));
        ASSERT_EQ(connect(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        if (via == Via::Ser2NetRfc2217) {
            errno = 0;
            EXPECT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 0);
            EXPECT_EQ(errno, ECONNRESET);
        } else {
            ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
            EXPECT_TRUE(WaitUntil([] { return ORVOTech_QDRV_IsModuleAlive(kPort, 1) == -1; }));
        }
        EXPECT_TRUE(WaitUntil([&] { return !FileText(path).empty(); }));
        const std::string notice = FileText(path);
        EXPECT_EQ(notice.rfind(line.name + ": ", 0), 0u) << notice;
        EXPECT_NE(notice.find("in use\n"), std::string::npos) << notice;
        ORVOTech_QDRV_CloseComm(kPort);
        // orvoctl, with a notice file of its own, says it too.
        unsetenv("ORVO_NOTICE_FILE");
        const orvotest::ToolResult tool = orvotest::RunTool({"--device", line.name, "-b", "115200", "info"});
        EXPECT_EQ(tool.exitCode, 3);
        EXPECT_NE(tool.err.find("orvoctl: the server said: Port"), std::string::npos) << tool.err;
        setenv("ORVO_NOTICE_FILE", path, 1);
        close(holder);
    }
    unsetenv("ORVO_NOTICE_FILE");
    std::remove(path);
}

TEST(Transports, InputBeyondTheReceiveBufferIsHandedOnWithoutMoreArriving) {
    // An echo completed by a later read hands on more bytes than that read brought: here one
    // byte more than the device's receive buffer holds. It must reach the queue although
    // nothing more arrives to wake the reader.
    ScriptedServer server;
    ASSERT_GT(server.Port(), 0);
    const std::string trace = "/tmp/orvo-trace-spill-" + std::to_string(getpid()) + ".log";
    std::remove(trace.c_str());
    MapPort(kPort, "tcp://127.0.0.1:" + std::to_string(server.Port()) + "?echo=drop&trace=" + trace);
    ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1) << std::strerror(errno);
    ASSERT_TRUE(server.Accept());
    ASSERT_EQ(ORVOTech_QDRV_IsModuleAlive(kPort, 1), 100);
    const Bytes first = SentPacket();
    ASSERT_EQ(server.Receive(9), first);
    ASSERT_EQ(ORVOTech_QDRV_IsModuleAlive(kPort, 3), 100);
    const Bytes second = SentPacket();
    ASSERT_EQ(server.Receive(9), second);
    // The first echo whole and 4 bytes of the second: the trace shows when the reader has them.
    ASSERT_TRUE(server.Send(Concat(first, Bytes(second.begin(), second.begin() + 4))));
    ASSERT_TRUE(WaitUntil([&] { return FileText(trace).find(" echo ") != std::string::npos; }));
    // The rest of the second echo, spoiled, and 568 replies: 5117 bytes in, 9 + 5112 handed on.
    Bytes rest(second.begin() + 4, second.end());
    rest.back() = static_cast<unsigned char>(rest.back() ^ 0x01);
    constexpr int kReplies = 568;
    for (int i = 0; i < kReplies; ++i) rest = Concat(rest, ReplyFrame(i));
    ASSERT_TRUE(server.Send(rest));
    EXPECT_TRUE(WaitUntil([] { return ORVOTech_QDRV_GetQueueCount(kPort) == kReplies + 1; }))
        << ORVOTech_QDRV_GetQueueCount(kPort) << " frames queued";
    int value = 0;
    EXPECT_EQ(ORVOTech_QDRV_GetReply(kPort, &value), 1) << "the spoiled echo, as a bad frame";
    for (int i = 0; i < kReplies; ++i) {
        ASSERT_EQ(ORVOTech_QDRV_GetReply(kPort, &value), 100) << i;
        ASSERT_EQ(value, i);
    }
    ORVOTech_QDRV_CloseComm(kPort);
    std::remove(trace.c_str());
}

TEST(Rfc2217, AFrameThatCameWithThePurgesAnswerIsQueuedAtOnce) {
    // A stray byte, the answer to the purge and a module's frame in one piece: the open reads them
    // all, drops the byte from before the purge, and the reader must queue the frame without
    // waiting for more input.
    ScriptedServer server;
    ASSERT_GT(server.Port(), 0);
    Bytes offer, settings, purge;
    const Bytes frame = ReplyFrame(1234);
    std::thread script([&] {
        if (!server.Accept()) return;
        offer = server.Receive(3);
        server.Send({255, 253, 44});  // DO COM-PORT-OPTION
        // The rate, data size, parity, stop size and flow control, each IAC SB 44 ... IAC SE.
        settings = server.Receive(38);
        server.Send(kSettingsAnswered);
        purge = server.Receive(7);
        server.Send(Concat({0x5A, 255, 250, 44, 112, 3, 255, 240}, frame));
    });
    MapPort(kPort, "rfc2217://127.0.0.1:" + std::to_string(server.Port()));
    const int opened = ORVOTech_QDRV_OpenComm(kPort, 115200);
    script.join();
    ASSERT_EQ(opened, 1) << std::strerror(errno);
    EXPECT_EQ(offer, (Bytes{255, 251, 44}));
    EXPECT_EQ(settings.size(), 38u);
    EXPECT_EQ(purge, (Bytes{255, 250, 44, 12, 3, 255, 240}));
    EXPECT_TRUE(WaitUntil([] { return ORVOTech_QDRV_GetQueueCount(kPort) == 1; }));
    int value = 0;
    EXPECT_EQ(ORVOTech_QDRV_GetReply(kPort, &value), 100);
    EXPECT_EQ(value, 1234);
    ORVOTech_QDRV_CloseComm(kPort);
}

TEST(Rfc2217, BytesLeftOnTheRemoteLineBeforeTheOpenAreDropped) {
    // As a local open drops what the driver holds, so that the first frame starts at its first
    // byte: a stray byte would otherwise shift every frame after it.
    ASSERT_TRUE(HaveSer2Net());
    for (const Via via : {Via::SimRfc2217, Via::Ser2NetRfc2217}) {
        SCOPED_TRACE(ViaName(via));
        Line line(via, {});
        ASSERT_TRUE(line.Ready());
        ASSERT_EQ(line.sim->Control("send 5a"), "ok");
        ASSERT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 1);
        int value = 0;
        EXPECT_EQ(ORVOTech_QDRV_Sync_IsModuleAlive(kPort, 1, &value), 100);
        EXPECT_EQ(ORVOTech_QDRV_GetQueueCount(kPort), 0);
    }
}

TEST(Rfc2217, AServerThatStopsAnsweringFailsTheOpen) {
    struct Case {
        const char* name;
        int afterSteps;  // of: agree to the option, answer the settings; then stop
        bool close;      // close the connection, or leave it open and silent
        int error;
    };
    const Case cases[] = {
        {"closed after the offer", 0, true, ECONNRESET},
        {"closed after the settings' answers", 2, true, ECONNRESET},
        {"silent after the settings' answers, the purge unanswered", 2, false, ETIMEDOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        ASSERT_GT(server.Port(), 0);
        std::thread script([&] {
            if (!server.Accept()) return;
            server.Receive(3);
            if (c.afterSteps >= 1) server.Send({255, 253, 44});
            if (c.afterSteps >= 2 && server.Receive(38).size() == 38) server.Send(kSettingsAnswered);
            if (c.close)
                server.Close();
            else
                server.Receive(1000);  // until the library gives up and closes
        });
        MapPort(kPort, "rfc2217://127.0.0.1:" + std::to_string(server.Port()));
        errno = 0;
        EXPECT_EQ(ORVOTech_QDRV_OpenComm(kPort, 115200), 0);
        EXPECT_EQ(errno, c.error);
        script.join();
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
        Via via = Via::Terminal;
    };
    const Case cases[] = {
        // The echo of the command is taken for its reply: its type byte, 66, reads as the status.
        {"echo, no echo=drop", {"--echo"}, "", {66, 66, 66}},
        {"echo, echo=drop", {"--echo"}, "?echo=drop", {100, 100, 100}},
        {"the second echo spoiled", {"--echo-corrupt", "2"}, "?echo=drop", {100, 1, 100}},
        {"no echo, no echo=drop", {}, "", {100, 100, 100}},
        // A device server in front of the echoing adapter: the echo is taken off after the Telnet coding.
        {"echo=drop through ser2net raw", {"--echo"}, "?echo=drop", {100, 100, 100}, Via::Ser2NetRaw},
        {"echo=drop through ser2net telnet(rfc2217)",
         {"--echo-corrupt", "3"},
         "?echo=drop",
         {100, 100, 1},
         Via::Ser2NetRfc2217},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line(c.via, c.simArgs, c.options);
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
