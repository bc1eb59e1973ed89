// orvo-bench's traffic items: pipelined sending-form calls (pipeline), and many ports at once on all
// CPUs and on two (multiport).
#include <dlfcn.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchItems.h"
#include "OrvoMotionApi.h"

namespace orvobench {

// pipeline: 10,000 sending-form calls, then every reply taken with GetReply; against plain writes of
// the same frames and reads of the replies on the same terminal.
int Pipeline() {
    Sim sim(g_options.sim, {"--ids", "1"});
    if (!sim.Started()) return Say("orvo-sim did not start"), 1;
    const int frames = 10000, reps = 7;
    // Counted from the first send, so it covers the sending as well as the wait for the replies.
    const auto deadline = std::chrono::seconds(30);
    uint8_t frame[9];
    ActualPosFrame(frame);
    std::vector<double> libFps, rawFps;
    // Room for exactly one nine-byte reply per frame, 90000 bytes; its size is also the count at
    // which the raw reading is complete.
    std::vector<uint8_t> sink(static_cast<size_t>(frames) * 9);
    for (int r = 0; r < reps; ++r) {
        {
            RawPort port(sim.Device(), kBaud);
            const int fd = port.Fd();
            size_t got = 0;
            const size_t want = sink.size();
            // Asks for no more than is still missing, so it cannot run past the end of sink. A
            // read that brings nothing leaves got as it was, and the callers come back to poll.
            auto readSome = [&] {
                const ssize_t n = read(fd, sink.data() + got, want - got);
                if (n > 0) got += static_cast<size_t>(n);
            };
            const auto t0 = Clock::now();
            for (int i = 0; i < frames; ++i) {
                int done = 0;
                // The terminal may accept part of a frame. If it took 4 bytes, the next write
                // starts at frame + 4 with the remaining 5, which keeps the frames whole on the
                // line.
                while (done < 9) {
                    const ssize_t n = write(fd, frame + done, static_cast<size_t>(9 - done));
                    if (n > 0) {
                        done += static_cast<int>(n);
                        continue;
                    }
                    // Reached when a write took nothing. Waiting for POLLIN as well matters: if
                    // the replies were left unread, their side of the terminal could fill up, the
                    // simulator would stop taking frames, and neither end would move again.
                    pollfd pfd{fd, POLLOUT | POLLIN, 0};
                    if (poll(&pfd, 1, 1000) <= 0) return Say("raw write stalled"), 1;
                    if (pfd.revents & POLLIN) readSome();
                }
            }
            // Most or few replies may have been read during the writing; this takes the rest, and
            // gives up after a second without any.
            while (got < want) {
                pollfd pfd{fd, POLLIN, 0};
                if (poll(&pfd, 1, 1000) <= 0)
                    return Say("raw read stalled at %zu of %zu bytes", got, want), 1;
                readSome();
            }
            const auto t1 = Clock::now();
            // From microseconds to a rate: 10000 frames in 500000 µs are 20000 a second.
            rawFps.push_back(frames / (ElapsedUs(t0, t1) / 1e6));
        }
        {
            if (!OpenLibraryPort(sim.Device(), kBaud)) return Say("OpenComm failed"), 1;
            // Done before the clock starts, so that the replies counted below belong to this
            // repetition.
            ORVOTech_QDRV_EmptyQueue(kPort);
            const auto t0 = Clock::now();
            for (int i = 0; i < frames; ++i)
                if (ORVOTech_QDRV_GetActualPos(kPort, 1) != 100) return Say("sending form failed"), 1;
            int taken = 0;
            const auto end = t0 + deadline;
            while (taken < frames) {
                int value = 0;
                // Only -2 is taken as nothing there yet; every other result counts as one reply,
                // whatever its code. The loop asks again at once without sleeping, and it looks at
                // the deadline only when no reply was waiting.
                if (ORVOTech_QDRV_GetReply(kPort, value) != -2) {
                    ++taken;
                } else if (Clock::now() > end) {
                    return Say("only %d of %d replies came", taken, frames), 1;
                }
            }
            const auto t1 = Clock::now();
            libFps.push_back(frames / (ElapsedUs(t0, t1) / 1e6));
            ORVOTech_QDRV_CloseComm(kPort);
        }
    }
    // One rate per repetition, so each median is over seven values. Higher is better here, the
    // reverse of the ratios of times.
    const double lib = Median(libFps), raw = Median(rawFps);
    Say("pipeline, library frames/s: median %.0f, min %.0f, max %.0f", lib,
        *std::min_element(libFps.begin(), libFps.end()), *std::max_element(libFps.begin(), libFps.end()));
    Say("pipeline, raw frames/s:     median %.0f, min %.0f, max %.0f", raw,
        *std::min_element(rawFps.begin(), rawFps.end()), *std::max_element(rawFps.begin(), rawFps.end()));
    PrintRow({"pipeline", "pipelined: 10,000 sending-form calls, then `GetReply`",
              Format("%.0f frames/s", lib), Format("raw writes and reads %.0f frames/s", raw),
              Ratio(lib / raw), "", "informative"});
    return 0;
}

// Sets this thread's CPUs (new threads and spawned processes inherit them): the first two of
// those allowed, or all of them.
bool UseCpus(bool two, const cpu_set_t& all) {
    cpu_set_t set;
    if (!two) {
        set = all;
    } else {
        CPU_ZERO(&set);
        int taken = 0;
        // Takes the lowest two numbers that are allowed, not simply 0 and 1: from 2, 5 and 7 it
        // picks 2 and 5.
        for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c)
            if (CPU_ISSET(c, &all)) CPU_SET(c, &set), ++taken;
        // With fewer than two to choose from, the thread's CPUs are left as they were.
        if (taken < 2) return false;
    }
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Clock ticks a process has spent on a CPU (utime + stime of /proc/PID/stat).
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so the last closing one marks where plain counting of fields can begin. A
    // process that is gone gives no text, and so 0.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The text after the parenthesis and its space starts with field 3, which is why i does too;
    // utime is field 14 and stime field 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // Ticks become seconds here: at 100 ticks a second, 250 ticks are 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Gathers several runs, as RunCrowd adds to it and never clears it. perSecond and responderBusy
// are therefore sums over the rounds until MultiPort divides them, the first in place and the
// second where it is printed.
struct Crowd {
    std::vector<double> us;
    double perSecond = 0;
    std::vector<double> roundPerSecond;  // each run's exchanges per second
    long failures = 0;
    std::map<int, long> codes;  // the results of the calls that failed
    double responderBusy = 0;   // the responder's CPU over the run, as a share of one CPU
    Usage host;                 // this process over the runs: its CPU and context switches
    long exchanges = 0;
};

// One caller thread per port doing round trips for the length of the run; `trip` does one on
// port i and returns its result code (100 when it succeeded).
void RunCrowd(int ports, std::chrono::milliseconds length, pid_t responder,
              const std::function<int(int)>& trip, Crowd& crowd) {
    // The threads are held at this gate until all of them exist and the starting counters have
    // been read, so that creating them does not fall into the measured time.
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::atomic<bool> stop{false};
    // Sized before the threads start, and each thread touches only the elements of its own index,
    // so no lock is needed. The results are put together after the join.
    std::vector<std::vector<double>> samples(static_cast<size_t>(ports));
    std::vector<long> counts(static_cast<size_t>(ports));
    std::vector<std::map<int, long>> failures(static_cast<size_t>(ports));
    std::vector<std::thread> threads;
    for (int i = 0; i < ports; ++i) {
        // i is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because all threads are joined before the function returns.
        threads.emplace_back([&, i] {
            start.wait();
            auto& mine = samples[static_cast<size_t>(i)];
            // Keeps the vector from growing, and so from copying, during the first 4096 samples.
            mine.reserve(4096);
            // Relaxed order is enough: the flag only ends the loop, and the join is what makes the
            // threads' results visible.
            while (!stop.load(std::memory_order_relaxed)) {
                const auto t0 = Clock::now();
                const int rc = trip(i);
                const auto t1 = Clock::now();
                // A failed trip leaves no latency and is not counted as an exchange; it is noted
                // by its code and the thread goes on with the next trip.
                if (rc != 100) {
                    ++failures[static_cast<size_t>(i)][rc];
                    continue;
                }
                mine.push_back(ElapsedUs(t0, t1));
                ++counts[static_cast<size_t>(i)];
            }
        });
    }
    // Both starting readings are taken before the gate opens, so the work of the first trips is
    // included.
    const double busy0 = ProcessCpuSeconds(responder);
    const Usage u0 = Usage::Now();
    const auto t0 = Clock::now();
    go.set_value();
    std::this_thread::sleep_for(length);  // the measured interval, not a synchronisation
    // Each thread still finishes the trip it is in, and that one is counted too.
    stop = true;
    for (auto& t : threads) t.join();
    // Taken after the joins, so the time includes those last trips. Dividing by the planned length
    // instead would make the rates too high.
    const double seconds = ElapsedUs(t0, Clock::now()) / 1e6;
    const Usage used = Usage::Now() - u0;
    crowd.host.cpuUs += used.cpuUs;
    crowd.host.voluntary += used.voluntary;
    crowd.host.involuntary += used.involuntary;
    // CPU seconds over elapsed seconds: 0.25 s of CPU in a run of 0.5 s adds 0.5. A responder with
    // several threads could exceed 1.
    crowd.responderBusy += (ProcessCpuSeconds(responder) - busy0) / seconds;
    long total = 0;
    for (int i = 0; i < ports; ++i) {
        total += counts[static_cast<size_t>(i)];
        for (const auto& [rc, n] : failures[static_cast<size_t>(i)]) {
            crowd.failures += n;
            crowd.codes[rc] += n;
        }
        crowd.us.insert(crowd.us.end(), samples[static_cast<size_t>(i)].begin(),
                        samples[static_cast<size_t>(i)].end());
    }
    // The same rate is added to the sum and kept on its own, since the judged ratio compares the
    // rounds one by one.
    crowd.perSecond += static_cast<double>(total) / seconds;
    crowd.roundPerSecond.push_back(static_cast<double>(total) / seconds);
    crowd.exchanges += total;
}

// multiport: many ports at once, one caller thread per port, on a line timed at 115200 baud; on all
// the CPUs this process may use and on two of them.
int MultiPort() {
    // Kept unchanged throughout: the two CPUs are chosen from it, and it is what gets restored at
    // the end.
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0) return Say("sched_getaffinity failed"), 1;
    const std::vector<int> counts =
        g_options.ports.empty() ? std::vector<int>{1, 4, 16, 64, 128} : g_options.ports;
    const int rounds = 6;
    // A scale of 1 gives runs of 500 ms; a scale of 0.1 is raised to 0.4 and gives 200 ms.
    const auto length =
        std::chrono::milliseconds(static_cast<int>(std::lround(500 * std::max(0.4, g_options.scale))));
    for (const bool two : {false, true}) {
        // An empty option runs both settings. "two" leaves only the second, and any other text
        // only the first.
        if (!g_options.cpus.empty() && (g_options.cpus == "two") != two) continue;
        // Has to come before the responder and the caller threads are started, because they
        // inherit the CPUs from this thread.
        if (!UseCpus(two, all)) {
            PrintRow({"multiport", "many ports on 2 CPUs", "not run: fewer than 2 CPUs allowed", "", "—", "",
                      "not measured"});
            continue;
        }
        const std::string cpus = two ? "2 CPUs" : Format("all %d CPUs", CPU_COUNT(&all));
        for (const int ports : counts) {
            // Each number of ports gets a responder of its own, which serves the floor and the
            // library in all six rounds.
            Responder responder(g_options.responder, ports, {"--timing"});
            if (!responder.Started()) return UseCpus(false, all), Say("orvo-responder did not start"), 1;
            Crowd floor, lib;
            // The raw ports live only as long as this call, so the devices are free again when the
            // library's turn comes.
            auto runFloor = [&] {
                std::vector<std::unique_ptr<RawPort>> raw;
                for (int i = 0; i < ports; ++i)
                    raw.push_back(std::make_unique<RawPort>(responder.Device(static_cast<size_t>(i)), kBaud));
                uint8_t frame[9];
                ActualPosFrame(frame);
                RunCrowd(
                    ports, length, responder.Pid(),
                    [&](int i) {
                        uint8_t reply[9];
                        // Turned into RunCrowd's codes, where 100 is success; a failed raw trip is
                        // noted under 0.
                        return raw[static_cast<size_t>(i)]->RoundTrip(frame, reply) ? 100 : 0;
                    },
                    floor);
            };
            auto runLibrary = [&] {
                bool opened = true;
                for (int i = 0; i < ports && opened; ++i) {
                    // The library finds the device of a port number through this variable, so it
                    // must be set before the port is opened. Port kPort + i gets the responder's
                    // device i, and a value left from an earlier number of ports is overwritten.
                    setenv(("ORVO_COM" + std::to_string(kPort + i)).c_str(),
                           responder.Device(static_cast<size_t>(i)).c_str(), 1);
                    opened = ORVOTech_QDRV_OpenComm(kPort + i, kBaud) == 1;
                }
                ORVOTech_QDRV_SetTimeout(kPort, 1000);
                if (opened)
                    RunCrowd(
                        ports, length, responder.Pid(),
                        [](int i) {
                            int value = 0;
                            // One thread per port number, so no two callers share a port.
                            return ORVOTech_QDRV_Sync_GetActualPos(kPort + i, 1, value);
                        },
                        lib);
                // Leaves the devices to the raw ports of the next round.
                for (int i = 0; i < ports; ++i) ORVOTech_QDRV_CloseComm(kPort + i);
                return opened;
            };
            // With six rounds each side goes first three times; an odd number would give one of
            // them a turn more.
            for (int r = 0; r < rounds; ++r) {
                // The two take turns in mirrored order (floor, library, library, floor, ...), so
                // that a machine whose speed drifts through the run favours neither.
                const bool floorFirst = r % 2 == 0;
                if (floorFirst) runFloor();
                if (!runLibrary()) return UseCpus(false, all), Say("OpenComm failed with %d ports", ports), 1;
                if (!floorFirst) runFloor();
            }
            // From here on perSecond is the mean of the rounds.
            floor.perSecond /= rounds;
            lib.perSecond /= rounds;
            // As in cpu: the median of the rounds' own ratios.
            const double through = MedianRatio(lib.roundPerSecond, floor.roundPerSecond);
            // The ratio of the means is printed for comparison only. The table judges the median
            // of the rounds' ratios, where one disturbed round has little weight.
            Say("multiport, %3d ports, %s: throughput ratio over all rounds %.2f, the rounds' own ratios%s",
                ports, cpus.c_str(), lib.perSecond / floor.perSecond,
                ListRatios(lib.roundPerSecond, floor.roundPerSecond).c_str());
            // Latencies are pooled over all rounds, unlike the throughput, which is compared round
            // by round.
            const double p50 = Median(lib.us) / Median(floor.us);
            const double p99 = Percentile(lib.us, 0.99) / Percentile(floor.us, 0.99);
            Say("multiport, %3d ports, %s: floor %.0f/s, p50 %s, p99 %s, responder busy %.0f %%, failures "
                "%ld; "
                "library "
                "%.0f/s, p50 %s, p99 %s, responder busy %.0f %%, failures %ld",
                ports, cpus.c_str(), floor.perSecond, Us(Median(floor.us)).c_str(),
                Us(Percentile(floor.us, 0.99)).c_str(), 100 * floor.responderBusy / rounds, floor.failures,
                lib.perSecond, Us(Median(lib.us)).c_str(), Us(Percentile(lib.us, 0.99)).c_str(),
                100 * lib.responderBusy / rounds, lib.failures);
            // Makes runs with different numbers of exchanges comparable; without any successful
            // exchange it gives 0 instead of dividing by zero.
            auto per = [](const Crowd& c, double v) {
                return c.exchanges ? v / static_cast<double>(c.exchanges) : 0;
            };
            Say("multiport, %3d ports, %s: host CPU per exchange: floor %.1f µs, library %.1f µs; switches "
                "per exchange (voluntary + preempted): floor %.2f + %.2f, library %.2f + %.2f",
                ports, cpus.c_str(), per(floor, floor.host.cpuUs), per(lib, lib.host.cpuUs),
                per(floor, static_cast<double>(floor.host.voluntary)),
                per(floor, static_cast<double>(floor.host.involuntary)),
                per(lib, static_cast<double>(lib.host.voluntary)),
                per(lib, static_cast<double>(lib.host.involuntary)));
            // Count first, then the code: three calls that returned 5 appear as " 3 × 5".
            std::string codes;
            for (const auto& [rc, n] : lib.codes) codes += Format(" %ld × %d", n, rc);
            if (!codes.empty())
                Say("multiport, %3d ports, %s: library calls that failed, by result:%s", ports, cpus.c_str(),
                    codes.c_str());
            // Of the default counts, 16, 64 and 128 are held to the targets, while 1 and 4 are
            // only reported.
            const bool targeted = ports >= 16;
            const std::string failed = lib.failures ? Format(", %ld calls failed", lib.failures) : "";
            // One failed library call is enough for "missed", even at a ratio of 0.95, because
            // failures do not show in the rate of successful exchanges by themselves.
            PrintRow({"multiport",
                      Format("%d ports, %s, 115200 baud timed: exchanges per second", ports, cpus.c_str()),
                      Format("%.0f/s", lib.perSecond) + failed,
                      Format("floor %.0f/s (responder busy %.0f %% of a CPU)", floor.perSecond,
                             100 * floor.responderBusy / rounds),
                      Ratio(through), targeted ? "≥ 0.9" : "",
                      targeted ? (through >= 0.9 && !lib.failures ? "met" : "missed") : "informative"});
            // A floor of 2.0 ms and a library value of 2.8 ms give 1.4, within the limit of 1.5.
            // The p50 ratio stands in the label and is not judged.
            PrintRow({"multiport",
                      Format("%d ports, %s: p99 latency (p50 ratio %.2f)", ports, cpus.c_str(), p50),
                      Us(Percentile(lib.us, 0.99)) + ", p50 " + Us(Median(lib.us)),
                      "floor p99 " + Us(Percentile(floor.us, 0.99)) + ", p50 " + Us(Median(floor.us)),
                      Ratio(p99), targeted ? "≤ 1.5" : "", targeted ? Verdict(p99, 1.5) : "informative"});
            // Where the CPUs are the limit, this ratio is what the throughput follows.
            if (targeted)
                PrintRow(
                    {"multiport",
                     Format("%d ports, %s: host CPU per exchange (callers and readers)", ports, cpus.c_str()),
                     PerTrip(per(lib, lib.host.cpuUs)), "floor " + PerTrip(per(floor, floor.host.cpuUs)),
                     Ratio(per(lib, lib.host.cpuUs) / per(floor, floor.host.cpuUs)), "", "informative"});
        }
    }
    // Without this, whatever the process runs next would stay on the two CPUs of the last pass.
    UseCpus(false, all);
    return 0;
}

}  // namespace orvobench
