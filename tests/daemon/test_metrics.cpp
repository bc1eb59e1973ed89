// The metrics registry: every metric of the table rendered and accepted by Prometheus's own checker,
// histograms cumulative, counts exact under many threads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <atomic>

#include "HistoryMetrics.h"
#include "Metrics.h"
#include "ToolProcess.h"

namespace {

using namespace orvod;

// promtool's verdict on the text: its exit status and what it said.
std::pair<int, std::string> PromtoolCheck(const std::string& text) {
    // mkstemp writes the chosen name over the X's, so the path has to be a writable array and not
    // a string literal.
    char path[] = "/tmp/orvod-metrics-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {-1, "mkstemp failed"};
    close(fd);
    // The temporary stream is flushed and closed at the end of this statement, so the whole text
    // is in the file before the shell opens it for promtool.
    std::ofstream(path) << text;
    // Standard error is folded into the pipe because the caller also demands empty output: a lint
    // remark fails the test even when the exit status is 0.
    std::string command = std::string(PROMTOOL_PATH) + " check metrics < " + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // This is a wait status, not a bare exit code: a tool that exits with 1 gives 256 here. Only
    // the comparison with 0 is meaningful.
    int status = pipe ? pclose(pipe) : -1;
    unlink(path);
    return {status, output};
}

// Every metric of the table with one series, as the daemon fills them.
void FillEveryMetric(Metrics& metrics) {
    for (const MetricDefinition& definition : MetricDefinitions()) {
        Metrics::Labels labels;
        // Label values count up from "3", one for each label name: a metric labelled by bus gets
        // {"3"}, one with two labels gets {"3", "4"}. The expected lines in the tests rely on
        // bus="3".
        for (size_t i = 0; i < definition.labels.size(); ++i) labels.push_back(std::to_string(3 + i));
        switch (definition.type) {
            case MetricType::Counter:
                metrics.GetCounter(definition.id, labels).Add(5);
                break;
            case MetricType::Gauge:
                metrics.GetGauge(definition.id, labels).Set(0.25);
                break;
            case MetricType::Histogram:
                // The values are picked to land in different buckets: 0.0004 falls under 0.001,
                // both 0.003 under 0.005, 0.1 exactly on a bound, and 2.0 above 1. Cumulated, that
                // reads 1, 3, 4, 4 and 5 at 0.001, 0.005, 0.1, 1 and +Inf, so a bound has to
                // include its own value.
                for (double seconds : {0.0004, 0.003, 0.003, 0.1, 2.0})
                    metrics.GetHistogram(definition.id, labels).Observe(seconds);
                break;
        }
    }
}

TEST(Metrics, EveryMetricOfTheTablePassesPromtool) {
    ASSERT_STRNE(PROMTOOL_PATH, "")
        << "promtool (Debian's prometheus package) was not found at configure time";
    Metrics metrics;
    FillEveryMetric(metrics);
    // A quote, a backslash and a newline are the characters the text format escapes in a label
    // value. This adds a second series beside the one already filled in, and its escaped form is
    // looked for below.
    metrics.GetGauge(MetricId::Info, {"1.2.3 \"test\"\\build\nline"}).Set(1);
    // The starting point lies two seconds back, so whenever the age is worked out it comes to at
    // least 2.0. The check below therefore sets a lower bound and no exact figure.
    metrics.GetGauge(MetricId::ModuleLastStatusAge, {"3", "9"})
        .SetAgeFrom(std::chrono::steady_clock::now() - std::chrono::seconds(2));
    // The function takes over from the 0.25 set while filling: 4096 * 3 must come out as the plain
    // integer 12288, without a fraction or an exponent.
    metrics.SetFunction(MetricId::HistoryDatabaseSize, {}, [] { return 4096.0 * 3; });
    std::string text = metrics.Render();
    auto [status, output] = PromtoolCheck(text);
    EXPECT_EQ(status, 0) << output << "\n" << text;
    EXPECT_EQ(output, "") << text;

    // Each family once, in the table's order, with its help and type.
    std::set<std::string> typed;
    size_t position = 0;
    for (const MetricDefinition& definition : MetricDefinitions()) {
        std::string help = std::string("# HELP ") + definition.name + " " + definition.help + "\n";
        // The search starts from the top each time, so a family rendered ahead of its predecessor
        // in the table yields a smaller offset than position and fails the order check.
        size_t at = text.find(help);
        // Stopping here matters: npos is the largest size_t, and once stored in position it would
        // make each later family look out of order.
        ASSERT_NE(at, std::string::npos) << definition.name;
        EXPECT_GE(at, position) << definition.name << " out of the table's order";
        position = at;
    }
    EXPECT_NE(text.find("orvod_bus_exchanges_total{bus=\"3\"} 5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("orvod_info{version=\"1.2.3 \\\"test\\\"\\\\build\\nline\"} 1\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("orvod_history_database_bytes 12288\n"), std::string::npos) << text;
    // Cumulative buckets, +Inf equal to the count.
    for (const char* line : {"orvod_bus_exchange_duration_seconds_bucket{bus=\"3\",le=\"0.001\"} 1\n",
                             "orvod_bus_exchange_duration_seconds_bucket{bus=\"3\",le=\"0.005\"} 3\n",
                             "orvod_bus_exchange_duration_seconds_bucket{bus=\"3\",le=\"0.1\"} 4\n",
                             "orvod_bus_exchange_duration_seconds_bucket{bus=\"3\",le=\"1\"} 4\n",
                             "orvod_bus_exchange_duration_seconds_bucket{bus=\"3\",le=\"+Inf\"} 5\n",
                             "orvod_bus_exchange_duration_seconds_count{bus=\"3\"} 5\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Searching backwards from offset 0 can only match at the very start, which makes this a
        // prefix test. The value is then whatever follows the last space.
        if (line.rfind("orvod_module_last_status_age_seconds{bus=\"3\",module=\"9\"} ", 0) != 0) continue;
        EXPECT_GE(std::stod(line.substr(line.rfind(' ') + 1)), 2.0) << line;
    }
}

TEST(Metrics, ASeriesIsAsTheTableSaysOrRefused) {
    Metrics metrics;
    EXPECT_THROW(metrics.GetCounter(MetricId::BusExchanges), std::invalid_argument);  // needs its bus
    // The label count is right in this call and the next, so the mismatched metric type alone must
    // cause the refusal.
    EXPECT_THROW(metrics.GetGauge(MetricId::BusExchanges, {"1"}), std::invalid_argument);
    EXPECT_THROW(metrics.GetHistogram(MetricId::BusUp, {"1"}), std::invalid_argument);
    // Asking again for the same labels must return the same object, so that separate callers add
    // to one total and a reference can be kept instead of looked up each time.
    EXPECT_EQ(&metrics.GetCounter(MetricId::BusExchanges, {"1"}),
              &metrics.GetCounter(MetricId::BusExchanges, {"1"}));
    metrics.GetGauge(MetricId::BusUp, {"1"}).Set(1);
    metrics.Remove(MetricId::BusUp, {"1"});
    // The bare name would also match the HELP and TYPE lines, so removing the last series has to
    // take the family's header with it.
    EXPECT_EQ(metrics.Render().find("orvod_bus_up"), std::string::npos);
    for (const MetricDefinition& definition : MetricDefinitions()) {
        std::string name = definition.name;
        // The length test comes first because size() - 6 would wrap around for a shorter name and
        // substr would throw.
        bool total = name.size() > 6 && name.substr(name.size() - 6) == "_total";
        // Equality checks both directions: a counter must end in _total, and nothing else may.
        EXPECT_EQ(total, definition.type == MetricType::Counter) << name;
    }
}

// The history's figures come from its statistics when scraped.
TEST(Metrics, TheHistorysFiguresAreItsStatistics) {
    char dir[] = "/tmp/orvod-metrics-history-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    HistoryOptions options;
    options.path = std::string(dir) + "/history.sqlite3";
    std::string error;
    auto history = History::Open(options, error);
    ASSERT_TRUE(history) << error;
    Metrics metrics;
    BindHistoryMetrics(metrics, *history);
    Event event;
    event.timeMs = HistoryNowMs();
    event.kind = EventKind::DaemonStart;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(history->RecordEvent(event));
    // The events have to be written before rendering, or the rows-written figure could still be
    // below 3.
    ASSERT_TRUE(history->Flush(std::chrono::seconds(20)));
    std::string text = metrics.Render();
    EXPECT_NE(text.find("orvod_history_rows_written_total 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("orvod_history_records_dropped_total 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("orvod_history_recording 1\n"), std::string::npos) << text;
    EXPECT_NE(
        text.find("orvod_history_database_bytes " + std::to_string(history->Stats().databaseBytes) + "\n"),
        std::string::npos)
        << text;
    auto [status, output] = PromtoolCheck(text);
    EXPECT_EQ(status, 0) << output;
    // The bound figures are read from the history at render time, so they are detached before it
    // is destroyed. The directory goes last, once the database is closed.
    UnbindHistoryMetrics(metrics);
    EXPECT_EQ(metrics.Render().find("orvod_history"), std::string::npos);
    history.reset();
    std::filesystem::remove_all(dir);
}

// A listening socket on a free loopback port; -1 when none could be had.
int ListenOnLoopback(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address asks for port 0, which lets the kernel pick a free one; getsockname then
    // reads back which it was. The checks run left to right, so a failed step skips the rest and
    // leaves port untouched.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 8) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The whole answer to one HTTP/1.0 GET on loopback, or empty.
std::string HttpGet(uint16_t port, const std::string& target) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string answer;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise
        // SIGPIPE would end the whole test process.
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t got;
            pollfd pfd{fd, POLLIN, 0};
            // With HTTP/1.0 the end of the answer is the server closing the connection, seen as
            // recv returning 0. Five seconds of silence also ends the loop, and what has arrived
            // so far is returned.
            while (poll(&pfd, 1, 5000) > 0 && (got = recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, static_cast<size_t>(got));
        }
    }
    if (fd >= 0) close(fd);
    return answer;
}

// What /metrics will be: the registry rendered for each scrape, on a thread of its own.
class MetricsEndpoint {
  public:
    // Only a reference is kept, so the registry must outlive the endpoint. When listening fails,
    // the port stays 0 and no thread is started, which the caller can tell from Port().
    explicit MetricsEndpoint(const Metrics& metrics) : m_metrics(metrics) {
        m_fd = ListenOnLoopback(m_port);
        if (m_fd >= 0) m_thread = std::thread([this] { Serve(); });
    }
    ~MetricsEndpoint() {
        // The order is flag, join, close: the thread uses the listening socket until it has ended,
        // so the descriptor cannot be released earlier.
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) close(m_fd);
    }
    uint16_t Port() const { return m_port; }
    int Scrapes() const { return m_scrapes; }

  private:
    void Serve() {
        while (!m_stop) {
            pollfd pfd{m_fd, POLLIN, 0};
            // The 100 ms limit bounds how long an idle thread takes to notice m_stop; a plain
            // blocking accept would leave the destructor waiting in join.
            if (poll(&pfd, 1, 100) <= 0) continue;
            int client = accept(m_fd, nullptr, nullptr);
            if (client < 0) continue;
            std::string request;
            char buffer[2048];
            ssize_t got;
            pollfd in{client, POLLIN, 0};
            // The blank line ending the headers may be split between two reads, so the search
            // covers everything gathered so far. The request's content is not examined: whatever
            // the path, the answer is the metrics.
            while (request.find("\r\n\r\n") == std::string::npos && poll(&in, 1, 2000) > 0 &&
                   (got = recv(client, buffer, sizeof buffer, 0)) > 0)
                request.append(buffer, static_cast<size_t>(got));
            std::string body = m_metrics.Render();
            std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(client);
            ++m_scrapes;
        }
    }

    const Metrics& m_metrics;
    int m_fd = -1;
    uint16_t m_port = 0;
    // Both this flag and the scrape count are shared between the serving thread and the test's
    // thread, hence atomic.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_scrapes{0};
    std::thread m_thread;
};

// Debian's Prometheus server, started here on loopback, scrapes the registry and answers queries on it.
TEST(Metrics, ARealPrometheusScrapesThemAndAnswersQueries) {
    ASSERT_STRNE(PROMETHEUS_PATH, "")
        << "prometheus (Debian's prometheus package) was not found at configure time";
    Metrics metrics;
    FillEveryMetric(metrics);
    metrics.GetCounter(MetricId::BusExchanges, {"3"}).Add(2);  // 7 in all
    // Declared after the registry, so it is destroyed first and its thread has ended before the
    // registry goes.
    MetricsEndpoint endpoint(metrics);
    ASSERT_GT(endpoint.Port(), 0);

    char dir[] = "/tmp/orvod-prometheus-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string config = std::string(dir) + "/prometheus.yml";
    // The one-second interval matters: Prometheus scrapes once a minute by default, which would
    // use up the 60 seconds a query is given below.
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n"
                             "  - job_name: orvod\n    static_configs:\n      - targets: ['127.0.0.1:"
                          << endpoint.Port() << "']\n";
    uint16_t webPort = 0;
    // Listening here serves only to learn a free port number for the command line; the socket must
    // be closed again before Prometheus can bind that port.
    int reserved = ListenOnLoopback(webPort);
    ASSERT_GE(reserved, 0);
    close(reserved);  // Prometheus binds it itself
    {
        // The inner block ends this object's life before the data directory is removed.
        orvotest::ToolProcess prometheus(
            PROMETHEUS_PATH,
            {"--config.file=" + config, "--storage.tsdb.path=" + std::string(dir) + "/data",
             "--web.listen-address=127.0.0.1:" + std::to_string(webPort), "--log.level=warn"});
        ASSERT_TRUE(prometheus.Started());
        // Targets are percent-encoded: the first one asks for orvod_bus_exchanges_total{bus="3"}.
        // A sample comes back in JSON as [timestamp,"7"], so matching from the quoted value to the
        // bracket leaves the changing timestamp out.
        struct Query {
            std::string target, expected;
        };
        const Query queries[] = {
            {"/api/v1/query?query=orvod_bus_exchanges_total%7Bbus%3D%223%22%7D", "\"7\"]"},
            {"/api/v1/query?query=orvod_bus_exchange_duration_seconds_count%7Bbus%3D%223%22%7D", "\"5\"]"},
            {"/api/v1/query?query=up%7Bjob%3D%22orvod%22%7D", "\"1\"]"},
        };
        for (const Query& query : queries) {
            std::string answer;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // Early rounds are expected to fail: HttpGet returns an empty string until the server
            // listens, and the result holds no sample until the first scrape is stored. Each query
            // gets its own 60 seconds.
            while (std::chrono::steady_clock::now() < deadline) {
                prometheus.Pump(200);  // its log must not fill the pipe
                answer = HttpGet(webPort, query.target);
                if (answer.find(query.expected) != std::string::npos) break;
            }
            EXPECT_NE(answer.find(query.expected), std::string::npos) << query.target << "\n"
                                                                      << answer << "\n"
                                                                      << prometheus.Err();
        }
        EXPECT_GT(endpoint.Scrapes(), 0);
        prometheus.Signal(SIGTERM);
        prometheus.Finish(std::chrono::seconds(30));
    }
    std::filesystem::remove_all(dir);
}

TEST(Metrics, CountsStayExactUnderManyThreads) {
    Metrics metrics;
    // The references are fetched once, before the threads start, so the loops below exercise the
    // updates themselves and not the lookup.
    Counter& exchanges = metrics.GetCounter(MetricId::BusExchanges, {"1"});
    Histogram& latency = metrics.GetHistogram(MetricId::BusExchangeDuration, {"1"});
    Gauge& depth = metrics.GetGauge(MetricId::BusQueueDepth, {"1"});
    const int perThread = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                exchanges.Add();
                latency.Observe(0.003);
                // Each step up is paired with a step down, so the gauge must end at exactly 0; a
                // single lost update would leave it off.
                depth.Add(1);
                depth.Add(-1);
            }
        });
    }
    // Rendering meanwhile, as a scrape would.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(metrics.Render().empty());
    for (std::thread& thread : threads) thread.join();
    // Read after the joins, when all updates are finished: 4 threads times 20000 gives 80000.
    EXPECT_EQ(exchanges.Value(), 4u * perThread);
    std::vector<uint64_t> counts = latency.Counts();
    EXPECT_EQ(counts[2], 4u * perThread);  // the 5 ms bucket
    // Adding 0.003 repeatedly in floating point drifts slightly from 240, so exact equality would
    // be too strict. One lost observation would shift the sum by 0.003, three thousand times the
    // tolerance.
    EXPECT_NEAR(latency.Sum(), 0.003 * 4 * perThread, 1e-6);
    EXPECT_EQ(depth.Value(), 0);
}

}  // namespace
