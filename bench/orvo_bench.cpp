// orvo-bench: the library against the floor (plain system calls on the same terminal) and the peer
// (a pyserial script), with the simulator in its own process. Not a test: it never fails on time.
//
//   orvo-bench [--sim PATH] [--responder PATH] [--python PATH] [--peer SCRIPT] [--base-library PATH]
//              [--scale F] ITEM...
//   ITEM: roundtrip (item 1), wire (2), status (3), pipeline (4), idle (5), memory (6), cpu (8),
//         multiport (9), timeout (10), portmemory (11), python (12), buspoll (13), base (14)
//
// Each item prints rows of the results table (Markdown) on stdout, details on stderr. --scale
// multiplies every count (0.1 for a quick look; figures from fewer round trips are rougher).
#include <dlfcn.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "OrvoMotionApi.h"

#ifdef ORVO_BENCH_MODBUS
#include <modbus.h>
#endif

using namespace orvobench;

namespace {

constexpr int kPort = 41;  // the library's COM41 is the simulator's terminal (ORVO_COM41)
constexpr int kBaud = 115200;

struct Options {
    std::string sim = ORVO_SIM_PATH;
    std::string responder = ORVO_RESPONDER_PATH;
    std::string python = "/usr/bin/python3";
    std::string peer = ORVO_PEER_SCRIPT;
    std::string baseLibrary;  // an earlier build of the library, for item 14
    double scale = 1.0;
    std::vector<int> ports;  // item 9's port counts; empty for all of them
    std::string cpus;        // item 9's CPU sets: "all", "two", or empty for both
};
Options g_options;

int Scaled(int count) {
    return std::max(10, static_cast<int>(std::lround(count * g_options.scale)));
}

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

std::string Verdict(double value, double limit) {
    if (std::isnan(value)) return "not measured";
    return value <= limit ? "met" : "missed";
}

std::string Ratio(double value) {
    return std::isnan(value) ? "—" : Format("%.2f", value);
}

// Median with the 10th and 90th percentiles, for the details.
std::string Spread(const std::vector<double>& us) {
    return Format("median %s, p10 %s, p90 %s, n %zu", Us(Median(us)).c_str(), Us(Percentile(us, 0.1)).c_str(),
                  Us(Percentile(us, 0.9)).c_str(), us.size());
}

// ---- one block of round trips each way -------------------------------------------------------

bool FloorBlock(const std::string& device, int baud, int warmup, int count, std::vector<double>& us) {
    RawPort raw(device, baud);
    if (!raw.Ok()) return false;
    uint8_t frame[9], reply[9];
    ActualPosFrame(frame);
    for (int i = 0; i < warmup + count; ++i) {
        const auto t0 = Clock::now();
        if (!raw.RoundTrip(frame, reply)) return false;
        const auto t1 = Clock::now();
        if (i >= warmup) us.push_back(ElapsedUs(t0, t1));
    }
    return true;
}

bool OpenLibraryPort(const std::string& device, int baud) {
    setenv(("ORVO_COM" + std::to_string(kPort)).c_str(), device.c_str(), 1);
    if (ORVOTech_QDRV_OpenComm(kPort, baud) != 1) return false;
    ORVOTech_QDRV_SetTimeout(kPort, 1000);
    return true;
}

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

// A Python script in a process of its own, printing "ok" and its samples in nanoseconds, then
// optionally "rusage CPU_NS VOLUNTARY INVOLUNTARY"; false when it could not run (no python3-serial).
bool ScriptBlock(const std::vector<std::string>& args, std::vector<double>& us, std::string& why,
                 Usage* usage = nullptr) {
    std::string command = "'" + g_options.python + "' -I";
    for (const std::string& arg : args) command += " '" + arg + "'";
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
    const int status = pclose(pipe);
    if (status != 0 || out.rfind("ok ", 0) != 0) {
        why = out.substr(0, out.find('\n'));
        if (why.empty()) why = "exit status " + std::to_string(status);
        return false;
    }
    const char* p = out.c_str() + 3;
    char* end = nullptr;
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

// The pyserial peer.
bool PeerBlock(const std::string& device, int baud, int warmup, int count, std::vector<double>& us,
               std::string& why, Usage* usage = nullptr) {
    return ScriptBlock(
        {g_options.peer, device, std::to_string(baud), std::to_string(count), std::to_string(warmup)}, us,
        why, usage);
}

struct Series {
    std::vector<double> floor, library, peer;
    bool peerRan = true;
    std::string peerWhy;
};

// Rounds of floor, library and peer blocks in turn on the same terminal, so that each sees the
// machine in the same state.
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
            Say("pyserial peer did not run: %s", s.peerWhy.c_str());
            s.peerRan = false;
            s.peer.clear();
        }
    }
    return true;
}

// ---- items ------------------------------------------------------------------------------------

// Item 1: the waiting round trip against the floor, the pyserial peer beside it.
int RoundTrip() {
    Sim sim(g_options.sim, {"--ids", "1"});
    if (!sim.Started()) return Say("orvo-sim did not start"), 1;
    Series s;
    const int rounds = 20, perRound = Scaled(250);
    if (!MeasureRoundTrips(sim.Device(), kBaud, rounds, perRound, 20, s)) return 1;
    const double floorUs = Median(s.floor), lib = Median(s.library);
    Say("item 1, floor:    %s", Spread(s.floor).c_str());
    Say("item 1, library:  %s", Spread(s.library).c_str());
    if (s.peerRan) Say("item 1, pyserial: %s", Spread(s.peer).c_str());
    PrintRow({"1", "waiting round trip `Sync_GetActualPos`", Us(lib),
              "floor: write, poll, read " + Us(floorUs), Ratio(lib / floorUs), "≤ 1.2",
              Verdict(lib / floorUs, 1.2)});
    if (s.peerRan) {
        const double peer = Median(s.peer);
        PrintRow({"1", "pyserial peer: write, blocking read", Us(peer), "the same floor " + Us(floorUs),
                  Ratio(peer / floorUs), "", "informative"});
    } else {
        PrintRow({"1", "pyserial peer", "not run: " + s.peerWhy, "", "—", "", "not measured"});
    }
    return 0;
}

// Item 2: the simulator holds each reply for the wire time of request and reply at the line's
// speed. Against the wire time plus the floor of a simulator without timing (blocks in turn with
// the others), and against the floor on the timed terminal itself, which also carries the lateness
// of the simulator's own hold.
int Wire() {
    Sim plain(g_options.sim, {"--ids", "1"});
    Sim sim(g_options.sim, {"--ids", "1", "--baud-timing"});
    if (!plain.Started() || !sim.Started()) return Say("orvo-sim did not start"), 1;
    struct Speed {
        int baud, rounds, perRound, warmup;
    };
    const Speed speeds[] = {{115200, 4, Scaled(500), 20}, {9600, 2, Scaled(500), 5}};
    for (const Speed& speed : speeds) {
        Series s;
        std::vector<double> plainFloor;
        for (int r = 0; r < speed.rounds; ++r) {
            if (!FloorBlock(plain.Device(), kBaud, 20, Scaled(250), plainFloor))
                return Say("floor failed"), 1;
            if (!MeasureRoundTrips(sim.Device(), speed.baud, 1, speed.perRound, speed.warmup, s)) return 1;
        }
        const double wireUs = 18.0 * 10.0 * 1e6 / speed.baud;
        const double floorUs = Median(plainFloor);
        const double ideal = wireUs + floorUs;
        const double lib = Median(s.library), raw = Median(s.floor);
        Say("item 2, %6d baud, floor with timing: %s", speed.baud, Spread(s.floor).c_str());
        Say("item 2, %6d baud, library:           %s", speed.baud, Spread(s.library).c_str());
        if (s.peerRan) Say("item 2, %6d baud, pyserial:          %s", speed.baud, Spread(s.peer).c_str());
        Say("item 2, floor without timing:          %s", Spread(plainFloor).c_str());
        PrintRow({"2", Format("`Sync_GetActualPos`, wire timing at %d baud", speed.baud), Us(lib),
                  "wire " + Us(wireUs) + " + floor " + Us(floorUs) + " = " + Us(ideal), Ratio(lib / ideal),
                  "≤ 1.1", Verdict(lib / ideal, 1.1)});
        PrintRow(
            {"2", Format("the same against the floor with wire timing at %d baud, same terminal", speed.baud),
             Us(lib), "write, poll, read " + Us(raw), Ratio(lib / raw), "≤ 1.1", Verdict(lib / raw, 1.1)});
        PrintRow({"2", Format("floor with wire timing at %d baud: the simulator's own hold", speed.baud),
                  Us(raw), "wire + floor " + Us(ideal), Ratio(raw / ideal), "", "informative"});
        if (s.peerRan)
            PrintRow({"2", Format("pyserial peer at %d baud", speed.baud), Us(Median(s.peer)),
                      "floor on the same terminal " + Us(raw), Ratio(Median(s.peer) / raw), "",
                      "informative"});
    }
    return 0;
}

