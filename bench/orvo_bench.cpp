// orvo-bench: the library against the floor (plain system calls on the same terminal) and the peer
// (a pyserial script), with the simulator in its own process. Not a test: it never fails on time.
//
//   orvo-bench [--sim PATH] [--responder PATH] [--python PATH] [--peer SCRIPT] [--base-library PATH]
//              [--scale F] ITEM...
//   ITEM: roundtrip, wire, status, pipeline, idle, memory, cpu, multiport, timeout, portmemory,
//         python, buspoll, base; the items live in one file per subject (BenchItems.h lists them)
//
// Each item prints rows of the results table (Markdown) on stdout, details on stderr. --scale
// multiplies every count (0.1 for a quick look; figures from fewer round trips are rougher).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BenchItems.h"

using namespace orvobench;

namespace {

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
                 "ITEM: roundtrip, wire, status, pipeline, idle, memory, cpu, multiport, timeout,\n"
                 "      portmemory, python, buspoll, base (with --base-library PATH);\n"
                 "      only-floor, only-library: 20,000 round trips one way, for profilers\n"
                 "--ports and --cpus narrow multiport to those port counts and that CPU set\n");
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
