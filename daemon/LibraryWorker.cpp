/*
 * Runs jobs on one thread per bus, and start-up and shutdown jobs on a control thread. Submit puts
 * a job in its requester's queue and the requester in the lane's turn list; LaneLoop takes stops
 * first, then TakeTurn's choice, and runs each with no lock held. Between jobs the same thread
 * runs the lane's event loop, whose handlers may submit more. m_mutex guards the lane map and the
 * control queue, a lane's mutex its queues, allowance and figures; where both are held, m_mutex is
 * taken first. After Finish empties the lanes, the control thread joins their threads and runs the
 * last job.
 */
#include "LibraryWorker.h"

#include <boost/asio.hpp>

#include <algorithm>

#include "BusyPoll.h"

namespace orvod {

// One bus's queues, scan allowance and event loop, shared by the worker and the bus's requesters.
// Whenever the lock is free, a requester with jobs waiting stands in turns once, with m_bReady
// set; code that changes its jobs, its place or the flag must keep the three in step.
struct BusLane {
    explicit BusLane(int bus)
        : nBus(bus), io(std::make_unique<boost::asio::io_context>(1)), keepIo(io->get_executor()) {}
    const int nBus;
    std::mutex mutex;
    // Run by the bus's thread whenever it has no job; waking it is posting to it.
    std::unique_ptr<boost::asio::io_context> io;
    // Without this guard an event loop with nothing to wait for would stop, and run_one would
    // return at once instead of sleeping.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepIo;
    std::deque<std::shared_ptr<Requester>> turns;  // requesters with jobs, in turn
    std::deque<Requester::Queued> stops;
    std::vector<std::weak_ptr<Requester>> members;  // every requester made, for the list of clients
    bool bFinishing = false;
    WorkerStats stats;
    // Scans that read-only requesters may still start. It holds fractions, and is brought up to
    // date only when such a requester asks.
    double scanTokens = 0;
    Clock::time_point scanRefilled = Clock::now();
    double scansPerMinute = 0;
    unsigned nScanBurst = 0;
    std::chrono::microseconds busyPoll{0};
    std::function<std::optional<Clock::time_point>()> idleWork;
    std::thread thread;

