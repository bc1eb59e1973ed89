#include "orvoctl_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

// The build tree's orvo-sim, set by CMake.
#ifndef ORVO_SIM_DEFAULT
#define ORVO_SIM_DEFAULT ""
#endif

namespace orvoctl {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int) {
    g_interrupted = 1;
}

std::string ExecutableDir() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

class PosixSimulator : public SimulatorProcess {
  public:
    PosixSimulator(pid_t pid, int toSim, int fromSim) : m_pid(pid), m_toSim(toSim), m_fromSim(fromSim) {}

    ~PosixSimulator() override {
        close(m_toSim);  // the end of its control channel ends the simulator
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        close(m_fromSim);
    }

    const std::string& Device() const override { return m_device; }

    // Reads the first line of the simulator's output: its device path.
    bool ReadDevice(std::string& error) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text;
        for (;;) {
            const std::size_t newline = text.find('\n');
            if (newline != std::string::npos) {
                m_device = text.substr(0, newline);
                return !m_device.empty();
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                error = "orvo-sim printed no device path within 10 s";
                return false;
            }
            pollfd pfd{m_fromSim, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
                error = std::string("poll: ") + std::strerror(errno);
                return false;
            }
            if (pfd.revents == 0) continue;
            char buffer[512];
            const ssize_t n = read(m_fromSim, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = "orvo-sim ended before printing its device path";
                return false;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    pid_t m_pid;
    int m_toSim;
    int m_fromSim;
    std::string m_device;
};

const char* ErrnoName(int code) {
    switch (code) {
        case ENOENT:
            return "ENOENT";
        case EACCES:
            return "EACCES";
        case EBUSY:
            return "EBUSY";
        case ENOTTY:
            return "ENOTTY";
        case EISDIR:
            return "EISDIR";
        case EINVAL:
            return "EINVAL";
        case ENXIO:
            return "ENXIO";
        case EIO:
            return "EIO";
        case EPERM:
            return "EPERM";
        default:
            return "";
    }
}

// The processes other than this one that have device open, as "1234 (minicom)".
std::string DeviceHolders(const std::string& device) {
    char resolved[4096];
    if (!realpath(device.c_str(), resolved)) return {};
    const std::string target = resolved;
    std::string holders;
    DIR* proc = opendir("/proc");
    if (!proc) return {};
    const std::string self = std::to_string(getpid());
    while (const dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds) continue;  // another user's process: not ours to read
        bool holds = false;
        while (const dirent* fd = readdir(fds)) {
            char link[4096];
            const ssize_t n = readlink((fdDir + "/" + fd->d_name).c_str(), link, sizeof link - 1);
            if (n > 0 && target == std::string(link, static_cast<std::size_t>(n))) holds = true;
        }
        closedir(fds);
        if (!holds) continue;
        std::string name;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::getline(comm, name);
        if (!holders.empty()) holders += ", ";
        holders += pid + (name.empty() ? std::string() : " (" + name + ")");
    }
    closedir(proc);
    return holders;
}

std::string UserName() {
    if (const passwd* user = getpwuid(getuid())) return user->pw_name;
    return std::to_string(getuid());
}

}  // namespace

OpenFailure DescribeOpenFailure(const std::string& device) {
    OpenFailure failure;
    failure.code = errno;
    failure.name = ErrnoName(failure.code);
    failure.reason = failure.code ? std::strerror(failure.code) : "the device refused to open";
    switch (failure.code) {
        case ENOENT:
            failure.hint = "no such device; orvoctl ports lists the serial devices on this machine";
            break;
        case EACCES:
        case EPERM: {
            struct stat info {};
            std::string group;
            if (stat(device.c_str(), &info) == 0 && info.st_gid != 0)
                if (const struct group* owner = getgrgid(info.st_gid)) group = owner->gr_name;
            // Serial adapters belong to group dialout on most systems; a device of root's group
            // needs a udev rule before any group helps.
            failure.hint = group.empty()
                               ? "user " + UserName() + " may not open " + device +
                                     ", which only root may use; a udev rule can give it to group "
                                     "dialout, then: sudo usermod -aG dialout $USER (and log in again)"
                               : "user " + UserName() + " may not open " + device + " of group " + group +
                                     "; join the group: sudo usermod -aG " + group +
                                     " $USER (and log in again)";
            break;
        }
        case EBUSY: {
            const std::string holders = DeviceHolders(device);
            failure.hint = holders.empty() ? "another process holds " + device
                                           : device + " is held by process " + holders;
            break;
        }
        case ENOTTY:
            failure.hint = device.find("rs485=on") != std::string::npos
                               ? "no kernel RS-485 mode on this driver: the adapter must switch direction by "
                                 "itself (leave out rs485=on)"
                               : device + " is not a terminal device, so no serial port";
            break;
        case EISDIR:
            failure.hint = device + " is a directory, not a device";
            break;
        case EINVAL:
            failure.hint = "the device refuses 8N1 at this baud rate";
            break;
        default:
            break;
    }
    return failure;
}

bool StderrIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

void InstallInterruptHandler() {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

bool Interrupted() {
    return g_interrupted != 0;
}

bool MapPortToDevice(int nPortNum, const std::string& device) {
    return setenv(("ORVO_COM" + std::to_string(nPortNum)).c_str(), device.c_str(), 1) == 0;
}

std::string PortDeviceName(int nPortNum) {
    if (const char* device = std::getenv(("ORVO_COM" + std::to_string(nPortNum)).c_str())) return device;
    return "/dev/ttyS" + std::to_string(nPortNum - 1);
}

std::vector<std::string> SimulatorCandidates() {
    std::vector<std::string> candidates;
    const std::string dir = ExecutableDir();
    if (!dir.empty()) {
        candidates.push_back(dir + "/orvo-sim");         // installed side by side
        candidates.push_back(dir + "/../sim/orvo-sim");  // the build tree
    }
    if (std::strlen(ORVO_SIM_DEFAULT) > 0) candidates.push_back(ORVO_SIM_DEFAULT);
    if (const char* path = std::getenv("PATH")) {
        std::string list = path;
        std::size_t start = 0;
        while (start <= list.size()) {
            const std::size_t colon = list.find(':', start);
            const std::string entry = list.substr(start, colon == std::string::npos ? colon : colon - start);
            candidates.push_back((entry.empty() ? std::string(".") : entry) + "/orvo-sim");
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    std::vector<std::string> runnable;
    for (const std::string& candidate : candidates)
        if (access(candidate.c_str(), X_OK) == 0) runnable.push_back(candidate);
    return runnable;
}

bool SimulatorSupported() {
    return true;
}

std::unique_ptr<SimulatorProcess> StartSimulator(const std::string& program,
                                                 const std::vector<std::string>& args, std::string& error) {
    int toSim[2];
    int fromSim[2];
    if (pipe2(toSim, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    if (pipe2(fromSim, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        close(toSim[0]);
        close(toSim[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toSim[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromSim[1], STDOUT_FILENO);
    // A process group of its own keeps the terminal's Ctrl-C away from the simulator.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(toSim[0]);
    close(fromSim[1]);
    if (rc != 0) {
        error = program + ": " + std::strerror(rc);
        close(toSim[1]);
        close(fromSim[0]);
        return nullptr;
    }
    // A simulator that is gone must not kill the tool through a write on its pipe.
    std::signal(SIGPIPE, SIG_IGN);
    auto simulator = std::make_unique<PosixSimulator>(pid, toSim[1], fromSim[0]);
    if (!simulator->ReadDevice(error)) return nullptr;
    return simulator;
}

}  // namespace orvoctl
