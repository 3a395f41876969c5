// The log-level and memory actions (set_log_level, get_metrics, dump_memory, force_gc) and the periodic
// metrics logger.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>

namespace zelto::control {

void RegisterDiagnosticActions();

// The answer of get_metrics: task count and heap figures, keys in the documented order.
nlohmann::ordered_json GetServiceMetrics();

// Starts the metrics logger once per process (later calls do nothing): one line every `interval`, and a
// release of idle heap above 10 MiB.
void StartMetricsLogger(std::chrono::milliseconds interval = std::chrono::seconds(300));

}  // namespace zelto::control
