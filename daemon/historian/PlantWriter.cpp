/*
 * Moves rows from callers on any thread into PostgreSQL through a queue in memory and one writing
 * thread. Add and the loop share the queue under one mutex, which is not held while a batch is
 * written, so a slow INSERT does not block callers. A batch is kept until its transaction ends: a
 * lost connection puts it back at the front of the queue, and a refusal by the server leads to a
 * second pass, row by row. Running counts of rows accepted and rows dealt with tell a flush when
 * its rows are through. Start comes first and once; Stop ends the thread.
 */
#include "PlantWriter.h"

#include <pqxx/pqxx>

#include <algorithm>
#include <random>

namespace orvo_plant {

using Clock = std::chrono::steady_clock;

namespace {

// A statement takes at most 65535 parameters; the samples' rows have about twenty.
constexpr size_t kRowsPerStatement = 1000;

// The parameters of one multi-row INSERT: each value as text, nullptr for NULL, addresses that stay put.
class Values {
  public:
    // A deque does not move its elements when it grows at the end. In a vector, short strings
    // would move along with their text and leave the earlier pointers dangling.
    void Add(const std::string& text) { m_pointers.push_back(m_texts.emplace_back(text).c_str()); }
    void AddNull() { m_pointers.push_back(nullptr); }
    template <typename T>
    void Add(const std::optional<T>& value) {
        if (value)
            Add(std::to_string(*value));
        else
            AddNull();
    }
    size_t Count() const { return m_pointers.size(); }
    const std::vector<const char*>& Pointers() const { return m_pointers; }

