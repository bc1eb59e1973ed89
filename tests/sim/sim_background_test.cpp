// orvo-sim started the ways people start a helper in the background: it keeps answering on its
// line until it is signalled, and never takes input from a terminal it does not own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "sim_test_support.h"

namespace orvo::sim::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGenerous = std::chrono::seconds(20);

int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

// An interactive bash on a pseudo-terminal of its own, with job control, as a person has it.
class InteractiveShell {
  public:
    InteractiveShell() {
        winsize size{24, 200, 0, 0};
        m_pid = forkpty(&m_master, nullptr, nullptr, &size);
        if (m_pid == 0) {
            setenv("PS1", "$ ", 1);
            setenv("TERM", "dumb", 1);
            setenv("HISTFILE", "/dev/null", 1);
            execlp("bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
            _exit(127);
        }
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~InteractiveShell() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        close(m_master);
    }
    InteractiveShell(const InteractiveShell&) = delete;
    InteractiveShell& operator=(const InteractiveShell&) = delete;

    void type(const std::string& text) {
        ASSERT_EQ(write(m_master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Waits until the screen so far matches pattern; returns the first group ("" on time-out).
    std::string waitFor(const std::string& pattern) {
        const std::regex re(pattern);
        const auto deadline = Clock::now() + kGenerous;
        for (;;) {
            std::smatch match;
            if (std::regex_search(m_screen, match, re))
                return match.size() > 1 ? match[1].str() : match[0].str();
            pollfd pfd{m_master, POLLIN, 0};
            if (poll(&pfd, 1, msLeft(deadline)) <= 0) return "";
            char buffer[4096];
            const ssize_t n = read(m_master, buffer, sizeof buffer);
            if (n <= 0) return "";
            m_screen.append(buffer, static_cast<std::size_t>(n));
        }
    }
    const std::string& screen() const { return m_screen; }

  private:
    pid_t m_pid = -1;
    int m_master = -1;
    std::string m_screen;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first line of a file once it is whole.
std::string waitForFirstLine(const std::string& path) {
    const auto deadline = Clock::now() + kGenerous;
    while (Clock::now() < deadline) {
        const std::string text = readFile(path);
        if (const std::size_t newline = text.find('\n'); newline != std::string::npos)
            return text.substr(0, newline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
}

// The process's state letter from /proc (R, S, T for stopped, Z), or 0 when it is gone.
char processState(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Waits until the process has ended (reaped here when it became this process's child).
bool waitForEnd(pid_t pid) {
    const auto deadline = Clock::now() + kGenerous;
    while (Clock::now() < deadline) {
        waitpid(pid, nullptr, WNOHANG);
        const char state = processState(pid);
        if (state == 0 || state == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Module 1 answers the presence probe on the device.
::testing::AssertionResult answers(const std::string& device) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ::testing::AssertionFailure() << "cannot open " << device;
    termios settings{};
    tcgetattr(fd, &settings);
    cfmakeraw(&settings);
    tcsetattr(fd, TCSANOW, &settings);
    const Bytes request = frame(1, 10, 66, 0, 0);
    Bytes reply;
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        const auto deadline = Clock::now() + kGenerous;
        while (reply.size() < 9) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, msLeft(deadline)) <= 0) break;
            std::uint8_t buffer[64];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            reply.insert(reply.end(), buffer, buffer + n);
        }
    }
    close(fd);
    if (reply == Bytes{2, 1, 100, 10, 0, 0, 0, 1, 0x72}) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "no answer from module 1 on " << device << " (" << reply.size() << " bytes)";
}

struct Way {
    const char* name;
    bool interactive;     // typed into an interactive shell, else run by sh -c as a script would
    const char* command;  // SIM, OUT and PID stand for the program, its output file and its pid file
    bool hangUp;          // the simulator gets SIGHUP as from a closing terminal, and must stay
};

// Test names and failure messages name the way, not the bytes of the record.
void PrintTo(const Way& way, std::ostream* out) {
    *out << way.name;
}

class SimInBackground : public ::testing::TestWithParam<Way> {
  protected:
    static void SetUpTestSuite() {
        // The simulators that outlive their shell become this process's children, to be reaped.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
};

std::string expand(std::string text, const std::string& out, const std::string& pidFile,
                   const std::string& link) {
    const std::pair<std::string, std::string> names[] = {
        {"SIM", ORVO_SIM_PROGRAM}, {"OUT", out}, {"PID", pidFile}, {"LINK", link}};
    for (const auto& [name, value] : names)
        for (std::size_t at; (at = text.find(name)) != std::string::npos;)
            text.replace(at, name.size(), value);
    return text;
}

TEST_P(SimInBackground, KeepsAnsweringUntilSignalled) {
    const Way& way = GetParam();
    const std::string base = "/tmp/orvo-sim-bg-" + std::to_string(getpid()) + "-" + way.name;
    const std::string out = base + ".out", pidFile = base + ".pid", link = base + ".link";
    unlink(out.c_str());
    unlink(pidFile.c_str());
    const std::string command = expand(way.command, out, pidFile, link);

    InteractiveShell shell;
    std::string device;
    pid_t pid = -1;
    if (way.interactive) {
        // tostop: a background job that writes to the terminal is stopped unless it ignores SIGTTOU.
        shell.type("stty tostop; " + command + "\n");
        if (std::string(way.command).find("OUT") == std::string::npos) {
            device = shell.waitFor("export ORVO_COM3=([^ ]+)  # orvo-sim");
            pid = std::atoi(shell.waitFor("# orvo-sim ([0-9]+):").c_str());
        }
    } else {
        ASSERT_EQ(std::system(("/bin/sh -c '" + command + "' </dev/null").c_str()), 0);
    }
    if (device.empty()) device = waitForFirstLine(out);
    if (pid <= 0) pid = std::atoi(waitForFirstLine(pidFile).c_str());
    ASSERT_FALSE(device.empty()) << shell.screen() << readFile(out);
    ASSERT_GT(pid, 0);
    if (std::string(way.command).find("LINK") != std::string::npos) {
        EXPECT_EQ(device, link) << "the paste line names the link";
    }
    EXPECT_TRUE(answers(device));

    // A person keeps typing into the shell: the line must reach the shell, not the simulator.
    shell.type("echo mark$((6*7))\n");
    EXPECT_NE(shell.waitFor("mark42"), "") << shell.screen();
    if (way.hangUp) kill(pid, SIGHUP);
    EXPECT_NE(processState(pid), 'T') << "the simulator was stopped";
    EXPECT_TRUE(answers(device));
    EXPECT_NE(processState(pid), 0) << "the simulator ended";

    kill(pid, SIGTERM);
    EXPECT_TRUE(waitForEnd(pid)) << "SIGTERM did not end the simulator";
    struct stat info {};
    EXPECT_NE(lstat(link.c_str(), &info), 0) << "the link outlived the simulator";
    unlink(link.c_str());
    unlink(out.c_str());
    unlink(pidFile.c_str());
}

const Way kWays[] = {
    {"InteractiveAmpersand", true, "SIM --ids 1 & echo $! >PID", false},
    {"InteractiveWithLink", true, "SIM --ids 1 --link LINK & echo $! >PID", false},
    {"Script", false, "SIM --ids 1 >OUT 2>&1 & echo $! >PID", false},
    // A script run from the terminal: the simulator keeps the terminal as its controlling one and
    // writes its paste line there from a process group that is soon in the background.
    {"ScriptOnTheTerminal", true, "sh -c \'SIM --ids 1 & echo $! >PID\'", false},
    {"Nohup", true, "nohup SIM --ids 1 >OUT 2>/dev/null & echo $! >PID", true},
    {"DevNull", true, "SIM --ids 1 </dev/null >OUT 2>&1 & echo $! >PID", false},
};
INSTANTIATE_TEST_SUITE_P(Ways, SimInBackground, ::testing::ValuesIn(kWays),
                         [](const auto& info) { return std::string(info.param.name); });

// In the foreground of its terminal the simulator is the one reading it: typed control lines are
// answered, and Ctrl-C gives the prompt back.
TEST(SimInForeground, TakesControlLinesFromItsTerminal) {
    InteractiveShell shell;
    shell.type(std::string(ORVO_SIM_PROGRAM) + " --ids 1,4\n");
    const std::string device = shell.waitFor("export ORVO_COM3=(/dev/[^ ]+)  # orvo-sim [0-9]+: modules 1,4");
    const pid_t pid = std::atoi(shell.waitFor("# orvo-sim ([0-9]+):").c_str());
    ASSERT_FALSE(device.empty()) << shell.screen();
    ASSERT_GT(pid, 0);
    shell.type("help late\n");
    EXPECT_NE(shell.waitFor("ok late <id> <ms>"), "") << shell.screen();
    EXPECT_TRUE(answers(device));
    shell.type("received\n");
    EXPECT_NE(shell.waitFor("ok 1"), "") << shell.screen();
    shell.type("\x03");
    EXPECT_TRUE(waitForEnd(pid)) << "Ctrl-C did not end the simulator";
    shell.type("echo back$((1+1))\n");
    EXPECT_NE(shell.waitFor("back2"), "") << shell.screen();
}

}  // namespace
}  // namespace orvo::sim::test