// The whole-status series, in the library's order: command, type, motor/bank.
struct StatusQuery {
    uint8_t cmd, type, motor;
};
constexpr StatusQuery kStatusSeries[14] = {{15, 0, 0}, {15, 1, 0},  {15, 2, 0},  {6, 8, 0},  {6, 3, 0},
                                           {15, 2, 2}, {6, 9, 0},   {6, 10, 0},  {6, 11, 0}, {6, 1, 0},
                                           {65, 1, 0}, {6, 180, 0}, {6, 206, 0}, {15, 2, 2}};

// The same fourteen frames through the waiting forms, one call each.
bool FourteenWaitingCalls() {
    int v = 0;
    bool ok = true;
    ok &= ORVOTech_QDRV_Sync_GetDigitalInput(kPort, 1, 0, v) == 100;
    ok &= ORVOTech_QDRV_Sync_GetDigitalInput(kPort, 1, 1, v) == 100;
    ok &= ORVOTech_QDRV_Sync_GetDigitalInput(kPort, 1, 2, v) == 100;
    ok &= ORVOTech_QDRV_Sync_IsPositionReached(kPort, 1, v) == 100;
    ok &= ORVOTech_QDRV_Sync_GetActualSpeed(kPort, 1, v) == 100;
    ok &= ORVOTech_QDRV_Sync_GetDigitalOutput(kPort, 1, 2, v) == 100;
    ok &= ORVOTech_QDRV_Sync_GetHomeSwitchStatus(kPort, 1, v) == 100;
    ok &= ORVOTech_QDRV_Sync_GetRightLimitStatus(kPort, 1, v) == 100;
    ok &= ORVOTech_QDRV_Sync_GetLeftLimitStatus(kPort, 1, v) == 100;
    ok &= ORVOTech_QDRV_Sync_GetActualPos(kPort, 1, v) == 100;
    ok &= ORVOTech_QDRV_Sync_SendCommand(kPort, 1, 65, 1, 0, 0, v) == 100;
    ok &= ORVOTech_QDRV_Sync_GetActualCurrent(kPort, 1, v) == 100;
    ok &= ORVOTech_QDRV_Sync_GetActualLoad(kPort, 1, v) == 100;
    ok &= ORVOTech_QDRV_Sync_GetDigitalOutput(kPort, 1, 2, v) == 100;
    return ok;
}

// Item 3: GetAllStatus against fourteen single waiting round trips of the same frames.
int Status() {
    Sim sim(g_options.sim, {"--ids", "1"});
    if (!sim.Started()) return Say("orvo-sim did not start"), 1;
    uint8_t frames[14][9];
    for (int i = 0; i < 14; ++i) {
        const StatusQuery& q = kStatusSeries[i];
        const uint8_t body[8] = {1, q.cmd, q.type, q.motor, 0, 0, 0, 0};
        unsigned sum = 0;
        for (int b = 0; b < 8; ++b) sum += frames[i][b] = body[b];
        frames[i][8] = static_cast<uint8_t>(sum);
    }
    std::vector<double> all, singles, raw;
    const int rounds = 10, perRound = Scaled(100), warmup = 5;
    for (int r = 0; r < rounds; ++r) {
        {
            RawPort port(sim.Device(), kBaud);
            uint8_t reply[9];
            for (int i = 0; i < warmup + perRound; ++i) {
                const auto t0 = Clock::now();
                for (auto& frame : frames)
                    if (!port.RoundTrip(frame, reply)) return Say("raw round trip failed"), 1;
                const auto t1 = Clock::now();
                if (i >= warmup) raw.push_back(ElapsedUs(t0, t1));
            }
        }
        // The two ways take turns sample by sample, each going first in every other pair.
        if (!OpenLibraryPort(sim.Device(), kBaud)) return Say("OpenComm failed"), 1;
        for (int i = 0; i < warmup + perRound; ++i) {
            for (int half = 0; half < 2; ++half) {
                const bool whole = (i + half) % 2 == 0;
                tagMotorStatus status{};
                const auto t0 = Clock::now();
                const bool ok =
                    whole ? ORVOTech_QDRV_GetAllStatus(kPort, 1, &status) == 100 : FourteenWaitingCalls();
                const auto t1 = Clock::now();
                if (!ok) return Say(whole ? "GetAllStatus failed" : "a waiting call failed"), 1;
                if (i >= warmup) (whole ? all : singles).push_back(ElapsedUs(t0, t1));
            }
        }
        ORVOTech_QDRV_CloseComm(kPort);
    }
    Say("item 3, GetAllStatus:        %s", Spread(all).c_str());
    Say("item 3, 14 waiting calls:    %s", Spread(singles).c_str());
    Say("item 3, 14 raw round trips:  %s", Spread(raw).c_str());
    const double a = Median(all), s = Median(singles), f = Median(raw);
    PrintRow({"3", "`GetAllStatus`, fourteen exchanges", Us(a), "14 single waiting calls " + Us(s),
              Ratio(a / s), "≤ 1.1", Verdict(a / s, 1.1)});
    PrintRow({"3", "`GetAllStatus` against the floor", Us(a), "14 raw round trips " + Us(f), Ratio(a / f), "",
              "informative"});
    return 0;
}

