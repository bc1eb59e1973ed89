// orvod's memory and its metrics, against the real simulator: recording on by default in the state
// directory, a move's samples and events read back through the routes and as CSV, a daemon killed
// mid-recording, --history off, and /metrics checked by promtool and scraped by a real Prometheus.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DaemonClients.h"
#include "SimProcess.h"
#include "TestSupport.h"
#include "ToolProcess.h"

namespace orvotest {
namespace {

using boost::beast::http::verb;
using nlohmann::json;

// A temporary folder, removed with the object.
class TempDir {
  public:
    TempDir() {
        char dir[] = "/tmp/orvod-history-test-XXXXXX";
        if (mkdtemp(dir)) m_path = dir;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
};

std::vector<std::string> BusArgs(const SimProcess& sim, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--bus", "port=3,device=" + sim.Device(), "--http", "0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The module found, so that the daemon polls it; samples then come at the rate given.
void ScanOne(const Daemon& daemon) {
    HttpReply scan = Http(daemon.HttpPort(), verb::post, "/api/buses/3/scan", {{"max", 1}});
    ASSERT_EQ(scan.status, 200u) << scan.body;
    ASSERT_EQ(scan.body["modules"].size(), 1u) << scan.body;
}

json Events(const Daemon& daemon, const std::string& query = "") {
    return Http(daemon.HttpPort(), verb::get, "/api/history/events" + query).body["events"];
}

bool HasEvent(const json& events, const std::string& kind) {
    for (const json& event : events)
        if (event["kind"] == kind) return true;
    return false;
}

// Every bucket's greatest position, oldest first.
std::vector<int64_t> Positions(const json& series) {
    std::vector<int64_t> positions;
    for (const json& bucket : series["buckets"])
        if (!bucket["max"][0].is_null()) positions.push_back(bucket["max"][0].get<int64_t>());
    return positions;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Module 1's position and speed from fromMs on: with this many points over a range of seconds, one
// sample per bucket.
std::string SamplesTarget(int64_t fromMs, const std::string& more = "", int points = 100000) {
    return "/api/history/samples?bus=3&module=1&fields=pos,speed&from=" + std::to_string(fromMs) +
           "&points=" + std::to_string(points) + more;
}

TEST(DaemonHistory, RecordsByDefaultIntoTheStateDirectory) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    TempDir state;
    const std::string file = state.Path() + "/orvod-history.sqlite3";
    {
        // As systemd starts it: no --history, the folder of StateDirectory= in the environment.
        Daemon daemon(BusArgs(sim, {"--history", ""}), {"/usr/bin/env", "STATE_DIRECTORY=" + state.Path()});
        ASSERT_TRUE(daemon.Ready()) << daemon.Err();
        HttpReply status = Http(daemon.HttpPort(), verb::get, "/api/history");
        ASSERT_EQ(status.status, 200u) << status.body;
        EXPECT_EQ(status.body["path"], file);
        EXPECT_EQ(status.body["recording"], true);
        EXPECT_EQ(status.body["buses"]["3"]["rate"], 10.0);  // the default rate
        EXPECT_TRUE(std::filesystem::exists(file));
        EXPECT_TRUE(WaitUntil([&] { return HasEvent(Events(daemon), "daemon_start"); }));
        EXPECT_EQ(daemon.Terminate(), 0) << daemon.Err();
    }
    // The next start finds the file as the last one left it, its stop written.
    Daemon again(BusArgs(sim, {"--history", file}));
    ASSERT_TRUE(again.Ready()) << again.Err();
    json events;
    ASSERT_TRUE(WaitUntil([&] {
        events = Events(again, "?kind=daemon_start,daemon_stop");
        return events.size() >= 3;
    })) << events;
    ASSERT_EQ(events.size(), 3u) << events;
    EXPECT_EQ(events[0]["kind"], "daemon_start");
    EXPECT_EQ(events[1]["kind"], "daemon_stop");
    EXPECT_EQ(events[2]["kind"], "daemon_start");
}

TEST(DaemonHistory, AMovesSamplesAndEventsComeBackThroughTheRoutesAndAsCsv) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon(BusArgs(sim, {"--history-rate", "50"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    const unsigned short port = daemon.HttpPort();
    const int64_t startMs = NowMs();
    ScanOne(daemon);
    constexpr int kTarget = 3000;
    HttpReply move = Http(port, verb::post, "/api/buses/3/modules/1/move", {{"position", kTarget}});
    ASSERT_EQ(move.status, 200u) << move.body;
    HttpReply write = Http(port, verb::put, "/api/buses/3/modules/1/parameters/maxspeed", {{"value", 1234}});
    ASSERT_EQ(write.status, 200u) << write.body;
    ASSERT_TRUE(write.body.contains("previous")) << write.body;

    // The samples follow the axis to its target, one per bucket at this point budget.
    json series;
    ASSERT_TRUE(WaitUntil(
        [&] {
            series = Http(port, verb::get, SamplesTarget(startMs)).body;
            std::vector<int64_t> positions = Positions(series);
            return !positions.empty() && positions.back() == kTarget;
        },
        2 * kDeadline))
        << series.dump().substr(0, 2000);
    EXPECT_EQ(series["fields"], json({"pos", "speed"}));
    EXPECT_EQ(series["units"], json({"steps", "steps/s"}));
    std::vector<int64_t> positions = Positions(series);
    EXPECT_GT(positions.size(), 3u);
    for (size_t i = 1; i < positions.size(); ++i) EXPECT_LE(positions[i - 1], positions[i]);
    // A budget of two points folds the same samples into at most two buckets with their extremes.
    json folded = Http(port, verb::get, SamplesTarget(startMs, "", 2)).body;
    ASSERT_LE(folded["buckets"].size(), 2u) << folded;
    int64_t count = 0;
    for (const json& bucket : folded["buckets"]) count += bucket["count"].get<int64_t>();
    EXPECT_GE(count, static_cast<int64_t>(positions.size()));
    EXPECT_EQ(folded["buckets"].back()["max"][0], kTarget);

    // The same samples as CSV, a row each, the last at the target.
    HttpReply csv = Http(port, verb::get, SamplesTarget(startMs, "&format=csv"));
    ASSERT_EQ(csv.status, 200u) << csv.text;
    EXPECT_EQ(csv.contentType.rfind("text/csv", 0), 0u) << csv.contentType;
    EXPECT_NE(csv.disposition.find("attachment; filename=\""), std::string::npos) << csv.disposition;
    std::vector<std::string> rows = Lines(csv.text);
    ASSERT_GE(rows.size(), positions.size() + 1);
    EXPECT_EQ(rows[0], "time_ms,time_utc,samples,pos,speed");
    int64_t lastPosition = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        std::stringstream cells(rows[i]);
        std::string cell;
        for (int column = 0; column < 4 && std::getline(cells, cell, ','); ++column) {
        }
        if (!cell.empty()) lastPosition = std::stoll(cell);
    }
    EXPECT_EQ(lastPosition, kTarget);

    // The move and the write, each with who asked and how it ended; the write with both values.
    json events = Events(daemon, "?kind=move,parameter_write&bus=3&module=1");
    ASSERT_EQ(events.size(), 2u) << events;
    EXPECT_EQ(events[0]["kind"], "move");
    EXPECT_EQ(events[0]["new"], kTarget);
    EXPECT_EQ(events[0]["result"], 100);
    EXPECT_EQ(events[0]["who"].get<std::string>().rfind("http:127.0.0.1", 0), 0u) << events[0];
    EXPECT_EQ(events[1]["parameter"], "maxspeed");
    EXPECT_EQ(events[1]["old"], write.body["previous"]);
    EXPECT_EQ(events[1]["new"], 1234);
    EXPECT_EQ(Events(daemon, "?who=nobody").size(), 0u);
    HttpReply eventsCsv = Http(port, verb::get, "/api/history/events?kind=move&format=csv");
    ASSERT_EQ(eventsCsv.status, 200u);
    std::vector<std::string> eventRows = Lines(eventsCsv.text);
    ASSERT_EQ(eventRows.size(), 2u) << eventsCsv.text;
    EXPECT_NE(eventRows[1].find(",move,3,1,http:127.0.0.1"), std::string::npos) << eventRows[1];

    // A dashboard's WebSocket, coming and going.
    {
        WsClient ws(port, "");
        ASSERT_TRUE(ws.Connected());
        ws.ReadType("hello");
    }
    json clients;
    EXPECT_TRUE(WaitUntil([&] {
        clients = Events(daemon, "?kind=client_connect,client_leave");
        return clients.size() == 2;
    })) << clients;
    for (const json& client : clients) {
        EXPECT_EQ(client["who"].get<std::string>().rfind("dashboard#", 0), 0u) << client;
        EXPECT_EQ(client["detail"], "websocket");
    }

    // A capture keeps the raw frames of the bus while it runs.
    HttpReply capture = Http(port, verb::post, "/api/buses/3/capture", {{"on", true}});
    ASSERT_EQ(capture.status, 200u) << capture.body;
    ASSERT_EQ(Http(port, verb::get, "/api/buses/3/modules/1/parameters/maxspeed").status, 200u);
    json frames;
    EXPECT_TRUE(WaitUntil([&] {
        frames = Http(port, verb::get, "/api/history/traffic?bus=3&from=0").body["frames"];
        return !frames.empty();
    })) << frames;
    ASSERT_EQ(Http(port, verb::post, "/api/buses/3/capture", {{"on", false}}).status, 200u);
    bool sawRead = false;
    for (const json& frame : frames) sawRead |= frame["command"].get<std::string>().rfind("01 06 04", 0) == 0;
    EXPECT_TRUE(sawRead) << frames;
}

// Every query field is checked and a bad one named, as the fields of a body are.
TEST(DaemonHistory, BadQueriesAreRefusedNamingTheField) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon(BusArgs(sim));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    struct Case {
        verb method;
        std::string target;
        const char* field;
    };
    const std::string samples = "/api/history/samples?";
    const std::vector<Case> cases = {
        {verb::get, samples + "module=1", "bus: "},
        {verb::get, samples + "bus=3", "module: "},
        {verb::get, samples + "bus=x&module=1", "bus: "},
        {verb::get, samples + "bus=3&module=256", "module: "},
        {verb::get, samples + "bus=3&module=1&points=0", "points: "},
        {verb::get, samples + "bus=3&module=1&fields=pos,nope", "fields: "},
        {verb::get, samples + "bus=3&module=1&from=10&to=5", "from: "},
        {verb::get, samples + "bus=3&module=1&from=99999999999999999999", "from: "},
        {verb::get, samples + "bus=3&module=1&format=xml", "format: "},
        {verb::get, samples + "bus=3&module=1&colour=red", "colour: "},
        {verb::get, "/api/history/events?kind=move,nope", "kind: "},
        {verb::get, "/api/history/events?limit=0", "limit: "},
        {verb::get, "/api/history/events?module=x", "module: "},
        {verb::get, "/api/history/traffic?from=0", "bus: "},
        {verb::get, "/api/history?x=1", "x: "},
        {verb::post, "/api/buses/3/capture", "on: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply reply =
            Http(daemon.HttpPort(), c.method, c.target, c.method == verb::post ? json::object() : json());
        EXPECT_EQ(reply.status, 400u) << reply.text;
        ASSERT_TRUE(reply.body.is_object() && reply.body["error"].is_string()) << reply.text;
        EXPECT_EQ(reply.body["error"].get<std::string>().rfind(c.field, 0), 0u) << reply.body;
    }
}

// kill -9 while samples and events are being recorded: what came more than a second before is in
// the file, which the next daemon opens as it is.
TEST(DaemonHistory, AKilledDaemonLosesAtMostItsLastSecond) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    TempDir dir;
    const std::string file = dir.Path() + "/kept.sqlite3";
    int64_t killedAtMs = 0;
    {
        Daemon daemon(BusArgs(sim, {"--history", file, "--history-rate", "50"}));
        ASSERT_TRUE(daemon.Ready()) << daemon.Err();
        ScanOne(daemon);
        ASSERT_EQ(
            Http(daemon.HttpPort(), verb::post, "/api/buses/3/modules/1/rotate", {{"velocity", 500}}).status,
            200u);
        // Recording for a while: a few batches written, samples still coming.
        ASSERT_TRUE(WaitUntil([&] {
            return Http(daemon.HttpPort(), verb::get, "/api/history").body["written"].get<int64_t>() > 100;
        }));
        killedAtMs = NowMs();
        daemon.Signal(SIGKILL);
        daemon.Finish();
    }
    Daemon next(BusArgs(sim, {"--history", file}));
    ASSERT_TRUE(next.Ready()) << next.Err();
    EXPECT_EQ(next.Err().find("moved it to"), std::string::npos) << next.Err();
    json series = Http(next.HttpPort(), verb::get,
                       SamplesTarget(killedAtMs - 60000, "&to=" + std::to_string(killedAtMs + 1)))
                      .body;
    ASSERT_FALSE(series["buckets"].empty()) << series;
    const int64_t lastMs = series["buckets"].back()["last"].get<int64_t>();
    EXPECT_GE(lastMs, killedAtMs - 1000) << "the last sample kept is " << killedAtMs - lastMs << " ms old";
    json events = Events(next, "?kind=move,daemon_stop");
    ASSERT_EQ(events.size(), 1u) << events;  // the rotation, and no stop: it was killed
    EXPECT_EQ(events[0]["kind"], "move");
}

TEST(DaemonHistory, OffRecordsNothingAndSaysSo) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    TempDir state;
    Daemon daemon(BusArgs(sim, {"--history", "off"}), {"/usr/bin/env", "STATE_DIRECTORY=" + state.Path()});
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    ScanOne(daemon);
    for (const char* target :
         {"/api/history", "/api/history/events", "/api/history/samples?bus=3&module=1"}) {
        HttpReply reply = Http(daemon.HttpPort(), verb::get, target);
        EXPECT_EQ(reply.status, 404u) << target;
        EXPECT_NE(reply.text.find("history is off"), std::string::npos) << reply.text;
    }
    EXPECT_EQ(Http(daemon.HttpPort(), verb::post, "/api/buses/3/capture", {{"on", true}}).status, 404u);
    // The metrics go on without it.
    HttpReply metrics = Http(daemon.HttpPort(), verb::get, "/metrics");
    EXPECT_EQ(metrics.status, 200u);
    EXPECT_NE(metrics.text.find("orvod_bus_exchanges_total{bus=\"3\"}"), std::string::npos) << metrics.text;
    EXPECT_EQ(metrics.text.find("orvod_history_"), std::string::npos) << metrics.text;
    EXPECT_TRUE(std::filesystem::is_empty(state.Path()));
}

// A history file named on purpose that cannot be had stops the start, said; a damaged one is moved
// aside, said in the log, and a new one started.
TEST(DaemonHistory, AnUnusableFileIsSaidAndADamagedOneMovedAside) {
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    TempDir dir;
    ToolResult refused = RunDaemon(BusArgs(sim, {"--history", dir.Path() + "/no/such/folder/h.sqlite3"}));
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("not starting"), std::string::npos) << refused.err;

