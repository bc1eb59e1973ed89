// orvo-bench: the library against the floor (plain system calls on the same terminal) and the peer
// (a pyserial script), with the simulator in its own process. Not a test: it never fails on time.
//
//   orvo-bench [--sim PATH] [--python PATH] [--peer SCRIPT] [--scale F] ITEM...
//   ITEM: roundtrip (item 1), wire (2), status (3), pipeline (4), idle (5), memory (6)
//
// Each item prints rows of the results table (Markdown) on stdout, details on stderr. --scale
// multiplies every count (0.1 for a quick look; figures from fewer round trips are rougher).
#include <poll.h>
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
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "OrvoMotionApi.h"

using namespace orvobench;

namespace {

constexpr int kPort = 41;  // the library's COM41 is the simulator's terminal (ORVO_COM41)
constexpr int kBaud = 115200;

struct Options {
    std::string sim = ORVO_SIM_PATH;
    std::string python = "/usr/bin/python3";
    std::string peer = ORVO_PEER_SCRIPT;
    double scale = 1.0;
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

// The pyserial script in a process of its own; false when it could not run (no python3-serial).
bool PeerBlock(const std::string& device, int baud, int warmup, int count, std::vector<double>& us,
               std::string& why) {
    const std::string command = "'" + g_options.python + "' -I '" + g_options.peer + "' '" + device + "' " +
                                std::to_string(baud) + " " + std::to_string(count) + " " +
                                std::to_string(warmup) + " 2>&1";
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
    return true;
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
    PrintRow({"1", "waiting round trip `Sync_GetActualPos`", Us(lib), "floor: write, poll, read " + Us(floorUs),
              Ratio(lib / floorUs), "≤ 1.2", Verdict(lib / floorUs, 1.2)});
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
            if (!FloorBlock(plain.Device(), kBaud, 20, Scaled(250), plainFloor)) return Say("floor failed"), 1;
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
                  "wire " + Us(wireUs) + " + floor " + Us(floorUs) + " = " + Us(ideal), Ratio(lib / ideal), "≤ 1.1",
                  Verdict(lib / ideal, 1.1)});
        PrintRow({"2", Format("the same against the floor with wire timing at %d baud, same terminal", speed.baud),
                  Us(lib), "write, poll, read " + Us(raw), Ratio(lib / raw), "≤ 1.1", Verdict(lib / raw, 1.1)});
        PrintRow({"2", Format("floor with wire timing at %d baud: the simulator's own hold", speed.baud), Us(raw),
                  "wire + floor " + Us(ideal), Ratio(raw / ideal), "", "informative"});
        if (s.peerRan)
            PrintRow({"2", Format("pyserial peer at %d baud", speed.baud), Us(Median(s.peer)),
                      "floor on the same terminal " + Us(raw), Ratio(Median(s.peer) / raw), "", "informative"});
    }
    return 0;
}

// The whole-status series, in the library's order: command, type, motor/bank.
struct StatusQuery {
    uint8_t cmd, type, motor;
};
constexpr StatusQuery kStatusSeries[14] = {{15, 0, 0}, {15, 1, 0}, {15, 2, 0},  {6, 8, 0},   {6, 3, 0},
                                           {15, 2, 2}, {6, 9, 0},  {6, 10, 0},  {6, 11, 0},  {6, 1, 0},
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
                const bool ok = whole ? ORVOTech_QDRV_GetAllStatus(kPort, 1, &status) == 100 : FourteenWaitingCalls();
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
    PrintRow({"3", "`GetAllStatus`, fourteen exchanges", Us(a), "14 single waiting calls " + Us(s), Ratio(a / s),
              "≤ 1.1", Verdict(a / s, 1.1)});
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
                if (poll(&pfd, 1, 1000) <= 0) return Say("raw read stalled at %zu of %zu bytes", got, want), 1;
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
    const auto length = std::chrono::milliseconds(static_cast<int>(std::lround(2000 * std::max(0.25, g_options.scale))));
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
        WaitFor([&] { return tid.load() > 0; }, std::chrono::milliseconds(5000), std::chrono::microseconds(200));
        bool ok = Sleeping(tid) && Observe(tid, length, rawIdle);
        ThreadCounters c;
        ok = ok && ReadThreadCounters(tid, c) && sim.Control("send 01 02 03") == "ok" && SettledAfter(tid, c.switches) &&
             Observe(tid, length, rawPartial);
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
    Say("item 5, over %lld ms each: raw idle %.1f/s %.1f µs/s, raw partial %.1f/s %.1f µs/s, reader idle %.1f/s "
        "%.1f µs/s, reader partial %.1f/s %.1f µs/s",
        static_cast<long long>(length.count()), rawIdle.wakeupsPerSecond, rawIdle.cpuUsPerSecond,
        rawPartial.wakeupsPerSecond, rawPartial.cpuUsPerSecond, libIdle.wakeupsPerSecond, libIdle.cpuUsPerSecond,
        libPartial.wakeupsPerSecond, libPartial.cpuUsPerSecond);
    auto row = [](const char* what, const Window& lib, const Window& raw) {
        PrintRow({"5", what,
                  Format("%.1f wake-ups/s, CPU %.1f µs/s", lib.wakeupsPerSecond, lib.cpuUsPerSecond),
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
    const bool all = WaitFor([&] { return ORVOTech_QDRV_GetQueueCount(kPort) >= frames; }, std::chrono::seconds(120),
                             std::chrono::microseconds(1000));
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
              "the frame itself: 9 bytes", Ratio(perFrame / 9.0), "≤ 32 bytes", perFrame <= 32 ? "met" : "missed"});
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

int Usage() {
    std::fprintf(stderr,
                 "usage: orvo-bench [--sim PATH] [--python PATH] [--peer SCRIPT] [--scale F] ITEM...\n"
                 "ITEM: roundtrip (item 1), wire (2), status (3), pipeline (4), idle (5), memory (6);\n"
                 "      only-floor, only-library: 20,000 round trips one way, for profilers\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> items;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--sim") g_options.sim = value();
        else if (arg == "--python") g_options.python = value();
        else if (arg == "--peer") g_options.peer = value();
        else if (arg == "--scale") g_options.scale = std::atof(value().c_str());
        else if (arg.rfind("--", 0) == 0) return Usage();
        else items.push_back(arg);
    }
    if (items.empty() || g_options.scale <= 0) return Usage();
    const std::vector<std::pair<std::string, std::function<int()>>> table = {
        {"roundtrip", RoundTrip}, {"wire", Wire}, {"status", Status}, {"pipeline", Pipeline}, {"idle", Idle}, {"memory", Memory},
        {"only-floor", [] { return ProfileOneWay(false); }}, {"only-library", [] { return ProfileOneWay(true); }}};
    int status = 0;
    for (const std::string& item : items) {
        const auto it = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == item; });
        if (it == table.end()) return Usage();
        if (const int rc = it->second(); rc != 0) status = rc;
    }
    return status;
}
