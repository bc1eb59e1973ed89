// orvo-historian: how fast its writer stores rows in PostgreSQL against the server's own insert of the
// same rows (generate_series, no client), how far behind a plant's statuses it writes at the real
// pace (probes through the broker, each timed until its row is there), and how long a module's day at
// 1,000 points takes as the table grows, which says whether partitioning by time would pay for reads.
// orvo-historian-bench [--quick]
#include <mosquitto.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "MqttHarness.h"
#include "PgServer.h"
#include "PlantDb.h"
#include "PlantTrends.h"
#include "PlantWriter.h"

namespace {

using namespace orvo_plant;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Builds a repeatable status from a module number counted from 0, sixteen to a bus: module 17
// becomes bus 2, module 2. Position and speed follow a ten-minute wave, shifted by the module
// number in radians. At 150,000 ms into the period, module 0 is a quarter turn along and its
// position is 2,000,000.
SampleRow StatusAt(const std::string& machine, int module, int64_t timeMs) {
    SampleRow row;
    row.machine = machine;
    row.nBus = 1 + module / 16;
    row.nModule = 1 + module % 16;
    row.timeMs = timeMs;
    row.nResult = 100;
    row.values.resize(PlantFields().size());
    double phase = static_cast<double>(timeMs % 600000) / 600000.0 * 2 * M_PI + module;
    // Fills every field before three get real values, because Payload reads each one without
    // testing that it is set.
    for (size_t i = 0; i < row.values.size(); ++i) row.values[i] = 0;
    row.values[static_cast<size_t>(PlantFieldIndex("pos"))] = static_cast<int32_t>(2000000 * std::sin(phase));
    row.values[static_cast<size_t>(PlantFieldIndex("speed"))] = static_cast<int32_t>(20000 * std::cos(phase));
    row.values[static_cast<size_t>(PlantFieldIndex("current"))] = 800 + static_cast<int32_t>(timeMs % 37);
    return row;
}

// The values must stand in the order of PlantFields(), as each takes its name from the field at
// the same index.
std::string Payload(const SampleRow& row) {
    nlohmann::json status = nlohmann::json::object();
    for (size_t i = 0; i < row.values.size(); ++i) status[PlantFields()[i].name] = *row.values[i];
    return nlohmann::json({{"result", 100},
                           {"meaning", "success"},
                           {"version", "ORVO1.00"},
                           {"machine", row.machine},
                           {"bus", row.nBus},
                           {"module", row.nModule},
                           {"sampled", row.timeMs},
                           {"status", status}})
        .dump();
}

// The condition goes into the statement as it stands, so "true" counts the whole table. A failure
// gives -1, which is below any real count, so a wait for enough rows simply tries again.
int64_t Count(const std::string& conninfo, const std::string& where) {
    try {
        pqxx::connection connection(conninfo);
        pqxx::nontransaction work(connection);
        return work.exec1("SELECT count(*) FROM samples WHERE " + where)[0].as<int64_t>();
    } catch (const std::exception&) {
        return -1;
    }
}

// The statement runs outside a transaction block, which VACUUM demands. Unlike in Count, errors
// reach the caller as exceptions.
void Exec(const std::string& conninfo, const std::string& sql) {
    pqxx::connection connection(conninfo);
    pqxx::nontransaction work(connection);
    work.exec(sql);
}

// The server's own insert of count rows of the same shape, one statement: the baseline.
double ServerInsertRate(const std::string& conninfo, const std::string& machine, int64_t count, int modules,
                        int64_t startMs, int64_t stepMs) {
    // The column list here and the value list below walk PlantFields() in the same order; that
    // alone pairs each value with its column.
    std::string sql = "INSERT INTO samples (machine, bus, module, time, result";
    for (const PlantField& field : PlantFields()) sql += ", \"" + std::string(field.name) + "\"";
    // Integer division spreads i over modules first and time second. With 64 modules and a step of
    // 20 ms, row 130 falls to bus 1, module 3, at 40 ms after the start, just where StatusAt puts
    // it for the writer.
    sql += ") SELECT '" + machine + "', 1 + (i % " + std::to_string(modules) + ") / 16, 1 + (i % " +
           std::to_string(modules) + ") % 16, to_timestamp((" + std::to_string(startMs) + " + (i / " +
           std::to_string(modules) + ") * " + std::to_string(stepMs) + ") / 1000.0), 100";
    for (const PlantField& field : PlantFields()) {
        std::string name = field.name;
        sql += name == "pos" ? ", (2000000 * sin(i / 1000.0))::integer"
                             : (name == "speed" ? ", (20000 * cos(i / 1000.0))::integer" : ", 0");
    }
    // generate_series includes both ends, so counting from 0 to count - 1 gives exactly count
    // rows.
    sql += " FROM generate_series(0, " + std::to_string(count - 1) + ") AS i";
    auto started = Clock::now();
    Exec(conninfo, sql);
    return double(count) / Seconds(started);
}

class Publisher {
  public:
    // The broker must be listening already, as the connection is made here. The loop thread then
    // does the network work in the background, so Publish need not wait for delivery.
    explicit Publisher(unsigned short port) {
        mosquitto_lib_init();
        m_mosq = mosquitto_new("historian-bench", true, nullptr);
        mosquitto_connect(m_mosq, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_mosq);
    }
    ~Publisher() {
        // The disconnect has to come first: without force, loop_stop waits for the network thread,
        // which ends only once the client has disconnected.
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    // Module 17 of m3 goes to orvo/m3/2/2/status. It is sent with QoS 1 and not retained, so a
    // client that subscribes later does not get it.
    void Publish(const SampleRow& row) {
        std::string topic = "orvo/" + row.machine + "/" + std::to_string(row.nBus) + "/" +
                            std::to_string(row.nModule) + "/status";
        std::string payload = Payload(row);
        mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          false);
    }