  private:
    std::deque<std::string> m_texts;
    std::vector<const char*> m_pointers;
};

// "INSERT INTO table (a, b) VALUES ($1, $2), ($3, $4)" for rows rows of columns.
std::string InsertSql(pqxx::transaction_base& work, const char* table,
                      const std::vector<std::string>& columns, size_t rows, const char* tail) {
    // The table and the tail go in as they stand, so they must be constants of this code; the
    // column names are quoted. At least one row is required, since a statement cannot end after
    // VALUES.
    std::string sql = std::string("INSERT INTO ") + table + " (";
    for (size_t c = 0; c < columns.size(); ++c) sql += (c ? ", " : "") + work.quote_name(columns[c]);
    sql += ") VALUES ";
    // The numbers run on from row to row and must follow the order in which AddValues appended the
    // values. With the four availability columns the second row begins at $5.
    size_t n = 1;
    for (size_t r = 0; r < rows; ++r) {
        sql += r ? ", (" : "(";
        for (size_t c = 0; c < columns.size(); ++c) sql += (c ? ", $" : "$") + std::to_string(n++);
        sql += ")";
    }
    return sql + tail;
}

// Built once, at first use: five fixed columns, then one for each plant field in the table's
// order. AddValues for a sample has to append in exactly this order, as nothing but the position
// ties a value to its column.
const std::vector<std::string>& SampleColumns() {
    static const std::vector<std::string> columns = [] {
        std::vector<std::string> list = {"machine", "bus", "module", "time", "result"};
        for (const PlantField& field : PlantFields()) list.push_back(field.name);
        return list;
    }();
    return columns;
}

// The same order as in AddValues for an event; a column added here needs its value added there at
// the same place.
const std::vector<std::string> kEventColumns = {"machine",   "time",      "kind",   "bus",
                                                "module",    "who",       "result", "parameter",
                                                "old_value", "new_value", "detail"};
const std::vector<std::string> kAvailabilityColumns = {"machine", "bus", "time", "state"};

void AddValues(Values& values, const SampleRow& row) {
    values.Add(row.machine);
    values.Add(std::to_string(row.nBus));
    values.Add(std::to_string(row.nModule));
    values.Add(PgTimeUtc(row.timeMs));
    values.Add(std::to_string(row.nResult));
    // A sample may carry fewer values than there are fields, none at all when its status was no
    // object. The rest become NULL, so each row fills the same number of parameters.
    for (size_t i = 0; i < PlantFields().size(); ++i) {
        if (i < row.values.size())
            values.Add(row.values[i]);
        else
            values.AddNull();
    }
}

void AddValues(Values& values, const EventRow& row) {
    values.Add(row.machine);
    values.Add(PgTimeUtc(row.timeMs));
    values.Add(row.kind);
    values.Add(row.nBus);
    values.Add(row.nModule);
    values.Add(row.who);
    values.Add(row.nResult);
    values.Add(row.parameter);
    values.Add(row.oldValue);
    values.Add(row.newValue);
    values.Add(row.detail);
}

void AddValues(Values& values, const AvailabilityRow& row) {
    values.Add(row.machine);
    values.Add(row.nBus);
    values.Add(PgTimeUtc(row.timeMs));
    values.Add(row.state);
}

// The rows of one kind, in statements of kRowsPerStatement.
template <typename Row>
void InsertAll(pqxx::work& work, const std::vector<const Row*>& rows, const char* table,
               const std::vector<std::string>& columns, const char* tail) {
    // 2500 rows go out as 1000, 1000 and 500, and no rows send no statement. At 1000 rows a table
    // may have up to 65 columns (65000 parameters); 66 would pass the limit of 65535.
    for (size_t start = 0; start < rows.size(); start += kRowsPerStatement) {
        size_t count = std::min(kRowsPerStatement, rows.size() - start);
        Values values;
        for (size_t i = start; i < start + count; ++i) AddValues(values, *rows[i]);
        // The parameters point into the texts held by values, which therefore has to live until
        // this call returns.
        work.exec_params(InsertSql(work, table, columns, count, tail),
                         pqxx::prepare::make_dynamic_params(values.Pointers()));
    }
}

// Sorts the batch by kind, since each kind has its own table, and keeps the rows' order within a
// kind. The lists hold pointers into the batch, which must not change until the inserts are done.
void InsertBatch(pqxx::work& work, const std::vector<PlantRow>& batch) {
    std::vector<const SampleRow*> samples;
    std::vector<const EventRow*> events;
    std::vector<const AvailabilityRow*> availability;
    for (const PlantRow& row : batch) {
        if (auto* s = std::get_if<SampleRow>(&row)) samples.push_back(s);
        if (auto* e = std::get_if<EventRow>(&row)) events.push_back(e);
        if (auto* a = std::get_if<AvailabilityRow>(&row)) availability.push_back(a);
    }
    // A sample that is there already (delivered again, or a batch written again after a commit whose
    // answer was lost) stays one row.
    InsertAll(work, samples, "samples", SampleColumns(), " ON CONFLICT DO NOTHING");
    InsertAll(work, events, "events", kEventColumns, "");
    InsertAll(work, availability, "availability", kAvailabilityColumns, "");
}

}  // namespace

PlantWriter::PlantWriter(WriterOptions options) : m_options(std::move(options)) {
    m_options.conninfo = WithConnectTimeout(m_options.conninfo, 10);
}

// With no time allowed, rows still buffered are given up, though a batch already being written is
// finished first. To save the rest, call Stop with a deadline before; that first deadline then
// stands.
PlantWriter::~PlantWriter() {
    Stop(std::chrono::milliseconds(0));
}

void PlantWriter::Start() {
    // Once per writer: assigning over a std::thread that is still joinable terminates the process.
    m_thread = std::thread([this] { Loop(); });
}

bool PlantWriter::Add(PlantRow row) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Rows being written count as well, because a failed batch returns to the buffer and must fit.
    // With a bound of 1000000 and 10000 in flight, 990000 more may wait.
    if (m_buffer.size() + m_nInFlight >= m_options.bufferRows) {
        ++m_stats.dropped;
        return false;
    }
    if (m_buffer.empty()) m_oldestSince = Clock::now();
    m_buffer.push_back(std::move(row));
    ++m_stats.accepted;
    ++m_nAddedSeq;
    // The first row wakes a thread that sleeps on an empty buffer, and a full batch ends the wait
    // for more. The rows between need no wake-up, as the thread already has its time to wake.
    if (m_buffer.size() == 1 || m_buffer.size() >= m_options.batchRows) m_wake.notify_one();
    return true;
}

bool PlantWriter::Flush(std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Rows leave in the order they came, so the count at this moment is enough: with 120 accepted
    // and 100 done, the wait ends when 120 are done, whatever is added meanwhile. Refused rows
    // count as done too.
    uint64_t target = m_nAddedSeq;
    m_wake.notify_one();
    return m_committed.wait_for(lock, deadline, [&] { return m_nDoneSeq >= target; });
}

