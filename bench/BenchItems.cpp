/*
 * Times request and reply round trips over a serial device in several ways and turns the samples
 * into medians, ratios and verdicts for printing. The block functions append only times in
 * microseconds to a caller's vector, while the way functions also record CPU time and context
 * switches in a Way. Both discard the warm-up trips first, and the library variants open the port
 * through OpenLibraryPort and close it themselves. The Python peer runs as a child process whose
 * printed output is parsed here. Separate helpers sample another thread's counters to tell how
 * often it wakes and whether it sleeps.
 */
#include "BenchItems.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "OrvoMotionApi.h"

#ifdef ORVO_BENCH_MODBUS
#include <modbus.h>
#endif

namespace orvobench {

// Scaled reads the scale from here and the script runners read the interpreter and peer paths, so
// options must be filled in before any item runs.
Options g_options;

// Never returns less than 10, so a small scale still leaves enough samples for percentiles: 100 at
// scale 0.05 gives 5, raised to 10, while 25 at 0.5 gives 12.5, rounded to 13.
int Scaled(int count) {
    return std::max(10, static_cast<int>(std::lround(count * g_options.scale)));
}

void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

std::string Verdict(double value, double limit) {
    // NaN compares false with everything, so without this test a figure that was never taken would
    // read as "missed".
    if (std::isnan(value)) return "not measured";
    return value <= limit ? "met" : "missed";
}

std::string Ratio(double value) {
    return std::isnan(value) ? "—" : Format("%.2f", value);
}

std::string Spread(const std::vector<double>& us) {
    return Format("median %s, p10 %s, p90 %s, n %zu", Us(Median(us)).c_str(), Us(Percentile(us, 0.1)).c_str(),
                  Us(Percentile(us, 0.9)).c_str(), us.size());
}

// Appends to us without clearing it, so successive rounds accumulate in one vector; after a
// failure the samples taken so far stay in it.
bool FloorBlock(const std::string& device, int baud, int warmup, int count, std::vector<double>& us) {
    RawPort raw(device, baud);
    if (!raw.Ok()) return false;
    uint8_t frame[9], reply[9];
    ActualPosFrame(frame);
    for (int i = 0; i < warmup + count; ++i) {
        const auto t0 = Clock::now();
        if (!raw.RoundTrip(frame, reply)) return false;
        const auto t1 = Clock::now();
        // The sample is stored after t1 is taken, so growing the vector is never part of a
        // measured time.
        if (i >= warmup) us.push_back(ElapsedUs(t0, t1));
    }
    return true;
}

bool OpenLibraryPort(const std::string& device, int baud) {
    // Must come before the open, which finds the device through ORVO_COM41; the final 1 overwrites
    // the value left by an earlier device.
    setenv(("ORVO_COM" + std::to_string(kPort)).c_str(), device.c_str(), 1);
    if (ORVOTech_QDRV_OpenComm(kPort, baud) != 1) return false;
    ORVOTech_QDRV_SetTimeout(kPort, 1000);
    return true;
}

// Opens and closes the port within the block, leaving the terminal free for the next way in the
// round. A failed trip ends the loop, but the port is still closed.
bool LibraryBlock(const std::string& device, int baud, int warmup, int count, std::vector<double>& us) {
    if (!OpenLibraryPort(device, baud)) return false;
    bool ok = true;
    for (int i = 0; i < warmup + count && ok; ++i) {
        int value = 0;
        const auto t0 = Clock::now();
        ok = ORVOTech_QDRV_Sync_GetActualPos(kPort, 1, value) == 100;
        const auto t1 = Clock::now();
        if (i >= warmup) us.push_back(ElapsedUs(t0, t1));
    }
    ORVOTech_QDRV_CloseComm(kPort);
    return ok;
}

bool ScriptBlock(const std::vector<std::string>& args, std::vector<double>& us, std::string& why,
                 Usage* usage) {
    std::string command = "'" + g_options.python + "' -I";
    for (const std::string& arg : args) command += " '" + arg + "'";
    // Merges stderr into the pipe, so a Python error message can become the reason reported in
    // why.
    command += " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        why = "popen failed";
        return false;
    }
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // The pipe is read to its end first: pclose waits for the child, which could otherwise block
    // on a full pipe.
    const int status = pclose(pipe);
    if (status != 0 || out.rfind("ok ", 0) != 0) {
        why = out.substr(0, out.find('\n'));
        if (why.empty()) why = "exit status " + std::to_string(status);
        return false;
    }
    const char* p = out.c_str() + 3;
    char* end = nullptr;
    // strtoll skips white space, and end equals p once no digits follow. For "ok 1500 2300" and
    // then a rusage line, it stores 1.5 and 2.3 and stops at the "r".
    for (long long ns = std::strtoll(p, &end, 10); end != p; ns = std::strtoll(p, &end, 10)) {
        us.push_back(static_cast<double>(ns) / 1000.0);
        p = end;
    }
    const size_t at = out.find("\nrusage ");
    if (usage) {
        unsigned long long cpuNs = 0, voluntary = 0, involuntary = 0;
        if (at == std::string::npos ||
            std::sscanf(out.c_str() + at, "\nrusage %llu %llu %llu", &cpuNs, &voluntary, &involuntary) != 3) {
            why = "no rusage line";
            return false;
        }
        usage->cpuUs = static_cast<double>(cpuNs) / 1000.0;
        usage->voluntary = voluntary;
        usage->involuntary = involuntary;
    }
    return true;
}

