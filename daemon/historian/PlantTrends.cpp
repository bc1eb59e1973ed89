/*
 * Answers trend queries on one module's samples by reducing a time range to buckets that hold each
 * field's minimum and maximum. ParseTrendQuery checks the query string and fills a TrendQuery,
 * which Query puts on a bounded queue. A single worker thread takes the jobs in turn, runs each as
 * one SQL statement on a connection it keeps between jobs, and hands a status and JSON body to the
 * job's callback. The mutex guards the queue and the stop flag; the connection is used by the
 * worker alone and so needs no lock.
 */
#include "PlantTrends.h"

#include <pqxx/pqxx>

#include <algorithm>
#include <map>
#include <sstream>

#include "PlantDb.h"

namespace orvo_plant {

using nlohmann::json;

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A query string's value: %XX and '+' decoded.
bool Decode(const std::string& text, std::string& value) {
    value.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            value += ' ';
        } else if (text[i] == '%') {
            // An escape needs two characters after the percent sign: "%41" gives "A", while "%4"
            // at the end of the text or "%4g" fails the whole value.
            if (i + 2 >= text.size() + 0 || HexDigit(text[i + 1]) < 0 || HexDigit(text[i + 2]) < 0)
                return false;
            value += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            value += text[i];
        }
    }
    return true;
}

// The whole text must be decimal digits after an optional minus, so "", "-", "+5" and "5 " are
// refused. value is overwritten even when the number then falls outside low to high, so callers
// use it only on true.
bool Integer(const std::string& text, int64_t low, int64_t high, int64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    size_t start = text[0] == '-' ? 1 : 0;
    if (start == text.size() || text.find_first_not_of("0123456789", start) != std::string::npos)
        return false;
    value = std::stoll(text);
    return value >= low && value <= high;
}

}  // namespace

bool ParseTrendQuery(const std::string& query, int64_t nowMs, TrendQuery& trend, std::string& error) {
    trend = TrendQuery();
    std::map<std::string, std::string> values;
    std::stringstream stream(query);
    std::string pair;
    while (std::getline(stream, pair, '&')) {
        size_t eq = pair.find('=');
        std::string key = pair.substr(0, eq), value;
        if (!Decode(eq == std::string::npos ? "" : pair.substr(eq + 1), value)) {
            error = key + ": a badly encoded value";
            return false;
        }
        // A key given twice keeps its last value. Keys are compared as sent, without decoding, and
        // an empty pair, as in "a=1&&b=2", gives an empty key that the next loop refuses.
        values[key] = value;
    }
    for (const auto& [key, value] : values) {
        if (key != "machine" && key != "bus" && key != "module" && key != "field" && key != "from" &&
            key != "to" && key != "points") {
            error = "unknown parameter " + key + " (machine, bus, module, field, from, to, points)";
            return false;
        }
    }
    trend.machine = values["machine"];
    if (trend.machine.empty() || trend.machine.size() > 64) {
        error = "machine: the machine's name, as in its topics";
        return false;
    }
    int64_t number = 0;
    // A missing bus reads as an empty string here, which Integer refuses, so bus and module are
    // both required.
    if (!Integer(values["bus"], 0, 255, number)) {
        error = "bus: a bus number, 0 to 255";
        return false;
    }
    trend.nBus = static_cast<int>(number);
    if (!Integer(values["module"], 0, 255, number)) {
        error = "module: a module id, 0 to 255";
        return false;
    }
    trend.nModule = static_cast<int>(number);
    // Only an absent field falls back to "pos". "field=" with nothing after it yields no names and
    // ends in the error below the loop.
    std::string fields = values.count("field") ? values["field"] : "pos";
    std::stringstream list(fields);
    std::string field;
    while (std::getline(list, field, ',')) {
        if (PlantFieldIndex(field) < 0) {
            std::string names;
            for (const PlantField& f : PlantFields())
                names += (names.empty() ? "" : ", ") + std::string(f.name);
            error = "field: " + field + " is not one of " + names;
            return false;
        }
        trend.fields.push_back(field);
    }
    if (trend.fields.empty()) {
        error = "field: one or more status fields, comma-separated";
        return false;
    }
    trend.toMs = nowMs;
    if (values.count("to") && !Integer(values["to"], 0, INT64_MAX / 2, trend.toMs)) {
        error = "to: milliseconds since 1970";
        return false;
    }
    // The default range is the hour before to, not before now, so a query giving only to still
    // gets an hour of samples.
    trend.fromMs = trend.toMs - 3600 * 1000;
    if (values.count("from") && !Integer(values["from"], 0, INT64_MAX / 2, trend.fromMs)) {
        error = "from: milliseconds since 1970";
        return false;
    }
    if (trend.fromMs >= trend.toMs) {
        error = "from must come before to";
        return false;
    }
    if (values.count("points")) {
        if (!Integer(values["points"], 1, 10000, number)) {
            error = "points: 1 to 10000";
            return false;
        }
        trend.points = static_cast<size_t>(number);
    }
    return true;
}

