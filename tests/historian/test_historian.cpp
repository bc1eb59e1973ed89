// orvo-historian against the real parts: a PostgreSQL 15 server started here, a real mosquitto, the
// simulator's modules behind orvod publishing their statuses, and orvod's plant page reading the
// trends back. The database is stopped and started again under a stream of statuses: every status the
// broker carried meanwhile ends up in the table.
#include <gtest/gtest.h>
#include <pqxx/pqxx>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <set>

#include "MqttClient.h"
#include "MqttHarness.h"
#include "MqttTopics.h"
#include "PgServer.h"
#include "SimProcess.h"

using namespace orvotest;
using nlohmann::json;

namespace {

constexpr auto kRowDeadline = std::chrono::seconds(60);

// One query, or an empty result while the server is not there.
pqxx::result Query(const std::string& conninfo, const std::string& sql) {
    try {
        pqxx::connection connection(conninfo);
        pqxx::nontransaction work(connection);
        return work.exec(sql);
    } catch (const std::exception&) {
        return pqxx::result();
    }
}

bool QueryHolds(const std::string& conninfo, const std::string& sql,
                std::chrono::milliseconds deadline = kRowDeadline) {
    return WaitUntil(
        [&] {
            pqxx::result rows = Query(conninfo, sql);
            return !rows.empty() && !rows[0][0].is_null() && rows[0][0].as<bool>();
        },
        deadline);
}

class Historian {
  public:
    // launcher: such as env with variables, by absolute path.
    explicit Historian(const std::vector<std::string>& args, const std::vector<std::string>& launcher = {})
        : m_process(HISTORIAN_PATH, args, false, false, launcher) {}
    bool Ready() {
        return WaitUntil([&] {
            m_process.Pump(20);
            return m_process.Out().find("ready\n") != std::string::npos;
        });
    }
    bool LogSays(const std::string& text) {
        return WaitUntil(
            [&] {
                m_process.Pump(20);
                return m_process.Err().find(text) != std::string::npos;
            },
            kRowDeadline);
    }
    const std::string& Log() {
        m_process.Pump(0);
        return m_process.Err();
    }
    ToolResult Finish() { return m_process.Finish(); }
    // What a sanitizer build found is a failure of the test that ran it.
    ~Historian() {
        m_process.Pump(0);
        for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                                 "ERROR: LeakSanitizer", "runtime error:"}) {
            if (m_process.Err().find(mark) != std::string::npos)
                ADD_FAILURE() << "orvo-historian: " << m_process.Err();
        }
    }
    void Signal(int sig) { m_process.Signal(sig); }

  private:
    ToolProcess m_process;
};

// orvod's own reports, from every daemon of the suite.
class SanitizerCheck : public ::testing::Environment {
  public:
    void TearDown() override {
        for (const std::string& report : SanitizerReports()) ADD_FAILURE() << "orvod: " << report;
    }
};
const auto* const g_sanitizerCheck = ::testing::AddGlobalTestEnvironment(new SanitizerCheck);

class HistorianTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!db.Problem().empty()) GTEST_SKIP() << "PostgreSQL cannot be started here: " << db.Problem();
        ASSERT_TRUE(broker.Running());
        conninfoFile = files.Write("db.conninfo", db.Conninfo() + "\n", 0600);
    }

    std::vector<std::string> HistorianArgs(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {"--mqtt",
                                         "mqtt://127.0.0.1:" + std::to_string(broker.Port()),
                                         "--mqtt-retry-max",
                                         "1",
                                         "--db",
                                         conninfoFile,
                                         "--db-retry-max",
                                         "0.5",
                                         "--batch-ms",
                                         "50",
                                         "--stats-interval",
                                         "0.2"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::string Count(const std::string& where) const {
        pqxx::result rows = Query(db.Conninfo(), "SELECT count(*) FROM samples WHERE " + where);
        return rows.empty() ? "?" : rows[0][0].c_str();
    }

    PgServer db;
    Broker broker;
    TempDir files;
    std::string conninfoFile;
};

// Many messages in order through one connection of the project's own MQTT client (QoS 1), rather than
// a mosquitto_pub process for each.
class Publisher {
  public:
    explicit Publisher(unsigned short port) {
        orvod::MqttSettings settings;
        settings.host = "127.0.0.1";
        settings.nPort = port;
        settings.clientId = "historian-test-publisher";
        std::string error;
        m_started = m_client.Start(settings, error) && WaitUntil([&] { return m_client.Connected(); });
    }
    ~Publisher() { m_client.Stop("", ""); }
    bool Publish(const std::string& topic, const std::string& payload) {
        return m_started && m_client.Publish(topic, payload, 1, false);
    }

  private:
    orvod::MqttClient m_client;
    bool m_started = false;
};

// A module status as orvod publishes it.
std::string StatusPayload(const std::string& machine, int module, int64_t sampled, int pos) {
    return json({{"result", 100},
                 {"meaning", "success"},
                 {"version", "ORVO1.00"},
                 {"machine", machine},
                 {"bus", 1},
                 {"module", module},
                 {"sampled", sampled},
                 {"status", {{"pos", pos}, {"speed", 0}, {"moving", 0}, {"current", nullptr}}}})
        .dump();
}

TEST_F(HistorianTest, WritesTheModulesOfOrvodAndLosesNothingWhileTheDatabaseIsAway) {
    SimProcess sim{{"--ids", "1,2"}};
    ASSERT_TRUE(sim.Started());
    Watcher watcher(broker.Port(), orvod::Topic(orvod::MqttTopic::status, "m1"));
    ASSERT_TRUE(watcher.Ready());
    Historian historian(HistorianArgs());
    ASSERT_TRUE(historian.Ready()) << historian.Log();
    Daemon daemon({"--bus", "port=1,device=" + sim.Device() + ",tcp=-1", "--http", "0", "--mqtt",
                   "mqtt://127.0.0.1:" + std::to_string(broker.Port()), "--mqtt-machine", "m1", "--mqtt-rate",
                   "20", "--mqtt-scan", "3", "--mqtt-accept", "motion", "--mqtt-plant", "--mqtt-plant-db",
                   conninfoFile});
    ASSERT_TRUE(daemon.Ready()) << daemon.Diagnosis();

    const std::string conninfo = db.Conninfo();
    // The machine and its bus come online; both modules' first statuses are there, at rest at 0.
    ASSERT_TRUE(QueryHolds(conninfo,
                           "SELECT count(*) = 1 FROM availability WHERE machine = 'm1' AND bus IS NULL AND "
                           "state = 'online'"))
        << historian.Log();
    EXPECT_TRUE(QueryHolds(conninfo,
                           "SELECT count(*) = 1 FROM availability WHERE machine = 'm1' AND bus = 1 AND "
                           "state = 'up'"));
    EXPECT_TRUE(QueryHolds(
        conninfo, "SELECT count(*) = 1 FROM events WHERE machine = 'm1' AND kind = 'machine_online'"));
    for (int module : {1, 2}) {
        EXPECT_TRUE(QueryHolds(conninfo,
                               "SELECT bool_and(pos = 0 AND speed = 0 AND moving = 0 AND result = 100) "
                               "AND count(*) >= 1 FROM samples WHERE machine = 'm1' AND bus = 1 AND "
                               "module = " +
                                   std::to_string(module)))
            << historian.Log();
    }

    // A move from the broker: its reply is an event, its way to 3000 samples.
    ASSERT_TRUE(Publish(broker.Port(), orvod::Topic(orvod::MqttTopic::command, "m1", 1, 1),
                        R"({"id":"mv-1","op":"move","position":3000})"));
    EXPECT_TRUE(QueryHolds(conninfo,
                           "SELECT count(*) = 1 FROM events WHERE machine = 'm1' AND kind = 'move' AND "
                           "bus = 1 AND module = 1 AND result = 100 AND detail LIKE '%mv-1%'"));
    EXPECT_TRUE(QueryHolds(conninfo,
                           "SELECT count(*) > 0 FROM samples WHERE module = 1 AND pos > 0 AND pos < 3000 "
                           "AND moving = 1"));
    ASSERT_TRUE(QueryHolds(conninfo,
                           "SELECT count(*) > 0 FROM samples WHERE module = 1 AND pos = 3000 AND "
                           "moving = 0 AND reached = 1"));

    // The database goes away; a move goes on, and its statuses wait in the historian.
    ASSERT_TRUE(db.Stop());
    size_t seenBefore = watcher.Messages().size();
    ASSERT_TRUE(Publish(broker.Port(), orvod::Topic(orvod::MqttTopic::command, "m1", 1, 1),
                        R"({"id":"mv-2","op":"move","position":9000})"));
    Message arrived = watcher.WaitFor(
        [](const Message& m) {
            json j = m.Json();
            json s = j.is_object() ? j.value("status", json()) : json();
            return m.topic == orvod::Topic(orvod::MqttTopic::status, "m1", 1, 1) && s.is_object() &&
                   s.value("pos", 0) == 9000 && s.value("moving", 1) == 0;
        },
        kRowDeadline);
    ASSERT_FALSE(arrived.topic.empty()) << daemon.Log();
    EXPECT_TRUE(historian.LogSays("database away")) << historian.Log();
    std::vector<Message> during = watcher.Messages();
    during.erase(during.begin(), during.begin() + static_cast<long>(seenBefore));
    ASSERT_TRUE(db.Start()) << db.Log();

    // Every status the broker carried while the server was away is a row, with its values.
    std::map<int64_t, int> expected;  // module 1's statuses: time -> position
    for (const Message& m : during) {
        json j = m.Json();
        if (m.topic == orvod::Topic(orvod::MqttTopic::status, "m1", 1, 1) && j.is_object() &&
            j["status"].is_object() && j["status"]["pos"].is_number_integer())
            expected[j["sampled"].get<int64_t>()] = j["status"]["pos"].get<int>();
    }
    ASSERT_GT(expected.size(), 2u) << "too few statuses during the move";
    ASSERT_TRUE(QueryHolds(conninfo, "SELECT count(*) > 0 FROM samples WHERE module = 1 AND pos = 9000"))
        << historian.Log();
    pqxx::result rows = Query(conninfo,
                              "SELECT (extract(epoch FROM time) * 1000)::bigint, pos FROM samples WHERE "
                              "machine = 'm1' AND bus = 1 AND module = 1");
    std::map<int64_t, int> stored;
    for (const pqxx::row& row : rows) stored[row[0].as<int64_t>()] = row[1].as<int>();
    for (const auto& [time, pos] : expected) {
        auto it = stored.find(time);
        ASSERT_NE(it, stored.end()) << "the status of " << time << " (pos " << pos << ") is missing";
        EXPECT_EQ(it->second, pos);
    }

    // The plant page's trends from the table: one module's whole way, 0 to 9000, in the buckets asked.
    auto trends = [&](const std::string& query) {
        HttpAnswer answer = HttpGet(daemon.HttpPort(), "/api/plant/trends?" + query);
        return std::make_pair(answer.status, json::parse(answer.body, nullptr, false));
    };
    auto [status, body] = trends("machine=m1&bus=1&module=1&field=pos,moving&points=20");
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body["fields"], json({"pos", "moving"}));
    EXPECT_EQ(body["units"][0], "steps");
    ASSERT_FALSE(body["buckets"].empty()) << body;
    EXPECT_LE(body["buckets"].size(), 20u);
    int64_t least = INT64_MAX, greatest = INT64_MIN, count = 0;
    for (const json& bucket : body["buckets"]) {
        least = std::min(least, bucket["min"][0].get<int64_t>());
        greatest = std::max(greatest, bucket["max"][0].get<int64_t>());
        count += bucket["count"].get<int64_t>();
        EXPECT_LE(bucket["first"].get<int64_t>(), bucket["last"].get<int64_t>());
    }
    EXPECT_EQ(least, 0);
    EXPECT_EQ(greatest, 9000);
    EXPECT_EQ(std::to_string(count), Count("machine = 'm1' AND bus = 1 AND module = 1"));
    struct Refusal {
        const char* query;
        int status;
        const char* says;
    };
    for (const Refusal& r : {Refusal{"machine=m1&bus=1&module=1&field=bogus", 400, "bogus is not one of"},
                             Refusal{"machine=m1&bus=1", 400, "module"},
                             Refusal{"machine=m1&bus=1&module=1&from=5&to=4", 400, "before"},
                             Refusal{"machine=m1&bus=1&module=1&points=0", 400, "points"},
                             Refusal{"machine=m1&bus=1&module=1&field=pos%22%3B", 400, "is not one of"}}) {
        auto [refused, why] = trends(r.query);
        EXPECT_EQ(refused, r.status) << r.query;
        EXPECT_NE(why.value("error", "").find(r.says), std::string::npos) << r.query << ": " << why;
    }
    // The plant page draws module 1's way as a sparkline, in a real browser (Debian's Chromium).
    if (access(CHROMIUM_PATH, X_OK) == 0) {
        std::string url = "http://127.0.0.1:" + std::to_string(daemon.HttpPort()) + "/plant.html";
        std::string dom;
        EXPECT_TRUE(WaitUntil(
            [&] {
                ToolProcess browser(CHROMIUM_PATH, {"--headless", "--no-sandbox", "--disable-gpu",
                                                    "--user-data-dir=" + files.Path() + "/chromium",
                                                    "--virtual-time-budget=5000", "--dump-dom", url});
                dom = browser.Finish(std::chrono::seconds(60)).out;
                return dom.find("position over the last hour: 0 to 9000 steps") != std::string::npos &&
                       dom.find("<polyline") != std::string::npos;
            },
            std::chrono::seconds(90)))
            << dom;
    }

    // The database away again: the page is told, the daemon goes on.
    ASSERT_TRUE(db.Stop());
    EXPECT_EQ(trends("machine=m1&bus=1&module=1").first, 503);
    EXPECT_TRUE(db.Start());
    EXPECT_TRUE(WaitUntil([&] { return trends("machine=m1&bus=1&module=1").first == 200; }, kRowDeadline));
}

