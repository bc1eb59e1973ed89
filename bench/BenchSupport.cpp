/*
 * Gives benchmarks a nine-byte exchange over a terminal made of bare system calls, a child process
 * that answers it, readings of this process's own CPU, memory and threads, and the text of result
 * rows. Responder starts the child and collects its device paths; RawPort opens such a path and
 * RoundTrip runs the exchange. Usage and the thread counters are running totals, so a cost is the
 * difference of two readings. Failures show in the result (a closed port, no devices, NaN, 0, -1
 * or false), so test it before using a figure.
 */
#include "BenchSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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

#include "TestFrame.h"

namespace orvobench {

namespace {

// termios takes speed codes, not bit rates. B0 marks a rate outside the table, and RawPort refuses
// to open with it.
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

// m_fd is set only once the settings are in force, so Ok() means a configured port. Until then the
// destructor knows nothing of fd, which is why the failing paths close it here.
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
    // With both at zero, read returns at once with whatever has arrived; the waiting is left to
    // poll in RoundTrip.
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

// Drops input only, so a late reply is not taken for the start of the next one; output still
// queued stays.
void RawPort::Flush() {
    if (m_fd >= 0) tcflush(m_fd, TCIFLUSH);
}

// Both buffers must hold nine bytes. On a port that did not open, the first write fails and the
// result is false.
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
        // The second is allowed per wait, not per reply: each piece that arrives starts a new one.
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

namespace {

// The port count goes last, after the flags: one port with --timing gives "program --timing 1".
orvotest::ChildOptions ResponderOptions(const std::string& program, int ports,
                                        const std::vector<std::string>& flags) {
    orvotest::ChildOptions options;
    options.argv = {program};
    options.argv.insert(options.argv.end(), flags.begin(), flags.end());
    options.argv.push_back(std::to_string(ports));
    return options;
}

}  // namespace

Responder::Responder(const std::string& program, int ports, const std::vector<std::string>& flags)
    : m_child(ResponderOptions(program, ports, flags)) {
    // Its device paths, one a line, then "ready"; a generous deadline for a loaded machine.
    std::vector<std::string> devices;
    const auto end = Clock::now() + std::chrono::seconds(30);
    // The end is fixed once and each read gets only the time left, so many lines cannot stretch
    // the wait beyond it.
    while (const std::optional<std::string> line =
               m_child.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))) {
        if (*line != "ready") {
            devices.push_back(*line);
            continue;
        }
        // Devices are kept only if exactly one path per port came before "ready"; otherwise the
        // list stays empty and Started() is false.
        if (static_cast<int>(devices.size()) == ports) m_devices = devices;
        break;
    }
}

// The end of its standard input ends it: ChildProcess closes it, waits and reaps.
Responder::~Responder() = default;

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

// The switch counts are unsigned, so the argument must be the earlier reading or they wrap around.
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
    const orvotest::Frame f = orvotest::MakeFrame(1, 6, 1, 0, 0);
    std::copy(f.begin(), f.end(), frame);
}

double Percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return std::nan("");
    // The index is cut down to a whole number and held at the last sample: ten samples at 0.5 give
    // index 5, and at 1.0 index 9 instead of 10.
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

// The list must be sorted, as ThreadIds returns it, for the binary search. If several threads are
// new, the lowest id wins; -1 means none.
pid_t NewThread(const std::vector<pid_t>& before) {
    for (const pid_t id : ThreadIds())
        if (!std::binary_search(before.begin(), before.end(), id)) return id;
    return -1;
}

// Returns false and leaves counters untouched when the thread's status cannot be opened, for
// example because it has ended. Without schedstat, cpuNs stays 0 and the result is still true.
bool ReadThreadCounters(pid_t tid, ThreadCounters& counters) {
    const std::string base = "/proc/self/task/" + std::to_string(tid);
    std::ifstream status(base + "/status");
    if (!status) return false;
    counters = ThreadCounters{};
    std::string line;
    while (std::getline(status, line)) {
        unsigned long long v = 0;
        // sscanf matches from the start of the line, so this pattern does not also catch the
        // nonvoluntary line and nothing is added twice.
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

// statm counts in pages, and the second number is the resident part: 2,500 pages of 4,096 bytes
// make 10,240,000.
uint64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    unsigned long long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Text beyond 511 characters is cut off, which bounds every cell built with it.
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
