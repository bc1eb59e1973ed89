// orvo-bench's memory items: per queued frame (memory) and per open port (portmemory).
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

// memory: resident memory per queued frame, a million frames queued and none taken.
int Memory() {
    Sim sim(g_options.sim, {"--ids", "1"});
    if (!sim.Started()) return Say("orvo-sim did not start"), 1;
    // With this many frames, stray growth of 1 MiB elsewhere in the process shifts the result by
    // only about one byte a frame.
    const int frames = 1000000;
    // Must be listed before the port opens, because the reader is found as the thread that was not
    // there before.
    const std::vector<pid_t> before = ThreadIds();
    if (!OpenLibraryPort(sim.Device(), kBaud)) return Say("OpenComm failed"), 1;
    const pid_t reader = NewThread(before);
    // The baseline waits until the reader is asleep, so that memory touched while it starts is not
    // charged to the frames.
    if (reader < 0 || !Sleeping(reader)) return Say("the reader does not settle"), 1;
    const uint64_t rss0 = ResidentBytes();
    const auto t0 = Clock::now();
    if (sim.Control("burst 1 " + std::to_string(frames)) != "ok") return Say("burst refused"), 1;
    // The result is kept rather than acted on at once, so that the queue is emptied and the port
    // closed even when frames are missing after two minutes.
    const bool all = WaitFor([&] { return ORVOTech_QDRV_GetQueueCount(kPort) >= frames; },
                             std::chrono::seconds(120), std::chrono::microseconds(1000));
    const double seconds = ElapsedUs(t0, Clock::now()) / 1e6;
    const uint64_t rss1 = ResidentBytes();
    // Must be read before EmptyQueue, as the messages below report it.
    const int queued = ORVOTech_QDRV_GetQueueCount(kPort);
    ORVOTech_QDRV_EmptyQueue(kPort);
    const uint64_t rss2 = ResidentBytes();
    ORVOTech_QDRV_CloseComm(kPort);
    if (!all) return Say("only %d of %d frames queued", queued, frames), 1;
    // Growth of 16,000,000 bytes would be 16 bytes a frame, 1.78 times the 9 bytes of the frame
    // itself.
    const double perFrame = static_cast<double>(rss1 - rss0) / frames;
    Say("memory: resident %.1f MiB before, %.1f MiB with %d frames queued (%.2f s to queue), %.1f MiB after "
        "EmptyQueue",
        rss0 / 1048576.0, rss1 / 1048576.0, queued, seconds, rss2 / 1048576.0);
    // The target is in bytes while the ratio column is relative to 9, so the verdict compares
    // perFrame directly.
    PrintRow({"memory", "memory per queued frame, a million queued", Format("%.1f bytes", perFrame),
              "the frame itself: 9 bytes", Ratio(perFrame / 9.0), "≤ 32 bytes",
              perFrame <= 32 ? "met" : "missed"});
    return 0;
}

