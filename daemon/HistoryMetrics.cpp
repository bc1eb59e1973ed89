/*
 * Publishes the history's figures as callbacks that hold a reference to the History and call
 * Stats() anew for each value, so two figures of one scrape may come from different moments.
 * Unbinding takes the same ids out again.
 */
#include "HistoryMetrics.h"

namespace orvod {

namespace {
// Must list each id bound below: one left out would stay registered after unbinding, with a
// callback that still refers to the History.
const MetricId kHistoryMetrics[] = {MetricId::HistoryLag, MetricId::HistoryDatabaseSize,
                                    MetricId::HistoryRowsWritten, MetricId::HistoryRecordsDropped,
                                    MetricId::HistoryRecording};
}

void BindHistoryMetrics(Metrics& metrics, History& history) {
    metrics.SetFunction(MetricId::HistoryLag, {}, [&history] { return history.Stats().lagSeconds; });
    metrics.SetFunction(MetricId::HistoryDatabaseSize, {},
                        [&history] { return static_cast<double>(history.Stats().databaseBytes); });
    metrics.SetFunction(MetricId::HistoryRowsWritten, {},
                        [&history] { return static_cast<double>(history.Stats().written); });
    metrics.SetFunction(MetricId::HistoryRecordsDropped, {},
                        [&history] { return static_cast<double>(history.Stats().dropped); });
    metrics.SetFunction(MetricId::HistoryRecording, {},
                        [&history] { return history.Stats().recording ? 1.0 : 0.0; });
}

void UnbindHistoryMetrics(Metrics& metrics) {
    for (MetricId id : kHistoryMetrics) metrics.Remove(id, {});
}

}  // namespace orvod
