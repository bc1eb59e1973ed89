// What orvo-bench's items share: the options, the ways of doing round trips (the floor, the
// library, libmodbus and the pyserial peer), a thread's wake-ups, ratios taken round by round,
// and each item by its name. One file per subject holds the items: latency_bench.cpp,
// status_bench.cpp, throughput_bench.cpp, waiting_bench.cpp, memory_bench.cpp, cpu_bench.cpp and
// python_bench.cpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace orvobench {

constexpr int kPort = 41;  // the library's COM41 is the simulator's terminal (ORVO_COM41)
constexpr int kBaud = 115200;

struct Options {
    std::string sim = ORVO_SIM_PATH;
    std::string responder = ORVO_RESPONDER_PATH;
    std::string python = "/usr/bin/python3";
    std::string peer = ORVO_PEER_SCRIPT;
    std::string baseLibrary;  // an earlier build of the library, for base
    double scale = 1.0;
    std::vector<int> ports;  // multiport's port counts; empty for all of them
    std::string cpus;        // multiport's CPU sets: "all", "two", or empty for both
};

int Scaled(int count);

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Verdict(double value, double limit);

std::string Ratio(double value);

// Median with the 10th and 90th percentiles, for the details.
std::string Spread(const std::vector<double>& us);

// ---- one block of round trips each way -------------------------------------------------------

bool FloorBlock(const std::string& device, int baud, int warmup, int count, std::vector<double>& us);

bool OpenLibraryPort(const std::string& device, int baud);

bool LibraryBlock(const std::string& device, int baud, int warmup, int count, std::vector<double>& us);

// A Python script in a process of its own, printing "ok" and its samples in nanoseconds, then
// optionally "rusage CPU_NS VOLUNTARY INVOLUNTARY"; false when it could not run (no python3-serial).
bool ScriptBlock(const std::vector<std::string>& args, std::vector<double>& us, std::string& why,
                 Usage* usage = nullptr);

// The pyserial peer.
bool PeerBlock(const std::string& device, int baud, int warmup, int count, std::vector<double>& us,
               std::string& why, Usage* usage = nullptr);

struct Series {
    std::vector<double> floor, library, peer;
    bool peerRan = true;
    std::string peerWhy;
};

// Rounds of floor, library and peer blocks in turn on the same terminal, so that each sees the
// machine in the same state.
bool MeasureRoundTrips(const std::string& device, int baud, int rounds, int perRound, int warmup, Series& s);

struct Window {
    double wakeupsPerSecond = 0;
    double cpuUsPerSecond = 0;
};

// Counts a thread's context switches and CPU time over a measured interval (the interval is what
// is measured; nothing waits on it).
bool Observe(pid_t tid, std::chrono::milliseconds length, Window& w);

// True once the thread has switched since `since` and sleeps again.
bool SettledAfter(pid_t tid, uint64_t since);

bool Sleeping(pid_t tid);

// One way of doing round trips, summed over its blocks: times, and what the host process used.
struct Way {
    std::vector<double> us;
    std::vector<double> roundCpuPer;  // CPU per round trip in each block
    double cpuUs = 0;
    uint64_t voluntary = 0, involuntary = 0;
    size_t count = 0;
    bool ran = true;
    std::string why;

    void Add(const Usage& u, size_t n) {
        if (n) roundCpuPer.push_back(u.cpuUs / static_cast<double>(n));
        cpuUs += u.cpuUs;
        voluntary += u.voluntary;
        involuntary += u.involuntary;
        count += n;
    }
    double CpuPer() const { return count ? cpuUs / static_cast<double>(count) : std::nan(""); }
    double WakeupsPer() const {
        return count ? static_cast<double>(voluntary) / static_cast<double>(count) : std::nan("");
    }
    double SwitchesPer() const {
        return count ? static_cast<double>(voluntary + involuntary) / static_cast<double>(count)
                     : std::nan("");
    }
    std::string Details() const {
        return Spread(us) + Format(", CPU %.1f µs, %.2f wake-ups, %.2f switches a round trip", CpuPer(),
                                   WakeupsPer(), SwitchesPer());
    }
    void Fail(const std::string& reason) {
        ran = false;
        why = reason;
    }
};

bool FloorWay(const std::string& device, int baud, int warmup, int count, Way& way);

// The reader thread starts with the port and ends with it, so its CPU is inside the window.
bool LibraryWay(const std::string& device, int baud, int warmup, int count, Way& way);

// libmodbus's RTU client reading two holding registers: an 8-byte request, a 9-byte reply.
bool ModbusWay(const std::string& device, int baud, int warmup, int count, Way& way);

bool PeerWay(const std::string& device, int baud, int warmup, int count, Way& way);

// Each round's figure against the baseline's in the same round: the blocks of one round run
// seconds apart, so that a load that comes and goes on the machine weighs on both sides of a
// ratio, and on one round only.
std::vector<double> RoundRatios(const std::vector<double>& figures, const std::vector<double>& base);

double MedianRatio(const std::vector<double>& figures, const std::vector<double>& base);

std::string ListRatios(const std::vector<double>& figures, const std::vector<double>& base);

std::string PerTrip(double cpuUs);

extern Options g_options;

// The items, each named as on orvo-bench's command line and in the Item column of its rows.
int RoundTrip();   // roundtrip
int Wire();        // wire
int Base();        // base
int Status();      // status
int BusPoll();     // buspoll
int Pipeline();    // pipeline
int MultiPort();   // multiport
int Idle();        // idle
int Timeout();     // timeout
int Memory();      // memory
int PortMemory();  // portmemory
int Cpu();         // cpu
int Python();      // python

}  // namespace orvobench