size_t PlantWriter::Stop(std::chrono::milliseconds deadline) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first call sets the deadline; a later one, such as the destructor's, does not
        // shorten or extend it.
        if (!m_bStopping) {
            m_bStopping = true;
            m_stopBy = Clock::now() + deadline;
        }
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_buffer.size() + m_nInFlight;
}

WriterStats PlantWriter::Stats() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    WriterStats stats = m_stats;
    // Rows taken out for a batch are not stored yet, so they still count as buffered.
    stats.buffered = m_buffer.size() + m_nInFlight;
    return stats;
}

void PlantWriter::Log(const std::string& line) const {
    if (m_options.log) m_options.log(line);
}

// Equal jitter, as the broker's client does: the historians of several sites do not come back in step.
bool PlantWriter::WaitBackOff() {
    // Doubles from the least wait up to the greatest: 0.5, 1, 2, 4, 8, 16, then 30 s by default.
    // Connect sets it back to 0, which starts the row again.
    m_nextWaitS = m_nextWaitS <= 0 ? m_options.retryMinS : std::min(m_nextWaitS * 2, m_options.retryMaxS);
    static thread_local std::mt19937 random{std::random_device{}()};
    // Half the wait is fixed and half is random, so a wait of 8 s becomes 4 to 8 s.
    double wait = m_nextWaitS / 2 + std::uniform_real_distribution<double>(0, m_nextWaitS / 2)(random);
    std::unique_lock<std::mutex> lock(m_mutex);
    auto until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
    // A stop asked for during the wait shortens it to the stop's deadline.
    while (Clock::now() < until) {
        if (m_bStopping && Clock::now() >= m_stopBy) return false;
        // Add signals the same condition, so the thread may wake early; the loop then looks at the
        // clock again and sleeps on.
        m_wake.wait_until(lock, m_bStopping ? std::min(until, m_stopBy) : until);
    }
    return !(m_bStopping && Clock::now() >= m_stopBy);
}

bool PlantWriter::Connect() {
    try {
        auto connection = std::make_unique<pqxx::connection>(m_options.conninfo);
        Migrate(*connection);
        // Kept only once Migrate has returned. If that throws, the new connection is closed and
        // the next try starts from the beginning.
        m_connection = std::move(connection);
        m_nextWaitS = 0;
        // Forgotten after a success, so that the same problem is logged again when it comes back
        // later.
        m_lastProblem.clear();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stats.connected = true;
        ++m_stats.connections;
        // The log callback runs here with m_mutex held, so it must not call back into the writer:
        // Add or Stats would lock the same mutex again.
        Log("PostgreSQL: connected to " + std::string(m_connection->dbname()) + " on " +
            (m_connection->hostname() ? m_connection->hostname() : "the local socket") + ", " +
            std::to_string(m_buffer.size()) + " row(s) waiting");
        return true;
    } catch (const std::exception& error) {
        std::string problem = error.what();
        while (!problem.empty() && (problem.back() == '\n' || problem.back() == ' ')) problem.pop_back();
        // Said once, not again at every retry.
        if (problem != m_lastProblem) Log("PostgreSQL: " + problem + "; trying again");
        m_lastProblem = problem;
        return false;
    }
}