    const std::string file = dir.Path() + "/h.sqlite3";
    std::ofstream(file) << std::string(8192, 'x');
    Daemon daemon(BusArgs(sim, {"--history", file}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    EXPECT_TRUE(daemon.ErrSays("moved it to " + file + ".damaged-")) << daemon.Err();
    json status = Http(daemon.HttpPort(), verb::get, "/api/history").body;
    EXPECT_NE(status["notice"].get<std::string>().find("moved it to"), std::string::npos) << status;
    EXPECT_TRUE(WaitUntil([&] { return HasEvent(Events(daemon), "database_replaced"); }));
}

// /metrics as Prometheus reads it: the format promtool accepts, the counts of what the bus did,
// and a real Prometheus server that scrapes the daemon and answers a query on it.
TEST(DaemonMetrics, PromtoolAcceptsThemAndARealPrometheusScrapesThem) {
    ASSERT_STRNE(PROMTOOL_PATH, "")
        << "promtool (Debian's prometheus package) was not found at configure time";
    ASSERT_STRNE(PROMETHEUS_PATH, "")
        << "prometheus (Debian's prometheus package) was not found at configure time";
    SimProcess sim({"--ids", "1"});
    ASSERT_TRUE(sim.Started());
    Daemon daemon(BusArgs(sim, {"--history-rate", "20"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.Err();
    const unsigned short port = daemon.HttpPort();
    // Module 2 is absent: its probe times out.
    ASSERT_EQ(Http(port, verb::post, "/api/buses/3/scan", {{"max", 2}}).status, 200u);
    HttpReply metrics;
    ASSERT_TRUE(WaitUntil([&] {
        metrics = Http(port, verb::get, "/metrics");
        return metrics.text.find("orvod_module_last_status_age_seconds{bus=\"3\",module=\"1\"}") !=
               std::string::npos;
    })) << metrics.text;
    EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
    for (const char* line :
         {"orvod_bus_timeouts_total{bus=\"3\"} 1\n", "orvod_bus_up{bus=\"3\"} 1\n",
          "orvod_history_recording 1\n", "# TYPE orvod_bus_exchange_duration_seconds histogram\n"})
        EXPECT_NE(metrics.text.find(line), std::string::npos) << line << metrics.text;
    json stats = Http(port, verb::get, "/api/stats").body;
    EXPECT_EQ(stats["timeouts"], 1) << stats;
    EXPECT_EQ(stats["buses"][0]["timeouts"], 1) << stats;

    TempDir dir;
    const std::string scraped = dir.Path() + "/metrics.txt";
    std::ofstream(scraped) << metrics.text;
    ToolProcess promtool(PROMTOOL_PATH, {"check", "metrics"}, false, false,
                         {"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + scraped});
    ToolResult checked = promtool.Finish(std::chrono::seconds(60));
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;

    // Prometheus binds a port it is given: one found free now, on loopback.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const unsigned short webPort = probe.local_endpoint().port();
    probe.close();
    const std::string config = dir.Path() + "/prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: orvod\n"
                             "    static_configs:\n      - targets: ['127.0.0.1:"
                          << port << "']\n";
    ToolProcess prometheus(PROMETHEUS_PATH,
                           {"--config.file=" + config, "--storage.tsdb.path=" + dir.Path() + "/data",
                            "--web.listen-address=127.0.0.1:" + std::to_string(webPort), "--log.level=warn"});
    ASSERT_TRUE(prometheus.Started());
    std::string answer;
    WaitUntil(
        [&] {
            prometheus.Pump(100);  // its log must not fill the pipe
            try {
                answer = Http(webPort, verb::get, "/api/v1/query?query=orvod_bus_exchanges_total").text;
            } catch (const std::exception&) {
                return false;  // not listening yet
            }
            return answer.find("\"bus\":\"3\"") != std::string::npos;
        },
        6 * kDeadline);
    EXPECT_NE(answer.find("\"__name__\":\"orvod_bus_exchanges_total\""), std::string::npos)
        << answer << prometheus.Err();
    EXPECT_NE(answer.find("\"bus\":\"3\""), std::string::npos) << answer;
    prometheus.Signal(SIGTERM);
    prometheus.Finish(std::chrono::seconds(30));
}

}  // namespace
}  // namespace orvotest