    bool TakeTurn(Requester::Queued& job);
    void DropQueued(std::vector<Requester::Queued>& dropped);
    // Under the lock. Its own thread looks at the queues before it sleeps again.
    void Wake() {
        // True only inside a handler called by this thread's poll or run_one, after which LaneLoop
        // looks at the queues anyway. From elsewhere, the empty handler makes a sleeping run_one
        // return.
        if (!io->get_executor().running_in_this_thread()) boost::asio::post(*io, [] {});
    }
};

// The first requester in turn gives one job and goes to the back if it has more; a background
// requester only when no other has a job.
bool BusLane::TakeTurn(Requester::Queued& job) {
    // Needs the lock held. The first pass skips background requesters but leaves them their place;
    // the second runs only if the first found no job. With A holding three jobs and then B one,
    // the order is A, B, A, A.
    for (bool background : {false, true}) {
        for (auto it = turns.begin(); it != turns.end();) {
            // A copy, because erasing the list's entry may let go of the last other owner.
            std::shared_ptr<Requester> requester = *it;
            if (requester->m_jobs.empty()) {
                requester->m_bReady = false;
                it = turns.erase(it);
                continue;
            }
            if (requester->m_limits.bBackground != background) {
                ++it;
                continue;
            }
            turns.erase(it);
            job = std::move(requester->m_jobs.front());
            requester->m_jobs.pop_front();
            if (requester->m_jobs.empty()) {
                requester->m_bReady = false;
            } else {
                turns.push_back(requester);
            }
            return true;
        }
    }
    return false;
}

// Needs the lock held. Jobs are moved out rather than destroyed, since what they hold may call
// back into the worker as it goes, and these mutexes are not recursive.
void BusLane::DropQueued(std::vector<Requester::Queued>& dropped) {
    for (auto& requester : turns) {
        for (auto& job : requester->m_jobs) dropped.push_back(std::move(job));
        requester->m_jobs.clear();
        requester->m_bReady = false;
    }
    turns.clear();
    for (auto& job : stops) dropped.push_back(std::move(job));
    stops.clear();
}

// m_controlThread is the last member declared, so everything ControlLoop uses exists before the
// thread starts.
LibraryWorker::LibraryWorker() : m_controlThread([this] { ControlLoop(); }) {}

LibraryWorker::~LibraryWorker() {
    // Does nothing if Finish was called before; that call's last job stands. The join below covers
    // the bus threads too, since ControlLoop joins them before it ends.
    Finish({});
    if (m_controlThread.joinable()) m_controlThread.join();
    // What the bus's sockets still wait for holds their sessions, which hold their lanes.
    for (auto& [bus, lane] : m_lanes) {
        // The guard refers to the io_context, so it goes first. Destroying the io_context destroys
        // its waiting handlers, and with them the references that lead back to the lane.
        lane->keepIo.reset();
        lane->io.reset();
    }
}

// Finds the bus's lane, or creates it and starts its thread. It gives nothing once the worker is
// finishing, so no lane can appear after ControlLoop has copied the map.
std::shared_ptr<BusLane> LibraryWorker::LaneFor(int nBus) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bFinishing) return nullptr;
    auto& lane = m_lanes[nBus];
    if (!lane) {
        lane = std::make_shared<BusLane>(nBus);
        // Set before the thread starts, so the lane's lock is not needed. A new lane begins with
        // its full burst of scans.
        lane->scansPerMinute = m_scansPerMinute;
        lane->nScanBurst = m_nScanBurst;
        lane->scanTokens = m_nScanBurst;
        lane->busyPoll = m_busyPoll;
        // A plain pointer is enough: lanes are not erased from the map, and their threads are
        // joined before the worker goes.
        BusLane* raw = lane.get();
        lane->thread = std::thread([this, raw] { LaneLoop(*raw); });
    }
    return lane;
}

std::shared_ptr<Requester> LibraryWorker::AddRequester(int nBus, const std::string& name,
                                                       RequesterLimits limits) {
    auto requester = std::make_shared<Requester>(nBus, name, limits);
    requester->m_lane = LaneFor(nBus);
    // The worker is finishing: the caller still gets a requester, closed and without a lane, and
    // each submission through it is refused.
    if (!requester->m_lane) {
        requester->m_bClosed = true;
        return requester;
    }
    std::lock_guard<std::mutex> lock(requester->m_lane->mutex);
    auto& members = requester->m_lane->members;
    // A requester that is destroyed does not remove its own entry, so expired ones are cleared
    // whenever another is added.
    members.erase(std::remove_if(members.begin(), members.end(), [](const auto& m) { return m.expired(); }),
                  members.end());
    members.push_back(requester);
    return requester;
}

// A second call finds nothing left to drop. The count of scans is kept, so an EndScan that comes
// later still matches its BeginScan.
void LibraryWorker::Close(const std::shared_ptr<Requester>& requester) {
    BusLane* lane = requester->m_lane.get();
    if (!lane) return;
    std::deque<Requester::Queued> dropped;  // what the jobs hold is let go outside the lock
    std::lock_guard<std::mutex> lock(lane->mutex);
    requester->m_bClosed = true;
    dropped.swap(requester->m_jobs);
    if (requester->m_bReady) {
        auto& turns = lane->turns;
        turns.erase(std::remove(turns.begin(), turns.end(), requester), turns.end());
        requester->m_bReady = false;
    }
}

bool LibraryWorker::Submit(const std::shared_ptr<Requester>& requester, std::function<void()> job) {
    BusLane* lane = requester->m_lane.get();
    if (!lane) return false;
    std::lock_guard<std::mutex> lock(lane->mutex);
    if (requester->m_bClosed || lane->bFinishing) return false;
    const size_t cap = requester->m_limits.nMaxQueued;
    // A job leaves the queue before it runs, so only waiting ones count: with a cap of 8 and one
    // running, 8 more can wait and the next is refused. Only this refusal is counted in the
    // figures.
    if (cap && requester->m_jobs.size() >= cap) {
        ++lane->stats.refused;
        return false;
    }
    requester->m_jobs.push_back({std::move(job), Clock::now()});
    // A requester already in the list keeps its place; queuing more jobs brings it no extra turn.
    if (!requester->m_bReady) {
        requester->m_bReady = true;
        lane->turns.push_back(requester);
    }
    lane->Wake();
    return true;
}

