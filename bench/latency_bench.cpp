// orvo-bench's round-trip items: the waiting round trip against the floor and the pyserial peer
// (roundtrip), the same on lines with the wire's timing (wire), and against an earlier build of the
// library (base).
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

// roundtrip: the waiting round trip against the floor, the pyserial peer beside it.
int RoundTrip() {
    Sim sim(g_options.sim, {"--ids", "1"});
    // The comma operator prints the message and then returns 1, the pattern for failures
    // throughout these items.
    if (!sim.Started()) return Say("orvo-sim did not start"), 1;
    Series s;
    // Twenty rounds of 250 trips, before scaling, let the ways of making a round trip share
    // whatever drift the machine shows during the run.
    const int rounds = 20, perRound = Scaled(250);
    if (!MeasureRoundTrips(sim.Device(), kBaud, rounds, perRound, 20, s)) return 1;
    const double floorUs = Median(s.floor), lib = Median(s.library);
    Say("roundtrip, floor:    %s", Spread(s.floor).c_str());
    Say("roundtrip, library:  %s", Spread(s.library).c_str());
    if (s.peerRan) Say("roundtrip, pyserial: %s", Spread(s.peer).c_str());
    // The target is relative: over a floor of 20 µs the library may take 24 µs.
    PrintRow({"roundtrip", "waiting round trip `Sync_GetActualPos`", Us(lib),
              "floor: write, poll, read " + Us(floorUs), Ratio(lib / floorUs), "≤ 1.2",
              Verdict(lib / floorUs, 1.2)});
    if (s.peerRan) {
        const double peer = Median(s.peer);
        PrintRow({"roundtrip", "pyserial peer: write, blocking read", Us(peer),
                  "the same floor " + Us(floorUs), Ratio(peer / floorUs), "", "informative"});
    } else {
        // A peer that could not run still gets a row with its reason, and the item does not fail
        // for it.
        PrintRow({"roundtrip", "pyserial peer", "not run: " + s.peerWhy, "", "—", "", "not measured"});
    }
    return 0;
}

// wire: the simulator holds each reply for the wire time of request and reply at the line's
// speed. Against the wire time plus the floor of a simulator without timing (blocks in turn with
// the others), and against the floor on the timed terminal itself, which also carries the lateness
// of the simulator's own hold.
int Wire() {
    Sim plain(g_options.sim, {"--ids", "1"});
    // Both simulators stay up for the whole item, because the blocks below switch between them in
    // turn.
    Sim sim(g_options.sim, {"--ids", "1", "--baud-timing"});
    if (!plain.Started() || !sim.Started()) return Say("orvo-sim did not start"), 1;
    struct Speed {
        int baud, rounds, perRound, warmup;
    };
    // A trip takes at least 1.56 ms at 115200 baud but 18.75 ms at 9600, so the slow line gets
    // fewer rounds and a shorter warm-up to keep the run bearable.
    const Speed speeds[] = {{115200, 4, Scaled(500), 20}, {9600, 2, Scaled(500), 5}};
    for (const Speed& speed : speeds) {
        Series s;
        std::vector<double> plainFloor;
        // Untimed floor and timed blocks alternate, while plainFloor and s live across the rounds,
        // so the medians compare figures gathered under like conditions.
        for (int r = 0; r < speed.rounds; ++r) {
            if (!FloorBlock(plain.Device(), kBaud, 20, Scaled(250), plainFloor))
                return Say("floor failed"), 1;
            if (!MeasureRoundTrips(sim.Device(), speed.baud, 1, speed.perRound, speed.warmup, s)) return 1;
        }
        // Request and reply are 9 bytes each, and a byte takes 10 bits on the line with its start
        // and stop bits: 180 bits are 1562.5 µs at 115200 baud and 18750 µs at 9600.
        const double wireUs = 18.0 * 10.0 * 1e6 / speed.baud;
        const double floorUs = Median(plainFloor);
        // With a floor of 20 µs the ideal at 115200 baud is 1582.5 µs, and the limit of 1.1 then
        // allows about 1741 µs.
        const double ideal = wireUs + floorUs;
        const double lib = Median(s.library), raw = Median(s.floor);
        Say("wire, %6d baud, floor with timing: %s", speed.baud, Spread(s.floor).c_str());
        Say("wire, %6d baud, library:           %s", speed.baud, Spread(s.library).c_str());
        if (s.peerRan) Say("wire, %6d baud, pyserial:          %s", speed.baud, Spread(s.peer).c_str());
        Say("wire, floor without timing:          %s", Spread(plainFloor).c_str());
        PrintRow({"wire", Format("`Sync_GetActualPos`, wire timing at %d baud", speed.baud), Us(lib),
                  "wire " + Us(wireUs) + " + floor " + Us(floorUs) + " = " + Us(ideal), Ratio(lib / ideal),
                  "≤ 1.1", Verdict(lib / ideal, 1.1)});
        // Here the simulator's lateness is on both sides and cancels out. If the row above misses
        // its target while this one meets it, the delay lies in the simulator, not the library.
        PrintRow({"wire",
                  Format("the same against the floor with wire timing at %d baud, same terminal", speed.baud),
                  Us(lib), "write, poll, read " + Us(raw), Ratio(lib / raw), "≤ 1.1",
                  Verdict(lib / raw, 1.1)});
        PrintRow({"wire", Format("floor with wire timing at %d baud: the simulator's own hold", speed.baud),
                  Us(raw), "wire + floor " + Us(ideal), Ratio(raw / ideal), "", "informative"});
        if (s.peerRan)
            PrintRow({"wire", Format("pyserial peer at %d baud", speed.baud), Us(Median(s.peer)),
                      "floor on the same terminal " + Us(raw), Ratio(Median(s.peer) / raw), "",
                      "informative"});
    }
    return 0;
}