// Beyond its buffer the historian drops and counts; what it kept is written once the server is back,
// and a status delivered twice is one row.
TEST_F(HistorianTest, KeepsWhatItsBufferHoldsAndCountsTheRest) {
    ASSERT_TRUE(db.Stop());
    Historian historian(HistorianArgs({"--buffer", "100"}));
    ASSERT_TRUE(historian.Ready()) << historian.Log();
    ASSERT_TRUE(historian.LogSays("following every machine"));
    std::string topic = orvod::Topic(orvod::MqttTopic::status, "m9", 1, 4);
    Publisher publisher(broker.Port());
    for (int i = 0; i < 130; ++i)
        ASSERT_TRUE(publisher.Publish(topic, StatusPayload("m9", 4, 1000000 + i, i)));
    ASSERT_TRUE(historian.LogSays("100 buffered, 30 dropped")) << historian.Log();
    ASSERT_TRUE(db.Start());
    ASSERT_TRUE(QueryHolds(db.Conninfo(),
                           "SELECT count(*) = 100 AND min(pos) = 0 AND max(pos) = 99 AND "
                           "bool_and(current IS NULL) FROM samples WHERE machine = 'm9'"))
        << historian.Log();
    // The same status again is one row.
    ASSERT_TRUE(publisher.Publish(topic, StatusPayload("m9", 4, 1000000 + 99, 99)));
    ASSERT_TRUE(publisher.Publish(topic, StatusPayload("m9", 4, 2000000, 500)));
    ASSERT_TRUE(
        QueryHolds(db.Conninfo(), "SELECT count(*) = 1 FROM samples WHERE machine = 'm9' AND pos = 500"));
    EXPECT_EQ(Count("machine = 'm9'"), "101");
    historian.Signal(SIGTERM);
    ToolResult result = historian.Finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("0 not written"), std::string::npos) << result.err;
}

