/*
 * Starts a program with its standard streams wired as asked, collects its output and reaps it.
 * Output enters through Pump alone, which appends to m_out and m_err; ReadLine and Wait call it in
 * loops bounded by a deadline. Reap is the one place that records the exit, and from then on
 * m_exited keeps signals away from a process id the system may have given to another process.
 * Nothing is locked, so an object belongs to one thread at a time.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace orvotest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero, because poll takes a negative timeout as waiting without end.
int MsLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The two ends of one standard stream: the child's and ours (-1 where there is none).
struct Ends {
    int child = -1;
    int ours = -1;
};

// childReads is true for standard input and picks which end of the pipe the child gets. A failure
// can leave an end open in ends; the constructor closes it.
bool OpenStream(ChildOptions::Stream kind, bool childReads, Ends& ends) {
    switch (kind) {
        case ChildOptions::Stream::Pipe: {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) return false;
            ends.child = childReads ? fds[0] : fds[1];
            ends.ours = childReads ? fds[1] : fds[0];
            return true;
        }
        case ChildOptions::Stream::Null:
            ends.child = open("/dev/null", (childReads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            return ends.child >= 0;
        case ChildOptions::Stream::Terminal: {
            ends.ours = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (ends.ours < 0 || grantpt(ends.ours) != 0 || unlockpt(ends.ours) != 0) return false;
            ends.child = open(ptsname(ends.ours), O_RDWR | O_NOCTTY | O_CLOEXEC);
            return ends.child >= 0;
        }
        // Both ends stay -1, so no dup2 is queued and the child keeps this process's own stream.
        case ChildOptions::Stream::Inherit:
            return true;
    }
    return false;
}

}  // namespace

ChildProcess::ChildProcess(ChildOptions options) {
    Ends in, out, err;
    const bool opened = !options.argv.empty() && OpenStream(options.in, true, in) &&
                        OpenStream(options.out, false, out) && OpenStream(options.err, false, err);
    if (opened) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Every descriptor here is close-on-exec: only the three dup2'd ones reach the child.
        if (in.child >= 0) posix_spawn_file_actions_adddup2(&actions, in.child, STDIN_FILENO);
        if (out.child >= 0) posix_spawn_file_actions_adddup2(&actions, out.child, STDOUT_FILENO);
        if (err.child >= 0) posix_spawn_file_actions_adddup2(&actions, err.child, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (options.ownGroup) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            // Group 0 means a new group whose id is the child's pid, which is what SignalGroup
            // addresses with -m_pid.
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        std::vector<char*> argv;
        // The pointers lead into options.argv, which outlives the spawn call; the list has to end
        // with a null pointer.
        for (std::string& arg : options.argv) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) m_pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    // The child has its own copies by now. If this process kept a write end open, reading the
    // child's output would never reach its end.
    for (int* fd : {&in.child, &out.child, &err.child}) CloseFd(*fd);
    m_inFd = in.ours;
    m_outFd = out.ours;
    m_errFd = err.ours;
    m_group = options.ownGroup;
    // Covers both a stream that did not open and a failed spawn: our ends are closed too, and
    // Started() stays false.
    if (m_pid <= 0) {
        m_pid = -1;
        for (int* fd : {&m_inFd, &m_outFd, &m_errFd}) CloseFd(*fd);
    }
}

ChildProcess::~ChildProcess() {
    CloseInput();
    // The input was closed first, so a child that reads until end of file can finish by itself
    // within the deadline.
    if (m_pid > 0 && !m_exited && !Wait(kDeadline)) Kill();
    for (int* fd : {&m_inFd, &m_outFd, &m_errFd}) CloseFd(*fd);
}

bool ChildProcess::Write(const std::string& text) {
    if (m_inFd < 0) return false;
    std::size_t done = 0;
    // A pipe may take fewer bytes than offered, so the next write goes on from done.
    while (done < text.size()) {
        const ssize_t n = write(m_inFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void ChildProcess::CloseInput() {
    CloseFd(m_inFd);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    for (;;) {
        // Text already collected is searched before the deadline is looked at, so a waiting line
        // is returned even with a deadline of zero. Output that ends without a newline is not
        // returned as a line but stays visible in Out().
        const std::size_t nl = m_out.find('\n', m_lineStart);
        if (nl != std::string::npos) {
            std::string line = m_out.substr(m_lineStart, nl - m_lineStart);
            m_lineStart = nl + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (m_outFd < 0 || Clock::now() >= end) return std::nullopt;
        Pump(MsLeft(end));
    }
}

void ChildProcess::Pump(int waitMs) {
    // poll skips negative descriptors, so a stream that has ended can keep its slot.
    pollfd fds[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
    if (m_outFd < 0 && m_errFd < 0) return;
    const int ready = poll(fds, 2, waitMs);
    if (ready <= 0) return;
    std::string* sinks[2] = {&m_out, &m_err};
    int* owned[2] = {&m_outFd, &m_errFd};
    for (int i = 0; i < 2; ++i) {
        // Tests for any event, not just POLLIN: a hang-up has to reach the read below, which then
        // finds the end and closes the stream.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // End of file; a pseudo-terminal whose last writer is gone says EIO instead.
            CloseFd(*owned[i]);
        }
    }
}

void ChildProcess::Signal(int sig) {
    if (m_pid > 0 && !m_exited) kill(m_pid, sig);
}

void ChildProcess::SignalGroup(int sig) {
    if (m_pid > 0 && !m_exited && m_group) kill(-m_pid, sig);
}

bool ChildProcess::Reap(bool block) {
    if (m_pid <= 0 || m_exited) return m_exited;
    int status = 0;
    pid_t got;
    do {
        got = waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    // With WNOHANG, waitpid gives 0 while the child still runs.
    if (got != m_pid) return false;
    m_exited = true;
    // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
    m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds deadline) {
    if (m_pid <= 0) return std::nullopt;
    const auto end = Clock::now() + deadline;
    // Collecting its output meanwhile, so that a child writing more than a pipe holds can end.
    while (!Reap(false)) {
        if (Clock::now() >= end) return std::nullopt;
        // Pump returns at once when both streams are closed, so the sleep keeps this loop from
        // spinning. Otherwise Pump waits 5 ms at most, so that the exit of a silent child is
        // noticed soon.
        if (OutputEnded())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else
            Pump(std::min(5, MsLeft(end)));
    }
    return m_exitCode;
}

void ChildProcess::Kill() {
    if (m_pid <= 0 || m_exited) return;
    kill(m_pid, SIGKILL);
    // Blocking is fine here, since SIGKILL can be neither caught nor ignored.
    Reap(true);
}

}  // namespace orvotest
