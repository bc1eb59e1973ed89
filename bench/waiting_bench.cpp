// orvo-bench's waiting items: the reader of an idle port and of a partial frame (idle), and a wait
// that expires (timeout).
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

// idle: the reader of an open port with nothing arriving, then with three bytes of a frame
// waiting; beside it, a plain poll on the same terminal in the same two states.
int Idle() {
    Sim sim(g_options.sim, {"--ids", "1"});
    if (!sim.Started()) return Say("orvo-sim did not start"), 1;
    // Each window lasts two seconds times the scale, which counts as at least 0.25: a scale of 1
    // gives 2000 ms, a scale of 0.1 still gives 500 ms.
    const auto length =
        std::chrono::milliseconds(static_cast<int>(std::lround(2000 * std::max(0.25, g_options.scale))));
    Window rawIdle, rawPartial, libIdle, libPartial;
    {
        // The RawPort lives in this block, so it is destroyed before the library opens the same
        // device below; otherwise two readers would compete for the same bytes.
        RawPort port(sim.Device(), kBaud);
        int stop[2];
        if (!port.Ok() || pipe(stop) != 0) return Say("raw open failed"), 1;
        // Holds -1 until the thread has stored its kernel thread id. The counters are read by that
        // id, so nothing can be observed before it is set.
        std::atomic<pid_t> tid{-1};
        std::thread poller([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            // With no time-out (-1), poll returns for input on the port, for the stop pipe or for
            // a signal, so an idle port by itself gives it no reason to wake.
            pollfd fds[2] = {{port.Fd(), POLLIN, 0}, {stop[0], POLLIN, 0}};
            for (;;) {
                if (poll(fds, 2, -1) < 0) continue;
                if (fds[1].revents) break;
                uint8_t buf[64];
                // The bytes must be taken out: poll reports waiting input again at once, and
                // unread bytes would turn the loop into a busy one.
                [[maybe_unused]] const ssize_t n = read(port.Fd(), buf, sizeof buf);
            }
        });
        WaitFor([&] { return tid.load() > 0; }, std::chrono::milliseconds(5000),
                std::chrono::microseconds(200));
        // A failure is kept in ok and not returned here, since leaving the block with poller still
        // joinable would end the process through std::terminate.
        bool ok = Sleeping(tid) && Observe(tid, length, rawIdle);
        ThreadCounters c;
        // The switch count is read before the bytes are sent and handed to SettledAfter, so that
        // the wake-up that takes in the three bytes falls before the partial window and not inside
        // it.
        ok = ok && ReadThreadCounters(tid, c) && sim.Control("send 01 02 03") == "ok" &&
             SettledAfter(tid, c.switches) && Observe(tid, length, rawPartial);
        // One byte in the pipe wakes the poll and ends the loop. The pipe is closed only after the
        // join, when the thread can no longer be polling it.
        [[maybe_unused]] const ssize_t n = write(stop[1], "x", 1);
        poller.join();
        close(stop[0]);
        close(stop[1]);
        if (!ok) return Say("the raw poller could not be observed"), 1;
    }
    {
        // The threads are listed before the port opens, so that the one that appears with it can
        // be taken for the library's reader.
        const std::vector<pid_t> before = ThreadIds();
        if (!OpenLibraryPort(sim.Device(), kBaud)) return Say("OpenComm failed"), 1;
        const pid_t reader = NewThread(before);
        if (reader < 0) return Say("no reader thread found"), 1;
        bool ok = Sleeping(reader) && Observe(reader, length, libIdle);
        ThreadCounters c;
        ok = ok && ReadThreadCounters(reader, c) && sim.Control("send 01 02 03") == "ok" &&
             SettledAfter(reader, c.switches) && Observe(reader, length, libPartial);
        // Asked while the port is still open. Three bytes are short of the nine that make a frame,
        // so 0 is expected; another count is printed but does not fail the item.
        const int queued = ORVOTech_QDRV_GetQueueCount(kPort);
        ORVOTech_QDRV_CloseComm(kPort);
        if (!ok) return Say("the reader could not be observed"), 1;
        if (queued != 0) Say("idle: %d frames queued from a partial frame?", queued);
    }
    Say("idle, over %lld ms each: raw idle %.1f/s %.1f µs/s, raw partial %.1f/s %.1f µs/s, reader idle "
        "%.1f/s "
        "%.1f µs/s, reader partial %.1f/s %.1f µs/s",
        static_cast<long long>(length.count()), rawIdle.wakeupsPerSecond, rawIdle.cpuUsPerSecond,
        rawPartial.wakeupsPerSecond, rawPartial.cpuUsPerSecond, libIdle.wakeupsPerSecond,
        libIdle.cpuUsPerSecond, libPartial.wakeupsPerSecond, libPartial.cpuUsPerSecond);
    auto row = [](const char* what, const Window& lib, const Window& raw) {
        PrintRow(
            {"idle", what, Format("%.1f wake-ups/s, CPU %.1f µs/s", lib.wakeupsPerSecond, lib.cpuUsPerSecond),
             Format("plain poll: %.1f wake-ups/s, CPU %.1f µs/s", raw.wakeupsPerSecond, raw.cpuUsPerSecond),
             "—", "0 wake-ups/s", lib.wakeupsPerSecond == 0 ? "met" : "missed"});
    };
    row("idle: open port, nothing arriving (reader thread)", libIdle, rawIdle);
    row("idle: three bytes of a frame waiting (reader thread)", libPartial, rawPartial);
    return 0;
}

