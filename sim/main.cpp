// orvo-sim: a bus of simulated drive modules on a pseudo-terminal or a terminal device.
// stdout: the device path as the first line (with --control-port, the port on the second), then one
// answer line per control line read from stdin.
// stderr: usage errors and, with --trace, every frame.

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/control.h"
#include "sim/net_line.h"
#include "sim/terminal_posix.h"

namespace {

using namespace orvo::sim;

constexpr const char* kUsage =
    "usage: orvo-sim [--ids 1,3] [--link PATH] [--device DEV] [--trace] [--baud-timing]\n"
    "                [--reply-delay MS] [--fault 'CONTROL LINE']... [--control-port N]\n"
    "                [--tcp PORT | --rfc2217 PORT] [--echo] [--echo-corrupt N]\n"
    "Answers as the given modules on a new pseudo-terminal (or on DEV), prints the device path as the\n"
    "first line of stdout and then reads control lines from stdin, one answer line each; exits at\n"
    "the end of stdin, on SIGTERM or on SIGINT.\n"
    "--tcp/--rfc2217 also serve the line on 127.0.0.1:PORT (0: any free port, announced as\n"
    "'tcp-port N' or 'rfc2217-port N'); --echo sends every byte back first, as a 2-wire adapter\n"
    "does, and --echo-corrupt N spoils the echo of the Nth frame.\n";

struct Options {
    std::vector<std::uint8_t> ids{1};
    std::string link;
    std::string device;
    bool trace = false;
    bool baudTiming = false;
    int replyDelayMs = 0;
    std::vector<std::string> faults;
    int controlPort = -1;  // -1: no TCP control channel; 0: any free port
    int linePort = -1;     // -1: the line only on the terminal; 0: any free port
    NetworkLine::Mode lineMode = NetworkLine::Mode::Raw;
    bool echo = false;
    long echoCorrupt = 0;  // 0: every echo true
};

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> parseIds(const std::string& text) {
    std::vector<std::uint8_t> ids;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        const long id = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || id < 0 || id > 255) return std::nullopt;
        for (const std::uint8_t known : ids)
            if (known == id) return std::nullopt;
        ids.push_back(static_cast<std::uint8_t>(id));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (ids.empty()) return std::nullopt;
    return ids;
}

// Returns nothing to go on, or the status to exit with.
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inlineValue;
        if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 < argc) return std::string(argv[++i]);
            return std::nullopt;
        };
        auto fail = [&](const std::string& message) {
            std::fprintf(stderr, "orvo-sim: %s\n%s", message.c_str(), kUsage);
            return 2;
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--trace") {
            options.trace = true;
        } else if (arg == "--baud-timing") {
            options.baudTiming = true;
        } else if (arg == "--ids") {
            const auto text = value();
            const auto ids = text ? parseIds(*text) : std::nullopt;
            if (!ids) return fail("--ids wants distinct ids from 0 to 255, comma separated");
            options.ids = *ids;
        } else if (arg == "--link" || arg == "--device" || arg == "--fault") {
            const auto text = value();
            if (!text || text->empty()) return fail(arg + " wants a value");
            if (arg == "--link") options.link = *text;
            if (arg == "--device") options.device = *text;
            if (arg == "--fault") options.faults.push_back(*text);
        } else if (arg == "--reply-delay") {
            const auto text = value();
            char* end = nullptr;
            const long ms = text ? std::strtol(text->c_str(), &end, 10) : -1;
            if (!text || text->empty() || *end != '\0' || ms < 0 || ms > 3600000)
                return fail("--reply-delay wants milliseconds");
            options.replyDelayMs = static_cast<int>(ms);
        } else if (arg == "--control-port") {
            const auto text = value();
            char* end = nullptr;
            const long port = text ? std::strtol(text->c_str(), &end, 10) : -1;
            if (!text || text->empty() || *end != '\0' || port < 0 || port > 65535)
                return fail("--control-port wants a TCP port number, 0 for any free one");
            options.controlPort = static_cast<int>(port);
        } else if (arg == "--tcp" || arg == "--rfc2217") {
            const auto text = value();
            char* end = nullptr;
            const long port = text ? std::strtol(text->c_str(), &end, 10) : -1;
            if (!text || text->empty() || *end != '\0' || port < 0 || port > 65535 || options.linePort >= 0)
                return fail("one of --tcp or --rfc2217, with a TCP port number, 0 for any free one");
            options.linePort = static_cast<int>(port);
            options.lineMode = arg == "--tcp" ? NetworkLine::Mode::Raw : NetworkLine::Mode::Rfc2217;
        } else if (arg == "--echo" && !inlineValue) {
            options.echo = true;
        } else if (arg == "--echo-corrupt") {
            const auto text = value();
            char* end = nullptr;
            const long frame = text ? std::strtol(text->c_str(), &end, 10) : -1;
            if (!text || text->empty() || *end != '\0' || frame < 1)
                return fail("--echo-corrupt wants a frame number from 1");
            options.echo = true;
            options.echoCorrupt = frame;
        } else {
            return fail("unknown argument " + arg);
        }
    }
    return std::nullopt;
}

