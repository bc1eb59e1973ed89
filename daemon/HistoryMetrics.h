// The history's own figures as metrics: read from its statistics when scraped, nothing on the hot path.
#pragma once

#include "History.h"
#include "Metrics.h"

namespace orvod {

// The history must outlive the registry's use of these series (or Unbind them first).
void BindHistoryMetrics(Metrics& metrics, History& history);
void UnbindHistoryMetrics(Metrics& metrics);

}  // namespace orvod