// timeout: a wait that expires. The library's waiting call on a module that never answers,
// against a plain poll with the same time-out on the same kind of terminal.
int Timeout() {
    Responder silent(g_options.responder, 1, {"--silent"});
    if (!silent.Started()) return Say("orvo-responder did not start"), 1;
    struct Case {
        int ms, count;
    };
    // Longer waits get fewer rounds to bound the run: before scaling, 150 waits of 2 ms take 0.3
    // s, 60 of 10 ms 0.6 s and 15 of 100 ms 1.5 s, once for each way.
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
                // A 10 ms wait that took 10080 µs counts as 80; a negative number means that it
                // ended early.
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
                // The port has to be closed before the return, hence the comma expression: it
                // closes, then prints, then yields 1.
                if (rc != -3)
                    return ORVOTech_QDRV_CloseComm(kPort), Say("a wait ended with %d, not -3", rc), 1;
            }
            lib.Add(Usage::Now() - u0, static_cast<size_t>(c.count));
            ORVOTech_QDRV_CloseComm(kPort);
        }
        const double earliest = *std::min_element(libOver.begin(), libOver.end());
        const double p99 = Percentile(libOver, 0.99);
        Say("timeout, %3d ms: library overshoot min %s, %s, max %s; %.2f wake-ups, CPU %.1f µs a wait", c.ms,
            Us(earliest).c_str(), Spread(libOver).c_str(),
            Us(*std::max_element(libOver.begin(), libOver.end())).c_str(), lib.WakeupsPer(), lib.CpuPer());
        Say("timeout, %3d ms: poll overshoot min %s, %s; %.2f wake-ups, CPU %.1f µs a wait", c.ms,
            Us(*std::min_element(floorOver.begin(), floorOver.end())).c_str(), Spread(floorOver).c_str(),
            floor.WakeupsPer(), floor.CpuPer());
        // Judged on the earliest and the 99th percentile, in µs: one wait that ends too soon is
        // enough to miss the target.
        const bool inTime = earliest >= 0 && p99 <= 1000;
        PrintRow({"timeout",
                  Format("time-out of %d ms: how much later than asked it ends (earliest, p99)", c.ms),
                  (earliest < 0 ? Us(-earliest) + " early" : Us(earliest)) + ", p99 " + Us(p99),
                  "poll: earliest " + Us(*std::min_element(floorOver.begin(), floorOver.end())) + ", p99 " +
                      Us(Percentile(floorOver, 0.99)),
                  "—", "≥ 0, ≤ 1 ms", inTime ? "met" : "missed"});
        PrintRow({"timeout", Format("time-out of %d ms: wake-ups and CPU of the wait", c.ms),
                  Format("%.2f wake-ups, ", lib.WakeupsPer()) + PerTrip(lib.CpuPer()),
                  Format("poll %.2f wake-ups, ", floor.WakeupsPer()) + PerTrip(floor.CpuPer()),
                  Ratio(lib.CpuPer() / floor.CpuPer()), "≤ 3 wake-ups", Verdict(lib.WakeupsPer(), 3.0)});
    }
    return 0;
}

}  // namespace orvobench
