// What the Linux benchmarks share: the simulator in its own process, the raw terminal that gives
// the floor, timing, medians, the reader thread's counters in /proc, and the table rows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SimProcess.h"

namespace orvobench {

using Clock = std::chrono::steady_clock;

inline double ElapsedUs(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// orvo-sim in a process of its own on a new pseudo-terminal, driven over its standard input, from
// the harness that the tests use too (testkit/).
using Sim = orvotest::SimProcess;

// The floor: the terminal opened and used with plain system calls, as a host without the
// library would use it.
class RawPort {
  public:
    RawPort(const std::string& device, int baud);
    ~RawPort();
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;

    bool Ok() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    // Write the frame, then poll and read until nine bytes came back: true when they did.
    bool RoundTrip(const uint8_t* frame, uint8_t* reply);
    // Drops whatever input is waiting.
    void Flush();

  private:
    int m_fd = -1;
};

// The GetActualPos frame for module 1: command 6, axis parameter 1.
void ActualPosFrame(uint8_t* frame);

// The floor's module: bench/orvo_responder.c in a process of its own, one pseudo-terminal per
// port, answering each request with a fixed reply (with --timing, after the wire time).
class Responder {
  public:
    Responder(const std::string& program, int ports, const std::vector<std::string>& flags);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    bool Started() const { return !m_devices.empty(); }
    const std::string& Device(size_t port) const { return m_devices.at(port); }
    pid_t Pid() const { return m_child.Pid(); }

  private:
    orvotest::ChildProcess m_child;
    std::vector<std::string> m_devices;
};

// What this process used so far, every thread included (getrusage RUSAGE_SELF).
struct Usage {
    double cpuUs = 0;          // user and system time
    uint64_t voluntary = 0;    // voluntary context switches: sleeps that ended in a wake-up
    uint64_t involuntary = 0;  // preemptions
    static Usage Now();
    Usage operator-(const Usage& earlier) const;
};

// Virtual memory of this process in bytes (VmSize of /proc/self/status).
uint64_t VirtualBytes();

// Medians and spread of a set of samples.
double Median(std::vector<double> samples);
double Percentile(std::vector<double> samples, double fraction);

// The reader thread of a port: the thread that appeared in this process while the port opened.
std::vector<pid_t> ThreadIds();
pid_t NewThread(const std::vector<pid_t>& before);

struct ThreadCounters {
    uint64_t switches = 0;  // voluntary and involuntary context switches
    uint64_t cpuNs = 0;     // time on a CPU
    char state = '?';       // R, S, D, ...
};
bool ReadThreadCounters(pid_t tid, ThreadCounters& counters);
// Resident memory of this process in bytes.
uint64_t ResidentBytes();

// Waits for a condition, checking it about every poll interval, up to the deadline. Returns its
// last value.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds deadline, std::chrono::microseconds every) {
    const auto end = Clock::now() + deadline;
    while (!pred()) {
        if (Clock::now() >= end) return pred();
        std::this_thread::sleep_for(every);
    }
    return true;
}

// A row of the results table, printed as Markdown on stdout; details go to stderr.
struct Row {
    std::string item;      // the item's name: "roundtrip", "cpu", ...
    std::string what;      // what was measured
    std::string measured;  // its absolute figure
    std::string baseline;  // the baseline and its absolute figure
    std::string ratio;     // measured / baseline, as a text
    std::string target;    // "≤ 1.2" or "" for informative figures
    std::string verdict;   // "met", "missed", "informative"
};
void PrintRow(const Row& row);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Us(double us);  // "52.3 µs" or "18.80 ms"

}  // namespace orvobench