// A row the server will not take (here a rule its administrator added) is dropped and counted; the rows
// of its batch around it are stored.
TEST_F(HistorianTest, ARowTheServerRefusesDoesNotHoldUpTheRest) {
    Historian historian(HistorianArgs({"--batch-ms", "2000"}));
    ASSERT_TRUE(historian.Ready()) << historian.Log();
    ASSERT_TRUE(historian.LogSays("PostgreSQL: connected"));
    Query(db.Conninfo(), "ALTER TABLE samples ADD CONSTRAINT pos_in_travel CHECK (pos < 100000)");
    std::string topic = orvod::Topic(orvod::MqttTopic::status, "m6", 1, 1);
    Publisher publisher(broker.Port());
    for (int pos : {10, 200000, 30})
        ASSERT_TRUE(publisher.Publish(topic, StatusPayload("m6", 1, 8000 + pos, pos)));
    ASSERT_TRUE(QueryHolds(db.Conninfo(),
                           "SELECT count(*) = 2 AND min(pos) = 10 AND max(pos) = 30 FROM samples "
                           "WHERE machine = 'm6'"))
        << historian.Log();
    EXPECT_TRUE(historian.LogSays("1 refused by the server")) << historian.Log();
}

// Stopped while the server is away, it waits no longer than --stop-timeout, says what it could not
// write and exits 1, so that a service manager sees the loss.
TEST_F(HistorianTest, SaysWhatItCouldNotWriteWhenStoppedWithTheDatabaseAway) {
    ASSERT_TRUE(db.Stop());
    Historian historian(HistorianArgs({"--stop-timeout", "1", "--db-retry-max", "60"}));
    ASSERT_TRUE(historian.Ready()) << historian.Log();
    ASSERT_TRUE(historian.LogSays("following every machine"));
    std::string topic = orvod::Topic(orvod::MqttTopic::status, "m8", 2, 3);
    Publisher publisher(broker.Port());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(publisher.Publish(topic, StatusPayload("m8", 3, 5000 + i, i)));
    ASSERT_TRUE(historian.LogSays("3 buffered")) << historian.Log();
    historian.Signal(SIGTERM);
    ToolResult result = historian.Finish();
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("3 not written (PostgreSQL away)"), std::string::npos) << result.err;
}

