// orvo-bench's Python item: the binding per call, against raw ctypes and pyserial (python).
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

// python: the Python binding per call, against raw ctypes on the same library and pyserial.
int Python() {
    Responder responder(g_options.responder, 1, {});
    if (!responder.Started()) return Say("orvo-responder did not start"), 1;
    const std::string device = responder.Device(0);
    // Each round runs every way once, so a drift in the machine's load spreads over all of them
    // instead of falling on one.
    const int rounds = 4, perRound = Scaled(1000), warmup = 50;
    Way binding, ctypesWay, py, lib, floor;
    // Runs one block of the script in the given mode and adds its samples and CPU use to the way.
    // A failure is recorded with its reason and does not end the run; once ran is false, later
    // rounds skip that way.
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
        // The CPU use is counted against perRound trips, without the warm-up ones.
        way.Add(used, static_cast<size_t>(perRound));
    };
    for (int r = 0; r < rounds; ++r) {
        // The two C ways are baselines for the rows below, so a failure here ends the item with 1.
        if (!FloorWay(device, kBaud, warmup, perRound, floor)) return Say("floor round trip failed"), 1;
        if (!LibraryWay(device, kBaud, warmup, perRound, lib)) return Say("library round trip failed"), 1;
        script("ctypes", ctypesWay);
        script("binding", binding);
        if (py.ran) PeerWay(device, kBaud, warmup, perRound, py);
    }
    Say("python, C floor:  %s", floor.Details().c_str());
    Say("python, C library: %s", lib.Details().c_str());
    if (ctypesWay.ran) Say("python, ctypes:  %s", ctypesWay.Details().c_str());
    if (binding.ran) Say("python, binding: %s", binding.Details().c_str());
    if (py.ran) Say("python, pyserial: %s", py.Details().c_str());
    // A row needs both ways. If only the base is missing, its reason is shown, so a failed ctypes
    // way also blanks the binding and pyserial rows.
    auto row = [](const std::string& what, const Way& way, const std::string& baseName, const Way& base) {
        if (!way.ran || !base.ran) {
            PrintRow(
                {"python", what, "not run: " + (way.ran ? base.why : way.why), "", "—", "", "not measured"});
            return;
        }
        // The ratio is median over median: 60 us against a base of 40 us gives 1.5.
        PrintRow({"python", what, Us(Median(way.us)) + ", " + PerTrip(way.CpuPer()),
                  baseName + " " + Us(Median(base.us)) + ", " + PerTrip(base.CpuPer()),
                  Ratio(Median(way.us) / Median(base.us)), "", "informative"});
    };
    // Binding, ctypes, library and floor are each compared with the next one down, so each ratio
    // shows the cost of one layer.
    row("Python binding: `Bus(41).module(1).position` per call (pseudo-terminal)", binding, "raw ctypes",
        ctypesWay);
    row("raw ctypes: `ORVOTech_QDRV_Sync_GetActualPos` per call", ctypesWay, "the same call from C", lib);
    row("pyserial peer: write, blocking read", py, "raw ctypes", ctypesWay);
    row("the library from C", lib, "floor", floor);
    return 0;
}

}  // namespace orvobench