// Item 4: 10,000 sending-form calls, then every reply taken with GetReply; against plain writes of
// the same frames and reads of the replies on the same terminal.
int Pipeline() {
    Sim sim(g_options.sim, {"--ids", "1"});
    if (!sim.Started()) return Say("orvo-sim did not start"), 1;
    const int frames = 10000, reps = 7;
    const auto deadline = std::chrono::seconds(30);
    uint8_t frame[9];
    ActualPosFrame(frame);
    std::vector<double> libFps, rawFps;
    std::vector<uint8_t> sink(static_cast<size_t>(frames) * 9);
    for (int r = 0; r < reps; ++r) {
        {
            RawPort port(sim.Device(), kBaud);
            const int fd = port.Fd();
            size_t got = 0;
            const size_t want = sink.size();
            auto readSome = [&] {
                const ssize_t n = read(fd, sink.data() + got, want - got);
                if (n > 0) got += static_cast<size_t>(n);
            };
            const auto t0 = Clock::now();
            for (int i = 0; i < frames; ++i) {
                int done = 0;
                while (done < 9) {
                    const ssize_t n = write(fd, frame + done, static_cast<size_t>(9 - done));
                    if (n > 0) {
                        done += static_cast<int>(n);
                        continue;
                    }
                    pollfd pfd{fd, POLLOUT | POLLIN, 0};
                    if (poll(&pfd, 1, 1000) <= 0) return Say("raw write stalled"), 1;
                    if (pfd.revents & POLLIN) readSome();
                }
            }
            while (got < want) {
                pollfd pfd{fd, POLLIN, 0};
                if (poll(&pfd, 1, 1000) <= 0)
                    return Say("raw read stalled at %zu of %zu bytes", got, want), 1;
                readSome();
            }
            const auto t1 = Clock::now();
            rawFps.push_back(frames / (ElapsedUs(t0, t1) / 1e6));
        }
        {
            if (!OpenLibraryPort(sim.Device(), kBaud)) return Say("OpenComm failed"), 1;
            ORVOTech_QDRV_EmptyQueue(kPort);
            const auto t0 = Clock::now();
            for (int i = 0; i < frames; ++i)
                if (ORVOTech_QDRV_GetActualPos(kPort, 1) != 100) return Say("sending form failed"), 1;
            int taken = 0;
            const auto end = t0 + deadline;
            while (taken < frames) {
                int value = 0;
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
    const double lib = Median(libFps), raw = Median(rawFps);
    Say("item 4, library frames/s: median %.0f, min %.0f, max %.0f", lib,
        *std::min_element(libFps.begin(), libFps.end()), *std::max_element(libFps.begin(), libFps.end()));
    Say("item 4, raw frames/s:     median %.0f, min %.0f, max %.0f", raw,
        *std::min_element(rawFps.begin(), rawFps.end()), *std::max_element(rawFps.begin(), rawFps.end()));
    PrintRow({"4", "pipelined: 10,000 sending-form calls, then `GetReply`", Format("%.0f frames/s", lib),
              Format("raw writes and reads %.0f frames/s", raw), Ratio(lib / raw), "", "informative"});
    return 0;
}

struct Window {
    double wakeupsPerSecond = 0;
    double cpuUsPerSecond = 0;
};

// Counts a thread's context switches and CPU time over a measured interval (the interval is what
// is measured; nothing waits on it).
bool Observe(pid_t tid, std::chrono::milliseconds length, Window& w) {
    ThreadCounters before, after;
    if (!ReadThreadCounters(tid, before)) return false;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(length);
    if (!ReadThreadCounters(tid, after)) return false;
    const double seconds = ElapsedUs(t0, Clock::now()) / 1e6;
    w.wakeupsPerSecond = static_cast<double>(after.switches - before.switches) / seconds;
    w.cpuUsPerSecond = static_cast<double>(after.cpuNs - before.cpuNs) / 1000.0 / seconds;
    return true;
}

// True once the thread has switched since `since` and sleeps again.
bool SettledAfter(pid_t tid, uint64_t since) {
    return WaitFor(
        [&] {
            ThreadCounters c;
            return ReadThreadCounters(tid, c) && c.switches > since && c.state == 'S';
        },
        std::chrono::milliseconds(5000), std::chrono::microseconds(500));
}

bool Sleeping(pid_t tid) {
    return WaitFor(
        [&] {
            ThreadCounters c;
            return ReadThreadCounters(tid, c) && c.state == 'S';
        },
        std::chrono::milliseconds(5000), std::chrono::microseconds(500));
}

// Item 5: the reader of an open port with nothing arriving, then with three bytes of a frame
// waiting; beside it, a plain poll on the same terminal in the same two states.
int Idle() {
    Sim sim(g_options.sim, {"--ids", "1"});
    if (!sim.Started()) return Say("orvo-sim did not start"), 1;
    const auto length =
        std::chrono::milliseconds(static_cast<int>(std::lround(2000 * std::max(0.25, g_options.scale))));
    Window rawIdle, rawPartial, libIdle, libPartial;
    {
        RawPort port(sim.Device(), kBaud);
        int stop[2];
        if (!port.Ok() || pipe(stop) != 0) return Say("raw open failed"), 1;
        std::atomic<pid_t> tid{-1};
        std::thread poller([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            pollfd fds[2] = {{port.Fd(), POLLIN, 0}, {stop[0], POLLIN, 0}};
            for (;;) {
                if (poll(fds, 2, -1) < 0) continue;
                if (fds[1].revents) break;
                uint8_t buf[64];
                [[maybe_unused]] const ssize_t n = read(port.Fd(), buf, sizeof buf);
            }
        });
        WaitFor([&] { return tid.load() > 0; }, std::chrono::milliseconds(5000),
                std::chrono::microseconds(200));
        bool ok = Sleeping(tid) && Observe(tid, length, rawIdle);
        ThreadCounters c;
        ok = ok && ReadThreadCounters(tid, c) && sim.Control("send 01 02 03") == "ok" &&
             SettledAfter(tid, c.switches) && Observe(tid, length, rawPartial);
        [[maybe_unused]] const ssize_t n = write(stop[1], "x", 1);
        poller.join();
        close(stop[0]);
        close(stop[1]);
        if (!ok) return Say("the raw poller could not be observed"), 1;
    }
    {
        const std::vector<pid_t> before = ThreadIds();
        if (!OpenLibraryPort(sim.Device(), kBaud)) return Say("OpenComm failed"), 1;
        const pid_t reader = NewThread(before);
        if (reader < 0) return Say("no reader thread found"), 1;
        bool ok = Sleeping(reader) && Observe(reader, length, libIdle);
        ThreadCounters c;
        ok = ok && ReadThreadCounters(reader, c) && sim.Control("send 01 02 03") == "ok" &&
             SettledAfter(reader, c.switches) && Observe(reader, length, libPartial);
        const int queued = ORVOTech_QDRV_GetQueueCount(kPort);
        ORVOTech_QDRV_CloseComm(kPort);
        if (!ok) return Say("the reader could not be observed"), 1;
        if (queued != 0) Say("item 5: %d frames queued from a partial frame?", queued);
    }
    Say("item 5, over %lld ms each: raw idle %.1f/s %.1f µs/s, raw partial %.1f/s %.1f µs/s, reader idle "
        "%.1f/s "
        "%.1f µs/s, reader partial %.1f/s %.1f µs/s",
        static_cast<long long>(length.count()), rawIdle.wakeupsPerSecond, rawIdle.cpuUsPerSecond,
        rawPartial.wakeupsPerSecond, rawPartial.cpuUsPerSecond, libIdle.wakeupsPerSecond,
        libIdle.cpuUsPerSecond, libPartial.wakeupsPerSecond, libPartial.cpuUsPerSecond);
    auto row = [](const char* what, const Window& lib, const Window& raw) {
        PrintRow(
            {"5", what, Format("%.1f wake-ups/s, CPU %.1f µs/s", lib.wakeupsPerSecond, lib.cpuUsPerSecond),
             Format("plain poll: %.1f wake-ups/s, CPU %.1f µs/s", raw.wakeupsPerSecond, raw.cpuUsPerSecond),
             "—", "0 wake-ups/s", lib.wakeupsPerSecond == 0 ? "met" : "missed"});
    };
    row("idle: open port, nothing arriving (reader thread)", libIdle, rawIdle);
    row("idle: three bytes of a frame waiting (reader thread)", libPartial, rawPartial);
    return 0;
}

// Item 6: resident memory per queued frame, a million frames queued and none taken.
int Memory() {
    Sim sim(g_options.sim, {"--ids", "1"});
    if (!sim.Started()) return Say("orvo-sim did not start"), 1;
    const int frames = 1000000;
    const std::vector<pid_t> before = ThreadIds();
    if (!OpenLibraryPort(sim.Device(), kBaud)) return Say("OpenComm failed"), 1;
    const pid_t reader = NewThread(before);
    if (reader < 0 || !Sleeping(reader)) return Say("the reader does not settle"), 1;
    const uint64_t rss0 = ResidentBytes();
    const auto t0 = Clock::now();
    if (sim.Control("burst 1 " + std::to_string(frames)) != "ok") return Say("burst refused"), 1;
    const bool all = WaitFor([&] { return ORVOTech_QDRV_GetQueueCount(kPort) >= frames; },
                             std::chrono::seconds(120), std::chrono::microseconds(1000));
    const double seconds = ElapsedUs(t0, Clock::now()) / 1e6;
    const uint64_t rss1 = ResidentBytes();
    const int queued = ORVOTech_QDRV_GetQueueCount(kPort);
    ORVOTech_QDRV_EmptyQueue(kPort);
    const uint64_t rss2 = ResidentBytes();
    ORVOTech_QDRV_CloseComm(kPort);
    if (!all) return Say("only %d of %d frames queued", queued, frames), 1;
    const double perFrame = static_cast<double>(rss1 - rss0) / frames;
    Say("item 6: resident %.1f MiB before, %.1f MiB with %d frames queued (%.2f s to queue), %.1f MiB after "
        "EmptyQueue",
        rss0 / 1048576.0, rss1 / 1048576.0, queued, seconds, rss2 / 1048576.0);
    PrintRow({"6", "memory per queued frame, a million queued", Format("%.1f bytes", perFrame),
              "the frame itself: 9 bytes", Ratio(perFrame / 9.0), "≤ 32 bytes",
              perFrame <= 32 ? "met" : "missed"});
    return 0;
}

// ---- CPU, many ports, time-outs, memory per port, Python, the whole bus ------------------------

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

bool FloorWay(const std::string& device, int baud, int warmup, int count, Way& way) {
    RawPort raw(device, baud);
    if (!raw.Ok()) return false;
    uint8_t frame[9], reply[9];
    ActualPosFrame(frame);
    Usage u0;
    for (int i = 0; i < warmup + count; ++i) {
        if (i == warmup) u0 = Usage::Now();
        const auto t0 = Clock::now();
        if (!raw.RoundTrip(frame, reply)) return false;
        const auto t1 = Clock::now();
        if (i >= warmup) way.us.push_back(ElapsedUs(t0, t1));
    }
    way.Add(Usage::Now() - u0, static_cast<size_t>(count));
    return true;
}

// The reader thread starts with the port and ends with it, so its CPU is inside the window.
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
    const Usage used = Usage::Now() - u0;
    ORVOTech_QDRV_CloseComm(kPort);
    if (ok) way.Add(used, static_cast<size_t>(count));
    return ok;
}

// libmodbus's RTU client reading two holding registers: an 8-byte request, a 9-byte reply.
bool ModbusWay(const std::string& device, int baud, int warmup, int count, Way& way) {
#ifdef ORVO_BENCH_MODBUS
    modbus_t* ctx = modbus_new_rtu(device.c_str(), baud, 'N', 8, 1);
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
    if (!PeerBlock(device, baud, warmup, count, way.us, why, &used)) return way.Fail(why), false;
    way.Add(used, static_cast<size_t>(count));
    return true;
}

// Each round's figure against the baseline's in the same round: the blocks of one round run
// seconds apart, so that a load that comes and goes on the machine weighs on both sides of a
// ratio, and on one round only.
std::vector<double> RoundRatios(const std::vector<double>& figures, const std::vector<double>& base) {
    std::vector<double> ratios;
    for (size_t r = 0; r < std::min(figures.size(), base.size()); ++r) ratios.push_back(figures[r] / base[r]);
    return ratios;
}

double MedianRatio(const std::vector<double>& figures, const std::vector<double>& base) {
    const std::vector<double> ratios = RoundRatios(figures, base);
    return ratios.empty() ? std::nan("") : Median(ratios);
}

std::string ListRatios(const std::vector<double>& figures, const std::vector<double>& base) {
    std::string text;
    for (const double ratio : RoundRatios(figures, base)) text += Format(" %.2f", ratio);
    return text;
}

std::string PerTrip(double cpuUs) {
    return Us(cpuUs) + " CPU";
}

// Item 8: CPU per round trip, the host process with every thread in it, on a pseudo-terminal and
// on lines timed at 115200 and 9600 baud; the peers beside them on the same kind of responder.
int Cpu() {
    struct Line {
        const char* name;
        int baud;
        bool timed;
        int rounds, perRound, warmup;
        double cpuLimit;
    };
    const Line lines[] = {{"pseudo-terminal", 115200, false, 10, Scaled(500), 50, 2.0},
                          {"115200 baud", 115200, true, 8, Scaled(75), 10, 1.5},
                          {"9600 baud", 9600, true, 8, Scaled(40), 3, 1.5}};
    for (const Line& line : lines) {
        std::vector<std::string> flags;
        if (line.timed) flags.push_back("--timing");
        Responder modules(g_options.responder, 1, flags);
        flags.push_back("--modbus");
        Responder modbus(g_options.responder, 1, flags);
        if (!modules.Started() || !modbus.Started()) return Say("orvo-responder did not start"), 1;
        Way floor, lib, mb, py;
        for (int r = 0; r < line.rounds; ++r) {
            // The ways take turns in mirrored order from round to round (floor first, then floor
            // last), so that none always runs right after another.
            for (int k = 0; k < 4; ++k) {
                switch (r % 2 == 0 ? k : 3 - k) {
                    case 0:
                        if (!FloorWay(modules.Device(0), line.baud, line.warmup, line.perRound, floor))
                            return Say("floor round trip failed"), 1;
                        break;
                    case 1:
                        if (!LibraryWay(modules.Device(0), line.baud, line.warmup, line.perRound, lib))
                            return Say("library round trip failed"), 1;
                        break;
                    case 2:
                        if (mb.ran && !ModbusWay(modbus.Device(0), line.baud, line.warmup, line.perRound, mb))
                            Say("libmodbus peer did not run: %s", mb.why.c_str());
                        break;
                    default:
                        if (py.ran && !PeerWay(modules.Device(0), line.baud, line.warmup, line.perRound, py))
                            Say("pyserial peer did not run: %s", py.why.c_str());
                }
            }
        }
        Say("item 8, %s, floor:     %s", line.name, floor.Details().c_str());
        Say("item 8, %s, library:   %s", line.name, lib.Details().c_str());
        if (mb.ran) Say("item 8, %s, libmodbus: %s", line.name, mb.Details().c_str());
        if (py.ran) Say("item 8, %s, pyserial:  %s", line.name, py.Details().c_str());
        const double cpuRatio = MedianRatio(lib.roundCpuPer, floor.roundCpuPer);
        const double latRatio = Median(lib.us) / Median(floor.us);
        Say("item 8, %s: CPU ratio over all rounds %.2f, the rounds' own ratios%s", line.name,
            lib.CpuPer() / floor.CpuPer(), ListRatios(lib.roundCpuPer, floor.roundCpuPer).c_str());
        PrintRow({"8", Format("CPU per waiting round trip, %s (host process, reader included)", line.name),
                  PerTrip(Median(lib.roundCpuPer)),
                  "floor: C host on the C responder " + PerTrip(Median(floor.roundCpuPer)), Ratio(cpuRatio),
                  Format("≤ %.1f", line.cpuLimit), Verdict(cpuRatio, line.cpuLimit)});
        PrintRow({"8", Format("latency of the same round trips, %s", line.name), Us(Median(lib.us)),
                  "floor " + Us(Median(floor.us)), Ratio(latRatio), "≤ 1.1", Verdict(latRatio, 1.1)});
        const double wakeups = lib.WakeupsPer();
        PrintRow({"8", Format("wake-ups (voluntary switches) per round trip, %s", line.name),
                  Format("%.2f", wakeups),
                  Format("floor %.2f (all switches: library %.2f, floor %.2f)", floor.WakeupsPer(),
                         lib.SwitchesPer(), floor.SwitchesPer()),
                  Ratio(wakeups / floor.WakeupsPer()), line.timed ? "≤ 3 wake-ups" : "",
                  line.timed ? Verdict(wakeups, 3.0) : "informative"});
        for (const auto& [name, way] : {std::pair<const char*, const Way*>{"libmodbus RTU client", &mb},
                                        std::pair<const char*, const Way*>{"pyserial peer", &py}}) {
            if (!way->ran) {
                PrintRow({"8", Format("%s, %s", name, line.name), "not run: " + way->why, "", "—", "",
                          "not measured"});
                continue;
            }
            PrintRow({"8", Format("%s: CPU per round trip, %s", name, line.name),
                      PerTrip(Median(way->roundCpuPer)) + ", " + Us(Median(way->us)),
                      "floor " + PerTrip(Median(floor.roundCpuPer)) + ", " + Us(Median(floor.us)),
                      Ratio(MedianRatio(way->roundCpuPer, floor.roundCpuPer)), "", "informative"});
        }
    }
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
        for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c)
            if (CPU_ISSET(c, &all)) CPU_SET(c, &set), ++taken;
        if (taken < 2) return false;
    }
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Clock ticks a process has spent on a CPU (utime + stime of /proc/PID/stat).
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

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
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> samples(static_cast<size_t>(ports));
    std::vector<long> counts(static_cast<size_t>(ports));
    std::vector<std::map<int, long>> failures(static_cast<size_t>(ports));
    std::vector<std::thread> threads;
    for (int i = 0; i < ports; ++i) {
        threads.emplace_back([&, i] {
            start.wait();
            auto& mine = samples[static_cast<size_t>(i)];
            mine.reserve(4096);
            while (!stop.load(std::memory_order_relaxed)) {
                const auto t0 = Clock::now();
                const int rc = trip(i);
                const auto t1 = Clock::now();
                if (rc != 100) {
                    ++failures[static_cast<size_t>(i)][rc];
                    continue;
                }
                mine.push_back(ElapsedUs(t0, t1));
                ++counts[static_cast<size_t>(i)];
            }
        });
    }
    const double busy0 = ProcessCpuSeconds(responder);
    const Usage u0 = Usage::Now();
    const auto t0 = Clock::now();
    go.set_value();
    std::this_thread::sleep_for(length);  // the measured interval, not a synchronisation
    stop = true;
    for (auto& t : threads) t.join();
    const double seconds = ElapsedUs(t0, Clock::now()) / 1e6;
    const Usage used = Usage::Now() - u0;
    crowd.host.cpuUs += used.cpuUs;
    crowd.host.voluntary += used.voluntary;
    crowd.host.involuntary += used.involuntary;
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
    crowd.perSecond += static_cast<double>(total) / seconds;
    crowd.roundPerSecond.push_back(static_cast<double>(total) / seconds);
    crowd.exchanges += total;
}