// The requester serves only to find the lane: its closed flag and cap are not looked at, and the
// job goes to the lane's own list, which Close leaves alone.
bool LibraryWorker::SubmitStop(const std::shared_ptr<Requester>& requester, std::function<void()> job) {
    BusLane* lane = requester->m_lane.get();
    if (!lane) return false;
    std::lock_guard<std::mutex> lock(lane->mutex);
    if (lane->bFinishing) return false;  // the last job stops what the daemon moved
    lane->stops.push_back({std::move(job), Clock::now()});
    lane->Wake();
    return true;
}

bool LibraryWorker::BeginScan(const std::shared_ptr<Requester>& requester) {
    BusLane* lane = requester->m_lane.get();
    if (!lane) return false;
    std::lock_guard<std::mutex> lock(lane->mutex);
    const RequesterLimits& limits = requester->m_limits;
    // The requester's own cap is tested first, so a refusal there takes nothing from the bus's
    // allowance.
    bool allowed = !requester->m_bClosed && !(limits.nMaxScans && requester->m_nScans >= limits.nMaxScans);
    if (allowed && limits.bReadOnly) {
        const Clock::time_point now = Clock::now();
        const double minutes =
            std::chrono::duration<double, std::ratio<60>>(now - lane->scanRefilled).count();
        // Adds what has accrued since the last look, up to the burst. At 6 a minute with a burst
        // of 2, an empty allowance holds 1.5 after 15 seconds; one scan starts and 0.5 is left.
        // After a minute it holds 2, not 6.
        lane->scanTokens =
            std::min<double>(lane->nScanBurst, lane->scanTokens + minutes * lane->scansPerMinute);
        lane->scanRefilled = now;
        allowed = lane->scanTokens >= 1;
        if (allowed) lane->scanTokens -= 1;
    }
    if (!allowed) {
        ++lane->stats.scansRefused;
        return false;
    }
    ++requester->m_nScans;
    return true;
}

void LibraryWorker::EndScan(const std::shared_ptr<Requester>& requester) {
    BusLane* lane = requester->m_lane.get();
    if (!lane) return;
    std::lock_guard<std::mutex> lock(lane->mutex);
    // The test keeps the unsigned count from wrapping below zero, which would block later scans
    // under a cap. The allowance is not given back, since it limits how often scans start.
    if (requester->m_nScans) --requester->m_nScans;
}

void LibraryWorker::SetReadOnlyScanRate(double perMinute, unsigned burst) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scansPerMinute = perMinute;
    m_nScanBurst = burst;
    for (auto& [bus, lane] : m_lanes) {
        std::lock_guard<std::mutex> laneLock(lane->mutex);
        lane->scansPerMinute = perMinute;
        lane->nScanBurst = burst;
        // A smaller burst cuts the allowance at once; a larger one is only reached by refilling.
        lane->scanTokens = std::min<double>(lane->scanTokens, burst);
    }
}

// Sleeping threads are not woken for this: each takes up the new limit the next time it finds no
// job.
void LibraryWorker::SetBusyPoll(std::chrono::microseconds limit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_busyPoll = limit;
    for (auto& [bus, lane] : m_lanes) {
        std::lock_guard<std::mutex> laneLock(lane->mutex);
        lane->busyPoll = limit;
    }
}

void LibraryWorker::SetIdleWork(int nBus, std::function<std::optional<Clock::time_point>()> work) {
    std::shared_ptr<BusLane> lane = LaneFor(nBus);
    if (!lane) return;
    std::lock_guard<std::mutex> lock(lane->mutex);
    lane->idleWork = std::move(work);
    // A sleeping thread must wake to call the new work and learn when it is next due.
    lane->Wake();
}

