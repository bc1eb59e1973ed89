// orvo-sim: a bus of simulated drive modules on a pseudo-terminal or a terminal device.
// stdout: the device path as the first line (with --control-port, the port on the second), on a
// terminal a line to paste into a shell, then one answer line per control line read from stdin.
// stderr: usage errors and, with --trace, every frame.
// Control lines come from stdin only when it is a pipe, a FIFO or a socket (whose end ends the
// simulator) or the terminal that it runs in the foreground of; otherwise it runs until signalled.

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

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
#include "sim/exclusive_watch.h"
#include "sim/net_line.h"
#include "sim/terminal_posix.h"

namespace {

using namespace orvo::sim;

constexpr const char* kDescription =
    "Answers as the given modules on a new pseudo-terminal (or on DEV) and prints the device path as\n"
    "the first line of stdout. Control lines (help lists them) come from stdin when it is a pipe, or\n"
    "from the terminal it runs in the foreground of. Runs until SIGTERM or SIGINT (SIGHUP unless\n"
    "ignored, as under nohup), or the end of a control pipe.";

struct Options {
    std::vector<std::uint8_t> ids{1};
    std::string link;
    std::string device;
    bool trace = false;
    bool baudTiming = false;
    int replyDelayMs = 0;
    std::vector<std::string> faults;
    int controlPort = -1;  // -1: no TCP control channel; 0: any free port
    int comPort = 3;       // the COM number in the line to paste
    int linePort = -1;     // -1: the line only on the terminal; 0: any free port
    NetworkLine::Mode lineMode = NetworkLine::Mode::Raw;
    bool echo = false;
    long echoCorrupt = 0;  // 0: every echo true
    long baud = 0;         // 0: answer at any rate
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

// Returns nothing to go on, or the status to exit with (0 after --help or --version, 2 for a
// usage error).
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
    CLI::App app(kDescription, "orvo-sim");
    app.set_version_flag("--version", "orvo-sim " ORVO_SIM_VERSION);
    std::string ids = "1";
    app.add_option("--ids", ids, "the modules on the bus, distinct ids 0 to 255, comma separated")
        ->capture_default_str()
        ->check([](const std::string& text) {
            return parseIds(text) ? std::string()
                                  : std::string("wants distinct ids from 0 to 255, comma separated");
        });
    app.add_option("--com", options.comPort, "the COM port number in the line to paste")
        ->capture_default_str()
        ->check(CLI::Range(1, 255));
    app.add_option("--link", options.link, "a symbolic link to the device, removed at exit")
        ->check([](const std::string& text) { return text.empty() ? "wants a path" : ""; });
    app.add_option("--device", options.device, "serve this terminal device instead of a new pseudo-terminal")
        ->check([](const std::string& text) { return text.empty() ? "wants a device" : ""; });
    app.add_flag("--trace", options.trace, "every frame on stderr");
    app.add_flag("--baud-timing", options.baudTiming, "hold each reply for both frames' wire time");
    app.add_option("--reply-delay", options.replyDelayMs, "a fixed turnaround before each reply, ms")
        ->check(CLI::Range(0, 3600000));
    app.add_option("--fault", options.faults,
                   "a control line run before the device is announced (repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--control-port", options.controlPort,
                   "also serve the control channel on 127.0.0.1:N (0: any free port)")
        ->check(CLI::Range(0, 65535));
    std::optional<int> tcpPort, rfc2217Port;
    app.add_option("--tcp", tcpPort, "also serve the line as raw bytes on 127.0.0.1:PORT (0: any free port)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--rfc2217", rfc2217Port,
                   "also serve the line as RFC 2217 Telnet on 127.0.0.1:PORT (0: any free port)")
        ->check(CLI::Range(0, 65535))
        ->excludes("--tcp");
    app.add_option("--baud", options.baud,
                   "answer only at this rate, as modules set to it do (a pseudo-terminal: the rate its host "
                   "sets; --device: the device is set to it)")
        ->check(CLI::Range(1L, 100000000L));
    app.add_flag("--echo", options.echo, "send every byte back first, as a 2-wire adapter does");
    app.add_option("--echo-corrupt", options.echoCorrupt, "spoil the echo of the Nth frame (implies --echo)")
        ->check(CLI::Range(1L, 1L << 40));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : 2;
    }
    options.ids = *parseIds(ids);
    if (tcpPort) options.linePort = *tcpPort;
    if (rfc2217Port) {
        options.linePort = *rfc2217Port;
        options.lineMode = NetworkLine::Mode::Rfc2217;
    }
    if (options.echoCorrupt > 0) options.echo = true;
    return std::nullopt;
}