// Item 9: many ports at once, one caller thread per port, on a line timed at 115200 baud; on all
// the CPUs this process may use and on two of them.
int MultiPort() {
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0) return Say("sched_getaffinity failed"), 1;
    const std::vector<int> counts =
        g_options.ports.empty() ? std::vector<int>{1, 4, 16, 64, 128} : g_options.ports;
    const int rounds = 6;
    const auto length =
        std::chrono::milliseconds(static_cast<int>(std::lround(500 * std::max(0.4, g_options.scale))));
    for (const bool two : {false, true}) {
        if (!g_options.cpus.empty() && (g_options.cpus == "two") != two) continue;
        if (!UseCpus(two, all)) {
            PrintRow({"9", "many ports on 2 CPUs", "not run: fewer than 2 CPUs allowed", "", "—", "",
                      "not measured"});
            continue;
        }
        const std::string cpus = two ? "2 CPUs" : Format("all %d CPUs", CPU_COUNT(&all));
        for (const int ports : counts) {
            Responder responder(g_options.responder, ports, {"--timing"});
            if (!responder.Started()) return UseCpus(false, all), Say("orvo-responder did not start"), 1;
            Crowd floor, lib;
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
                        return raw[static_cast<size_t>(i)]->RoundTrip(frame, reply) ? 100 : 0;
                    },
                    floor);
            };
            auto runLibrary = [&] {
                bool opened = true;
                for (int i = 0; i < ports && opened; ++i) {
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
                            return ORVOTech_QDRV_Sync_GetActualPos(kPort + i, 1, value);
                        },
                        lib);
                for (int i = 0; i < ports; ++i) ORVOTech_QDRV_CloseComm(kPort + i);
                return opened;
            };
            for (int r = 0; r < rounds; ++r) {
                // The two take turns in mirrored order (floor, library, library, floor, ...), so
                // that a machine whose speed drifts through the run favours neither.
                const bool floorFirst = r % 2 == 0;
                if (floorFirst) runFloor();
                if (!runLibrary()) return UseCpus(false, all), Say("OpenComm failed with %d ports", ports), 1;
                if (!floorFirst) runFloor();
            }
            floor.perSecond /= rounds;
            lib.perSecond /= rounds;
            // As in item 8: the median of the rounds' own ratios.
            const double through = MedianRatio(lib.roundPerSecond, floor.roundPerSecond);
            Say("item 9, %3d ports, %s: throughput ratio over all rounds %.2f, the rounds' own ratios%s",
                ports, cpus.c_str(), lib.perSecond / floor.perSecond,
                ListRatios(lib.roundPerSecond, floor.roundPerSecond).c_str());
            const double p50 = Median(lib.us) / Median(floor.us);
            const double p99 = Percentile(lib.us, 0.99) / Percentile(floor.us, 0.99);
            Say("item 9, %3d ports, %s: floor %.0f/s, p50 %s, p99 %s, responder busy %.0f %%, failures %ld; "
                "library "
                "%.0f/s, p50 %s, p99 %s, responder busy %.0f %%, failures %ld",
                ports, cpus.c_str(), floor.perSecond, Us(Median(floor.us)).c_str(),
                Us(Percentile(floor.us, 0.99)).c_str(), 100 * floor.responderBusy / rounds, floor.failures,
                lib.perSecond, Us(Median(lib.us)).c_str(), Us(Percentile(lib.us, 0.99)).c_str(),
                100 * lib.responderBusy / rounds, lib.failures);
            auto per = [](const Crowd& c, double v) {
                return c.exchanges ? v / static_cast<double>(c.exchanges) : 0;
            };
            Say("item 9, %3d ports, %s: host CPU per exchange: floor %.1f µs, library %.1f µs; switches "
                "per exchange (voluntary + preempted): floor %.2f + %.2f, library %.2f + %.2f",
                ports, cpus.c_str(), per(floor, floor.host.cpuUs), per(lib, lib.host.cpuUs),
                per(floor, static_cast<double>(floor.host.voluntary)),
                per(floor, static_cast<double>(floor.host.involuntary)),
                per(lib, static_cast<double>(lib.host.voluntary)),
                per(lib, static_cast<double>(lib.host.involuntary)));
            std::string codes;
            for (const auto& [rc, n] : lib.codes) codes += Format(" %ld × %d", n, rc);
            if (!codes.empty())
                Say("item 9, %3d ports, %s: library calls that failed, by result:%s", ports, cpus.c_str(),
                    codes.c_str());
            const bool targeted = ports >= 16;
            const std::string failed = lib.failures ? Format(", %ld calls failed", lib.failures) : "";
            PrintRow({"9",
                      Format("%d ports, %s, 115200 baud timed: exchanges per second", ports, cpus.c_str()),
                      Format("%.0f/s", lib.perSecond) + failed,
                      Format("floor %.0f/s (responder busy %.0f %% of a CPU)", floor.perSecond,
                             100 * floor.responderBusy / rounds),
                      Ratio(through), targeted ? "≥ 0.9" : "",
                      targeted ? (through >= 0.9 && !lib.failures ? "met" : "missed") : "informative"});
            PrintRow({"9", Format("%d ports, %s: p99 latency (p50 ratio %.2f)", ports, cpus.c_str(), p50),
                      Us(Percentile(lib.us, 0.99)) + ", p50 " + Us(Median(lib.us)),
                      "floor p99 " + Us(Percentile(floor.us, 0.99)) + ", p50 " + Us(Median(floor.us)),
                      Ratio(p99), targeted ? "≤ 1.5" : "", targeted ? Verdict(p99, 1.5) : "informative"});
            // Where the CPUs are the limit, this ratio is what the throughput follows.
            if (targeted)
                PrintRow(
                    {"9",
                     Format("%d ports, %s: host CPU per exchange (callers and readers)", ports, cpus.c_str()),
                     PerTrip(per(lib, lib.host.cpuUs)), "floor " + PerTrip(per(floor, floor.host.cpuUs)),
                     Ratio(per(lib, lib.host.cpuUs) / per(floor, floor.host.cpuUs)), "", "informative"});
        }
    }
    UseCpus(false, all);
    return 0;
}

