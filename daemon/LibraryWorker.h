// The one thread that calls the library: the engine is shared by all ports and takes one caller at a
// time, so every exchange of every bus runs here, one after another. Each client of a bus is a
// Requester; the worker serves the requesters of a bus in turn, one job each, in the order their jobs
// arrived, so that a client that queues many frames cannot starve one that queues a single frame.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvod {

using Clock = std::chrono::steady_clock;

class LibraryWorker;

class Requester {
  public:
    Requester(int nBus, std::string name) : m_nBus(nBus), m_name(std::move(name)) {}
    int Bus() const { return m_nBus; }
    const std::string& Name() const { return m_name; }

  private:
    friend class LibraryWorker;
    struct Queued {
        std::function<void()> run;
        Clock::time_point queuedAt;
    };
    const int m_nBus;
    const std::string m_name;
    std::deque<Queued> m_jobs;  // guarded by the worker's lock
    bool m_bReady = false;      // in its bus's turn list
    bool m_bClosed = false;
};

struct WorkerStats {
    uint64_t jobs = 0;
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

    std::shared_ptr<Requester> AddRequester(int nBus, const std::string& name);
    // Drops the requester's queued jobs; a job already running completes, and its result is the
    // caller's to discard.
    void Close(const std::shared_ptr<Requester>& requester);
    // Queues a job that will run on the worker thread when the requester's turn comes.
    void Submit(const std::shared_ptr<Requester>& requester, std::function<void()> job);
    // Runs a job on the worker thread ahead of every queued one (opening ports at start-up).
    void RunNow(std::function<void()> job);
    // Drops every queued job, runs lastJob after the job that is running, then ends the thread.
    void Finish(std::function<void()> lastJob);

    WorkerStats Stats() const;

  private:
    void Loop();
    bool TakeNext(std::function<void()>& job, Clock::time_point& queuedAt);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<int, std::deque<std::shared_ptr<Requester>>> m_turns;  // per bus, requesters with jobs
    int m_nLastBus = -1;                                            // buses take turns as well
    std::deque<std::function<void()>> m_urgent;
    std::function<void()> m_lastJob;
    bool m_bFinishing = false;
    WorkerStats m_stats;
    std::thread m_thread;
};

}  // namespace orvod