  private:
    mosquitto* m_mosq = nullptr;
};

// Rounds to the nearest rank and sorts its own copy. Five values at 0.5 give index 2, the middle
// one, and 1.0 gives the maximum; no values give 0.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    orvotest::PgServer db;
    if (!db.Problem().empty()) {
        std::fprintf(stderr, "orvo-historian-bench: %s\n", db.Problem().c_str());
        return 1;
    }
    const std::string conninfo = db.Conninfo();
    const int modules = 64;
    const int64_t rows = quick ? 50000 : 400000;
    int64_t startMs = NowMs() - 7 * 86400 * 1000LL;

    // 1. The writer alone: rows handed over as fast as a caller can, until all are committed.
    {
        WriterOptions options;
        options.conninfo = conninfo;
        // Room for every row and one more, so the buffer can hold the whole load even if the
        // writer has stored nothing yet.
        options.bufferRows = static_cast<size_t>(rows) + 1;
        PlantWriter writer(options);
        writer.Start();
        if (!writer.Flush(std::chrono::seconds(60))) return 1;  // connected and migrated
        auto started = Clock::now();
        // Time moves on only after all 64 modules have had a row: i = 64 is module 0 again, 20 ms
        // later. No module gets two rows for one time.
        for (int64_t i = 0; i < rows; ++i)
            writer.Add(StatusAt("writer", static_cast<int>(i % modules), startMs + (i / modules) * 20));
        writer.Flush(std::chrono::minutes(10));
        double writerRate = double(rows) / Seconds(started);
        WriterStats stats = writer.Stats();
        writer.Stop(std::chrono::seconds(10));
        // The same count, modules, start and step as above, under another machine name so that the
        // two sets of rows stay apart.
        double serverRate = ServerInsertRate(conninfo, "server", rows, modules, startMs, 20);
        std::printf(
            "writer: %lld rows in %llu batches, %.0f rows/s; the server's own insert of as many: %.0f rows/s "
            "(ratio %.2f)\n",
            static_cast<long long>(rows), static_cast<unsigned long long>(stats.batches), writerRate,
            serverRate, writerRate / serverRate);
    }

