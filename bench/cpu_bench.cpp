// orvo-bench's CPU item: CPU and wake-ups per round trip beside libmodbus's RTU client and the
// pyserial peer (cpu).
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

// cpu: CPU per round trip, the host process with every thread in it, on a pseudo-terminal and
// on lines timed at 115200 and 9600 baud; the peers beside them on the same kind of responder.
int Cpu() {
    // The conditions of one pass. timed makes the responders wait out the wire time, and cpuLimit
    // is the largest CPU ratio of library to floor that the row names as its target.
    struct Line {
        const char* name;
        int baud;
        bool timed;
        int rounds, perRound, warmup;
        double cpuLimit;
    };
    // Slower lines get fewer trips per round, since waiting dominates there: nine bytes at ten
    // bits each take about 9.4 ms at 9600 baud, but only 0.8 ms at 115200.
    const Line lines[] = {{"pseudo-terminal", 115200, false, 10, Scaled(500), 50, 2.0},
                          {"115200 baud", 115200, true, 8, Scaled(75), 10, 1.5},
                          {"9600 baud", 9600, true, 8, Scaled(40), 3, 1.5}};
    for (const Line& line : lines) {
        std::vector<std::string> flags;
        if (line.timed) flags.push_back("--timing");
        Responder modules(g_options.responder, 1, flags);
        // Added only after the first responder has been built from the same list, so that one runs
        // without it. The floor, the library and the pyserial peer share the first device;
        // libmodbus has the second to itself.
        flags.push_back("--modbus");
        Responder modbus(g_options.responder, 1, flags);
        if (!modules.Started() || !modbus.Started()) return Say("orvo-responder did not start"), 1;
        // Declared inside the loop over lines, so figures from one line do not run into the next;
        // within a line they gather over all rounds.
        Way floor, lib, mb, py;
        for (int r = 0; r < line.rounds; ++r) {
            // The ways take turns in mirrored order from round to round (floor first, then floor
            // last), so that none always runs right after another.
            for (int k = 0; k < 4; ++k) {
                // Round 0 runs 0, 1, 2, 3 and round 1 runs 3, 2, 1, 0. Both round counts, 10 and
                // 8, are even, so each order is used equally often.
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
                        // A failing peer is only reported and the item goes on, while a failing
                        // floor or library ends it with 1, because the ratios below need both.
                        // Testing ran on each turn leaves out a peer already marked as not run.
                        if (mb.ran && !ModbusWay(modbus.Device(0), line.baud, line.warmup, line.perRound, mb))
                            Say("libmodbus peer did not run: %s", mb.why.c_str());
                        break;
                    default:
                        if (py.ran && !PeerWay(modules.Device(0), line.baud, line.warmup, line.perRound, py))
                            Say("pyserial peer did not run: %s", py.why.c_str());
                }
            }
        }
        Say("cpu, %s, floor:     %s", line.name, floor.Details().c_str());
        Say("cpu, %s, library:   %s", line.name, lib.Details().c_str());
        if (mb.ran) Say("cpu, %s, libmodbus: %s", line.name, mb.Details().c_str());
        if (py.ran) Say("cpu, %s, pyserial:  %s", line.name, py.Details().c_str());
        // The verdict rests on the per-round figures, so one disturbed round weighs little. The
        // ratio over all rounds goes to the log beside it for comparison.
        const double cpuRatio = MedianRatio(lib.roundCpuPer, floor.roundCpuPer);
        const double latRatio = Median(lib.us) / Median(floor.us);
        Say("cpu, %s: CPU ratio over all rounds %.2f, the rounds' own ratios%s", line.name,
            lib.CpuPer() / floor.CpuPer(), ListRatios(lib.roundCpuPer, floor.roundCpuPer).c_str());
        PrintRow({"cpu", Format("CPU per waiting round trip, %s (host process, reader included)", line.name),
                  PerTrip(Median(lib.roundCpuPer)),
                  "floor: C host on the C responder " + PerTrip(Median(floor.roundCpuPer)), Ratio(cpuRatio),
                  Format("≤ %.1f", line.cpuLimit), Verdict(cpuRatio, line.cpuLimit)});
        PrintRow({"cpu", Format("latency of the same round trips, %s", line.name), Us(Median(lib.us)),
                  "floor " + Us(Median(floor.us)), Ratio(latRatio), "≤ 1.1", Verdict(latRatio, 1.1)});
        // The verdict here is on the absolute count, at most 3 per trip and only on timed lines.
        // The ratio column still compares with the floor but decides nothing.
        const double wakeups = lib.WakeupsPer();
        PrintRow({"cpu", Format("wake-ups (voluntary switches) per round trip, %s", line.name),
                  Format("%.2f", wakeups),
                  Format("floor %.2f (all switches: library %.2f, floor %.2f)", floor.WakeupsPer(),
                         lib.SwitchesPer(), floor.SwitchesPer()),
                  Ratio(wakeups / floor.WakeupsPer()), line.timed ? "≤ 3 wake-ups" : "",
                  line.timed ? Verdict(wakeups, 3.0) : "informative"});
        for (const auto& [name, way] : {std::pair<const char*, const Way*>{"libmodbus RTU client", &mb},
                                        std::pair<const char*, const Way*>{"pyserial peer", &py}}) {
            // A peer that did not run still gets a row with its reason, so the table shows the
            // gap. Skipping the rest also keeps its unfinished samples out of the medians.
            if (!way->ran) {
                PrintRow({"cpu", Format("%s, %s", name, line.name), "not run: " + way->why, "", "—", "",
                          "not measured"});
                continue;
            }
            PrintRow({"cpu", Format("%s: CPU per round trip, %s", name, line.name),
                      PerTrip(Median(way->roundCpuPer)) + ", " + Us(Median(way->us)),
                      "floor " + PerTrip(Median(floor.roundCpuPer)) + ", " + Us(Median(floor.us)),
                      Ratio(MedianRatio(way->roundCpuPer, floor.roundCpuPer)), "", "informative"});
        }
    }
    return 0;
}

}  // namespace orvobench