// Starts the bus's thread if it has none yet. The pointer does not own the loop and must not be
// used once the worker is destroyed.
boost::asio::io_context* LibraryWorker::BusIo(int nBus) {
    std::shared_ptr<BusLane> lane = LaneFor(nBus);
    return lane ? lane->io.get() : nullptr;
}

void LibraryWorker::RunNow(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_control.push_back(std::move(job));
    m_controlWake.notify_one();
}

// Returns without waiting: the joins and lastJob happen on the control thread. Only the first call
// counts, and the lastJob of a later one is discarded.
void LibraryWorker::Finish(std::function<void()> lastJob) {
    std::vector<Requester::Queued> dropped;  // let go outside the locks
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bFinishing) return;
    m_bFinishing = true;
    m_lastJob = std::move(lastJob);
    for (auto& [bus, lane] : m_lanes) {
        std::lock_guard<std::mutex> laneLock(lane->mutex);
        lane->bFinishing = true;
        lane->DropQueued(dropped);
        // A thread asleep in run_one would otherwise not notice the flag, and its join would hang.
        lane->Wake();
    }
    m_controlWake.notify_one();
}

WorkerStats LibraryWorker::Stats(int nBus) const {
    std::shared_ptr<BusLane> lane;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Uses find, so that asking about an unknown bus creates no lane. The map's lock is
        // released before the lane's is taken, so a busy lane does not hold up callers for other
        // buses.
        auto found = m_lanes.find(nBus);
        if (found == m_lanes.end()) return {};
        lane = found->second;
    }
    std::lock_guard<std::mutex> laneLock(lane->mutex);
    return lane->stats;
}

size_t LibraryWorker::Queued(int nBus) const {
    std::shared_ptr<BusLane> lane;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_lanes.find(nBus);
        if (found == m_lanes.end()) return 0;
        lane = found->second;
    }
    std::lock_guard<std::mutex> laneLock(lane->mutex);
    size_t queued = lane->stops.size();
    // Requesters outside the turn list have no jobs, so this covers them all. The job now running
    // has left its queue and is not counted.
    for (const auto& requester : lane->turns) queued += requester->m_jobs.size();
    return queued;
}

std::vector<std::string> LibraryWorker::Clients(int nBus) const {
    std::shared_ptr<BusLane> lane;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_lanes.find(nBus);
        if (found == m_lanes.end()) return {};
        lane = found->second;
    }
    std::vector<std::string> names;
    std::lock_guard<std::mutex> laneLock(lane->mutex);
    for (const auto& member : lane->members) {
        auto requester = member.lock();
        if (!requester || requester->m_bClosed) continue;
        // Several connections under one name are listed once, in the order the first of each was
        // added.
        if (std::find(names.begin(), names.end(), requester->Name()) == names.end())
            names.push_back(requester->Name());
    }
    return names;
}

WorkerStats LibraryWorker::Stats() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    WorkerStats all;
    // Counts and total wait are added up, while the maxima are the largest of any bus. Lanes are
    // locked one after another, so the sums are not a snapshot of a single moment.
    for (auto& [bus, lane] : m_lanes) {
        std::lock_guard<std::mutex> laneLock(lane->mutex);
        const WorkerStats& s = lane->stats;
        all.jobs += s.jobs;
        all.stops += s.stops;
        all.refused += s.refused;
        all.scansRefused += s.scansRefused;
        all.totalWaitMs += s.totalWaitMs;
        all.maxWaitMs = std::max(all.maxWaitMs, s.maxWaitMs);
        all.maxRunMs = std::max(all.maxRunMs, s.maxRunMs);
    }
    return all;
}