bool installSignals() {
    if (pipe(g_signalPipe) != 0) return false;
    for (const int fd : g_signalPipe) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        if (sigaction(sig, &action, nullptr) != 0) return false;
    signal(SIGPIPE, SIG_IGN);
    return true;
}

bool makeLink(const std::string& link, const std::string& target, std::string& error) {
    struct stat info {};
    if (lstat(link.c_str(), &info) == 0) {
        // Replace a link left behind by an earlier run, never anything else.
        if (!S_ISLNK(info.st_mode)) {
            error = link + " exists and is not a symbolic link";
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        error = "symlink " + link + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void removeLink(const std::string& link, const std::string& target) {
    char buffer[4096];
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n < 0) return;
    buffer[n] = '\0';
    if (target == buffer) unlink(link.c_str());
}

class SimulatorLoop {
  public:
    SimulatorLoop(Terminal& terminal, SimBus& bus, ControlChannel& control, int listenFd,
                  const Options& options)
        : m_terminal(terminal), m_bus(bus), m_control(control), m_listenFd(listenFd), m_options(options) {}

    // Returns the exit status.
    int run() {
        for (;;) {
            pollfd fds[5] = {{m_terminal.fd, POLLIN, 0},
                             {g_signalPipe[0], POLLIN, 0},
                             {STDIN_FILENO, POLLIN, 0},
                             {m_listenFd, POLLIN, 0},
                             {m_client.fd, POLLIN, 0}};
            if (m_outputSent < m_output.size()) fds[0].events |= POLLOUT;
            timespec timeout{};
            timespec* timeoutPointer = nullptr;
            if (const auto due = m_bus.nextDueUs()) {
                const std::int64_t waitUs = std::max<std::int64_t>(0, *due - m_bus.now());
                timeout.tv_sec = static_cast<time_t>(waitUs / 1000000);
                timeout.tv_nsec = static_cast<long>(waitUs % 1000000) * 1000;
                timeoutPointer = &timeout;
            }
            if (ppoll(fds, 5, timeoutPointer, nullptr) < 0 && errno != EINTR) {
                std::perror("orvo-sim: poll");
                return 1;
            }
            if (fds[1].revents != 0) return 0;
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!readTerminal()) return 1;
            }
            flushDue();
            if (fds[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
                // The end of the control channel is the end of the simulator.
                if (!readControl(m_stdin, STDIN_FILENO)) return 0;
            }
            if (fds[3].revents & POLLIN) acceptClient();
            if (m_client.fd >= 0 && (fds[4].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
                // A TCP client that goes away only ends its own session.
                if (!readControl(m_client, m_client.fd)) {
                    close(m_client.fd);
                    m_client = ControlSource{};
                }
            }
        }
    }

  private:
    bool readTerminal() {
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = read(m_terminal.fd, buffer, sizeof buffer);
            if (n > 0) {
                if (m_options.echo) echo(buffer, static_cast<std::size_t>(n));
                m_bus.receive(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            std::fprintf(stderr, "orvo-sim: line %s lost: %s\n", m_terminal.path.c_str(),
                         n == 0 ? "end of file" : std::strerror(errno));
            return false;
        }
    }

    // The adapter's echo reaches the host before any reply.
    void echo(const std::uint8_t* data, std::size_t size) {
        const auto spoiled = static_cast<std::uint64_t>(m_options.echoCorrupt - 1) * 9 + 2;
        for (std::size_t i = 0; i < size; ++i, ++m_echoed)
            m_output.push_back(m_options.echoCorrupt > 0 && m_echoed == spoiled ? data[i] ^ 0x5A : data[i]);
    }

    void flushDue() {
        const std::vector<std::uint8_t> due = m_bus.takeDue();
        m_output.insert(m_output.end(), due.begin(), due.end());
        while (m_outputSent < m_output.size()) {
            const ssize_t n =
                write(m_terminal.fd, m_output.data() + m_outputSent, m_output.size() - m_outputSent);
            if (n < 0 && errno == EINTR) continue;
            // A full line keeps the rest for POLLOUT; any other failure drops it, as a broken wire would.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) break;
            m_outputSent += static_cast<std::size_t>(n);
        }
        m_output.clear();
        m_outputSent = 0;
    }

    // A control channel: stdin (answers on stdout) or one TCP client (answers on its socket).
    struct ControlSource {
        int fd = -1;
        std::string pendingLine;
    };

    void acceptClient() {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (m_client.fd >= 0) close(m_client.fd);  // one client at a time: the newest wins
        m_client = ControlSource{fd, {}};
    }

    bool readControl(ControlSource& source, int inputFd) {
        char buffer[4096];
        const ssize_t n = read(inputFd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        const int answerFd = inputFd == STDIN_FILENO ? STDOUT_FILENO : inputFd;
        if (n <= 0) {
            if (!source.pendingLine.empty()) answerLine(source.pendingLine, answerFd);
            return false;
        }
        source.pendingLine.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = source.pendingLine.find('\n')) != std::string::npos) {
            std::string line = source.pendingLine.substr(0, newline);
            source.pendingLine.erase(0, newline + 1);
            answerLine(line, answerFd);
        }
        return true;
    }

    void answerLine(std::string line, int answerFd) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string answer = m_control.execute(line);
        // Bytes that the command put on the line go out before the answer says it is done.
        flushDue();
        writeAll(answerFd, answer + "\n");
    }

    Terminal& m_terminal;
    SimBus& m_bus;
    ControlChannel& m_control;
    std::vector<std::uint8_t> m_output;  // bytes for the line, of which the first m_outputSent are written
    std::size_t m_outputSent = 0;
    int m_listenFd;
    const Options& m_options;
    std::uint64_t m_echoed = 0;  // bytes echoed so far
    ControlSource m_stdin{STDIN_FILENO, {}};
    ControlSource m_client;
};

// Listens on 127.0.0.1 only: the control channel is for programs on this machine (a test under
// Wine, the command-line tool), never for the network. Returns the socket and its port.
int listenForControl(int port, int& boundPort, std::string& error) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        error = "control port " + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    boundPort = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const auto status = parseOptions(argc, argv, options)) return *status;
    if (!installSignals()) {
        std::perror("orvo-sim: signals");
        return 1;
    }

    std::string error;
    std::optional<Terminal> terminal =
        options.device.empty() ? openPseudoTerminal(error) : openTerminalDevice(options.device, error);
    if (!terminal) {
        std::fprintf(stderr, "orvo-sim: %s\n", error.c_str());
        return 1;
    }
    if (!options.link.empty() && !makeLink(options.link, terminal->path, error)) {
        std::fprintf(stderr, "orvo-sim: %s\n", error.c_str());
        closeTerminal(*terminal);
        return 1;
    }

    SimBus bus(options.ids);
    const int settingsFd = terminal->settingsFd;
    bus.setTiming(
        BusTiming{options.baudTiming, options.replyDelayMs, [settingsFd] { return lineSpeed(settingsFd); }});
    if (options.trace) bus.setTrace([](const std::string& line) { writeAll(STDERR_FILENO, line + "\n"); });
    ControlChannel control(bus);

    int status = 0;
    for (const std::string& fault : options.faults) {
        const std::string answer = control.execute(fault);
        if (answer.rfind("ok", 0) != 0) {
            std::fprintf(stderr, "orvo-sim: --fault '%s': %s\n", fault.c_str(), answer.c_str());
            status = 2;
        }
    }
    int listenFd = -1;
    std::string announce = terminal->path + "\n";
    if (status == 0 && options.controlPort >= 0) {
        int boundPort = 0;
        listenFd = listenForControl(options.controlPort, boundPort, error);
        if (listenFd < 0) {
            std::fprintf(stderr, "orvo-sim: %s\n", error.c_str());
            status = 1;
        }
        announce += "control-port " + std::to_string(boundPort) + "\n";
    }
    std::unique_ptr<NetworkLine> networkLine;
    if (status == 0 && options.linePort >= 0) {
        networkLine = NetworkLine::start(terminal->path, options.linePort, options.lineMode, error);
        if (!networkLine) {
            std::fprintf(stderr, "orvo-sim: %s\n", error.c_str());
            status = 1;
        } else {
            const char* name = options.lineMode == NetworkLine::Mode::Raw ? "tcp-port " : "rfc2217-port ";
            announce += name + std::to_string(networkLine->port()) + "\n";
        }
    }
    if (status == 0 && writeAll(STDOUT_FILENO, announce)) {
        SimulatorLoop loop(*terminal, bus, control, listenFd, options);
        status = loop.run();
    }
    if (listenFd >= 0) close(listenFd);
    networkLine.reset();

    if (!options.link.empty()) removeLink(options.link, terminal->path);
    closeTerminal(*terminal);
    return status;
}