bool PeerBlock(const std::string& device, int baud, int warmup, int count, std::vector<double>& us,
               std::string& why, Usage* usage) {
    // The script takes count before warmup, the reverse of this function's own parameters.
    return ScriptBlock(
        {g_options.peer, device, std::to_string(baud), std::to_string(count), std::to_string(warmup)}, us,
        why, usage);
}

bool MeasureRoundTrips(const std::string& device, int baud, int rounds, int perRound, int warmup, Series& s) {
    for (int r = 0; r < rounds; ++r) {
        if (!FloorBlock(device, baud, warmup, perRound, s.floor)) {
            Say("floor round trip failed on %s", device.c_str());
            return false;
        }
        if (!LibraryBlock(device, baud, warmup, perRound, s.library)) {
            Say("library round trip failed on %s", device.c_str());
            return false;
        }
        if (s.peerRan && !PeerBlock(device, baud, warmup, perRound, s.peer, s.peerWhy)) {
            // A failing peer doesn't end the measurement: it is skipped in later rounds, and its
            // samples are dropped so that no partial series is compared with the full ones.
            Say("pyserial peer did not run: %s", s.peerWhy.c_str());
            s.peerRan = false;
            s.peer.clear();
        }
    }
    return true;
}

bool Observe(pid_t tid, std::chrono::milliseconds length, Window& w) {
    ThreadCounters before, after;
    if (!ReadThreadCounters(tid, before)) return false;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(length);
    if (!ReadThreadCounters(tid, after)) return false;
    // Divides by the time that really passed, since sleep_for may overrun length. With 20 switches
    // in 0.5 s the rate is 40 a second.
    const double seconds = ElapsedUs(t0, Clock::now()) / 1e6;
    w.wakeupsPerSecond = static_cast<double>(after.switches - before.switches) / seconds;
    w.cpuUsPerSecond = static_cast<double>(after.cpuNs - before.cpuNs) / 1000.0 / seconds;
    return true;
}

bool SettledAfter(pid_t tid, uint64_t since) {
    return WaitFor(
        [&] {
            ThreadCounters c;
            // Both conditions come from one reading. The state alone would also accept a thread
            // that is still asleep because it hasn't yet woken for the event in question.
            return ReadThreadCounters(tid, c) && c.switches > since && c.state == 'S';
        },
        std::chrono::milliseconds(5000), std::chrono::microseconds(500));
}

// Unlike SettledAfter, this asks for no switch, so it also accepts a thread that has been asleep
// all along.
bool Sleeping(pid_t tid) {
    return WaitFor(
        [&] {
            ThreadCounters c;
            return ReadThreadCounters(tid, c) && c.state == 'S';
        },
        std::chrono::milliseconds(5000), std::chrono::microseconds(500));
}

bool FloorWay(const std::string& device, int baud, int warmup, int count, Way& way) {
    RawPort raw(device, baud);
    if (!raw.Ok()) return false;
    uint8_t frame[9], reply[9];
    ActualPosFrame(frame);
    Usage u0;
    for (int i = 0; i < warmup + count; ++i) {
        // Taken at the first counted trip, which keeps the CPU spent on opening the port and on
        // warm-up out of the figure.
        if (i == warmup) u0 = Usage::Now();
        const auto t0 = Clock::now();
        if (!raw.RoundTrip(frame, reply)) return false;
        const auto t1 = Clock::now();
        if (i >= warmup) way.us.push_back(ElapsedUs(t0, t1));
    }
    way.Add(Usage::Now() - u0, static_cast<size_t>(count));
    return true;
}

