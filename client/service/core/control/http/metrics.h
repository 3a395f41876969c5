// The figures of GET /metrics: a document for people and tools, which nothing in the system reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "client/service/core/j6/multipath/multipath_conn.h"
#include "client/service/log/log.h"

namespace zelto::control {

// The sections that come from modules below the control layer: the service installs them
// (common::Owned<MetricsSources>) at start-up.
struct MetricsSources {
  std::function<nlohmann::ordered_json()> dns;                 // DNSMetrics
  std::function<std::optional<nlohmann::ordered_json>()> tun;  // TUNMetrics; none without a provider
};

// The whole document, keys in this order: "timestamp", "uptime", "runtime", "control", "dns", "tun" (when a
// provider is registered), "j6" (when the VPN manager has a tunnel URL or paths), "log". Without installed
// sources the DNS figures are zero and there is no "tun".
nlohmann::ordered_json BuildServiceMetrics();

// DNSMetrics from the manager's counters and the cache's figures, the derived rates included.
nlohmann::ordered_json DNSMetricsJSON(std::int64_t total_requests, std::int64_t noise_filtered,
                                      std::int64_t cache_hits, std::int64_t upstream_queries,
                                      std::int64_t errors, nlohmann::ordered_json cache);

// MultipathMetrics of the tunnel's paths.
nlohmann::ordered_json MultipathMetricsJSON(const j6::MultipathStats& stats);

// The service's own run-time figures: threads, processors, heap use.
nlohmann::ordered_json RuntimeMetrics();

// The logger's settings: "level", "path", "mode", "max_size", "max_backups", "max_age", "compress".
nlohmann::ordered_json LogSettingsJSON(const log::LogSettings& settings);

// Whole seconds (rounded) as hours, minutes and seconds: "1h0m5s", "1m0s", "0s".
std::string FormatUptime(std::chrono::nanoseconds uptime);

// RFC 3339 with whole seconds in the machine's zone: "Z" for UTC, else the numeric offset.
std::string FormatLocalTimestamp(std::chrono::system_clock::time_point when);

}  // namespace zelto::control
