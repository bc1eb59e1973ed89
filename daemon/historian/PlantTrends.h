// The plant page's trends from the historian's PostgreSQL database: one module's fields over a time
// range, in at most a given number of buckets with each field's least and greatest value, as orvod's
// own history answers. The queries run on a thread of their own, so that a slow server never holds
// up the daemon's network thread.
#pragma once

#include <nlohmann/json.hpp>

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

namespace orvo_plant {

struct TrendQuery {
    std::string machine;
    int nBus = 0, nModule = 0;
    std::vector<std::string> fields;
    int64_t fromMs = 0, toMs = 0;  // [from, to)
    size_t points = 200;
};

// machine=&bus=&module=&field=pos,speed&from=MS&to=MS&points=N (to: now by default, from: an hour
// before to, points 200); false with the reason for the caller.
bool ParseTrendQuery(const std::string& query, int64_t nowMs, TrendQuery& trend, std::string& error);

// The bucket width for a range: at least a millisecond; whole seconds once it spans a second, whole
// minutes once it spans a minute, so that the buckets lie on the clock.
int64_t TrendBucketMs(int64_t fromMs, int64_t toMs, size_t points);

class PlantTrends {
  public:
    using Done = std::function<void(unsigned status, nlohmann::json body)>;
    explicit PlantTrends(std::string conninfo);
    ~PlantTrends();
    PlantTrends(const PlantTrends&) = delete;
    PlantTrends& operator=(const PlantTrends&) = delete;

    // done is called on the query thread: 200 with the series, 503 when the server cannot be reached
    // or too many queries wait, 500 when it refuses the query.
    void Query(TrendQuery query, Done done);

  private:
    void Loop();
    nlohmann::json Run(const TrendQuery& query);

    std::string m_conninfo;
    std::unique_ptr<pqxx::connection> m_connection;  // the query thread's
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<TrendQuery, Done>> m_queue;
    bool m_bStopping = false;
    std::thread m_thread;
    static constexpr size_t kMaxWaiting = 16;
};

}  // namespace orvo_plant