// Where control lines come from. A terminal is read only while it is ours: a background process
// that reads its terminal is stopped by the kernel, and /dev/null or a closed stdin would end the
// simulator at once.
enum class ControlInput { Pipe, Terminal, None };

ControlInput controlInputOfStdin() {
    struct stat info {};
    if (fstat(STDIN_FILENO, &info) != 0) return ControlInput::None;
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return ControlInput::Pipe;
    if (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp()) return ControlInput::Terminal;
    return ControlInput::None;
}

// Descriptors 0 to 2 that are not open get /dev/null, so that the terminal opened later is never
// taken for stdin or stdout.
void fillStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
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
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // nohup's ignored hang-up stays ignored.
        struct sigaction inherited {};
        if (sig == SIGHUP && sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        if (sigaction(sig, &action, nullptr) != 0) return false;
    }
    signal(SIGPIPE, SIG_IGN);
    // Writing to the terminal from the background must not stop the simulator (stty tostop), nor
    // may reading it after a job-control move: such a read fails instead and stdin is let go.
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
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
    SimulatorLoop(Terminal& terminal, SimBus& bus, ControlChannel& control, int listenFd, ControlInput input,
                  const Options& options, ExclusiveWatch* exclusiveWatch)
        : m_terminal(terminal),
          m_exclusiveWatch(exclusiveWatch),
          m_bus(bus),
          m_control(control),
          m_listenFd(listenFd),
          m_input(input),
          m_options(options) {}

    // Returns the exit status.
    int run() {
        for (;;) {
            pollfd fds[5] = {{m_terminal.fd, POLLIN, 0},
                             {g_signalPipe[0], POLLIN, 0},
                             {m_input == ControlInput::None ? -1 : STDIN_FILENO, POLLIN, 0},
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
                // The end of the control channel is the end of the simulator; a terminal that is no
                // longer ours (the job went to the background) is only let go.
                const bool more = readControl(m_stdin, STDIN_FILENO);
                if (!more && m_input == ControlInput::Terminal && m_readError == EIO)
                    m_input = ControlInput::None;
                else if (!more)
                    return 0;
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
        m_readError = n < 0 ? errno : 0;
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
        if (m_exclusiveWatch) m_bus.setExclusiveCleared(m_exclusiveWatch->cleared());
        const std::string answer = m_control.execute(line);
        // Bytes that the command put on the line go out before the answer says it is done.
        flushDue();
        writeAll(answerFd, answer + "\n");
    }

    Terminal& m_terminal;
    ExclusiveWatch* m_exclusiveWatch;
    SimBus& m_bus;
    ControlChannel& m_control;
    std::vector<std::uint8_t> m_output;  // bytes for the line, of which the first m_outputSent are written
    std::size_t m_outputSent = 0;
    int m_listenFd;
    ControlInput m_input;
    int m_readError = 0;  // errno of the last control read that failed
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

// A line for a person at a terminal: paste it into a shell to point the library's COM port here.
std::string pasteLine(const Options& options, const std::string& device) {
    std::string ids;
    for (const std::uint8_t id : options.ids) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    return "export ORVO_COM" + std::to_string(options.comPort) + "=" + device + "  # orvo-sim " +
           std::to_string(getpid()) + ": modules " + ids + "; stop it with kill " + std::to_string(getpid()) +
           "\n";
}

int main(int argc, char** argv) {
    fillStandardDescriptors();
    Options options;
    if (const auto status = parseOptions(argc, argv, options)) return *status;
    const ControlInput input = controlInputOfStdin();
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

    if (options.baud > 0 && !options.device.empty() && !setLineSpeed(terminal->settingsFd, options.baud)) {
        std::fprintf(stderr, "orvo-sim: %s refuses %ld baud\n", options.device.c_str(), options.baud);
        closeTerminal(*terminal);
        return 1;
    }
    SimBus bus(options.ids);
    bus.setAnswerRate(options.baud);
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
    // The link, when there is one, is the name that stays right for the next run too.
    if (isatty(STDOUT_FILENO))
        announce += pasteLine(options, options.link.empty() ? terminal->path : options.link);
    if (status == 0 && writeAll(STDOUT_FILENO, announce)) {
        // Only a pseudo-terminal's slave is held by the simulator, and so keeps a dead client's flag.
        const std::unique_ptr<ExclusiveWatch> exclusiveWatch =
            terminal->heldSlaveFd >= 0 ? ExclusiveWatch::start(terminal->path, terminal->heldSlaveFd)
                                       : nullptr;
        SimulatorLoop loop(*terminal, bus, control, listenFd, input, options, exclusiveWatch.get());
        status = loop.run();
    }
    if (listenFd >= 0) close(listenFd);
    networkLine.reset();

    if (!options.link.empty()) removeLink(options.link, terminal->path);
    closeTerminal(*terminal);
    return status;
}
