// The log-level and memory actions (set_log_level, get_metrics, dump_memory, force_gc) and the periodic
// metrics logger.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/service/common/thread_pools.h"

namespace zelto::control {

void RegisterLogAndMemoryActions();

// The answer of get_metrics: task count and heap figures, keys in the documented order.
nlohmann::ordered_json GetServiceMetrics();

// Starts the metrics logger on the blocking pool: one line every `interval`, and a release of idle heap
// above 10 MiB. It runs until the returned job is stopped or destroyed.
std::unique_ptr<common::PeriodicJob> StartMetricsLogger(
    boost::asio::any_io_executor network, common::BlockingPool& blocking,
    std::chrono::milliseconds interval = std::chrono::seconds(300));

}  // namespace zelto::control
