#include "ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace orvotest {

ToolProcess::ToolProcess(const std::vector<std::string>& args, bool stderrTerminal, bool ownGroup,
                         const std::vector<std::string>& launcher)
    : ToolProcess(ORVOCTL_PATH, args, stderrTerminal, ownGroup, launcher) {}

ToolProcess::ToolProcess(const std::string& program, const std::vector<std::string>& args,
                         bool stderrTerminal, bool ownGroup, const std::vector<std::string>& launcher) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (stderrTerminal) {
        err[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err[0] < 0 || grantpt(err[0]) != 0 || unlockpt(err[0]) != 0) return;
        err[1] = open(ptsname(err[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else if (pipe2(err, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> all = launcher;
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    if (posix_spawn(&m_pid, all.front().c_str(), &actions, &attributes, argv.data(), environ) != 0)
        m_pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    m_group = ownGroup;
    close(out[1]);
    close(err[1]);
    m_out = out[0];
    m_err = err[0];
}

ToolProcess::~ToolProcess() {
    if (m_pid > 0 && !m_exited) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
    if (m_err >= 0) close(m_err);
}

void ToolProcess::Pump(int waitMs) {
    pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    if (poll(fds, 2, waitMs) <= 0) return;
    std::string* sinks[2] = {&m_result.out, &m_result.err};
    int* fdsOwned[2] = {&m_out, &m_err};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // End of file; a pseudo-terminal whose last writer is gone says EIO instead.
            close(*fdsOwned[i]);
            *fdsOwned[i] = -1;
        }
    }
}

void ToolProcess::Signal(int sig) {
    if (m_pid > 0 && !m_exited) kill(m_pid, sig);
}

void ToolProcess::SignalGroup(int sig) {
    if (m_pid > 0 && !m_exited && m_group) kill(-m_pid, sig);
}

ToolResult ToolProcess::Finish(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (m_pid > 0 && !m_exited) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exited = true;
            m_result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_exited = true;
            m_result.exitCode = -1;
            break;
        }
        Pump(5);
    }
    // What the tool wrote before it ended is in the pipes now, unless something it started still
    // holds them: the deadline bounds that too.
    while ((m_out >= 0 || m_err >= 0) && std::chrono::steady_clock::now() < end) Pump(100);
    return m_result;
}

ToolResult RunTool(const std::vector<std::string>& args) {
    ToolProcess tool(args);
    return tool.Finish();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace orvotest
