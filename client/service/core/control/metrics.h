// The figures of GET /metrics: a document for people and tools, which nothing in the system reads.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "client/service/log/log.h"

namespace zelto::control {

// The whole document, keys in this order: "timestamp", "uptime", "runtime", "log".
nlohmann::ordered_json BuildServiceMetrics();

// The service's own run-time figures: threads, processors, heap use.
nlohmann::ordered_json RuntimeMetrics();

// The logger's settings: "level", "path", "mode", "max_size", "max_backups", "max_age", "compress".
nlohmann::ordered_json LogSettingsJSON(const log::LogSettings& settings);

// Whole seconds (rounded) as hours, minutes and seconds: "1h0m5s", "1m0s", "0s".
std::string FormatUptime(std::chrono::nanoseconds uptime);

// RFC 3339 with whole seconds in the machine's zone: "Z" for UTC, else the numeric offset.
std::string FormatLocalTimestamp(std::chrono::system_clock::time_point when);

}  // namespace zelto::control
