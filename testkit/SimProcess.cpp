#include "SimProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace orvotest {

SimProcess::SimProcess(const std::vector<std::string>& args) : SimProcess(ORVO_SIM_PATH, args) {}

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_toSim = in[1];
    m_fromSim = out[0];
    if (rc != 0) {
        m_pid = -1;
        return;
    }
    m_device = ReadLine();
}

SimProcess::~SimProcess() {
    if (m_toSim >= 0) close(m_toSim);  // end of the control channel: the simulator exits
    if (m_pid > 0) {
        int status = 0;
        const bool ended = WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; });
        if (!ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
    }
    if (m_fromSim >= 0) close(m_fromSim);
}

std::string SimProcess::ReadLine() {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
        const auto nl = m_pending.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "error: no answer from the simulator";
        pollfd pfd{m_fromSim, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(m_fromSim, buf, sizeof buf);
        if (n <= 0) return "error: the simulator closed its output";
        m_pending.append(buf, static_cast<size_t>(n));
    }
}

std::string SimProcess::Control(const std::string& line) {
    const std::string text = line + "\n";
    if (write(m_toSim, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "error: write";
    return ReadLine();
}

long SimProcess::Query(const std::string& line) {
    const std::string answer = Control(line);
    if (answer.rfind("ok ", 0) != 0) return -1;
    return std::strtol(answer.c_str() + 3, nullptr, 10);
}

void SimProcess::Kill() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

double CpuOverHalfASecond() {
    auto cpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    };
    const double start = cpu();
    timespec half{0, 500000000};
    nanosleep(&half, nullptr);
    return cpu() - start;
}

int CountEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

void MapPort(int nPortNum, const std::string& device) {
    setenv(("ORVO_COM" + std::to_string(nPortNum)).c_str(), device.c_str(), 1);
}

}  // namespace orvotest
