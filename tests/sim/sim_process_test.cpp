// The orvo-sim program itself: its path line, its pseudo-terminal, the control channel and its exit.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sim_test_support.h"

extern char** environ;

namespace orvo::sim::test {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

Deadline in(std::chrono::milliseconds span) {
    return std::chrono::steady_clock::now() + span;
}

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
        if (poll(&pfd, 1, msLeft(deadline)) <= 0) break;
        std::uint8_t buffer[256];
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, size - bytes.size()));
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

class SimProcess {
  public:
    explicit SimProcess(const std::vector<std::string>& args) {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        for (const int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<std::string> all = {ORVO_SIM_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, ORVO_SIM_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        m_in = toChild[1];
        m_out = fromChild[0];
    }

    ~SimProcess() {
        closeInput();
        if (m_pid > 0 && !waitForExit(in(std::chrono::seconds(5)))) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
    }

    bool running() const { return m_pid > 0; }

    std::optional<std::string> readLine(Deadline deadline) {
        for (;;) {
            if (const std::size_t end = m_buffer.find('\n'); end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            pollfd pfd{m_out, POLLIN, 0};
            if (poll(&pfd, 1, msLeft(deadline)) <= 0) return std::nullopt;
            char chunk[256];
            const ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::string command(const std::string& line) {
        const std::string text = line + "\n";
        if (write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "write failed";
        return readLine(in(std::chrono::seconds(5))).value_or("no answer");
    }

    void closeInput() {
        if (m_in >= 0) close(m_in);
        m_in = -1;
    }

    // The program's stdout closes when it ends, so its end of file is the signal to reap it.
    bool waitForExit(Deadline deadline, int* status = nullptr) {
        while (readLine(deadline)) {
        }
        pollfd pfd{m_out, POLLIN, 0};
        if (poll(&pfd, 1, msLeft(deadline)) <= 0) return false;
        int waitStatus = 0;
        if (waitpid(m_pid, &waitStatus, 0) != m_pid) return false;
        m_pid = -1;
        if (status) *status = waitStatus;
        return true;
    }

  private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

int openRaw(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fd;
    termios settings{};
    tcgetattr(fd, &settings);
    cfmakeraw(&settings);
    cfsetspeed(&settings, B115200);
    tcsetattr(fd, TCSANOW, &settings);
    return fd;
}

Bytes probe(int fd, int id) {
    const Bytes request = frame(id, 10, 66, 0, 0);
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
    return readBytes(fd, 9, in(std::chrono::seconds(5)));
}

TEST(SimProcess, ServesPseudoTerminalAndControlChannel) {
    const std::string link = "/tmp/orvo-sim-test-" + std::to_string(getpid()) + ".link";
    SimProcess sim({"--ids", "1,3", "--link", link});
    ASSERT_TRUE(sim.running());
    const auto path = sim.readLine(in(std::chrono::seconds(10)));
    ASSERT_TRUE(path.has_value());
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(*path, target);

    int fd = openRaw(*path);
    ASSERT_GE(fd, 0) << *path;
    EXPECT_EQ(probe(fd, 3), (Bytes{2, 3, 100, 10, 0, 0, 0, 3, 0x76}));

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

    EXPECT_EQ(sim.command("received"), "ok 3");
    EXPECT_EQ(sim.command("last"), std::string("ok ") + "010a42" + "0000000000" + "4d");

    sim.closeInput();
    int status = -1;
    ASSERT_TRUE(sim.waitForExit(in(std::chrono::seconds(10)), &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat info {};
    EXPECT_NE(lstat(link.c_str(), &info), 0) << "link left behind";
}

}  // namespace
}  // namespace orvo::sim::test