// base: this build's single-thread round trip against an earlier build of the library (the
// engine before the thread contract, built by scripts/bench), in blocks that take turns on the
// same terminal. Both are loaded by path; the earlier one binds its own symbols first, so that
// none of its calls reach this build's copy.
struct LibraryApi {
    // Never closed here, since the four pointers below lead into the loaded library.
    void* handle = nullptr;
    // dlsym gives untyped addresses, so these signatures must be kept in step with the exported
    // functions by hand; the compiler cannot check them. The position comes back through a pointer
    // here, where the C++ declaration takes a reference, which is passed the same way.
    int (*openComm)(int, int) = nullptr;
    void (*closeComm)(int) = nullptr;
    void (*setTimeout)(int, int) = nullptr;
    int (*getActualPos)(int, unsigned char, int*) = nullptr;

    // On failure why gets the reason; on success it is left untouched, which Base relies on when
    // it tests why for emptiness after the first load.
    bool Load(const std::string& path, int flags, std::string& why) {
        handle = dlopen(path.c_str(), flags);
        if (!handle) return why = dlerror(), false;
        openComm = reinterpret_cast<int (*)(int, int)>(dlsym(handle, "ORVOTech_QDRV_OpenComm"));
        closeComm = reinterpret_cast<void (*)(int)>(dlsym(handle, "ORVOTech_QDRV_CloseComm"));
        setTimeout = reinterpret_cast<void (*)(int, int)>(dlsym(handle, "ORVOTech_QDRV_SetTimeout"));
        getActualPos = reinterpret_cast<int (*)(int, unsigned char, int*)>(
            dlsym(handle, "ORVOTech_QDRV_Sync_GetActualPos"));
        // All four are required, so ApiWay can call them without testing for null.
        if (!openComm || !closeComm || !setTimeout || !getActualPos)
            return why = "a function is missing", false;
        return true;
    }
};

