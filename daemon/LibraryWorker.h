// The threads that call the library: one per bus, since the library serves ports in parallel and
// takes one exchange at a time on each, so that nothing on one bus ever waits for another; and a
// control thread for start-up and shutdown. Each client of a bus is a Requester; a bus's thread
// serves its requesters in turn, one job each, in the order their jobs arrived, so that a client
// that queues many frames cannot starve one that queues a single frame. Stops go ahead of every
// turn: one reaches the line as soon as the exchange on it ends. Each bus's thread also runs an
// event loop of its own, where that bus's frame clients are read and answered: a frame read
// becomes a job on the thread that runs it, with no hand-off between threads, and a stop read
// while an exchange runs is taken before the next turn. Jobs from other threads wake that loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace boost {
namespace asio {
class io_context;
}
}  // namespace boost

namespace orvod {

using Clock = std::chrono::steady_clock;

class LibraryWorker;
struct BusLane;

// What one requester may hold of its bus. Zero: no cap.
struct RequesterLimits {
    size_t nMaxQueued = 0;   // jobs waiting at once; past it Submit refuses
    unsigned nMaxScans = 0;  // scans running at once
    bool bReadOnly = false;  // its scans also take from the bus's allowance for read-only callers
    // Its jobs run only when no other requester of the bus has one waiting (the daemon's own polls
    // for the history), so that they never hold up a client's command.
    bool bBackground = false;
};

class Requester {
  public:
    Requester(int nBus, std::string name, RequesterLimits limits = {})
        : m_nBus(nBus), m_name(std::move(name)), m_limits(limits) {}
    int Bus() const { return m_nBus; }
    const std::string& Name() const { return m_name; }
    const RequesterLimits& Limits() const { return m_limits; }
    bool Closed() const { return m_bClosed.load(std::memory_order_acquire); }

  private:
    friend class LibraryWorker;
    friend struct BusLane;
    struct Queued {
        std::function<void()> run;
        Clock::time_point queuedAt;
    };
    const int m_nBus;
    const std::string m_name;
    const RequesterLimits m_limits;
    std::deque<Queued> m_jobs;  // guarded by its bus's lock
    bool m_bReady = false;      // in its bus's turn list
    unsigned m_nScans = 0;      // guarded by its bus's lock
    std::atomic<bool> m_bClosed{false};
    std::shared_ptr<BusLane> m_lane;  // none when made after the worker finished
};

struct WorkerStats {
    uint64_t jobs = 0;
    uint64_t stops = 0;    // jobs that went ahead of the turns
    uint64_t refused = 0;  // jobs refused: the requester had its cap queued
    uint64_t scansRefused = 0;
    double maxWaitMs = 0;    // longest time a job waited for its turn
    double totalWaitMs = 0;  // with jobs, the mean
    double maxRunMs = 0;     // longest exchange (a time-out holds the bus for its whole length)
};

class LibraryWorker {
  public:
    LibraryWorker();
    ~LibraryWorker();
    LibraryWorker(const LibraryWorker&) = delete;
    LibraryWorker& operator=(const LibraryWorker&) = delete;

    // Starts the bus's thread on first use.
    std::shared_ptr<Requester> AddRequester(int nBus, const std::string& name, RequesterLimits limits = {});
    // Drops the requester's queued jobs; a job already running completes, and its result is the
    // caller's to discard. Stops it submitted still go out.
    void Close(const std::shared_ptr<Requester>& requester);
    // Queues a job that runs on the bus's thread when the requester's turn comes. False, and the
    // job dropped, when the requester is closed, has its cap queued, or the worker is finishing.
    bool Submit(const std::shared_ptr<Requester>& requester, std::function<void()> job);
    // A stop: runs on the bus's thread before every job in the turns, right after the exchange on
    // the line. Taken also from a requester that is closed or has its cap queued.
    bool SubmitStop(const std::shared_ptr<Requester>& requester, std::function<void()> job);
    // A scan of the requester may start: it runs fewer than its cap of scans, and a read-only
    // requester finds a scan left in its bus's allowance. Each true is ended by EndScan.
    bool BeginScan(const std::shared_ptr<Requester>& requester);
    void EndScan(const std::shared_ptr<Requester>& requester);
    // The allowance of scans for read-only requesters, per bus: burst at once, refilled at
    // perMinute (default 6 a minute, 2 at once).
    void SetReadOnlyScanRate(double perMinute, unsigned burst);
    // How long each bus's thread looks for its next job, without sleeping, after a job ends
    // (BusyPoll.h); zero, the default: it sleeps at once.
    void SetBusyPoll(std::chrono::microseconds limit);
    // Called on the bus's thread whenever it has no job (reopening a lost device); returns when it
    // wants to be called again.
    void SetIdleWork(int nBus, std::function<std::optional<Clock::time_point>()> work);
    // The event loop that the bus's thread runs between its jobs, for sockets served on that
    // thread; none once the worker is finishing. It lives as long as the worker.
    boost::asio::io_context* BusIo(int nBus);
    // Runs a job on the control thread ahead of every queued one (opening ports at start-up).
    void RunNow(std::function<void()> job);
    // Drops every queued job of every bus, waits for the jobs running to end, runs lastJob on the
    // control thread, then ends every thread.
    void Finish(std::function<void()> lastJob);

    WorkerStats Stats() const;
    WorkerStats Stats(int nBus) const;
    // Jobs waiting on the bus now, stops included.
    size_t Queued(int nBus) const;
    // The names of the requesters on a bus that are not closed: the clients connected to it.
    std::vector<std::string> Clients(int nBus) const;

  private:
    std::shared_ptr<BusLane> LaneFor(int nBus);
    void LaneLoop(BusLane& lane);
    void ControlLoop();

    mutable std::mutex m_mutex;  // the lanes, the control queue
    std::condition_variable m_controlWake;
    std::map<int, std::shared_ptr<BusLane>> m_lanes;
    std::deque<std::function<void()>> m_control;
    std::function<void()> m_lastJob;
    bool m_bFinishing = false;
    double m_scansPerMinute = 6;
    unsigned m_nScanBurst = 2;
    std::chrono::microseconds m_busyPoll{0};
    std::thread m_controlThread;
};

}  // namespace orvod