// Settings it must refuse, each with the reason, before it touches the broker or the database.
TEST_F(HistorianTest, RefusesUnsafeOrWrongSettings) {
    std::string readable = files.Write("open.conninfo", db.Conninfo() + "\n", 0640);
    std::string empty = files.Write("empty.conninfo", "# nothing\n", 0600);
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const std::string broker = "mqtt://127.0.0.1:" + std::to_string(this->broker.Port());
    for (const Case& c : {Case{{"--mqtt", broker, "--db", readable}, "group or other users may read it"},
                          Case{{"--mqtt", broker, "--db", empty}, "holds no connection settings"},
                          Case{{"--mqtt", broker, "--db", files.Path() + "/none"}, "cannot be read"},
                          Case{{"--mqtt", "mqtt://user:secret@127.0.0.1"}, "use --mqtt-credentials FILE"},
                          Case{{"--mqtt", broker, "--machine", "a/b"}, "--machine a/b"}}) {
        ToolProcess process(HISTORIAN_PATH, c.args);
        ToolResult result = process.Finish();
        EXPECT_EQ(result.exitCode, 2) << c.says << ": " << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
    // orvod holds its source to the same rule.
    Daemon daemon({"--bus", "port=1,device=/dev/null,tcp=-1", "--http", "-1", "--mqtt", broker,
                   "--mqtt-plant", "--mqtt-plant-db", readable});
    ToolResult result = daemon.Finish();
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find("--mqtt-plant-db " + readable + ": its group or other users may read it"),
              std::string::npos)
        << result.err;
}

// Without a conninfo file the settings are libpq's own environment.
TEST_F(HistorianTest, TakesTheDatabaseFromLibpqsEnvironment) {
    Historian historian(
        {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.Port()), "--batch-ms", "50"},
        {"/usr/bin/env", "PGHOST=" + db.Dir().Path(), "PGPORT=5432", "PGUSER=orvo", "PGDATABASE=postgres"});
    ASSERT_TRUE(historian.Ready()) << historian.Log();
    ASSERT_TRUE(historian.LogSays("following every machine"));
    Publisher publisher(broker.Port());
    ASSERT_TRUE(publisher.Publish(orvod::Topic(orvod::MqttTopic::status, "m7", 3, 9),
                                  StatusPayload("m7", 9, 7000, 42)));
    EXPECT_TRUE(QueryHolds(db.Conninfo(),
                           "SELECT count(*) = 1 FROM samples WHERE machine = 'm7' AND bus = 3 AND "
                           "module = 9 AND pos = 42 AND time = to_timestamp(7)"))
        << historian.Log();
}

// A database that a newer historian has migrated is left alone, said in the log.
TEST_F(HistorianTest, LeavesANewerSchemaAlone) {
    Query(db.Conninfo(),
          "CREATE TABLE orvo_schema (version integer NOT NULL, migrated timestamptz NOT NULL "
          "DEFAULT now()); INSERT INTO orvo_schema (version) VALUES (99)");
    Historian historian(HistorianArgs());
    ASSERT_TRUE(historian.Ready()) << historian.Log();
    EXPECT_TRUE(historian.LogSays("schema version 99, written by a newer orvo-historian")) << historian.Log();
    pqxx::result tables = Query(db.Conninfo(), "SELECT count(*) FROM pg_tables WHERE tablename = 'samples'");
    ASSERT_FALSE(tables.empty());
    EXPECT_EQ(tables[0][0].as<int>(), 0);
}

}  // namespace