void PlantWriter::Loop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A stop does not end the loop while rows remain and time is left; batches go on until
            // the buffer is empty or the deadline has passed.
            if (m_bStopping && (m_buffer.empty() || Clock::now() >= m_stopBy)) return;
        }
        if (!m_connection && !Connect()) {
            if (!WaitBackOff()) return;
            continue;
        }
        std::vector<PlantRow> batch;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] { return m_bStopping || !m_buffer.empty(); });
            if (m_buffer.empty()) {
                if (m_bStopping) return;
                continue;
            }
            // Wakes again when the oldest row's wait is up.
            if (!m_bStopping && m_buffer.size() < m_options.batchRows &&
                Clock::now() - m_oldestSince < m_options.batchInterval) {
                // With the defaults a lone row is written after 250 ms, but 10000 rows, or a stop,
                // end the wait at once.
                m_wake.wait_until(lock, m_oldestSince + m_options.batchInterval,
                                  [&] { return m_bStopping || m_buffer.size() >= m_options.batchRows; });
            }
            size_t count = std::min(m_buffer.size(), m_options.batchRows);
            batch.reserve(count);
            for (size_t i = 0; i < count; ++i) {
                batch.push_back(std::move(m_buffer.front()));
                m_buffer.pop_front();
            }
            // Set under the same lock that took the rows out, so Add and Stats see each row
            // counted either in the buffer or in flight.
            m_nInFlight = batch.size();
            m_oldestSince = Clock::now();
        }
        // Called without the lock, so callers can go on adding rows while the server works.
        bool written = Write(batch);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nInFlight = 0;
        if (!written) {
            // Back to the front, in order: nothing is lost while the server is away.
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) m_buffer.push_front(std::move(*it));
            m_oldestSince = Clock::now();
            m_stats.connected = false;
        }
    }
}

bool PlantWriter::Write(std::vector<PlantRow>& batch) {
    auto started = Clock::now();
    int64_t oldestMs = INT64_MAX;
    // The batch must not be empty; the loop sees to that by taking at least one row.
    for (const PlantRow& row : batch) oldestMs = std::min(oldestMs, RowTimeMs(row));
    try {
        pqxx::work work(*m_connection);
        InsertBatch(work, batch);
        work.commit();
    } catch (const pqxx::in_doubt_error& error) {
        // Whether it committed is unknown: written again, the samples' key keeps them single.
        Log(std::string("PostgreSQL: a commit's outcome was lost (") + error.what() +
            "); writing the batch again");
        // The transaction lives inside the try block and is gone by now, so the connection can be
        // closed under it. An empty m_connection makes the loop connect again.
        m_connection.reset();
        return false;
    } catch (const pqxx::broken_connection& error) {
        Log(std::string("PostgreSQL: the connection was lost (") + error.what() + "), " +
            std::to_string(batch.size()) + " row(s) kept to write again");
        m_connection.reset();
        return false;
    } catch (const pqxx::sql_error& error) {
        if (!m_connection->is_open()) {
            Log(std::string("PostgreSQL: the connection was lost (") + error.what() + ")");
            m_connection.reset();
            return false;
        }
        // The server is there and refuses the batch: one row it will not take must not hold the rest.
        Log(std::string("PostgreSQL: a batch was refused (") + error.what() +
            "); writing its rows one by one");
        return WriteOneByOne(batch);
    } catch (const std::exception& error) {
        Log(std::string("PostgreSQL: ") + error.what());
        m_connection.reset();
        return false;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // From the oldest row's own time to now: a row stamped 1000 ms and committed at 3500 ms gives
    // 2.5 s. A stamp from a clock that runs ahead makes it negative.
    double lag = (NowMs() - oldestMs) / 1000.0;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stats.written += batch.size();
    ++m_stats.batches;
    m_stats.writeSeconds += seconds;
    m_stats.lastLagS = lag;
    m_stats.maxLagS = std::max(m_stats.maxLagS, lag);
    m_nDoneSeq += batch.size();
    m_committed.notify_all();
    return true;
}

bool PlantWriter::WriteOneByOne(std::vector<PlantRow>& batch) {
    // Counted apart and added to the statistics only at the end, so that a pass broken off and
    // repeated does not count its rows twice.
    uint64_t written = 0, rejected = 0;
    for (const PlantRow& row : batch) {
        try {
            // A transaction for each row, because an error in PostgreSQL undoes the whole
            // transaction and would take the good rows with it.
            pqxx::work work(*m_connection);
            InsertBatch(work, {row});
            work.commit();
            ++written;
        } catch (const std::exception& error) {
            if (!m_connection->is_open()) {
                // Gone half-way: the whole batch again (its samples stay single by their key).
                m_connection.reset();
                return false;
            }
            ++rejected;
            Log(std::string("PostgreSQL: a row was refused and is dropped: ") + error.what());
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stats.written += written;
    m_stats.rejected += rejected;
    ++m_stats.batches;
    // Refused rows are done as well; otherwise a flush would wait for them until its deadline.
    m_nDoneSeq += batch.size();
    m_committed.notify_all();
    return true;
}

}  // namespace orvo_plant
