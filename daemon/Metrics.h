// The daemon's metrics for Prometheus: one table of every metric it exports, a registry of their
// series by label values, and the text exposition format. A series is found once (under a lock) and
// then updated with atomics only, so the bus threads pay a relaxed add per event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvod {

enum class MetricType { Counter, Gauge, Histogram };

// name, type, labels (comma-separated), help. Counters end in _total; units are in the names.
// clang-format off
#define ORVOD_METRICS(X) \
    X(Info, "orvod_info", Gauge, "version", "The daemon's version as a label; always 1") \
    X(BusExchanges, "orvod_bus_exchanges_total", Counter, "bus", "Exchanges on the bus: a command and its reply or its time-out") \
    X(BusTimeouts, "orvod_bus_timeouts_total", Counter, "bus", "Exchanges that got no reply in time") \
    X(BusBadChecksums, "orvod_bus_bad_checksums_total", Counter, "bus", "Replies with a wrong checksum") \
    X(BusStrayReplies, "orvod_bus_stray_replies_total", Counter, "bus", "Replies from another module or to another command, dropped") \
    X(BusLateReplies, "orvod_bus_late_replies_total", Counter, "bus", "Replies that came after their exchange had timed out") \
    X(BusExchangeDuration, "orvod_bus_exchange_duration_seconds", Histogram, "bus", "Time from a command sent to its reply or time-out") \
    X(BusQueueDepth, "orvod_bus_queue_depth", Gauge, "bus", "Jobs waiting for their turn on the bus") \
    X(BusClients, "orvod_bus_clients", Gauge, "bus", "Clients of the bus: frame-port connections, WebSocket sessions and the MQTT bridge") \
    X(BusUp, "orvod_bus_up", Gauge, "bus", "1 while the bus's port is open and its modules answer") \
    X(ModuleLastStatusAge, "orvod_module_last_status_age_seconds", Gauge, "bus,module", "Time since the module's last whole status") \
    X(MqttConnected, "orvod_mqtt_connected", Gauge, "", "1 while the MQTT broker is connected") \
    X(HistoryLag, "orvod_history_lag_seconds", Gauge, "", "How long the oldest record waiting for the history's writer has waited") \
    X(HistoryDatabaseSize, "orvod_history_database_bytes", Gauge, "", "Size of the history database and its write-ahead log") \
    X(HistoryRowsWritten, "orvod_history_rows_written_total", Counter, "", "Rows stored in the history") \
    X(HistoryRecordsDropped, "orvod_history_records_dropped_total", Counter, "", "Records the history could not keep: its queue was full or recording had stopped") \
    X(HistoryRecording, "orvod_history_recording", Gauge, "", "1 while the history records")
// clang-format on

enum class MetricId {
#define ORVOD_METRIC_ENUM(id, name, type, labels, help) id,
    ORVOD_METRICS(ORVOD_METRIC_ENUM)
#undef ORVOD_METRIC_ENUM
};

struct MetricDefinition {
    MetricId id;
    const char* name;
    MetricType type;
    std::vector<std::string> labels;
    const char* help;
};
const std::vector<MetricDefinition>& MetricDefinitions();
const MetricDefinition& Definition(MetricId id);

// The exchange's bounds: a reply at 115200 baud takes a few milliseconds; the time-out is 100 ms.
extern const std::vector<double> kExchangeSecondsBuckets;

class Counter {
  public:
    void Add(uint64_t n = 1) { m_value.fetch_add(n, std::memory_order_relaxed); }
    uint64_t Value() const { return m_value.load(std::memory_order_relaxed); }

  private:
    std::atomic<uint64_t> m_value{0};
};

class Gauge {
  public:
    void Set(double value) { m_value.store(value, std::memory_order_relaxed); }
    void Add(double delta);
    double Value() const { return m_value.load(std::memory_order_relaxed); }
    // The gauge then reads as the seconds since this call: ages without a timer.
    void SetAgeFrom(std::chrono::steady_clock::time_point since);

  private:
    friend class Metrics;
    std::atomic<double> m_value{0};
    std::atomic<int64_t> m_sinceNs{INT64_MIN};  // steady clock; INT64_MIN: a plain value
};

class Histogram {
  public:
    explicit Histogram(std::vector<double> bounds);
    void Observe(double value);
    const std::vector<double>& Bounds() const { return m_bounds; }
    // Counts per bucket (not cumulative), the last one above every bound.
    std::vector<uint64_t> Counts() const;
    double Sum() const { return m_sum.load(std::memory_order_relaxed); }

  private:
    std::vector<double> m_bounds;
    std::unique_ptr<std::atomic<uint64_t>[]> m_counts;
    std::atomic<double> m_sum{0};
};

class Metrics {
  public:
    using Labels = std::vector<std::string>;  // the values, in the order of the table's labels

    // The series of the metric with these label values, made on first use; stays valid as long as
    // the registry. Throws std::invalid_argument for the wrong type or number of labels.
    Counter& GetCounter(MetricId id, const Labels& labels = {});
    Gauge& GetGauge(MetricId id, const Labels& labels = {});
    Histogram& GetHistogram(MetricId id, const Labels& labels = {});
    // A series read when rendered, for values kept elsewhere (a counter of the bus, the history's
    // statistics). Called under the registry's lock: it must not call back into the registry.
    void SetFunction(MetricId id, const Labels& labels, std::function<double()> read);
    // Drops a series (a module no longer there); a reference to it then dangles.
    void Remove(MetricId id, const Labels& labels);

    // The text exposition format (version 0.0.4), families in the table's order.
    std::string Render() const;

  private:
    struct Series {
        std::unique_ptr<Counter> counter;
        std::unique_ptr<Gauge> gauge;
        std::unique_ptr<Histogram> histogram;
        std::function<double()> read;
    };
    Series& Find(MetricId id, const Labels& labels, MetricType expected);

    mutable std::mutex m_mutex;
    std::map<MetricId, std::map<Labels, Series>> m_series;
};

// Prometheus's forms: a label value with \, " and newlines escaped; a sample value.
std::string EscapeLabelValue(const std::string& value);
std::string FormatMetricValue(double value);

}  // namespace orvod