// Item 10: a wait that expires. The library's waiting call on a module that never answers,
// against a plain poll with the same time-out on the same kind of terminal.
int Timeout() {
    Responder silent(g_options.responder, 1, {"--silent"});
    if (!silent.Started()) return Say("orvo-responder did not start"), 1;
    struct Case {
        int ms, count;
    };
    const Case cases[] = {{2, Scaled(150)}, {10, Scaled(60)}, {100, Scaled(15)}};
    for (const Case& c : cases) {
        Way floor, lib;
        std::vector<double> floorOver, libOver;
        {
            RawPort raw(silent.Device(0), kBaud);
            uint8_t frame[9];
            ActualPosFrame(frame);
            const Usage u0 = Usage::Now();
            for (int i = 0; i < c.count; ++i) {
                const auto t0 = Clock::now();
                if (write(raw.Fd(), frame, 9) != 9) return Say("raw write failed"), 1;
                pollfd pfd{raw.Fd(), POLLIN, 0};
                if (poll(&pfd, 1, c.ms) != 0) return Say("the silent responder answered?"), 1;
                floorOver.push_back(ElapsedUs(t0, Clock::now()) - c.ms * 1000.0);
            }
            floor.Add(Usage::Now() - u0, static_cast<size_t>(c.count));
        }
        {
            if (!OpenLibraryPort(silent.Device(0), kBaud)) return Say("OpenComm failed"), 1;
            ORVOTech_QDRV_SetTimeout(kPort, c.ms);
            const Usage u0 = Usage::Now();
            for (int i = 0; i < c.count; ++i) {
                int value = 0;
                const auto t0 = Clock::now();
                const int rc = ORVOTech_QDRV_Sync_GetActualPos(kPort, 1, value);
                libOver.push_back(ElapsedUs(t0, Clock::now()) - c.ms * 1000.0);
                if (rc != -3)
                    return ORVOTech_QDRV_CloseComm(kPort), Say("a wait ended with %d, not -3", rc), 1;
            }
            lib.Add(Usage::Now() - u0, static_cast<size_t>(c.count));
            ORVOTech_QDRV_CloseComm(kPort);
        }
        const double earliest = *std::min_element(libOver.begin(), libOver.end());
        const double p99 = Percentile(libOver, 0.99);
        Say("item 10, %3d ms: library overshoot min %s, %s, max %s; %.2f wake-ups, CPU %.1f µs a wait", c.ms,
            Us(earliest).c_str(), Spread(libOver).c_str(),
            Us(*std::max_element(libOver.begin(), libOver.end())).c_str(), lib.WakeupsPer(), lib.CpuPer());
        Say("item 10, %3d ms: poll overshoot min %s, %s; %.2f wake-ups, CPU %.1f µs a wait", c.ms,
            Us(*std::min_element(floorOver.begin(), floorOver.end())).c_str(), Spread(floorOver).c_str(),
            floor.WakeupsPer(), floor.CpuPer());
        const bool inTime = earliest >= 0 && p99 <= 1000;
        PrintRow({"10", Format("time-out of %d ms: how much later than asked it ends (earliest, p99)", c.ms),
                  (earliest < 0 ? Us(-earliest) + " early" : Us(earliest)) + ", p99 " + Us(p99),
                  "poll: earliest " + Us(*std::min_element(floorOver.begin(), floorOver.end())) + ", p99 " +
                      Us(Percentile(floorOver, 0.99)),
                  "—", "≥ 0, ≤ 1 ms", inTime ? "met" : "missed"});
        PrintRow({"10", Format("time-out of %d ms: wake-ups and CPU of the wait", c.ms),
                  Format("%.2f wake-ups, ", lib.WakeupsPer()) + PerTrip(lib.CpuPer()),
                  Format("poll %.2f wake-ups, ", floor.WakeupsPer()) + PerTrip(floor.CpuPer()),
                  Ratio(lib.CpuPer() / floor.CpuPer()), "≤ 3 wake-ups", Verdict(lib.WakeupsPer(), 3.0)});
    }
    return 0;
}