void LibraryWorker::LaneLoop(BusLane& lane) {
    boost::asio::io_context& io = *lane.io;
    // From the end of a job to the start of the next, the bus's thread waits for work: for the
    // busy-poll window it looks at its sockets and queues without sleeping.
    BusyPoll idlePoll;
    bool idle = false;
    Clock::time_point idleSince;
    bool looking = false;
    std::unique_lock<std::mutex> lock(lane.mutex);
    for (;;) {
        // What the bus's clients sent meanwhile becomes jobs first: a stop among them goes next.
        lock.unlock();
        // Looking gives the CPU to any thread that waits for it, the simulator or client included.
        if (looking) std::this_thread::yield();
        looking = false;
        // Runs without the lock, because handlers may call Submit or SubmitStop, which take it.
        // One job at most is run between two polls, so a stop that has arrived waits for no more
        // than the job in progress.
        io.poll();
        lock.lock();
        Requester::Queued job;
        bool stop = false;
        if (!lane.stops.empty()) {
            job = std::move(lane.stops.front());
            lane.stops.pop_front();
            stop = true;
        } else if (lane.bFinishing) {
            // Finish has emptied the queues and new jobs are refused, so nothing is left behind.
            return;
        } else if (!lane.TakeTurn(job)) {
            std::optional<Clock::time_point> due;
            if (lane.idleWork) {
                // Copied so that SetIdleWork can replace it while it runs unlocked. It is called
                // on each pass that finds no job, busy-poll passes included, so it should return
                // quickly when nothing is due.
                auto work = lane.idleWork;
                lock.unlock();
                due = work();
                lock.lock();
                // A job or Finish may have come in while the lock was released.
                if (!lane.stops.empty() || !lane.turns.empty() || lane.bFinishing) continue;
            }
            if (idlePoll.Limit() != lane.busyPoll) idlePoll.SetLimit(lane.busyPoll);
            looking = idle && Clock::now() < idleSince + idlePoll.Window();
            if (looking) continue;
            // A job queued from another thread since the look above has posted its wake already.
            lock.unlock();
            if (due) {
                // Returns after one handler or at the due time, whichever is first; a time already
                // past leads straight back to the idle work.
                io.run_one_until(*due);
            } else {
                io.run_one();
            }
            lock.lock();
            continue;
        }
        lock.unlock();
        const Clock::time_point started = Clock::now();
        // Feeds the gap between two jobs to the busy poll. Before the first job has ended there is
        // no gap to measure.
        if (idle && idlePoll.Limit().count() > 0)
            idlePoll.Record(std::chrono::duration_cast<BusyPoll::Duration>(started - idleSince));
        // Jobs must not throw: nothing here catches, and an exception that leaves a thread's
        // function ends the process.
        job.run();
        const Clock::time_point ended = Clock::now();
        idle = true;
        idleSince = ended;
        job.run = nullptr;  // what it holds goes before the lock is taken again
        lock.lock();
        // A job queued at 0 ms, started at 4 and ended at 10 counts as 4 ms of waiting and 6 of
        // running.
        const double waitMs = std::chrono::duration<double, std::milli>(started - job.queuedAt).count();
        const double runMs = std::chrono::duration<double, std::milli>(ended - started).count();
        ++lane.stats.jobs;
        if (stop) ++lane.stats.stops;
        lane.stats.totalWaitMs += waitMs;
        lane.stats.maxWaitMs = std::max(lane.stats.maxWaitMs, waitMs);
        lane.stats.maxRunMs = std::max(lane.stats.maxRunMs, runMs);
    }
}

void LibraryWorker::ControlLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Looked at before the finishing flag, so control jobs already queued still run, in order,
        // before the bus threads are joined.
        if (!m_control.empty()) {
            std::function<void()> job = std::move(m_control.front());
            m_control.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            continue;
        }
        if (m_bFinishing) break;
        // Needs no condition of its own: the loop checks the queue and the flag again after every
        // wake, spurious ones included.
        m_controlWake.wait(lock);
    }
    std::map<int, std::shared_ptr<BusLane>> lanes = m_lanes;
    std::function<void()> last = std::move(m_lastJob);
    lock.unlock();
    // Joined with m_mutex released, since a job still running may call a method that takes it. The
    // last job then runs with no bus thread left to compete with it.
    for (auto& [bus, lane] : lanes) {
        if (lane->thread.joinable()) lane->thread.join();
    }
    if (last) last();
}

}  // namespace orvod
