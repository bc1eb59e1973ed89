// The orvo-sim program itself: its path line, its pseudo-terminal, the control channel and its exit.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "sim_test_support.h"

namespace orvo::sim::test {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Gives a fixed point in time, so a loop of several waits shares one budget instead of starting a
// new one for each wait.
Deadline in(std::chrono::milliseconds span) {
    return std::chrono::steady_clock::now() + span;
}

// Clamped at 0 because poll takes a negative timeout as wait without end; with 0 it still picks up
// data that is already there.
int msLeft(Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Reads until size bytes came or the deadline passed; returns what came.
Bytes readBytes(int fd, std::size_t size, Deadline deadline) {
    Bytes bytes;
    while (bytes.size() < size) {
        pollfd pfd{fd, POLLIN, 0};
        // A time-out and a poll error both end the loop, and the caller gets the bytes so far, so
        // callers check the size or compare the whole reply.
        if (poll(&pfd, 1, msLeft(deadline)) <= 0) break;
        std::uint8_t buffer[256];
        // Asks for no more than is still missing, so bytes of a following reply stay in the
        // descriptor for the next call.
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, size - bytes.size()));
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

// orvo-sim driven over its standard input, in the shared child-process harness.
class SimProcess {
  public:
    // Options is static because it runs while m_child, the only member, is still being built.
    explicit SimProcess(const std::vector<std::string>& args) : m_child(Options(args)) {}

    bool running() const { return m_child.Started() && !m_child.Exited(); }

    std::optional<std::string> readLine(Deadline deadline) {
        return m_child.ReadLine(std::chrono::milliseconds(msLeft(deadline)));
    }

    // Pairs one written line with the next line read, so anything the program printed earlier must
    // be read first. Before the first command the tests therefore take the path line, and the port
    // line where there is one; otherwise it would pass for the answer.
    std::string command(const std::string& line) {
        if (!m_child.Write(line + "\n")) return "write failed";
        return readLine(in(orvotest::kDeadline)).value_or("no answer");
    }

    // The simulator treats the end of its input as a request to leave, which the first test uses
    // for an orderly exit.
    void closeInput() { m_child.CloseInput(); }

    // The program's stdout closes when it ends, so its end of file is the signal to reap it.
    bool waitForExit(Deadline deadline, int* status = nullptr) {
        // Lines still unread are thrown away. The loop also stops when the deadline passes, so the
        // check after it tells a closed output from a mere time-out.
        while (readLine(deadline)) {
        }
        if (!m_child.OutputEnded()) return false;
        // Waits on what is left of the same deadline, not on a fresh one.
        const std::optional<int> code = m_child.Wait(std::chrono::milliseconds(msLeft(deadline)));
        if (!code) return false;
        if (status) *status = *code;
        return true;
    }

  private:
    static orvotest::ChildOptions Options(const std::vector<std::string>& args) {
        orvotest::ChildOptions options;
        // The program path comes first as argv[0]; the caller passes only the arguments after it.
        options.argv = {ORVO_SIM_PROGRAM};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        return options;
    }

    orvotest::ChildProcess m_child;
};

// Returns a descriptor the caller must close, or the negative result of open. O_NOCTTY keeps the
// line from becoming the test's controlling terminal, and O_NONBLOCK leaves the waiting to poll.
int openRaw(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fd;
    termios settings{};
    tcgetattr(fd, &settings);
    // Without raw mode the terminal would echo, translate control bytes and hold input back until
    // a newline, which breaks binary frames.
    cfmakeraw(&settings);
    cfsetspeed(&settings, B115200);
    tcsetattr(fd, TCSANOW, &settings);
    return fd;
}

// Gives an empty result if the request could not be written whole, and a short one if the deadline
// passes before nine bytes came.
Bytes probe(int fd, int id) {
    const Bytes request = frame(id, 10, 66, 0, 0);
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
    return readBytes(fd, 9, in(orvotest::kDeadline));
}

TEST(SimProcess, ServesPseudoTerminalAndControlChannel) {
    const std::string link = "/tmp/orvo-sim-test-" + std::to_string(getpid()) + ".link";
    SimProcess sim({"--ids", "1,3", "--link", link});
    ASSERT_TRUE(sim.running());
    const auto path = sim.readLine(in(orvotest::kDeadline));
    ASSERT_TRUE(path.has_value());
    // readlink adds no terminating zero. The cleared buffer and the one byte held back supply it.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(*path, target);

    int fd = openRaw(*path);
    ASSERT_GE(fd, 0) << *path;
    // The last byte is the sum of the eight before it: 2 + 3 + 100 + 10 + 3 = 118, or 0x76.
    EXPECT_EQ(probe(fd, 3), (Bytes{2, 3, 100, 10, 0, 0, 0, 3, 0x76}));

    // The override replaces the status byte, normally 100, while the reply keeps its full length.
    ASSERT_EQ(sim.command("status 3 7"), "ok");
    const Bytes faulty = probe(fd, 3);
    ASSERT_EQ(faulty.size(), 9u);
    EXPECT_EQ(faulty[2], 7);

    // Closing and reopening the slave must not end the line for the simulator.
    close(fd);
    fd = openRaw(*path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(probe(fd, 1), (Bytes{2, 1, 100, 10, 0, 0, 0, 1, 0x72}));
    close(fd);

    // Counts both probes of module 3, the one with the changed status included, and the one of
    // module 1.
    EXPECT_EQ(sim.command("received"), "ok 3");
    // The last request was the one to module 1, shown in hex; its checksum is 0x01 + 0x0a + 0x42 =
    // 0x4d.
    EXPECT_EQ(sim.command("last"), std::string("ok ") + "010a42" + "0000000000" + "4d");

    sim.closeInput();
    int status = -1;
    ASSERT_TRUE(sim.waitForExit(in(orvotest::kDeadline), &status));
    EXPECT_EQ(status, 0);
    struct stat info {};
    // lstat looks at the link itself. stat would follow it and also fail on a link left pointing
    // to a terminal that is gone.
    EXPECT_NE(lstat(link.c_str(), &info), 0) << "link left behind";
}

// One control line over TCP, one answer line back.
class ControlClient {
  public:
    // A failed connect closes the socket and sets m_fd back to -1, which connected reports and
    // which keeps the destructor from closing it again.
    explicit ControlClient(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~ControlClient() {
        if (m_fd >= 0) close(m_fd);
    }
    // The object owns its descriptor, so a copy would close it twice.
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;
    bool connected() const { return m_fd >= 0; }

    std::string command(const std::string& line) {
        const std::string text = line + "\n";
        // MSG_NOSIGNAL turns a connection closed by the other side into an error result; without
        // it SIGPIPE would end the whole test program.
        if (send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            return "write failed";
        const Deadline deadline = in(orvotest::kDeadline);
        for (;;) {
            // Looks in the buffer before waiting, since one recv can bring more than one line and
            // the rest would otherwise sit there until the time-out.
            if (const std::size_t end = m_buffer.find('\n'); end != std::string::npos) {
                std::string answer = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return answer;
            }
            pollfd pfd{m_fd, POLLIN, 0};
            if (poll(&pfd, 1, msLeft(deadline)) <= 0) return "no answer";
            char chunk[512];
            const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) return "no answer";
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    int m_fd = -1;
    // Keeps what arrived after the last line returned, for the next command.
    std::string m_buffer;
};

// help on either channel lists every line's form, and help for each listed verb gives exactly
// that form; unknown verbs and bare verbs are told apart.
TEST(SimProcess, ControlChannelAnswersHelpOnStdinAndOverTcp) {
    // Port 0 leaves the choice of port to the system, so parallel runs do not collide. The chosen
    // one is on the second line, after the path.
    SimProcess sim({"--ids", "1", "--control-port", "0"});
    ASSERT_TRUE(sim.running());
    ASSERT_TRUE(sim.readLine(in(orvotest::kDeadline)).has_value());
    const std::string portLine = sim.readLine(in(orvotest::kDeadline)).value_or("");
    ASSERT_EQ(portLine.rfind("control-port ", 0), 0u) << portLine;
    // 13 is the length of the prefix "control-port " checked just above.
    ControlClient tcp(std::stoi(portLine.substr(13)));
    ASSERT_TRUE(tcp.connected());

    const std::pair<const char*, std::function<std::string(const std::string&)>> channels[] = {
        {"stdin", [&sim](const std::string& line) { return sim.command(line); }},
        {"tcp", [&tcp](const std::string& line) { return tcp.command(line); }},
    };
    for (const auto& [channel, ask] : channels) {
        SCOPED_TRACE(channel);
        const std::string listing = ask("help");
        ASSERT_EQ(listing.rfind("ok help [<verb>]; ", 0), 0u) << listing;
        std::vector<std::string> forms;
        // Drops only "ok ", so that the form of help itself is the first entry and is checked like
        // the others.
        std::stringstream rest(listing.substr(3));
        // Splitting at ';' leaves a space in front of the later forms but not the first. The
        // comparison yields 1 or 0, which is the number of characters to skip.
        for (std::string form; std::getline(rest, form, ';');) forms.push_back(form.substr(form[0] == ' '));
        EXPECT_GE(forms.size(), 15u) << listing;
        for (const std::string& form : forms) {
            // For a form without arguments find gives npos, and substr then takes the whole form
            // as the verb.
            const std::string verb = form.substr(0, form.find(' '));
            EXPECT_EQ(ask("help " + verb), "ok " + form) << verb;
        }
        const std::pair<const char*, const char*> rows[] = {
            {"help bogus", "error unknown command: bogus"},
            {"bogus", "error unknown command: bogus (help lists the commands)"},
            {"late", "error usage: late <id> <ms>"},
            {"late 1 0", "ok"},
        };
        for (const auto& [line, answer] : rows) EXPECT_EQ(ask(line), answer) << line;
    }
}

// The value of one counter in the answer to "counters" ("ok received 3 discarded 8 ..."), -1 if absent.
long counter(SimProcess& sim, const std::string& name) {
    // Searches word by word, so the leading "ok" and the order of the counters do not matter. A
    // name with nothing after it also gives -1.
    std::istringstream words(sim.command("counters"));
    std::string word;
    while (words >> word) {
        if (word == name && words >> word) return std::stol(word);
    }
    return -1;
}

// Tests the condition before the clock, so it is tried at least once even when the deadline has
// passed.
bool waitFor(const std::function<bool()>& condition, Deadline deadline) {
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // With no descriptors poll is just a 5 ms sleep between tries.
        poll(nullptr, 0, 5);
    }
    return true;
}

// A client such as the library or pyserial opens the line: the terminal's flock, then its
// exclusive flag. Run as another user than root when the test is root (root passes the flag by).
void becomeUnprivileged() {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // The change cannot be undone, so this is called only in forked children.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(120);
}

// A child that opens the line as a client does, says so on the pipe and waits to be killed.
pid_t startHolder(const std::string& path, int readyFd) {
    // The parent gets the child's pid, or -1 if fork failed. The child leaves only through _exit
    // or a signal, so it never runs on into the test code it was copied with.
    const pid_t pid = fork();
    if (pid != 0) return pid;
    becomeUnprivileged();
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) _exit(121);
    const char ready = 'r';
    // Written only after both the lock and the flag are in place, so the byte tells the parent
    // that the line is really held.
    if (write(readyFd, &ready, 1) != 1) _exit(122);
    for (;;) pause();
}

// The errno of an unprivileged open of the line, 0 when it opens.
int openAsAClient(const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        becomeUnprivileged();
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        // The exit status carries the errno back; it holds only 8 bits, which is enough for EBUSY.
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    // -1 stands for a failed fork or a child that did not exit normally, and so matches neither 0
    // nor an errno.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(SimProcess, AClientKilledHoldingTheLineLeavesItFreeForTheNext) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.running());
    const auto path = sim.readLine(in(std::chrono::seconds(10)));
    ASSERT_TRUE(path.has_value());
    // As root the clients run as nobody, who needs the right to open the slave.
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(path->c_str(), 0666), 0);
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = startHolder(*path, ready[1]);
    ASSERT_GT(holder, 0);
    // With the parent's copy of the write end closed, a holder that dies early shows up as end of
    // file at once instead of after ten seconds.
    close(ready[1]);
    const Bytes said = readBytes(ready[0], 1, in(std::chrono::seconds(10)));
    close(ready[0]);
    ASSERT_EQ(said, Bytes{'r'}) << "the holder did not open the line";
    EXPECT_EQ(openAsAClient(*path), EBUSY) << "while its holder lives the line is its alone";

    ASSERT_EQ(kill(holder, SIGKILL), 0);
    // Reaping the holder makes sure it has ended and its descriptors are closed before the counter
    // is watched.
    ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
    ASSERT_TRUE(
        waitFor([&] { return counter(sim, "exclusive-cleared") == 1; }, in(std::chrono::seconds(10))));
    // Opened once more without root's rights, because root would get in even with the flag still
    // set.
    EXPECT_EQ(openAsAClient(*path), 0) << "the dead client's flag was cleared";
    const int fd = openRaw(*path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(probe(fd, 1).size(), 9u);
    close(fd);
}

TEST(SimProcess, AForeignFrameCostsOneExchangeAndIsCounted) {
    SimProcess sim({"--ids", "1"});
    const auto path = sim.readLine(in(std::chrono::seconds(10)));
    ASSERT_TRUE(path.has_value());
    const int fd = openRaw(*path);
    ASSERT_GE(fd, 0);
    // Eight bytes, one short of a module frame, so the first byte of the next request would
    // complete a wrong one.
    const Bytes foreign = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};  // another tool's Modbus read
    ASSERT_EQ(write(fd, foreign.data(), foreign.size()), static_cast<ssize_t>(foreign.size()));
    // Each probe that gets no answer leaves the line quiet for its wait; the next one is framed.
    Bytes reply;
    // At most 20 tries of 250 ms each, so a line that never recovers fails after about five
    // seconds.
    for (int attempt = 0; attempt < 20 && reply.size() != 9; ++attempt) {
        const Bytes request = frame(1, 10, 66, 0, 0);
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        reply = readBytes(fd, 9, in(std::chrono::milliseconds(250)));
    }
    EXPECT_EQ(reply, (Bytes{2, 1, 100, 10, 0, 0, 0, 1, 0x72}));
    // Equals the length of the foreign frame, so none of the probes' own bytes may be counted
    // here.
    EXPECT_EQ(counter(sim, "discarded"), 8) << sim.command("counters");
    close(fd);
}

TEST(SimProcess, AnswersOnlyAtTheRateItIsGiven) {
    SimProcess sim({"--ids", "1", "--baud", "9600"});
    const auto path = sim.readLine(in(std::chrono::seconds(10)));
    ASSERT_TRUE(path.has_value());
    const int fd = openRaw(*path);  // at 115200
    ASSERT_GE(fd, 0);
    const Bytes request = frame(1, 10, 66, 0, 0);
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // The point is a silence: nothing within at least this long.
    EXPECT_TRUE(readBytes(fd, 9, in(std::chrono::milliseconds(300))).empty());
    // Counted in bytes: the one request of nine bytes.
    EXPECT_EQ(counter(sim, "wrongbaud"), 9);
    termios settings{};
    // Starts from the current settings, so raw mode stays and only the speed changes.
    ASSERT_EQ(tcgetattr(fd, &settings), 0);
    cfsetspeed(&settings, B9600);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &settings), 0);
    // The same open descriptor is answered now, which shows that the simulator goes by the line's
    // present speed and not by the one it had when opened.
    EXPECT_EQ(probe(fd, 1), (Bytes{2, 1, 100, 10, 0, 0, 0, 1, 0x72}));
    close(fd);
}

}  // namespace
}  // namespace orvo::sim::test