// Item 11: virtual and resident memory per open port, and the open ports' idle wake-ups.
int PortMemory() {
    const int ports = 16;
    Responder responder(g_options.responder, ports, {});
    if (!responder.Started()) return Say("orvo-responder did not start"), 1;
    uint8_t frame[9], reply[9];
    ActualPosFrame(frame);
    double rawVm = 0, rawRss = 0;
    {
        const uint64_t vm0 = VirtualBytes(), rss0 = ResidentBytes();
        std::vector<std::unique_ptr<RawPort>> raw;
        for (int i = 0; i < ports; ++i) {
            raw.push_back(std::make_unique<RawPort>(responder.Device(static_cast<size_t>(i)), kBaud));
            if (!raw.back()->RoundTrip(frame, reply)) return Say("raw round trip failed"), 1;
        }
        rawVm = (static_cast<double>(VirtualBytes()) - static_cast<double>(vm0)) / ports;
        rawRss = (static_cast<double>(ResidentBytes()) - static_cast<double>(rss0)) / ports;
    }
    const std::vector<pid_t> before = ThreadIds();
    const uint64_t vm0 = VirtualBytes(), rss0 = ResidentBytes();
    bool ok = true;
    for (int i = 0; i < ports && ok; ++i) {
        setenv(("ORVO_COM" + std::to_string(kPort + i)).c_str(),
               responder.Device(static_cast<size_t>(i)).c_str(), 1);
        int value = 0;
        // One round trip each, so that every reader has queued a frame (and allocated) once.
        ok = ORVOTech_QDRV_OpenComm(kPort + i, kBaud) == 1 &&
             ORVOTech_QDRV_Sync_GetActualPos(kPort + i, 1, value) == 100;
    }
    const double libVm = (static_cast<double>(VirtualBytes()) - static_cast<double>(vm0)) / ports;
    const double libRss = (static_cast<double>(ResidentBytes()) - static_cast<double>(rss0)) / ports;
    // The readers, idle: every thread that came with the ports, asleep, then watched for a while.
    std::vector<pid_t> readers;
    for (const pid_t id : ThreadIds())
        if (!std::binary_search(before.begin(), before.end(), id)) readers.push_back(id);
    // Two windows: the first just after the last waiting call, in which each reader, having
    // stood aside for that call, goes back to the line once (at 115200 baud after 178 ms; never
    // later than 1 s); the second, idle for good.
    auto switchesNow = [&] {
        uint64_t sum = 0;
        for (const pid_t id : readers) {
            ThreadCounters c;
            ok = ok && ReadThreadCounters(id, c);
            sum += c.switches;
        }
        return sum;
    };
    for (const pid_t id : readers) ok = ok && Sleeping(id);
    const auto length =
        std::chrono::milliseconds(static_cast<int>(std::lround(1000 * std::max(1.0, g_options.scale))));
    const uint64_t switches0 = switchesNow();
    std::this_thread::sleep_for(length);  // the measured intervals
    const uint64_t switchesBack = switchesNow();
    std::this_thread::sleep_for(length);
    const uint64_t switches1 = switchesNow();
    for (int i = 0; i < ports; ++i) ORVOTech_QDRV_CloseComm(kPort + i);
    if (!ok) return Say("the ports could not be opened, used or watched"), 1;
    const double mib = 1048576.0;
    Say("item 11, %d ports: library %.2f MiB virtual, %.1f KiB resident a port; raw %.2f MiB, %.1f KiB; %zu "
        "reader "
        "threads, %llu switches in the %lld ms after the last call, %llu in the next %lld ms",
        ports, libVm / mib, libRss / 1024, rawVm / mib, rawRss / 1024, readers.size(),
        static_cast<unsigned long long>(switchesBack - switches0), static_cast<long long>(length.count()),
        static_cast<unsigned long long>(switches1 - switchesBack), static_cast<long long>(length.count()));
    const double beyond = (libVm - rawVm) / mib;
    PrintRow({"11", Format("virtual memory per open port (%d ports, VmSize)", ports),
              Format("%.2f MiB", libVm / mib), Format("raw terminal %.2f MiB", rawVm / mib), "—",
              "≤ 1 MiB beyond the raw terminal", Verdict(beyond, 1.0)});
    PrintRow({"11", "resident memory per open port", Format("%.1f KiB", libRss / 1024),
              Format("raw terminal %.1f KiB", rawRss / 1024), "—", "", "informative"});
    PrintRow({"11", Format("after the last waiting call: %d ports, all their threads", ports),
              Format("%.2f wake-ups a port", static_cast<double>(switchesBack - switches0) / ports), "—", "—",
              "", "informative"});
    const double idle =
        static_cast<double>(switches1 - switchesBack) / (static_cast<double>(length.count()) / 1000);
    PrintRow({"11", Format("idle: %d open ports, all their threads", ports), Format("%.1f wake-ups/s", idle),
              "—", "—", "0 wake-ups/s", idle == 0 ? "met" : "missed"});
    return 0;
}