    // 2. At a plant's pace through the broker: 50 machines of 32 modules, a status a second each,
    // and a probe a second timed from its publication until its row is there.
    {
        orvotest::Broker broker("max_queued_messages 100000\n");
        orvotest::TempDir files;
        std::string conninfoFile = files.Write("db", conninfo + "\n", 0600);
        orvotest::ToolProcess historian(
            HISTORIAN_PATH, {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.Port()), "--db",
                             conninfoFile, "--stats-interval", "0"});
        // Both signs must show before anything is published, since messages sent before the
        // subscription would be lost and the stored count would fall short.
        bool ready = orvotest::WaitUntil([&] {
            historian.Pump(20);
            return historian.Out().find("ready\n") != std::string::npos &&
                   historian.Err().find("following") != std::string::npos;
        });
        if (!ready) {
            std::fprintf(stderr, "orvo-historian-bench: the historian did not start: %s\n",
                         historian.Err().c_str());
            return 1;
        }
        Publisher publisher(broker.Port());
        const int machines = 50, perMachine = 32, seconds = quick ? 5 : 30;
        std::vector<double> lags;
        int64_t published = 0;
        auto start = Clock::now();
        for (int s = 0; s < seconds; ++s) {
            int64_t now = NowMs();
            for (int m = 0; m < machines; ++m) {
                for (int k = 0; k < perMachine; ++k) {
                    // Adding k gives the 32 modules of a machine neighbouring times instead of a
                    // single one.
                    publisher.Publish(StatusAt("m" + std::to_string(m), k, now + k));
                    ++published;
                }
            }
            SampleRow probe = StatusAt("probe", 0, NowMs());
            auto sent = Clock::now();
            publisher.Publish(probe);
            ++published;
            // The probe is found by its exact millisecond. With one probe a second, no earlier
            // probe's row can answer for it.
            std::string where =
                "machine = 'probe' AND time = to_timestamp(" + std::to_string(probe.timeMs) + " / 1000.0)";
            pqxx::connection connection(conninfo);
            // Looks again about every 5 ms, which limits how finely the lag is resolved. After 10
            // s it gives up, and the lag is recorded as about 10 s rather than dropped.
            while (Seconds(sent) < 10) {
                pqxx::nontransaction work(connection);
                if (work.exec1("SELECT count(*) FROM samples WHERE " + where)[0].as<int64_t>() > 0) break;
                work.commit();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            lags.push_back(Seconds(sent));
            // Sleeps until a time counted from the start, so the work of each second does not add
            // up to a drift. If a probe took longer, the next second begins at once.
            std::this_thread::sleep_until(start + std::chrono::seconds(s + 1));
        }
        // Allows up to a minute for rows still on their way. The count is then taken anew, so a
        // shortfall shows in the printed line as fewer stored than published.
        orvotest::WaitUntil(
            [&] { return Count(conninfo, "machine LIKE 'm%' OR machine = 'probe'") >= published; },
            std::chrono::seconds(60));
        int64_t stored = Count(conninfo, "machine LIKE 'm%' OR machine = 'probe'");
        std::printf(
            "plant pace: %d statuses/s for %d s: %lld published, %lld stored; a status's row is there "
            "%.0f ms after its publication (median), %.0f ms (max)\n",
            machines * perMachine + 1, seconds, static_cast<long long>(published),
            static_cast<long long>(stored), 1000 * Percentile(lags, 0.5), 1000 * Percentile(lags, 1.0));
    }

    // 3. A module's day at 1,000 points, with one machine's day in the table and then ten machines'.
    {
        const int64_t daySamples = quick ? 8640 : 43200;  // a module's day at one sample every 10 s (2 s)
        // 43,200 samples give a step of 2,000 ms and 8,640 give 10,000 ms. Both divide the day
        // evenly, so the rows fill it and stop short of the next.
        const int64_t stepMs = 86400000 / daySamples;
        // Dividing and multiplying back cuts the time to midnight UTC, three days ago, so the
        // whole day lies in the past.
        int64_t dayStart = (NowMs() / 86400000 - 3) * 86400000;
        PlantTrends trends(conninfo);
        auto queryMs = [&](const std::string& machine) {
            TrendQuery query;
            query.machine = machine;
            query.nBus = 1;
            query.nModule = 1;
            query.fields = {"pos", "speed"};
            query.fromMs = dayStart;
            query.toMs = dayStart + 86400000;
            query.points = 1000;
            std::vector<double> times;
            size_t buckets = 0;
            for (int i = 0; i < 6; ++i) {
                // The callback refers to this promise, so the wait for the answer below must stay
                // in the same pass. It also makes the time cover the full query.
                std::promise<nlohmann::json> answer;
                auto started = Clock::now();
                trends.Query(query,
                             [&](unsigned, nlohmann::json body) { answer.set_value(std::move(body)); });
                nlohmann::json body = answer.get_future().get();
                if (i > 0) times.push_back(Seconds(started) * 1000);  // the first one connects
                buckets = body.value("buckets", nlohmann::json::array()).size();
            }
            return std::make_pair(Percentile(times, 0.5), buckets);
        };
        // 32 modules at 43,200 samples make 1,382,400 rows for each machine, or 276,480 in a quick
        // run.
        ServerInsertRate(conninfo, "day0", daySamples * 32, 32, dayStart, stepMs);
        // Refreshes the planner's statistics after the bulk insert. The same is done before the
        // second measurement, so that the two differ in table size and not in upkeep.
        Exec(conninfo, "VACUUM ANALYZE samples");
        auto [small, smallBuckets] = queryMs("day0");
        // Counts the whole table, including what the first two parts stored, so the printed size
        // is what the query really faced.
        int64_t smallRows = Count(conninfo, "true");
        for (int m = 1; m < 10; ++m)
            ServerInsertRate(conninfo, "day" + std::to_string(m), daySamples * 32, 32, dayStart, stepMs);
        Exec(conninfo, "VACUUM ANALYZE samples");
        // Asks for a machine that the first measurement did not query, from the middle of the ten
        // inserts.
        auto [large, largeBuckets] = queryMs("day5");
        int64_t largeRows = Count(conninfo, "true");
        std::printf(
            "a module's day at 1,000 points: %.1f ms with %lld rows in the table (%zu buckets), %.1f ms with "
            "%lld rows (%zu buckets): ratio %.2f\n",
            small, static_cast<long long>(smallRows), smallBuckets, large, static_cast<long long>(largeRows),
            largeBuckets, large / small);
    }
    return 0;
}