// portmemory: virtual and resident memory per open port, and the open ports' idle wake-ups.
int PortMemory() {
    const int ports = 16;
    Responder responder(g_options.responder, ports, {});
    if (!responder.Started()) return Say("orvo-responder did not start"), 1;
    uint8_t frame[9], reply[9];
    ActualPosFrame(frame);
    // The raw terminals are measured first, in a block of their own: they stay open together until
    // both readings are taken and are closed at its end, before the library opens the same
    // devices.
    double rawVm = 0, rawRss = 0;
    {
        const uint64_t vm0 = VirtualBytes(), rss0 = ResidentBytes();
        std::vector<std::unique_ptr<RawPort>> raw;
        for (int i = 0; i < ports; ++i) {
            raw.push_back(std::make_unique<RawPort>(responder.Device(static_cast<size_t>(i)), kBaud));
            // A trip on the raw port too, so that both sides are measured after use and not merely
            // after opening.
            if (!raw.back()->RoundTrip(frame, reply)) return Say("raw round trip failed"), 1;
        }
        // Converted before subtracting: the counters are unsigned, and a process that shrank would
        // otherwise give a huge number instead of a negative one.
        rawVm = (static_cast<double>(VirtualBytes()) - static_cast<double>(vm0)) / ports;
        rawRss = (static_cast<double>(ResidentBytes()) - static_cast<double>(rss0)) / ports;
    }
    const std::vector<pid_t> before = ThreadIds();
    const uint64_t vm0 = VirtualBytes(), rss0 = ResidentBytes();
    bool ok = true;
    // Ports kPort to kPort + 15 are opened side by side and remain open for the idle measurement.
    // The first failure ends the loop, and ok carries it to the check after closing.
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
    // The binary search needs the earlier list in ascending order, as ThreadIds must deliver it.
    for (const pid_t id : ThreadIds())
        if (!std::binary_search(before.begin(), before.end(), id)) readers.push_back(id);
    // Two windows: the first just after the last waiting call, in which each reader, having
    // stood aside for that call, goes back to the line once (at 115200 baud after 178 ms; never
    // later than 1 s); the second, idle for good.
    auto switchesNow = [&] {
        // Sums the context switches of all readers since they started, so only differences between
        // two calls mean anything. A thread that cannot be read clears ok, which voids the whole
        // measurement.
        uint64_t sum = 0;
        for (const pid_t id : readers) {
            ThreadCounters c;
            ok = ok && ReadThreadCounters(id, c);
            sum += c.switches;
        }
        return sum;
    };
    // Waits for the readers to fall asleep, or the tail of the last round trips would count as
    // wake-ups.
    for (const pid_t id : readers) ok = ok && Sleeping(id);
    // Never under one second, because the first window must cover the readers' return to the line:
    // a scale of 0.25 still gives 1000 ms, a scale of 3 gives 3000.
    const auto length =
        std::chrono::milliseconds(static_cast<int>(std::lround(1000 * std::max(1.0, g_options.scale))));
    const uint64_t switches0 = switchesNow();
    std::this_thread::sleep_for(length);  // the measured intervals
    // Ends the first window and begins the second, so no switch falls between the two.
    const uint64_t switchesBack = switchesNow();
    std::this_thread::sleep_for(length);
    const uint64_t switches1 = switchesNow();
    for (int i = 0; i < ports; ++i) ORVOTech_QDRV_CloseComm(kPort + i);
    if (!ok) return Say("the ports could not be opened, used or watched"), 1;
    const double mib = 1048576.0;
    Say("portmemory, %d ports: library %.2f MiB virtual, %.1f KiB resident a port; raw %.2f MiB, %.1f KiB; "
        "%zu "
        "reader "
        "threads, %llu switches in the %lld ms after the last call, %llu in the next %lld ms",
        ports, libVm / mib, libRss / 1024, rawVm / mib, rawRss / 1024, readers.size(),
        static_cast<unsigned long long>(switchesBack - switches0), static_cast<long long>(length.count()),
        static_cast<unsigned long long>(switches1 - switchesBack), static_cast<long long>(length.count()));
    // The target concerns what the library adds: 1.40 MiB against a raw 0.10 would be 1.30 beyond,
    // and over the limit.
    const double beyond = (libVm - rawVm) / mib;
    PrintRow({"portmemory", Format("virtual memory per open port (%d ports, VmSize)", ports),
              Format("%.2f MiB", libVm / mib), Format("raw terminal %.2f MiB", rawVm / mib), "—",
              "≤ 1 MiB beyond the raw terminal", Verdict(beyond, 1.0)});
    PrintRow({"portmemory", "resident memory per open port", Format("%.1f KiB", libRss / 1024),
              Format("raw terminal %.1f KiB", rawRss / 1024), "—", "", "informative"});
    PrintRow({"portmemory", Format("after the last waiting call: %d ports, all their threads", ports),
              Format("%.2f wake-ups a port", static_cast<double>(switchesBack - switches0) / ports), "—", "—",
              "", "informative"});
    // A rate for all ports together, not per port: 8 switches in 2000 ms are 4 a second. The
    // target is exactly zero, so a single switch in the window misses it.
    const double idle =
        static_cast<double>(switches1 - switchesBack) / (static_cast<double>(length.count()) / 1000);
    PrintRow({"portmemory", Format("idle: %d open ports, all their threads", ports),
              Format("%.1f wake-ups/s", idle), "—", "—", "0 wake-ups/s", idle == 0 ? "met" : "missed"});
    return 0;
}

}  // namespace orvobench
