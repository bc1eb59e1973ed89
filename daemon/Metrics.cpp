/*
 * Turns the metric table into definitions, hands out the series that callers update, and renders
 * them as text. The getters and SetFunction take the registry's mutex and go through Find, which
 * checks the request against the definition before it makes an entry. Updates to a counter, gauge
 * or histogram bypass that mutex, so Render, which holds it throughout, may see values change
 * while it runs. Relaxed ordering is enough because the numbers guard no other data.
 */
#include "Metrics.h"

#include <charconv>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace orvod {

namespace {

// "bus,module" gives two labels; an empty text gives none, as the first getline already fails.
std::vector<std::string> SplitLabels(const char* text) {
    std::vector<std::string> labels;
    std::stringstream stream(text);
    std::string label;
    while (std::getline(stream, label, ',')) labels.push_back(label);
    return labels;
}

const char* TypeName(MetricType type) {
    switch (type) {
        case MetricType::Counter:
            return "counter";
        case MetricType::Gauge:
            return "gauge";
        case MetricType::Histogram:
            return "histogram";
    }
    return "untyped";
}

void AddDouble(std::atomic<double>& target, double delta) {
    double old = target.load(std::memory_order_relaxed);
    // A failed exchange loads the current value into old, so the next try adds delta to what
    // another thread just stored and no update is lost.
    while (!target.compare_exchange_weak(old, old + delta, std::memory_order_relaxed)) {
    }
}

int64_t SteadyNs(std::chrono::steady_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// {a="1",b="2"} with an extra label (le) appended when given.
std::string LabelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      const std::string& extraName = "", const std::string& extraValue = "") {
    std::string text;
    // Pairs names and values by position; Find has already made sure that there are as many values
    // as names.
    for (size_t i = 0; i < names.size(); ++i)
        text += (text.empty() ? "" : ",") + names[i] + "=\"" + EscapeLabelValue(values[i]) + "\"";
    if (!extraName.empty()) text += (text.empty() ? "" : ",") + extraName + "=\"" + extraValue + "\"";
    // Without labels the braces are left out too.
    return text.empty() ? "" : "{" + text + "}";
}

}  // namespace

const std::vector<MetricDefinition>& MetricDefinitions() {
    // Built once, on the first call. The rows come from the same macro as the MetricId
    // enumerators, in the same order, which is what lets Definition use an id as an index.
    static const std::vector<MetricDefinition> definitions = {
#define ORVOD_METRIC_ROW(id, name, type, labels, help) \
    {MetricId::id, name, MetricType::type, SplitLabels(labels), help},
        ORVOD_METRICS(ORVOD_METRIC_ROW)
#undef ORVOD_METRIC_ROW
    };
    return definitions;
}

const MetricDefinition& Definition(MetricId id) {
    return MetricDefinitions()[static_cast<size_t>(id)];
}

const std::vector<double> kExchangeSecondsBuckets = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1};

std::string EscapeLabelValue(const std::string& value) {
    std::string escaped;
    // Goes character by character, so a backslash added here is not escaped again: a"b becomes
    // a\"b.
    for (char c : value) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string FormatMetricValue(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char text[64];
    // The shortest text that reads back as the same double, whatever the locale. to_chars writes
    // no terminating zero, so result.ptr marks the end.
    auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

void Gauge::Add(double delta) {
    AddDouble(m_value, delta);
}

// The age counts from the time passed in, and a later call moves that start. From then on Render
// works from m_sinceNs and leaves m_value out.
void Gauge::SetAgeFrom(std::chrono::steady_clock::time_point since) {
    m_sinceNs.store(SteadyNs(since), std::memory_order_relaxed);
}

// The bounds must ascend for Observe to find the right bucket. m_counts is sized from m_bounds, so
// m_bounds has to stay declared before it. The extra slot takes values above the last bound.
Histogram::Histogram(std::vector<double> bounds)
    : m_bounds(std::move(bounds)), m_counts(new std::atomic<uint64_t>[m_bounds.size() + 1]) {
    for (size_t i = 0; i <= m_bounds.size(); ++i) m_counts[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double value) {
    // A bound belongs to its own bucket: with the exchange bounds, 0.005 and 0.003 both go to
    // bucket 2, and 3 goes to bucket 10, the last.
    size_t bucket = 0;
    while (bucket < m_bounds.size() && value > m_bounds[bucket]) ++bucket;
    m_counts[bucket].fetch_add(1, std::memory_order_relaxed);
    AddDouble(m_sum, value);
}

std::vector<uint64_t> Histogram::Counts() const {
    std::vector<uint64_t> counts(m_bounds.size() + 1);
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = m_counts[i].load(std::memory_order_relaxed);
    return counts;
}

// The caller holds m_mutex. Both checks come before the lookup, so a refused request leaves no
// entry behind.
Metrics::Series& Metrics::Find(MetricId id, const Labels& labels, MetricType expected) {
    const MetricDefinition& definition = Definition(id);
    if (definition.type != expected)
        throw std::invalid_argument(std::string(definition.name) + " is a " + TypeName(definition.type));
    if (labels.size() != definition.labels.size())
        throw std::invalid_argument(std::string(definition.name) + " takes " +
                                    std::to_string(definition.labels.size()) + " labels");
    // Makes an empty Series when there is none. Map nodes do not move, so references handed out
    // earlier survive later insertions.
    return m_series[id][labels];
}

Counter& Metrics::GetCounter(MetricId id, const Labels& labels) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Series& series = Find(id, labels, MetricType::Counter);
    if (!series.counter) series.counter = std::make_unique<Counter>();
    return *series.counter;
}

Gauge& Metrics::GetGauge(MetricId id, const Labels& labels) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Series& series = Find(id, labels, MetricType::Gauge);
    if (!series.gauge) series.gauge = std::make_unique<Gauge>();
    return *series.gauge;
}

Histogram& Metrics::GetHistogram(MetricId id, const Labels& labels) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Series& series = Find(id, labels, MetricType::Histogram);
    // All histograms of the registry get these bounds, so one measuring something other than
    // exchange times would need its own.
    if (!series.histogram) series.histogram = std::make_unique<Histogram>(kExchangeSecondsBuckets);
    return *series.histogram;
}

