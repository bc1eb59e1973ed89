// The historian's writer: rows from the broker go into a bounded buffer in memory and one thread
// writes them to PostgreSQL in batches (COPY, one transaction per batch). While the server is away
// the rows wait and the thread reconnects with back-off; a batch that did not commit is written
// again, and the samples' key makes a second copy of a row one row. Beyond the buffer's bound new
// rows are dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <pqxx/connection>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlantDb.h"

namespace orvo_plant {

struct WriterOptions {
    std::string conninfo;                          // empty: libpq's environment
    size_t bufferRows = 1000000;                   // rows in memory at most, the batch being written included
    std::chrono::milliseconds batchInterval{250};  // a row waits at most this long for its batch
    size_t batchRows = 10000;                      // a batch is written early once this many wait
    double retryMinS = 0.5, retryMaxS = 30;        // waits between connection attempts, doubling
    std::function<void(const std::string&)> log;   // called from the writer's thread
};

struct WriterStats {
    uint64_t accepted = 0;  // rows taken into the buffer
    uint64_t written = 0;   // rows committed (a duplicate sample counts, and is stored once)
    uint64_t dropped = 0;   // rows refused because the buffer was full
    uint64_t rejected = 0;  // rows the server would not take (a value out of its range)
    uint64_t batches = 0;
    uint64_t connections = 0;
    size_t buffered = 0;
    bool connected = false;
    double lastLagS = 0;  // the last batch: from its oldest row's time to its commit
    double maxLagS = 0;
    double writeSeconds = 0;  // spent in transactions that committed
};

class PlantWriter {
  public:
    explicit PlantWriter(WriterOptions options);
    ~PlantWriter();
    PlantWriter(const PlantWriter&) = delete;
    PlantWriter& operator=(const PlantWriter&) = delete;

    void Start();
    // For any thread; false (and counted) when the buffer is full. Never waits for the server.
    bool Add(PlantRow row);
    // Waits until every row added before the call is committed; false at the deadline.
    bool Flush(std::chrono::milliseconds deadline);
    // Writes what it can within the deadline and ends the thread; returns the rows left unwritten.
    size_t Stop(std::chrono::milliseconds deadline);
    WriterStats Stats() const;

  private:
    void Loop();
    bool Connect();
    // true when committed; false when the connection failed (the rows go back to the buffer's front).
    bool Write(std::vector<PlantRow>& batch);
    bool WriteOneByOne(std::vector<PlantRow>& batch);
    void Log(const std::string& line) const;
    bool WaitBackOff();

    WriterOptions m_options;
    std::unique_ptr<pqxx::connection> m_connection;  // the writer thread's
    mutable std::mutex m_mutex;
    std::condition_variable m_wake, m_committed;
    std::deque<PlantRow> m_buffer;
    size_t m_nInFlight = 0;    // taken out for the batch being written
    uint64_t m_nAddedSeq = 0;  // rows accepted so far
    uint64_t m_nDoneSeq = 0;   // rows committed or rejected, in order
    std::chrono::steady_clock::time_point m_oldestSince;
    bool m_bStopping = false;
    std::chrono::steady_clock::time_point m_stopBy;
    WriterStats m_stats;  // guarded by m_mutex
    double m_nextWaitS = 0;
    std::string m_lastProblem;
    std::thread m_thread;
};

}  // namespace orvo_plant