// Width of a bucket: the span divided by points, rounded up, then rounded up again to whole
// minutes or whole seconds once it is that long. An hour at 1000 points gives 3600 ms, which
// becomes 4000 ms and so 900 buckets. points must not be zero.
int64_t TrendBucketMs(int64_t fromMs, int64_t toMs, size_t points) {
    int64_t span = toMs - fromMs;
    int64_t bucket =
        std::max<int64_t>(1, (span + static_cast<int64_t>(points) - 1) / static_cast<int64_t>(points));
    // The minute is tried first: 90000 ms becomes 120000, where the second's rounding would have
    // left it at 90000.
    for (int64_t period : {int64_t(60000), int64_t(1000)}) {
        if (bucket >= period) return (bucket + period - 1) / period * period;
    }
    return bucket;
}

// The thread starts in the body, after the initializer list has set the connection string it
// reads. The database is first contacted when a query arrives, not here.
PlantTrends::PlantTrends(std::string conninfo) : m_conninfo(WithConnectTimeout(conninfo, 5)) {
    m_thread = std::thread([this] { Loop(); });
}

// The worker finishes the query it is running before join returns. Jobs still queued are dropped
// without their callbacks being called.
PlantTrends::~PlantTrends() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

// done runs on the worker thread when the query is accepted, but on the caller's own thread,
// before Query returns, when the queue is full. The limit counts waiting jobs, not the one
// running.
void PlantTrends::Query(TrendQuery query, Done done) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queue.size() < kMaxWaiting) {
            m_queue.emplace_back(std::move(query), std::move(done));
            m_wake.notify_one();
            return;
        }
    }
    // Reached with the lock released, so done may call Query again without deadlock. It has not
    // been moved from, as that happens only on acceptance.
    done(503, {{"error", "busy: " + std::to_string(kMaxWaiting) + " trend queries are waiting"}});
}

void PlantTrends::Loop() {
    for (;;) {
        std::pair<TrendQuery, Done> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] { return m_bStopping || !m_queue.empty(); });
            if (m_bStopping) return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        unsigned status = 200;
        json body;
        try {
            // The session's setting is made once per connection, and setup must end with this
            // block because Run opens its own transaction on the same connection. The time-out is
            // in milliseconds, so a statement is cancelled after 10 seconds.
            if (!m_connection) {
                m_connection = std::make_unique<pqxx::connection>(m_conninfo);
                pqxx::nontransaction setup(*m_connection);
                setup.exec("SET statement_timeout = 10000");
            }
            body = Run(job.first);
        } catch (const pqxx::broken_connection& error) {
            // The failed job is not retried; dropping the connection makes the next job open a new
            // one.
            m_connection.reset();
            status = 503;
            body = {{"error", std::string("the plant's PostgreSQL cannot be reached: ") + error.what()}};
        } catch (const std::exception& error) {
            if (m_connection && !m_connection->is_open()) m_connection.reset();
            // A connection still open means the statement itself failed, hence 500; without one
            // the server is unavailable, hence 503.
            status = m_connection ? 500 : 503;
            body = {{"error", std::string("the plant's PostgreSQL: ") + error.what()}};
        }
        job.second(status, std::move(body));
    }
}

