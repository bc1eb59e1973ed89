#include "BenchSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace orvobench {

namespace {

speed_t SpeedCode(int baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        default:
            return B0;
    }
}

}  // namespace

RawPort::RawPort(const std::string& device, int baud) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    termios tio{};
    const speed_t speed = SpeedCode(baud);
    if (tcgetattr(fd, &tio) != 0 || speed == B0) {
        close(fd);
        return;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return;
    }
    tcflush(fd, TCIOFLUSH);
    m_fd = fd;
}

RawPort::~RawPort() {
    if (m_fd >= 0) close(m_fd);
}

void RawPort::Flush() {
    if (m_fd >= 0) tcflush(m_fd, TCIFLUSH);
}

bool RawPort::RoundTrip(const uint8_t* frame, uint8_t* reply) {
    int done = 0;
    while (done < 9) {
        const ssize_t n = write(m_fd, frame + done, static_cast<size_t>(9 - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd pfd{m_fd, POLLOUT, 0};
            if (poll(&pfd, 1, 1000) > 0) continue;
        }
        return false;
    }
    int got = 0;
    while (got < 9) {
        pollfd pfd{m_fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = read(m_fd, reply + got, static_cast<size_t>(9 - got));
        if (n > 0)
            got += static_cast<int>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
    }
    return true;
}

Responder::Responder(const std::string& program, int ports, const std::vector<std::string>& flags) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {program};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(std::to_string(ports));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_toResponder = in[1];
    if (rc != 0) {
        m_pid = -1;
        close(out[0]);
        return;
    }
    // Its device paths, one a line, then "ready"; a generous deadline for a loaded machine.
    std::string text;
    const auto end = Clock::now() + std::chrono::seconds(30);
    std::vector<std::string> devices;
    while (Clock::now() < end) {
        pollfd pfd{out[0], POLLIN, 0};
        if (poll(&pfd, 1, 1000) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        size_t nl;
        bool ready = false;
        while ((nl = text.find('\n')) != std::string::npos) {
            const std::string line = text.substr(0, nl);
            text.erase(0, nl + 1);
            if (line == "ready")
                ready = true;
            else
                devices.push_back(line);
        }
        if (ready) {
            if (static_cast<int>(devices.size()) == ports) m_devices = devices;
            break;
        }
    }
    close(out[0]);
}

Responder::~Responder() {
    if (m_toResponder >= 0) close(m_toResponder);  // end of its standard input: it exits
    if (m_pid > 0) {
        int status = 0;
        const bool ended = WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                   std::chrono::milliseconds(10000), std::chrono::microseconds(1000));
        if (!ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
    }
}

Usage Usage::Now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    Usage u;
    u.cpuUs = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    u.voluntary = static_cast<uint64_t>(ru.ru_nvcsw);
    u.involuntary = static_cast<uint64_t>(ru.ru_nivcsw);
    return u;
}

Usage Usage::operator-(const Usage& earlier) const {
    Usage d;
    d.cpuUs = cpuUs - earlier.cpuUs;
    d.voluntary = voluntary - earlier.voluntary;
    d.involuntary = involuntary - earlier.involuntary;
    return d;
}

uint64_t VirtualBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        unsigned long long kib = 0;
        if (std::sscanf(line.c_str(), "VmSize: %llu kB", &kib) == 1) return kib * 1024;
    }
    return 0;
}

void ActualPosFrame(uint8_t* frame) {
    const uint8_t bytes[8] = {1, 6, 1, 0, 0, 0, 0, 0};
    unsigned sum = 0;
    for (int i = 0; i < 8; ++i) {
        frame[i] = bytes[i];
        sum += bytes[i];
    }
    frame[8] = static_cast<uint8_t>(sum);
}

double Percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return std::nan("");
    const size_t k =
        std::min(samples.size() - 1, static_cast<size_t>(fraction * static_cast<double>(samples.size())));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
    return samples[k];
}

double Median(std::vector<double> samples) {
    if (samples.empty()) return std::nan("");
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

std::vector<pid_t> ThreadIds() {
    std::vector<pid_t> ids;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return ids;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(dir);
    std::sort(ids.begin(), ids.end());
    return ids;
}

pid_t NewThread(const std::vector<pid_t>& before) {
    for (const pid_t id : ThreadIds())
        if (!std::binary_search(before.begin(), before.end(), id)) return id;
    return -1;
}

bool ReadThreadCounters(pid_t tid, ThreadCounters& counters) {
    const std::string base = "/proc/self/task/" + std::to_string(tid);
    std::ifstream status(base + "/status");
    if (!status) return false;
    counters = ThreadCounters{};
    std::string line;
    while (std::getline(status, line)) {
        unsigned long long v = 0;
        if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %llu", &v) == 1) counters.switches += v;
        if (std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %llu", &v) == 1) counters.switches += v;
        if (line.rfind("State:", 0) == 0) {
            const size_t at = line.find_first_not_of(" \t", 6);
            if (at != std::string::npos) counters.state = line[at];
        }
    }
    std::ifstream sched(base + "/schedstat");
    unsigned long long onCpu = 0;
    if (sched >> onCpu) counters.cpuNs = onCpu;
    return true;
}

uint64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    unsigned long long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

std::string Format(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

std::string Us(double us) {
    if (us >= 10000) return Format("%.2f ms", us / 1000);
    if (us >= 1000) return Format("%.3f ms", us / 1000);
    return Format("%.1f µs", us);
}

void PrintRow(const Row& row) {
    std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", row.item.c_str(), row.what.c_str(),
                row.measured.c_str(), row.baseline.c_str(), row.ratio.c_str(),
                row.target.empty() ? "—" : row.target.c_str(), row.verdict.c_str());
    std::fflush(stdout);
}

}  // namespace orvobench
