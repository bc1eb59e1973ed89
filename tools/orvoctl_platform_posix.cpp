/*
 * Finds serial ports, explains why one failed to open, and starts, queries and stops simulator
 * processes, using POSIX calls and the /proc and /sys trees. A simulator runs in one of two ways:
 * tied to an object whose destructor ends it, or detached, known only by its pid and start time
 * and reached through a loopback control port. Both ways go through one spawn helper and learn the
 * device path from the first line the simulator prints. The port functions resolve symbolic links
 * and compare real paths, so a by-id link and a kernel name count as the same device. Port
 * mappings live in the process environment, which spawned simulators inherit.
 */
#include "orvoctl_platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

// The build tree's orvo-sim, set by CMake.
#ifndef ORVO_SIM_DEFAULT
#define ORVO_SIM_DEFAULT ""
#endif

namespace orvoctl {

namespace {

// Written by the signal handler and read by Interrupted(). volatile sig_atomic_t is a type the
// standard lets a handler store to. Nothing sets it back to 0, so one interrupt stays visible for
// the rest of the run.
volatile std::sig_atomic_t g_interrupted = 0;

// Does no more than set the flag, because few library calls are allowed inside a signal handler.
// Code that should stop has to poll Interrupted().
extern "C" void OnInterrupt(int) {
    g_interrupted = 1;
}

// The folder of the running program, from the /proc/self/exe link: /opt/bin/orvoctl gives
// /opt/bin. Empty when the link can't be read, which callers must check before they append to it.
std::string ExecutableDir() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    // readlink writes no terminating zero, so the length has to come from its result.
    std::string path(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Owns the child process and the tool's ends of its two pipes. A second owner of the same pid or
// descriptors would close and reap them twice.
class PosixSimulator : public SimulatorProcess {
  public:
    PosixSimulator(pid_t pid, int toSim, int fromSim) : m_pid(pid), m_toSim(toSim), m_fromSim(fromSim) {}

    // Ends the simulator in a fixed order: close its input, give it 5 s to leave, then kill it. It
    // is reaped in both cases so no zombie remains. The output pipe is closed last, so that a
    // simulator still printing while it shuts down does not write to a pipe without a reader.
    ~PosixSimulator() override {
        close(m_toSim);  // the end of its control channel ends the simulator
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        // WNOHANG gives 0 while the child still runs. Its pid ends the loop once it is reaped, and
        // so does -1 when there is no such child to wait for.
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
        // One deadline for the whole line. The time left is worked out anew in each round, so
        // output arriving in small pieces or interrupted waits can't stretch the 10 s.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text;
        for (;;) {
            const std::size_t newline = text.find('\n');
            if (newline != std::string::npos) {
                // Whatever arrived after the newline in the same read is dropped; later output
                // stays unread in the pipe.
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
            // revents is still 0 after a timeout and after a wait cut short by a signal. Going
            // round again lets the deadline check above tell the two apart.
            if (pfd.revents == 0) continue;
            char buffer[512];
            const ssize_t n = read(m_fromSim, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // A result of 0 is end of file: every write end is closed. That works because
            // StartSimulator closes its own copy of the write end right after the spawn.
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

// The symbolic name for the errors that opening a port tends to give. Any other code, 0 included,
// gives an empty string and not a null pointer, so the result can be assigned to a std::string.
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
        case ECONNREFUSED:
            return "ECONNREFUSED";
        case ETIMEDOUT:
            return "ETIMEDOUT";
        case ECONNRESET:
            return "ECONNRESET";
        case EPROTONOSUPPORT:
            return "EPROTONOSUPPORT";
        default:
            return "";
    }
}

// The processes other than this one that have device open.
std::vector<ProcessHolding> Holders(const std::string& device) {
    std::vector<ProcessHolding> holders;
    char resolved[4096];
    // The links in /proc/<pid>/fd show real paths, so a by-id link must be resolved first or it
    // would match nothing. A device that does not exist has no holders.
    if (!realpath(device.c_str(), resolved)) return holders;
    const std::string target = resolved;
    DIR* proc = opendir("/proc");
    if (!proc) return holders;
    const std::string self = std::to_string(getpid());
    while (const dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        // Only all-digit names in /proc are processes. This process is left out, so its own open
        // descriptor is not reported as a holder.
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds) continue;  // another user's process: not ours to read
        bool holds = false;
        while (const dirent* fd = readdir(fds)) {
            char link[4096];
            const ssize_t n = readlink((fdDir + "/" + fd->d_name).c_str(), link, sizeof link - 1);
            // The entries "." and ".." are not links, so readlink fails on them and n > 0 skips
            // them. A process with the device open twice still counts once.
            if (n > 0 && target == std::string(link, static_cast<std::size_t>(n))) holds = true;
        }
        closedir(fds);
        if (!holds) continue;
        ProcessHolding holder;
        holder.pid = std::atoll(pid.c_str());
        std::ifstream comm("/proc/" + pid + "/comm");
        // The kernel cuts this name to 15 characters. "orvo-sim" fits whole, which the comparison
        // in DescribeOpenFailure depends on.
        std::getline(comm, holder.name);
        holders.push_back(holder);
    }
    closedir(proc);
    std::sort(holders.begin(), holders.end(),
              [](const ProcessHolding& a, const ProcessHolding& b) { return a.pid < b.pid; });
    return holders;
}

// "1234 (minicom), 5678 (orvoctl)"
std::string DeviceHolders(const std::string& device) {
    // Empty both when nobody holds the device and when the holders' descriptors can't be read, so
    // an empty text does not prove that the device is free.
    std::string text;
    for (const ProcessHolding& holder : Holders(device)) {
        if (!text.empty()) text += ", ";
        text += std::to_string(holder.pid) + (holder.name.empty() ? std::string() : " (" + holder.name + ")");
    }
    return text;
}

// A user id without an entry in the user database, as in some containers, is shown as its number.
std::string UserName() {
    if (const passwd* user = getpwuid(getuid())) return user->pw_name;
    return std::to_string(getuid());
}

// posix_spawn's result (0 or an error number) for the program with these arguments after its name.
int Spawn(const std::string& program, const std::vector<std::string>& args,
          const posix_spawn_file_actions_t& actions, const posix_spawnattr_t& attributes, pid_t& pid) {
    // The strings must all be in place before their addresses are taken: argv points into them,
    // and a later insertion could move them and leave the pointers dangling.
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so program has to be a path. Passing environ hands on the
    // variables set through SetLibraryVariable.
    return posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
}

}  // namespace

// Must be called straight after the failed open, since its input besides the name is errno, and
// almost any library call in between may change that. Codes without a case of their own get a name
// and reason but an empty hint.
OpenFailure DescribeOpenFailure(const std::string& name) {
    OpenFailure failure;
    // Saved before anything else, because the string work and system calls below may overwrite
    // errno.
    failure.code = errno;
    // A port name may carry options after '?', and be a URL rather than a device.
    const std::string device = name.substr(0, name.find('?'));
    // rfind with position 0 tests for a prefix: it can match only at the start of the string.
    const bool network = device.rfind("tcp://", 0) == 0 || device.rfind("rfc2217://", 0) == 0;
    failure.name = ErrnoName(failure.code);
    // A code of 0 means the open failed without a system error; strerror would then call it a
    // success, so a fixed text is used.
    failure.reason = failure.code ? std::strerror(failure.code) : "the device refused to open";
    switch (failure.code) {
        case ENOENT:
            failure.hint = network ? "the host name does not resolve"
                                   : "no such device; orvoctl ports lists the serial devices on this machine";
            break;
        case ECONNREFUSED:
        case ETIMEDOUT:
        case ECONNRESET:
            failure.hint = "no serial device server answers at " + device;
            break;
        case EPROTONOSUPPORT:
            failure.hint = "the server at " + device + " refuses RFC 2217; try tcp:// for a raw port";
            break;
        case EACCES:
        case EPERM: {
            struct stat info {};
            std::string group;
            // Group 0 is passed over on purpose: the advice for a named group is to join it, and
            // that should not be given for root's group. The empty name then selects the udev
            // advice.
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
            // An exclusive claim (TIOCEXCL) lasts until the last holder closes the line. The
            // simulator keeps its pseudo-terminal open and clears the claim of a client that was
            // killed before the next open, so with the simulator alone among the holders the
            // claim is one it is about to clear; with others, one of them holds the line alone.
            const std::vector<ProcessHolding> holding = Holders(device);
            // The size is tested first, so holding[0] is read only when it exists. The hint
            // further down that prints its pid relies on the same test.
            const bool simulatorAlone = holding.size() == 1 && holding[0].name == "orvo-sim";
            const std::string holders = DeviceHolders(device);
            // The scan skips processes whose descriptors this user may not read, so EBUSY with no
            // holder found is an expected case and has its own wording.
            if (holders.empty()) {
                failure.hint = "another process holds " + device +
                               ", or a program that claimed it alone (TIOCEXCL) and was killed leaves that "
                               "claim until every holder has closed it";
            } else if (simulatorAlone) {
                failure.hint = device + " is held by the simulator (process " +
                               std::to_string(holding[0].pid) +
                               "), and a program that claimed it alone (TIOCEXCL) has just ended: the "
                               "simulator clears that claim in a moment; try again";
            } else {
                failure.hint = device + " is held by process " + holders +
                               "; a program among them has claimed it alone (TIOCEXCL) until it closes it";
            }
            break;
        }
        case ENOTTY:
            // The driver knows no kernel RS-485 mode: USB adapters switch direction themselves.
            failure.hint = name.find("rs485=on") != std::string::npos
                               ? "no kernel RS-485 mode on this driver; the adapter must switch direction "
                                 "by itself (leave out rs485=on)"
                               : device + " is not a terminal device, so no serial port";
            break;
        case EISDIR:
            failure.hint = device + " is a directory, not a device";
            break;
        case EINVAL:
            // Only a name with a scheme or options can be at fault itself. For a plain path such
            // as /dev/ttyUSB0 the hint names just the line settings.
            failure.hint = name.find("://") != std::string::npos || name.find('?') != std::string::npos
                               ? "the port name or one of its options is not understood, or the "
                                 "device refuses 8N1 at this baud rate (the README lists the options)"
                               : "the device refuses 8N1 at this baud rate";
            break;
        default:
            break;
    }
    return failure;
}

// The library asks the driver for low latency at open, which takes FTDI's timer to 1 ms.
int AdapterLatencyMs() {
    return 0;
}

bool StderrIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

// Routes Ctrl-C and a termination request to the same flag. After this neither signal ends the
// program by itself, so long loops have to check Interrupted().
void InstallInterruptHandler() {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

bool Interrupted() {
    return g_interrupted != 0;
}

// Port 3 with /dev/ttyUSB0 sets ORVO_COM3=/dev/ttyUSB0, the variable PortDeviceName looks up for
// the same number.
bool MapPortToDevice(int nPortNum, const std::string& device) {
    return SetLibraryVariable("ORVO_COM" + std::to_string(nPortNum), device);
}

bool SetLibraryVariable(const std::string& name, const std::string& value) {
    // The 1 lets a new value replace one already set, so a later mapping of the same port wins
    // over one inherited from the shell.
    return setenv(name.c_str(), value.c_str(), 1) == 0;
}

// A mapping in the environment comes first. Without one the number counts from 1 while the kernel
// counts from 0, so port 1 is /dev/ttyS0 and port 3 is /dev/ttyS2.
std::string PortDeviceName(int nPortNum) {
    if (const char* device = std::getenv(("ORVO_COM" + std::to_string(nPortNum)).c_str())) return device;
    return "/dev/ttyS" + std::to_string(nPortNum - 1);
}

// Returns the programs that can be run, in order of search: beside this executable, the build
// tree, the built-in default, then the PATH folders. One program can appear twice if two of these
// lead to it.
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
        // The test is <= so that an empty last entry is still seen. With "/usr/bin:" the colon is
        // at 8, start becomes 9, which equals the size, and the last round yields an empty entry.
        while (start <= list.size()) {
            const std::size_t colon = list.find(':', start);
            const std::string entry = list.substr(start, colon == std::string::npos ? colon : colon - start);
            // An empty PATH entry means the current folder by POSIX convention, hence ".".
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

// Starts a simulator tied to the returned object and waits until it has named its device. On
// failure the result is null, and the pipes and any started process have been cleaned up.
std::unique_ptr<SimulatorProcess> StartSimulator(const std::string& program,
                                                 const std::vector<std::string>& args, std::string& error) {
    int toSim[2];
    int fromSim[2];
    // Close-on-exec keeps the original descriptors out of the simulator. If it inherited the write
    // end of its own input, it would never see that input end, and the destructor's close would
    // not stop it.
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
    // A descriptor made by dup2 does not carry the close-on-exec flag, so the copies on standard
    // input and output survive into the new program while the originals close.
    posix_spawn_file_actions_adddup2(&actions, toSim[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromSim[1], STDOUT_FILENO);
    // A process group of its own keeps the terminal's Ctrl-C away from the simulator.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    pid_t pid = -1;
    const int rc = Spawn(program, args, actions, attributes, pid);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // These two ends now belong to the child. Keeping fromSim[1] open here would stop ReadDevice
    // from noticing that the simulator has died.
    close(toSim[0]);
    close(fromSim[1]);
    if (rc != 0) {
        // posix_spawn returns the error number instead of setting errno, so the message is made
        // from rc.
        error = program + ": " + std::strerror(rc);
        close(toSim[1]);
        close(fromSim[0]);
        return nullptr;
    }
    // A simulator that is gone must not kill the tool through a write on its pipe.
    std::signal(SIGPIPE, SIG_IGN);
    // From here the object owns the process and both descriptors. If ReadDevice fails, leaving the
    // function destroys it, which closes the pipes and reaps the child.
    auto simulator = std::make_unique<PosixSimulator>(pid, toSim[1], fromSim[0]);
    if (!simulator->ReadDevice(error)) return nullptr;
    return simulator;
}

// ---- a simulator that outlives one command ------------------------------------------------------

namespace {

// The start time in /proc/<pid>/stat (field 22), and whether the process has ended as a zombie.
bool ReadProcessStat(long long pid, long long& startTime, bool& zombie) {
    // The file is gone once the process has ended and been reaped, so a failed read means that
    // there is no such process.
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text)) return false;
    // The name in parentheses may hold spaces: fields are counted after its closing one.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    // Counting restarts after the name: in "1234 (my sim) S 1 ..." the first field read here is S,
    // which is field 3.
    fields >> state;
    std::string field;
    // Skips fields 4 to 21, eighteen of them, so that the next one read is field 22.
    for (int i = 4; i < 22 && fields >> field; ++i) {
    }
    if (!(fields >> startTime)) return false;
    // A zombie still has its entry in /proc until its parent reaps it, so the entry's existence
    // alone does not show that the process runs.
    zombie = state == "Z" || state == "X";
    return true;
}

// A missing file and an empty one both give an empty string. StartDetachedSimulator relies on this
// while the log has no text yet.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

// Starts a simulator that goes on after this program exits, then polls its log until the device
// and control port appear. On success process holds the pid and start time that ProcessRuns and
// EndProcess need. On failure the child has ended and been reaped, or was never started.
bool StartDetachedSimulator(const std::string& program, const std::vector<std::string>& args,
                            const std::string& logPath, ProcessId& process, std::string& device,
                            int& controlPort, std::string& error) {
    // The simulator holds both ends of its control pipe, so that its input never ends and it runs
    // until it is signalled.
    int keep[2];
    // Plain pipe, without close-on-exec: the write end must pass into the simulator, unlike in
    // StartSimulator.
    if (pipe(keep) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, keep[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, keep[0]);
    // Output goes to a file because no reader will remain at a pipe once this program exits.
    // O_TRUNC removes the lines of an earlier run, which the loop below would otherwise take for
    // this one's.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Errors share the log, so the message for a simulator that ends at once can quote what it
    // printed.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // A session of its own: no terminal whose hang-up or Ctrl-C would reach it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A signal that is ignored stays ignored across exec, and StartSimulator ignores SIGPIPE for
    // this whole process. Resetting these four gives the simulator default handling whatever this
    // program has set.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without its flag an attribute has no effect: the signal set above counts only because of
    // POSIX_SPAWN_SETSIGDEF.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> withControl = args;
    withControl.insert(withControl.end(), {"--control-port", "0"});
    pid_t pid = -1;
    const int rc = Spawn(program, withControl, actions, attributes, pid);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // With both copies closed here, the simulator alone holds the pipe, and this program's exit
    // changes nothing for it.
    close(keep[0]);
    close(keep[1]);
    if (rc != 0) {
        error = program + ": " + std::strerror(rc);
        return false;
    }
    process.pid = pid;
    // Its first lines: the device, then the control channel's port.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // The log is read from the start each round, since the two lines may arrive separately.
        // The leading '/' tells a device path from an error message on the first line.
        const std::string log = ReadWholeFile(logPath);
        std::istringstream lines(log);
        std::string first, second;
        if (std::getline(lines, first) && std::getline(lines, second) &&
            second.rfind("control-port ", 0) == 0 && !first.empty() && first[0] == '/') {
            device = first;
            // 13 is the length of "control-port ", so "control-port 40123" gives 40123.
            controlPort = std::atoi(second.c_str() + 13);
            bool zombie = false;
            if (!ReadProcessStat(pid, process.startTime, zombie) || zombie) break;
            return true;
        }
        int status = 0;
        // The pid comes back only when the child has ended, and this call reaps it as well.
        // Checking after the log lets a message printed just before the end be quoted.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            error = "orvo-sim ended at once" + (log.empty() ? std::string() : ": " + log);
            while (!error.empty() && error.back() == '\n') error.pop_back();
            return false;
        }
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error = "orvo-sim announced no device within 10 s (its output is in " + logPath + ")";
    // A simulator that can't be reported to the caller must not be left running, since nobody
    // would know its pid to stop it.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

// True only for the very process that was recorded. Pids are reused: if 4321 was saved with start
// time 88000 and now shows 99500, it is another process and the answer is false.
bool ProcessRuns(const ProcessId& process) {
    long long startTime = 0;
    bool zombie = false;
    return process.pid > 0 && ReadProcessStat(process.pid, startTime, zombie) && !zombie &&
           startTime == process.startTime;
}

// Asks with SIGTERM, waits up to 5 s, then uses SIGKILL and waits again. True means that the
// process no longer runs, including when it had ended before the call; false means it outlasted
// both waits.
bool EndProcess(const ProcessId& process) {
    const auto endedWithin = [&](std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (ProcessRuns(process)) {
            // Our own child is reaped here; any other is its parent's to reap.
            waitpid(static_cast<pid_t>(process.pid), nullptr, WNOHANG);
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    // Has to come before the first kill. It keeps the signal from a stranger that was given the
    // same pid, and it rejects pids of 0 and below, which kill would take as a group of processes.
    if (!ProcessRuns(process)) return true;
    kill(static_cast<pid_t>(process.pid), SIGTERM);
    if (endedWithin(std::chrono::seconds(5))) return true;
    kill(static_cast<pid_t>(process.pid), SIGKILL);
    return endedWithin(std::chrono::seconds(5));
}

// The folder comes from ORVO_SIM_DIR, then XDG_RUNTIME_DIR, then a name in /tmp made from the user
// id. A variable that is set but empty counts as unset. An empty result means no usable folder, so
// callers must check it before building paths.
std::string SimulatorStateDir(bool create) {
    std::string dir;
    if (const char* named = std::getenv("ORVO_SIM_DIR"); named && *named) {
        dir = named;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        dir = std::string(runtime) + "/orvoctl";
    } else {
        dir = "/tmp/orvoctl-" + std::to_string(getuid());
    }
    // The result is not needed: an existing folder is fine, and any other failure shows in the
    // lstat below. Only the last folder is made, so its parent must exist.
    if (create) mkdir(dir.c_str(), 0700);
    // A shared folder such as /tmp lets others make the name first: use only our own folder.
    struct stat info {};
    // lstat looks at the name itself, so a symbolic link is refused even when it leads to a folder
    // of this user.
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) return {};
    return dir;
}

// Sends one line to the simulator's control port and returns the one-line answer without its
// newline. An answer may itself be empty, so error is what tells a failure from an empty reply.
std::string AskControlChannel(int port, const std::string& line, std::string& error) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    const std::string request = line + "\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return in place of SIGPIPE,
    // so this works whether or not StartSimulator has run. A partly sent request counts as a
    // failure too.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        error = "control channel on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return {};
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        // Checked before each wait, so an answer that arrived whole is returned at once, even at
        // the deadline. Text after the first newline is dropped.
        if (const std::size_t newline = answer.find('\n'); newline != std::string::npos) {
            answer.resize(newline);
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
            error = "no answer on the control channel within 5 s";
            answer.clear();
            break;
        }
        char buffer[512];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // A connection closed in the middle of a line gives no answer at all: the part received so
        // far is cleared, so the caller never gets a cut-off reply.
        if (n <= 0) {
            error = "the control channel closed without an answer";
            answer.clear();
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

// ---- finding ports ------------------------------------------------------------------------------

namespace {

// Reads one-line attribute files such as those in /sys. A missing file gives an empty string, so
// optional attributes need no separate check.
std::string FirstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// The absolute path with all links followed, or empty when the path does not exist. Two failed
// lookups are both empty and would compare equal, so callers rule out the empty case first.
std::string Resolved(const std::string& path) {
    char resolved[4096];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Names only, without the folder. The dot check drops "." and ".." along with hidden files, and a
// folder that can't be opened gives an empty list. Sorting makes results independent of the order
// readdir returns.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* folder = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(folder))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(folder);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Serial lines by their kernel names: ttyS, ttyUSB, ttyACM, ttyAMA, ... but not the virtual
// consoles (tty1), which are the letters "tty" and a number alone.
bool SerialName(const std::string& name) {
    // "ttyS0" has a letter at index 3 and passes; "tty1" has a digit there and fails; plain "tty"
    // is too short to have that index.
    if (name.rfind("tty", 0) != 0 || name.size() < 4) return false;
    // isalpha is undefined for negative values, which a plain char can hold, hence the cast.
    return std::isalpha(static_cast<unsigned char>(name[3])) != 0;
}

// ttyS2 before ttyS10.
bool NaturalLess(const std::string& a, const std::string& b) {
    const auto split = [](const std::string& text) {
        // The start of the trailing digits. For a name of digits alone find_last_not_of gives
        // npos, and adding 1 wraps it to 0, so the whole name is the number.
        const std::size_t digits = text.find_last_not_of("0123456789") + 1;
        // "ttyS10" becomes ("ttyS", 10) and "ttyS2" becomes ("ttyS", 2), so the numbers are
        // compared as numbers. A name without digits gets -1 and comes before its numbered forms.
        return std::make_pair(text.substr(0, digits),
                              digits < text.size() ? std::atoll(text.c_str() + digits) : -1LL);
    };
    return split(a) < split(b);
}

// ftdi_sio shows the timer on the usb-serial port, which the tty's device link points to.
int LatencyOf(const std::string& sysDir) {
    const std::string text = FirstLine(sysDir + "/device/latency_timer");
    // -1 stands for no timer: the file is missing or does not hold a plain number. Callers can
    // thus tell it from a timer of 0.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::atoi(text.c_str());
}

}  // namespace

// Finds the kernel name behind device and reads its timer in milliseconds. The result is -1 for a
// URL, for a path that doesn't resolve, and for a device without a timer.
int LatencyTimerMs(const std::string& device, std::string* file, const std::string& devRoot,
                   const std::string& sysRoot) {
    const std::string path = device.substr(0, device.find('?'));
    if (path.find("://") != std::string::npos) return -1;
    // The kernel's name of the device: the entry of devRoot that is the same file (a by-id link
    // resolves to it).
    const std::string resolved = Resolved(path);
    if (resolved.empty()) return -1;
    for (const std::string& name : Entries(devRoot))
        if (SerialName(name) && Resolved(devRoot + "/" + name) == resolved) {
            // Set as soon as the device is matched, before the timer is read, so the path may name
            // a file that does not exist. When no device matches, *file keeps its old value.
            if (file) *file = sysRoot + "/class/tty/" + name + "/device/latency_timer";
            return LatencyOf(sysRoot + "/class/tty/" + name);
        }
    return -1;
}

// Starts from the kernel's list in sysRoot and keeps the names that have hardware and a node in
// devRoot. Both roots are parameters, so the scan can run on any pair of folders laid out the same
// way.
std::vector<SerialPortInfo> ListSerialPorts(const std::string& devRoot, const std::string& sysRoot) {
    std::vector<SerialPortInfo> ports;
    const std::string classDir = sysRoot + "/class/tty";
    std::vector<std::string> names = Entries(classDir);
    // Entries sorts by plain text, which puts ttyS10 before ttyS2, so the names are put in numeric
    // order here.
    std::sort(names.begin(), names.end(), NaturalLess);
    // by-id names say which adapter a device is; by-path names where it is plugged in.
    std::vector<std::pair<std::string, std::string>> links;  // link, the device it resolves to
    // Resolved once, before the ports are walked, instead of again for each port. With by-id
    // first, a port's aliases list those names before the by-path ones.
    for (const char* folder : {"/serial/by-id", "/serial/by-path"})
        for (const std::string& name : Entries(devRoot + folder)) {
            const std::string link = devRoot + folder + "/" + name;
            links.emplace_back(link, Resolved(link));
        }
    for (const std::string& name : names) {
        if (!SerialName(name)) continue;
        const std::string sysDir = classDir + "/" + name;
        const std::string hardware = Resolved(sysDir + "/device");
        if (hardware.empty()) continue;  // no hardware behind it: a virtual terminal
        // The kernel keeps ttyS placeholders for UARTs that are not there; their type is 0.
        if (name.rfind("ttyS", 0) == 0 && FirstLine(sysDir + "/type") == "0") continue;
        SerialPortInfo port;
        port.device = devRoot + "/" + name;
        struct stat info {};
        // The kernel can list a line that has no node in devRoot; there would be nothing to open,
        // so it is left out.
        if (stat(port.device.c_str(), &info) != 0) continue;
        const std::string resolved = Resolved(port.device);
        for (const auto& [link, target] : links)
            if (!target.empty() && target == resolved) port.aliases.push_back(link);
        const std::string driver = Resolved(sysDir + "/device/driver");
        // The last part of the driver's path: .../drivers/ftdi_sio gives ftdi_sio. With no driver
        // link the string is empty, npos + 1 is 0, and the name stays empty.
        port.driver = driver.substr(driver.rfind('/') + 1);
        // The USB device is the nearest folder above the interface that has vendor and product ids.
        const std::string sysTop = Resolved(sysRoot);
        // Climbs one folder at a time: from .../1-2/1-2:1.0/ttyUSB0 past 1-2:1.0 to 1-2, where
        // idVendor lies. It stops at the top of sysRoot, so a port that is not on USB ends with
        // these fields empty.
        for (std::string dir = hardware; dir.size() > sysTop.size() && dir.find('/') != std::string::npos;
             dir = dir.substr(0, dir.rfind('/'))) {
            if (access((dir + "/idVendor").c_str(), R_OK) != 0) continue;
            port.vendorId = FirstLine(dir + "/idVendor");
            port.productId = FirstLine(dir + "/idProduct");
            port.manufacturer = FirstLine(dir + "/manufacturer");
            port.product = FirstLine(dir + "/product");
            port.serial = FirstLine(dir + "/serial");
            break;
        }
        // Tests the permissions alone. A port may be openable by this measure and still be busy,
        // which the holders show.
        port.mayOpen = access(port.device.c_str(), R_OK | W_OK) == 0;
        port.holders = Holders(port.device);
        port.latencyTimerMs = LatencyOf(sysDir);
        ports.push_back(port);
    }
    return ports;
}

// Swaps a kernel name, which can change when adapters are plugged in again, for its by-id link,
// keeping any options: /dev/ttyUSB0?rs485=on becomes the link followed by ?rs485=on. Without a
// matching link the name comes back unchanged.
std::string StableDeviceName(const std::string& device, const std::string& devRoot) {
    const std::size_t options = device.find('?');
    const std::string path = device.substr(0, options);
    const std::string suffix = options == std::string::npos ? std::string() : device.substr(options);
    const std::string byId = devRoot + "/serial/by-id/";
    // A URL has no file to resolve, and a name already under by-id is in the wanted form.
    if (path.find("://") != std::string::npos || path.rfind(byId, 0) == 0) return device;
    const std::string resolved = Resolved(path);
    if (resolved.empty()) return device;
    // The entries are sorted, so a device with several by-id links gets the same one on every
    // call.
    for (const std::string& name : Entries(byId))
        if (Resolved(byId + name) == resolved) return byId + name + suffix;
    return device;
}

}  // namespace orvoctl