// Item 12: the Python binding per call, against raw ctypes on the same library and pyserial.
int Python() {
    Responder responder(g_options.responder, 1, {});
    if (!responder.Started()) return Say("orvo-responder did not start"), 1;
    const std::string device = responder.Device(0);
    const int rounds = 4, perRound = Scaled(1000), warmup = 50;
    Way binding, ctypesWay, py, lib, floor;
    auto script = [&](const char* mode, Way& way) {
        if (!way.ran) return;
        Usage used;
        std::string why;
        if (!ScriptBlock({ORVO_PYTHON_SCRIPT, mode, ORVO_LIBRARY_PATH, ORVO_BINDING_DIR, device,
                          std::to_string(kBaud), std::to_string(perRound), std::to_string(warmup)},
                         way.us, why, &used)) {
            Say("python %s did not run: %s", mode, why.c_str());
            way.Fail(why);
            return;
        }
        way.Add(used, static_cast<size_t>(perRound));
    };
    for (int r = 0; r < rounds; ++r) {
        if (!FloorWay(device, kBaud, warmup, perRound, floor)) return Say("floor round trip failed"), 1;
        if (!LibraryWay(device, kBaud, warmup, perRound, lib)) return Say("library round trip failed"), 1;
        script("ctypes", ctypesWay);
        script("binding", binding);
        if (py.ran) PeerWay(device, kBaud, warmup, perRound, py);
    }
    Say("item 12, C floor:  %s", floor.Details().c_str());
    Say("item 12, C library: %s", lib.Details().c_str());
    if (ctypesWay.ran) Say("item 12, ctypes:  %s", ctypesWay.Details().c_str());
    if (binding.ran) Say("item 12, binding: %s", binding.Details().c_str());
    if (py.ran) Say("item 12, pyserial: %s", py.Details().c_str());
    auto row = [](const std::string& what, const Way& way, const std::string& baseName, const Way& base) {
        if (!way.ran || !base.ran) {
            PrintRow({"12", what, "not run: " + (way.ran ? base.why : way.why), "", "—", "", "not measured"});
            return;
        }
        PrintRow({"12", what, Us(Median(way.us)) + ", " + PerTrip(way.CpuPer()),
                  baseName + " " + Us(Median(base.us)) + ", " + PerTrip(base.CpuPer()),
                  Ratio(Median(way.us) / Median(base.us)), "", "informative"});
    };
    row("Python binding: `Bus(41).module(1).position` per call (pseudo-terminal)", binding, "raw ctypes",
        ctypesWay);
    row("raw ctypes: `ORVOTech_QDRV_Sync_GetActualPos` per call", ctypesWay, "the same call from C", lib);
    row("pyserial peer: write, blocking read", py, "raw ctypes", ctypesWay);
    row("the library from C", lib, "floor", floor);
    return 0;
}

// Item 13: every status of sixteen modules on one bus, GetAllStatus for each (fourteen exchanges
// a module), against the wire time of those exchanges and against the same frames sent plainly.
int BusPoll() {
    std::string ids;
    for (int id = 1; id <= 16; ++id) ids += (id > 1 ? "," : "") + std::to_string(id);
    Sim sim(g_options.sim, {"--ids", ids, "--baud-timing"});
    if (!sim.Started()) return Say("orvo-sim did not start"), 1;
    struct Speed {
        int baud, polls;
    };
    const Speed speeds[] = {{115200, std::max(3, static_cast<int>(std::lround(10 * g_options.scale)))},
                            {9600, 1}};
    for (const Speed& speed : speeds) {
        std::vector<double> lib, raw;
        for (int p = 0; p < speed.polls; ++p) {
            {
                RawPort port(sim.Device(), speed.baud);
                uint8_t frame[9], reply[9];
                const auto t0 = Clock::now();
                for (int id = 1; id <= 16; ++id) {
                    for (const StatusQuery& q : kStatusSeries) {
                        const uint8_t body[8] = {
                            static_cast<uint8_t>(id), q.cmd, q.type, q.motor, 0, 0, 0, 0};
                        unsigned sum = 0;
                        for (int b = 0; b < 8; ++b) sum += frame[b] = body[b];
                        frame[8] = static_cast<uint8_t>(sum);
                        if (!port.RoundTrip(frame, reply)) return Say("raw round trip failed"), 1;
                    }
                }
                raw.push_back(ElapsedUs(t0, Clock::now()));
            }
            if (!OpenLibraryPort(sim.Device(), speed.baud)) return Say("OpenComm failed"), 1;
            const auto t0 = Clock::now();
            bool ok = true;
            for (int id = 1; id <= 16 && ok; ++id) {
                tagMotorStatus status{};
                ok = ORVOTech_QDRV_GetAllStatus(kPort, id, &status) == 100;
            }
            lib.push_back(ElapsedUs(t0, Clock::now()));
            ORVOTech_QDRV_CloseComm(kPort);
            if (!ok) return Say("GetAllStatus failed"), 1;
        }
        const double wire = 16 * 14 * 18 * 10 * 1e6 / speed.baud;
        Say("item 13, %6d baud: library %s; plain %s; wire %s", speed.baud, Spread(lib).c_str(),
            Spread(raw).c_str(), Us(wire).c_str());
        PrintRow({"13", Format("whole-bus status poll, 16 modules × 14 exchanges, %d baud", speed.baud),
                  Us(Median(lib)), "wire limit (224 × 18 bytes) " + Us(wire), Ratio(Median(lib) / wire), "",
                  "informative"});
        PrintRow({"13", Format("the same against plain round trips of those frames, %d baud", speed.baud),
                  Us(Median(lib)), "write, poll, read " + Us(Median(raw)), Ratio(Median(lib) / Median(raw)),
                  "≤ 1.1", Verdict(Median(lib) / Median(raw), 1.1)});
    }
    return 0;
}

// Item 14: this build's single-thread round trip against an earlier build of the library (the
// engine before the thread contract, built by scripts/bench), in blocks that take turns on the
// same terminal. Both are loaded by path; the earlier one binds its own symbols first, so that
// none of its calls reach this build's copy.
struct LibraryApi {
    void* handle = nullptr;
    int (*openComm)(int, int) = nullptr;
    void (*closeComm)(int) = nullptr;
    void (*setTimeout)(int, int) = nullptr;
    int (*getActualPos)(int, unsigned char, int*) = nullptr;