json PlantTrends::Run(const TrendQuery& query) {
    int64_t bucketMs = TrendBucketMs(query.fromMs, query.toMs, query.points);
    // The grid starts on the period's boundary before the range, so that the buckets of two ranges
    // meet.
    int64_t period = bucketMs >= 60000 ? 60000 : (bucketMs >= 1000 ? 1000 : 1);
    // With 4000 ms buckets and a range from 12345678, the grid starts at 12345000. The first
    // bucket's start may thus precede from, though the WHERE clause admits no sample before it.
    int64_t origin = query.fromMs / period * period;
    pqxx::read_transaction work(*m_connection);
    std::string sql =
        "SELECT floor((extract(epoch FROM time) * 1000 - $4) / $6)::bigint AS bucket, "
        "(extract(epoch FROM min(time)) * 1000)::bigint, (extract(epoch FROM max(time)) * 1000)::bigint, "
        "count(*)";
    // The names are the parameter table's, checked by the parser; quoted all the same.
    for (const std::string& field : query.fields) {
        std::string name = work.quote_name(field);
        sql += ", min(" + name + "), max(" + name + ")";
    }
    sql +=
        " FROM samples WHERE machine = $1 AND bus = $2 AND module = $3 AND "
        "time >= to_timestamp($5::double precision / 1000) AND time < to_timestamp($7::double precision / "
        "1000) "
        "GROUP BY bucket ORDER BY bucket";
    // The arguments follow $1 to $7 in order: $4 is the grid's origin, $5 and $7 the range, its
    // end excluded, and $6 the bucket's width.
    pqxx::result rows = work.exec_params(sql, query.machine, query.nBus, query.nModule, origin, query.fromMs,
                                         bucketMs, query.toMs);
    json buckets = json::array();
    for (const pqxx::row& row : rows) {
        json min = json::array(), max = json::array();
        for (size_t i = 0; i < query.fields.size(); ++i) {
            // Columns 0 to 3 are the bucket, first time, last time and count, so field i has its
            // minimum at 4 + 2i and its maximum at 5 + 2i. Both are null when no row in the bucket
            // has a value for the field, though count still includes those rows.
            const pqxx::field low = row[static_cast<int>(4 + 2 * i)], high = row[static_cast<int>(5 + 2 * i)];
            min.push_back(low.is_null() ? json() : json(low.as<int64_t>()));
            max.push_back(high.is_null() ? json() : json(high.as<int64_t>()));
        }
        // A stretch without samples gives no bucket at all, so a reader finds gaps by comparing
        // the starts.
        buckets.push_back({{"start", origin + row[0].as<int64_t>() * bucketMs},
                           {"first", row[1].as<int64_t>()},
                           {"last", row[2].as<int64_t>()},
                           {"count", row[3].as<int64_t>()},
                           {"min", min},
                           {"max", max}});
    }
    json units = json::array();
    // Relies on the parser having checked the names: PlantFieldIndex gives -1 for an unknown one,
    // which would index outside the table.
    for (const std::string& field : query.fields) units.push_back(PlantFields()[PlantFieldIndex(field)].unit);
    return {{"machine", query.machine}, {"bus", query.nBus},    {"module", query.nModule},
            {"fields", query.fields},   {"units", units},       {"from", query.fromMs},
            {"to", query.toMs},         {"bucketMs", bucketMs}, {"buckets", buckets}};
}

}  // namespace orvo_plant
