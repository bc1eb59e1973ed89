#include "LibraryWorker.h"

namespace orvod {

LibraryWorker::LibraryWorker() : m_thread([this] { Loop(); }) {}

LibraryWorker::~LibraryWorker() {
    Finish({});
    if (m_thread.joinable()) m_thread.join();
}

std::shared_ptr<Requester> LibraryWorker::AddRequester(int nBus, const std::string& name) {
    return std::make_shared<Requester>(nBus, name);
}

void LibraryWorker::Close(const std::shared_ptr<Requester>& requester) {
    std::lock_guard<std::mutex> lock(m_mutex);
    requester->m_bClosed = true;
    requester->m_jobs.clear();
    if (requester->m_bReady) {
        auto& turns = m_turns[requester->Bus()];
        for (auto it = turns.begin(); it != turns.end(); ++it) {
            if (*it == requester) {
                turns.erase(it);
                break;
            }
        }
        requester->m_bReady = false;
    }
}

void LibraryWorker::Submit(const std::shared_ptr<Requester>& requester, std::function<void()> job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (requester->m_bClosed || m_bFinishing) return;
    requester->m_jobs.push_back({std::move(job), Clock::now()});
    if (!requester->m_bReady) {
        requester->m_bReady = true;
        m_turns[requester->Bus()].push_back(requester);
    }
    m_wake.notify_one();
}

void LibraryWorker::RunNow(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_urgent.push_back(std::move(job));
    m_wake.notify_one();
}

void LibraryWorker::Finish(std::function<void()> lastJob) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bFinishing) return;
    m_bFinishing = true;
    m_lastJob = std::move(lastJob);
    for (auto& [bus, turns] : m_turns) {
        for (auto& requester : turns) {
            requester->m_jobs.clear();
            requester->m_bReady = false;
        }
        turns.clear();
    }
    m_wake.notify_one();
}

WorkerStats LibraryWorker::Stats() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stats;
}

// The next bus after the last one served that has a requester waiting; its first requester gives one
// job and goes to the back of the bus's turn list if it has more.
bool LibraryWorker::TakeNext(std::function<void()>& job, Clock::time_point& queuedAt) {
    auto it = m_turns.upper_bound(m_nLastBus);
    for (size_t n = 0; n <= m_turns.size(); ++n, ++it) {
        if (it == m_turns.end()) it = m_turns.begin();
        if (it == m_turns.end()) return false;
        auto& turns = it->second;
        if (turns.empty()) continue;
        std::shared_ptr<Requester> requester = turns.front();
        turns.pop_front();
        job = std::move(requester->m_jobs.front().run);
        queuedAt = requester->m_jobs.front().queuedAt;
        requester->m_jobs.pop_front();
        if (requester->m_jobs.empty()) {
            requester->m_bReady = false;
        } else {
            turns.push_back(requester);
        }
        m_nLastBus = it->first;
        return true;
    }
    return false;
}

void LibraryWorker::Loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        std::function<void()> job;
        Clock::time_point queuedAt;
        bool counted = false;
        if (!m_urgent.empty()) {
            job = std::move(m_urgent.front());
            m_urgent.pop_front();
        } else if (m_bFinishing) {
            std::function<void()> last = std::move(m_lastJob);
            lock.unlock();
            if (last) last();
            return;
        } else if (TakeNext(job, queuedAt)) {
            counted = true;
        } else {
            m_wake.wait(lock);
            continue;
        }
        lock.unlock();
        Clock::time_point started = Clock::now();
        job();
        Clock::time_point ended = Clock::now();
        lock.lock();
        if (counted) {
            double waitMs = std::chrono::duration<double, std::milli>(started - queuedAt).count();
            double runMs = std::chrono::duration<double, std::milli>(ended - started).count();
            ++m_stats.jobs;
            m_stats.totalWaitMs += waitMs;
            if (waitMs > m_stats.maxWaitMs) m_stats.maxWaitMs = waitMs;
            if (runMs > m_stats.maxRunMs) m_stats.maxRunMs = runMs;
        }
    }
}

}  // namespace orvod