    bool Load(const std::string& path, int flags, std::string& why) {
        handle = dlopen(path.c_str(), flags);
        if (!handle) return why = dlerror(), false;
        openComm = reinterpret_cast<int (*)(int, int)>(dlsym(handle, "ORVOTech_QDRV_OpenComm"));
        closeComm = reinterpret_cast<void (*)(int)>(dlsym(handle, "ORVOTech_QDRV_CloseComm"));
        setTimeout = reinterpret_cast<void (*)(int, int)>(dlsym(handle, "ORVOTech_QDRV_SetTimeout"));
        getActualPos = reinterpret_cast<int (*)(int, unsigned char, int*)>(
            dlsym(handle, "ORVOTech_QDRV_Sync_GetActualPos"));
        if (!openComm || !closeComm || !setTimeout || !getActualPos)
            return why = "a function is missing", false;
        return true;
    }
};

bool ApiWay(const LibraryApi& api, const std::string& device, int baud, int warmup, int count, Way& way) {
    setenv(("ORVO_COM" + std::to_string(kPort)).c_str(), device.c_str(), 1);
    if (api.openComm(kPort, baud) != 1) return false;
    api.setTimeout(kPort, 1000);
    bool ok = true;
    Usage u0;
    for (int i = 0; i < warmup + count && ok; ++i) {
        if (i == warmup) u0 = Usage::Now();
        int value = 0;
        const auto t0 = Clock::now();
        ok = api.getActualPos(kPort, 1, &value) == 100;
        const auto t1 = Clock::now();
        if (i >= warmup) way.us.push_back(ElapsedUs(t0, t1));
    }
    const Usage used = Usage::Now() - u0;
    api.closeComm(kPort);
    if (ok) way.Add(used, static_cast<size_t>(count));
    return ok;
}

int Base() {
    LibraryApi current, base;
    std::string why;
    if (!current.Load(ORVO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL, why))
        return Say("this build's library: %s", why.c_str()), 1;
    if (g_options.baseLibrary.empty()) why = "no earlier build given (--base-library)";
    if (!why.empty() || !base.Load(g_options.baseLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND, why)) {
        PrintRow({"14", "single-thread round trip against the earlier engine", "not run: " + why, "", "—", "",
                  "not measured"});
        return 0;
    }
    struct Line {
        const char* name;
        std::vector<std::string> simArgs;
        int baud, rounds, perRound, warmup;
        bool targeted;
    };
    const Line lines[] = {
        {"pseudo-terminal", {"--ids", "1"}, 115200, 20, Scaled(250), 20, true},
        {"115200 baud timed", {"--ids", "1", "--baud-timing"}, 115200, 4, Scaled(150), 10, false}};
    for (const Line& line : lines) {
        Sim sim(g_options.sim, line.simArgs);
        if (!sim.Started()) return Say("orvo-sim did not start"), 1;
        Way floor, now, before;
        for (int r = 0; r < line.rounds; ++r) {
            if (!FloorWay(sim.Device(), line.baud, line.warmup, line.perRound, floor))
                return Say("floor round trip failed"), 1;
            if (!ApiWay(current, sim.Device(), line.baud, line.warmup, line.perRound, now))
                return Say("this build's round trip failed"), 1;
            if (!ApiWay(base, sim.Device(), line.baud, line.warmup, line.perRound, before))
                return Say("the earlier build's round trip failed"), 1;
        }
        Say("item 14, %s, floor:         %s", line.name, floor.Details().c_str());
        Say("item 14, %s, this build:    %s", line.name, now.Details().c_str());
        Say("item 14, %s, earlier build: %s", line.name, before.Details().c_str());
        const double ratio = Median(now.us) / Median(before.us);
        PrintRow({"14", Format("single-thread round trip against the earlier engine, %s", line.name),
                  Us(Median(now.us)) + Format(" (floor ratio %.2f)", Median(now.us) / Median(floor.us)),
                  "earlier build " + Us(Median(before.us)) +
                      Format(" (floor ratio %.2f)", Median(before.us) / Median(floor.us)),
                  Ratio(ratio), line.targeted ? "≤ 1.05" : "",
                  line.targeted ? Verdict(ratio, 1.05) : "informative"});
        PrintRow(
            {"14", Format("CPU of the same round trips, %s", line.name),
             PerTrip(now.CpuPer()) + Format(", %.2f wake-ups", now.WakeupsPer()),
             "earlier build " + PerTrip(before.CpuPer()) + Format(", %.2f wake-ups", before.WakeupsPer()),
             Ratio(now.CpuPer() / before.CpuPer()), "", "informative"});
    }
    return 0;
}

// For profiling (perf stat, strace -c, callgrind): N round trips one way only, on a simulator of
// their own, printing the median.
int ProfileOneWay(bool library) {
    Sim sim(g_options.sim, {"--ids", "1"});
    if (!sim.Started()) return Say("orvo-sim did not start"), 1;
    std::vector<double> us;
    const int count = Scaled(20000);
    const bool ok = library ? LibraryBlock(sim.Device(), kBaud, 100, count, us)
                            : FloorBlock(sim.Device(), kBaud, 100, count, us);
    if (!ok) return Say("round trip failed"), 1;
    Say("%s: %s", library ? "library" : "floor", Spread(us).c_str());
    return 0;
}

int PrintUsage() {
    std::fprintf(stderr,
                 "usage: orvo-bench [--sim PATH] [--responder PATH] [--python PATH] [--peer SCRIPT] "
                 "[--base-library PATH] [--scale F] [--ports N,...] [--cpus all|two] ITEM...\n"
                 "ITEM: roundtrip (item 1), wire (2), status (3), pipeline (4), idle (5), memory (6),\n"
                 "      cpu (8), multiport (9), timeout (10), portmemory (11), python (12), buspoll (13),\n"
                 "      base (14, with --base-library PATH);\n"
                 "      only-floor, only-library: 20,000 round trips one way, for profilers\n"
                 "--ports and --cpus narrow item 9 to those port counts and that CPU set\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> items;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--sim")
            g_options.sim = value();
        else if (arg == "--python")
            g_options.python = value();
        else if (arg == "--peer")
            g_options.peer = value();
        else if (arg == "--responder")
            g_options.responder = value();
        else if (arg == "--base-library")
            g_options.baseLibrary = value();
        else if (arg == "--scale")
            g_options.scale = std::atof(value().c_str());
        else if (arg == "--ports") {
            std::istringstream list(value());
            for (std::string n; std::getline(list, n, ',');) g_options.ports.push_back(std::atoi(n.c_str()));
        } else if (arg == "--cpus")
            g_options.cpus = value();
        else if (arg.rfind("--", 0) == 0)
            return PrintUsage();
        else
            items.push_back(arg);
    }
    if (items.empty() || g_options.scale <= 0) return PrintUsage();
    const std::vector<std::pair<std::string, std::function<int()>>> table = {
        {"roundtrip", RoundTrip},
        {"wire", Wire},
        {"status", Status},
        {"pipeline", Pipeline},
        {"idle", Idle},
        {"memory", Memory},
        {"cpu", Cpu},
        {"multiport", MultiPort},
        {"timeout", Timeout},
        {"portmemory", PortMemory},
        {"python", Python},
        {"buspoll", BusPoll},
        {"base", Base},
        {"only-floor", [] { return ProfileOneWay(false); }},
        {"only-library", [] { return ProfileOneWay(true); }}};
    int status = 0;
    for (const std::string& item : items) {
        const auto it =
            std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == item; });
        if (it == table.end()) return PrintUsage();
        if (const int rc = it->second(); rc != 0) status = rc;
    }
    return status;
}