void Metrics::SetFunction(MetricId id, const Labels& labels, std::function<double()> read) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const MetricDefinition& definition = Definition(id);
    // A function returns a single number, which cannot fill buckets. With histograms refused, Find
    // gets the metric's own type and has just the label count left to check.
    if (definition.type == MetricType::Histogram)
        throw std::invalid_argument(std::string(definition.name) + " is a histogram");
    Find(id, labels, definition.type).read = std::move(read);
}

void Metrics::Remove(MetricId id, const Labels& labels) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // find, unlike operator[], adds no family for an id that was never used. Erasing unknown
    // labels does nothing.
    auto family = m_series.find(id);
    if (family != m_series.end()) family->second.erase(labels);
}

std::string Metrics::Render() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // One reading of the clock for the whole text, so ages can be compared with one another.
    int64_t nowNs = SteadyNs(std::chrono::steady_clock::now());
    std::string text;
    for (const MetricDefinition& definition : MetricDefinitions()) {
        auto family = m_series.find(definition.id);
        // A family whose last series was removed stays in the map but gets no HELP and TYPE lines.
        if (family == m_series.end() || family->second.empty()) continue;
        text += std::string("# HELP ") + definition.name + " " + definition.help + "\n";
        text += std::string("# TYPE ") + definition.name + " " + TypeName(definition.type) + "\n";
        for (const auto& [labels, series] : family->second) {
            if (series.histogram) {
                // Copied once, so that the buckets and _count agree even if Observe runs
                // meanwhile; _sum is read later and may already include a newer value.
                std::vector<uint64_t> counts = series.histogram->Counts();
                const std::vector<double>& bounds = series.histogram->Bounds();
                uint64_t cumulative = 0;
                for (size_t i = 0; i < counts.size(); ++i) {
                    // The format wants each bucket to include the lower ones: counts of 2, 1, 0
                    // come out as 2, 3, 3. The last total is also _count.
                    cumulative += counts[i];
                    std::string le = i < bounds.size() ? FormatMetricValue(bounds[i]) : "+Inf";
                    text += std::string(definition.name) + "_bucket" +
                            LabelText(definition.labels, labels, "le", le) + " " +
                            std::to_string(cumulative) + "\n";
                }
                std::string labelText = LabelText(definition.labels, labels);
                text += std::string(definition.name) + "_sum" + labelText + " " +
                        FormatMetricValue(series.histogram->Sum()) + "\n";
                text += std::string(definition.name) + "_count" + labelText + " " +
                        std::to_string(cumulative) + "\n";
                continue;
            }
            std::string value;
            // A function takes precedence over a counter or gauge made for the same labels.
            if (series.read) {
                value = FormatMetricValue(series.read());
            } else if (series.counter) {
                value = std::to_string(series.counter->Value());
            } else if (series.gauge) {
                int64_t since = series.gauge->m_sinceNs.load(std::memory_order_relaxed);
                // An age goes from nanoseconds to seconds: 2500000000 reads as 2.5.
                value = FormatMetricValue(since == INT64_MIN ? series.gauge->Value()
                                                             : static_cast<double>(nowNs - since) / 1e9);
            } else {
                // An entry without a value, such as one given an empty function, gets no sample
                // line.
                continue;
            }
            text += std::string(definition.name) + LabelText(definition.labels, labels) + " " + value + "\n";
        }
    }
    return text;
}

}  // namespace orvod
