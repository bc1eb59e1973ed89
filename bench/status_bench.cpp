// orvo-bench's whole-status items: GetAllStatus against fourteen single calls (status), and every
// module of a bus polled (buspoll).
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
#include "TestFrame.h"

namespace orvobench {

namespace {

// The whole-status series in its order on the wire, from the table of status values: command,
// type, motor/bank.
struct StatusQuery {
    // The order matches the table's expansion below, which fills these fields by position.
    uint8_t cmd, type, motor;
};
// OrvoParameters.h expands ORVO_STATUS_QUERY once per table entry, and the definition here turns
// each into one initializer, dropping the member's name. A change to the table thus reaches the
// frames of both items without an edit here.
constexpr StatusQuery kStatusSeries[] = {
#define ORVO_STATUS_QUERY(member, command, type, bank) {command, type, bank},
#include "OrvoParameters.h"
#undef ORVO_STATUS_QUERY
};
// Labels and the wire time are worked out from this count, so they follow the table as well.
constexpr std::size_t kQueries = std::size(kStatusSeries);

// The same frames through the waiting form, one call each.
bool SingleWaitingCalls() {
    // The &= does not cut the series short: after a failed call the remaining ones are still made,
    // and the result only tells whether all of them returned 100.
    bool ok = true;
    for (const StatusQuery& q : kStatusSeries) {
        int v = 0;
        ok &= ORVOTech_QDRV_Sync_SendCommand(kPort, 1, q.cmd, q.type, q.motor, 0, v) == 100;
    }
    return ok;
}

}  // namespace

// status: GetAllStatus against fourteen single waiting round trips of the same frames.
int Status() {
    Sim sim(g_options.sim, {"--ids", "1"});
    if (!sim.Started()) return Say("orvo-sim did not start"), 1;
    // Built ahead of the clock, so that a raw sample holds round trips only and no making of
    // frames.
    std::vector<orvotest::Frame> frames;
    for (const StatusQuery& q : kStatusSeries)
        frames.push_back(orvotest::MakeFrame(1, q.cmd, q.type, q.motor, 0));
    std::vector<double> all, singles, raw;
    // The first five samples after each opening of the port are thrown away. If perRound is 100,
    // the ten rounds leave 1000 samples for each of the three ways.
    const int rounds = 10, perRound = Scaled(100), warmup = 5;
    for (int r = 0; r < rounds; ++r) {
        {
            // The inner block ends this port's life before the library opens the same device
            // below.
            RawPort port(sim.Device(), kBaud);
            uint8_t reply[9];
            for (int i = 0; i < warmup + perRound; ++i) {
                const auto t0 = Clock::now();
                // One sample is the whole series of frames, the same amount of work as one
                // GetAllStatus.
                for (const orvotest::Frame& frame : frames)
                    if (!port.RoundTrip(frame.data(), reply)) return Say("raw round trip failed"), 1;
                const auto t1 = Clock::now();
                if (i >= warmup) raw.push_back(ElapsedUs(t0, t1));
            }
        }
        // The two ways take turns sample by sample, each going first in every other pair.
        if (!OpenLibraryPort(sim.Device(), kBaud)) return Say("OpenComm failed"), 1;
        for (int i = 0; i < warmup + perRound; ++i) {
            for (int half = 0; half < 2; ++half) {
                // For i = 0 GetAllStatus goes first and the single calls second; for i = 1 it is
                // the other way round. Neither gains from always following the other.
                const bool whole = (i + half) % 2 == 0;
                // A fresh zeroed status for each sample, made before the clock is read.
                tagMotorStatus status{};
                const auto t0 = Clock::now();
                const bool ok =
                    whole ? ORVOTech_QDRV_GetAllStatus(kPort, 1, &status) == 100 : SingleWaitingCalls();
                const auto t1 = Clock::now();
                if (!ok) return Say(whole ? "GetAllStatus failed" : "a waiting call failed"), 1;
                if (i >= warmup) (whole ? all : singles).push_back(ElapsedUs(t0, t1));
            }
        }
        // Gives the device back, since the next round begins with a raw port on it.
        ORVOTech_QDRV_CloseComm(kPort);
    }
    Say("status, GetAllStatus:        %s", Spread(all).c_str());
    Say("status, %zu waiting calls:    %s", kQueries, Spread(singles).c_str());
    Say("status, %zu raw round trips:  %s", kQueries, Spread(raw).c_str());
    // Medians keep a few disturbed samples from moving the ratios. With 1050 µs for GetAllStatus
    // and 1000 µs for the single calls, a / s is 1.05, within the limit of 1.1. That limit stands
    // twice in the row, as text and as Verdict's argument, and both must change together.
    const double a = Median(all), s = Median(singles), f = Median(raw);
    PrintRow({"status", Format("`GetAllStatus`, %zu exchanges", kQueries), Us(a),
              Format("%zu single waiting calls ", kQueries) + Us(s), Ratio(a / s), "≤ 1.1",
              Verdict(a / s, 1.1)});
    PrintRow({"status", "`GetAllStatus` against the floor", Us(a),
              Format("%zu raw round trips ", kQueries) + Us(f), Ratio(a / f), "", "informative"});
    return 0;
}

// buspoll: every status of sixteen modules on one bus, GetAllStatus for each (fourteen exchanges
// a module), against the wire time of those exchanges and against the same frames sent plainly.
int BusPoll() {
    std::string ids;
    for (int id = 1; id <= 16; ++id) ids += (id > 1 ? "," : "") + std::to_string(id);
    // Unlike in Status, the simulator runs with --baud-timing, because the results are set against
    // a time worked out from the baud rate.
    Sim sim(g_options.sim, {"--ids", ids, "--baud-timing"});
    if (!sim.Started()) return Say("orvo-sim did not start"), 1;
    struct Speed {
        int baud, polls;
    };
    // A scale of 1 gives ten polls at 115200 baud and a scale of 0.1 still gives three. At 9600
    // baud one poll has to do: with fourteen queries it takes at least 4.2 s on the wire, against
    // 0.35 s at the higher speed.
    const Speed speeds[] = {{115200, std::max(3, static_cast<int>(std::lround(10 * g_options.scale)))},
                            {9600, 1}};
    for (const Speed& speed : speeds) {
        std::vector<double> lib, raw;
        for (int p = 0; p < speed.polls; ++p) {
            {
                RawPort port(sim.Device(), speed.baud);
                uint8_t reply[9];
                const auto t0 = Clock::now();
                for (int id = 1; id <= 16; ++id) {
                    for (const StatusQuery& q : kStatusSeries) {
                        const orvotest::Frame frame =
                            orvotest::MakeFrame(static_cast<unsigned char>(id), q.cmd, q.type, q.motor, 0);
                        if (!port.RoundTrip(frame.data(), reply)) return Say("raw round trip failed"), 1;
                    }
                }
                // A sample is one pass over all sixteen modules, and here it includes making the
                // frames.
                raw.push_back(ElapsedUs(t0, Clock::now()));
            }
            if (!OpenLibraryPort(sim.Device(), speed.baud)) return Say("OpenComm failed"), 1;
            const auto t0 = Clock::now();
            bool ok = true;
            // Stops at the first module that fails. The result is examined only after the port has
            // been closed, and the shortened time is not reported because the function then
            // returns.
            for (int id = 1; id <= 16 && ok; ++id) {
                tagMotorStatus status{};
                ok = ORVOTech_QDRV_GetAllStatus(kPort, id, &status) == 100;
            }
            lib.push_back(ElapsedUs(t0, Clock::now()));
            ORVOTech_QDRV_CloseComm(kPort);
            if (!ok) return Say("GetAllStatus failed"), 1;
        }
        // An exchange is 9 bytes out and 9 back, and a byte takes 10 bits with its start and stop
        // bits. With fourteen queries that is 16 × 14 × 180 = 40320 bits; the factor 1e6 gives
        // microseconds.
        const double wire = 16.0 * kQueries * 18 * 10 * 1e6 / speed.baud;
        Say("buspoll, %6d baud: library %s; plain %s; wire %s", speed.baud, Spread(lib).c_str(),
            Spread(raw).c_str(), Us(wire).c_str());
        PrintRow({"buspoll",
                  Format("whole-bus status poll, 16 modules × %zu exchanges, %d baud", kQueries, speed.baud),
                  Us(Median(lib)), Format("wire limit (%zu × 18 bytes) ", 16 * kQueries) + Us(wire),
                  Ratio(Median(lib) / wire), "", "informative"});
        // Only this comparison has a target. The raw passes went through the same simulated line,
        // so its waiting is in both medians.
        PrintRow({"buspoll",
                  Format("the same against plain round trips of those frames, %d baud", speed.baud),
                  Us(Median(lib)), "write, poll, read " + Us(Median(raw)), Ratio(Median(lib) / Median(raw)),
                  "≤ 1.1", Verdict(Median(lib) / Median(raw), 1.1)});
    }
    return 0;
}

}  // namespace orvobench