// Runs one block on a port it opens and closes itself. Both builds use the same port number and
// terminal, so one must have let go before the other's block begins. Several calls with the same
// way add up to one series.
bool ApiWay(const LibraryApi& api, const std::string& device, int baud, int warmup, int count, Way& way) {
    // The library finds the device for a port number in this variable, so it has to be set before
    // openComm.
    setenv(("ORVO_COM" + std::to_string(kPort)).c_str(), device.c_str(), 1);
    if (api.openComm(kPort, baud) != 1) return false;
    api.setTimeout(kPort, 1000);
    bool ok = true;
    Usage u0;
    for (int i = 0; i < warmup + count && ok; ++i) {
        // The usage count starts with the first measured trip, leaving out opening and warm-up:
        // with warmup 20 and count 250, trips 0 to 19 go unrecorded and 20 to 269 count.
        if (i == warmup) u0 = Usage::Now();
        int value = 0;
        const auto t0 = Clock::now();
        // 100 is the status of success; any other ends the loop, and the block is reported as
        // failed.
        ok = api.getActualPos(kPort, 1, &value) == 100;
        const auto t1 = Clock::now();
        if (i >= warmup) way.us.push_back(ElapsedUs(t0, t1));
    }
    // Taken before the port closes, so that the cost of closing is not charged to the trips.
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
    // From here why doubles as a flag: empty means that there is a path to try. A missing or
    // unloadable earlier build leads to a "not measured" row and a return of 0, not to an error.
    if (g_options.baseLibrary.empty()) why = "no earlier build given (--base-library)";
    if (!why.empty() || !base.Load(g_options.baseLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND, why)) {
        PrintRow({"base", "single-thread round trip against the earlier engine", "not run: " + why, "", "—",
                  "", "not measured"});
        return 0;
    }
    struct Line {
        const char* name;
        std::vector<std::string> simArgs;
        int baud, rounds, perRound, warmup;
        bool targeted;
    };
    // Only the untimed line has a target. On the timed one about 1.56 ms of wire time is in both
    // builds' figures and pulls the ratio towards 1, so it would hide a difference in the engine.
    const Line lines[] = {
        {"pseudo-terminal", {"--ids", "1"}, 115200, 20, Scaled(250), 20, true},
        {"115200 baud timed", {"--ids", "1", "--baud-timing"}, 115200, 4, Scaled(150), 10, false}};
    for (const Line& line : lines) {
        Sim sim(g_options.sim, line.simArgs);
        if (!sim.Started()) return Say("orvo-sim did not start"), 1;
        Way floor, now, before;
        // The floor, this build and the earlier one take a block each per round, so a change in
        // machine load does not fall on one side alone.
        for (int r = 0; r < line.rounds; ++r) {
            if (!FloorWay(sim.Device(), line.baud, line.warmup, line.perRound, floor))
                return Say("floor round trip failed"), 1;
            if (!ApiWay(current, sim.Device(), line.baud, line.warmup, line.perRound, now))
                return Say("this build's round trip failed"), 1;
            if (!ApiWay(base, sim.Device(), line.baud, line.warmup, line.perRound, before))
                return Say("the earlier build's round trip failed"), 1;
        }
        Say("base, %s, floor:         %s", line.name, floor.Details().c_str());
        Say("base, %s, this build:    %s", line.name, now.Details().c_str());
        Say("base, %s, earlier build: %s", line.name, before.Details().c_str());
        // Below 1 means that this build is faster: 22 µs against 20 µs is 1.10 and over the 1.05
        // limit.
        const double ratio = Median(now.us) / Median(before.us);
        PrintRow({"base", Format("single-thread round trip against the earlier engine, %s", line.name),
                  Us(Median(now.us)) + Format(" (floor ratio %.2f)", Median(now.us) / Median(floor.us)),
                  "earlier build " + Us(Median(before.us)) +
                      Format(" (floor ratio %.2f)", Median(before.us) / Median(floor.us)),
                  Ratio(ratio), line.targeted ? "≤ 1.05" : "",
                  line.targeted ? Verdict(ratio, 1.05) : "informative"});
        // Equal times can hide a difference in work done, so CPU and wake-ups per trip are shown
        // beside them, without a target.
        PrintRow(
            {"base", Format("CPU of the same round trips, %s", line.name),
             PerTrip(now.CpuPer()) + Format(", %.2f wake-ups", now.WakeupsPer()),
             "earlier build " + PerTrip(before.CpuPer()) + Format(", %.2f wake-ups", before.WakeupsPer()),
             Ratio(now.CpuPer() / before.CpuPer()), "", "informative"});
    }
    return 0;
}

}  // namespace orvobench