bool LibraryWay(const std::string& device, int baud, int warmup, int count, Way& way) {
    if (!OpenLibraryPort(device, baud)) return false;
    bool ok = true;
    Usage u0;
    for (int i = 0; i < warmup + count && ok; ++i) {
        if (i == warmup) u0 = Usage::Now();
        int value = 0;
        const auto t0 = Clock::now();
        ok = ORVOTech_QDRV_Sync_GetActualPos(kPort, 1, value) == 100;
        const auto t1 = Clock::now();
        if (i >= warmup) way.us.push_back(ElapsedUs(t0, t1));
    }
    // Read before the port is closed, so the cost of closing isn't charged to the round trips.
    const Usage used = Usage::Now() - u0;
    ORVOTech_QDRV_CloseComm(kPort);
    if (ok) way.Add(used, static_cast<size_t>(count));
    return ok;
}

bool ModbusWay(const std::string& device, int baud, int warmup, int count, Way& way) {
#ifdef ORVO_BENCH_MODBUS
    modbus_t* ctx = modbus_new_rtu(device.c_str(), baud, 'N', 8, 1);
    // Fail returns nothing, so the comma operator records the reason and then yields false in one
    // statement.
    if (!ctx) return way.Fail("modbus_new_rtu failed"), false;
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return way.Fail("modbus_connect failed"), false;
    }
    modbus_set_response_timeout(ctx, 1, 0);
    uint16_t regs[2];
    bool ok = true;
    Usage u0;
    for (int i = 0; i < warmup + count && ok; ++i) {
        if (i == warmup) u0 = Usage::Now();
        const auto t0 = Clock::now();
        // The call returns the number of registers read, or -1 on error, so only 2 counts as a
        // full reply.
        ok = modbus_read_registers(ctx, 0, 2, regs) == 2;
        const auto t1 = Clock::now();
        if (i >= warmup) way.us.push_back(ElapsedUs(t0, t1));
    }
    const Usage used = Usage::Now() - u0;
    modbus_close(ctx);
    modbus_free(ctx);
    if (!ok) return way.Fail(Format("modbus_read_registers: %s", modbus_strerror(errno))), false;
    way.Add(used, static_cast<size_t>(count));
    return true;
#else
    (void)device, (void)baud, (void)warmup, (void)count;
    way.Fail("not built in (no libmodbus-dev when configured)");
    return false;
#endif
}

bool PeerWay(const std::string& device, int baud, int warmup, int count, Way& way) {
    Usage used;
    std::string why;
    // The usage is the one the script reports for itself, as the trips run in its process and not
    // in this one.
    if (!PeerBlock(device, baud, warmup, count, way.us, why, &used)) return way.Fail(why), false;
    way.Add(used, static_cast<size_t>(count));
    return true;
}

// Pairs figures by index, so both vectors need one entry per round in the same order; surplus
// entries of the longer one are ignored. Figures 20 and 30 against 10 and 20 give 2.0 and 1.5.
std::vector<double> RoundRatios(const std::vector<double>& figures, const std::vector<double>& base) {
    std::vector<double> ratios;
    for (size_t r = 0; r < std::min(figures.size(), base.size()); ++r) ratios.push_back(figures[r] / base[r]);
    return ratios;
}

double MedianRatio(const std::vector<double>& figures, const std::vector<double>& base) {
    const std::vector<double> ratios = RoundRatios(figures, base);
    // NaN for no common rounds carries through to Ratio as a dash and to Verdict as "not
    // measured".
    return ratios.empty() ? std::nan("") : Median(ratios);
}

std::string ListRatios(const std::vector<double>& figures, const std::vector<double>& base) {
    std::string text;
    // Each ratio brings its own leading space, so the text can follow a label directly and is
    // empty when there are no rounds.
    for (const double ratio : RoundRatios(figures, base)) text += Format(" %.2f", ratio);
    return text;
}

std::string PerTrip(double cpuUs) {
    return Us(cpuUs) + " CPU";
}

}  // namespace orvobench
