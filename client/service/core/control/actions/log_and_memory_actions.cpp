/*
 * Serves the log-level and memory control actions and runs a periodic metrics logger. Every memory
 * figure comes from debug::ReadMemoryStats and is converted to whole KB or MB by integer division.
 * Keys the stats do not supply are reported as 0 so that the JSON shape stays fixed. force_gc and
 * the logger both call debug::ReleaseFreeMemory. The logger runs LogMetricsOnce on the blocking
 * pool through a PeriodicJob owned by the caller.
 */
#include "client/service/core/control/actions/log_and_memory_actions.h"

#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "client/service/core/control/http/metrics.h"
#include "client/service/core/control/http/params.h"
#include "client/service/core/control/http/router.h"
#include "client/service/core/debug/memory_stats.h"
#include "client/service/core/debug/task_counters.h"
#include "client/service/log/log.h"

namespace zelto::control {
namespace {

using nlohmann::ordered_json;

// These are the same 10 MiB written two ways: 10240 KB for the startup log line and 10 << 20 =
// 10485760 bytes for the comparison against heap_idle.
constexpr std::int64_t kIdleReleaseThresholdKB = 10240;
constexpr std::uint64_t kIdleReleaseThreshold = std::uint64_t{10} << 20;
// A thread count above 5000 adds a warning line to each metrics pass.
constexpr std::int64_t kTaskWarnThreshold = 5000;

// Truncates rather than rounds; 1535 bytes reports as 1 KB.
std::int64_t KB(std::uint64_t bytes) {
  return static_cast<std::int64_t>(bytes / 1024);
}
std::int64_t MB(std::uint64_t bytes) {
  return static_cast<std::int64_t>(bytes / 1048576);
}

struct SetLogLevelParams {
  std::string level;
  static constexpr auto Fields() { return std::tuple{Field("level", &SetLogLevelParams::level)}; }
};

SResponse HandleSetLogLevel(const SRequestParams& request) {
  // error holds the parse failure, if any, and params is used only when error is empty.
  auto [params, error] = ParseParams<SetLogLevelParams>(request);
  if (error) {
    log::Error("[handleSetLogLevel] Parse failed: %v", *error);
    return ErrorResponse(400, "Invalid parameters");
  }
  log::Info("[handleSetLogLevel] Setting log level: %s", params.level);
  log::SetLogLevel(params.level);
  // The reply carries the settings read back after the change, not the requested level.
  return SuccessResponse("Log level set", LogSettingsJSON(log::GetSettings()));
}

ordered_json MemoryDump() {
  const debug::MemoryStats m = debug::ReadMemoryStats();
  ordered_json dump = ordered_json::object();
  // The "tasks" key holds the thread count from the stats.
  dump["tasks"] = m.threads;
  dump["heapAllocKB"] = KB(m.heap_alloc);
  dump["heapSysKB"] = KB(m.heap_sys);
  dump["heapIdleKB"] = KB(m.heap_idle);
  dump["heapInuseKB"] = KB(m.heap_inuse);
  dump["heapReleasedKB"] = KB(m.heap_released);
  // Zeros stand in for figures the stats do not provide, so every key stays present.
  dump["heapObjects"] = 0;
  dump["stackInuseKB"] = KB(m.stack_inuse);
  dump["stackSysKB"] = 0;  // no count is kept of the stack bytes the threads obtained
  dump["mspanInuseKB"] = 0;
  dump["mspanSysKB"] = 0;
  dump["mcacheInuseKB"] = 0;
  // mcacheSysKB is filled from cache_free.
  dump["mcacheSysKB"] = KB(m.cache_free);
  dump["buckHashSysKB"] = 0;
  dump["gcSysKB"] = 0;
  dump["otherSysKB"] = 0;
  dump["totalSysKB"] = KB(m.total_sys);
  dump["numGC"] = m.num_gc;
  dump["lastGCPauseUs"] = m.last_gc_pause_us;
  dump["nextGCKB"] = 0;
  dump["gcCPUPercent"] = 0.0;
  dump["totalAllocKB"] = 0;
  dump["mallocs"] = 0;
  dump["frees"] = 0;
  return dump;
}

SResponse HandleDumpMemory(const SRequestParams&) {
  ordered_json dump = MemoryDump();
  // The values are read back from the JSON as int64 to match the %d conversions.
  log::Info("[memory] dump: tasks=%d heapAllocKB=%d heapSysKB=%d stackInuseKB=%d totalSysKB=%d",
            dump["tasks"].get<std::int64_t>(), dump["heapAllocKB"].get<std::int64_t>(),
            dump["heapSysKB"].get<std::int64_t>(), dump["stackInuseKB"].get<std::int64_t>(),
            dump["totalSysKB"].get<std::int64_t>());
  return SuccessResponse("Memory dump retrieved", dump);
}

SResponse HandleForceGC(const SRequestParams&) {
  // The snapshots taken before and after the release are what make the freed and released figures
  // possible.
  const debug::MemoryStats before = debug::ReadMemoryStats();
  debug::ReleaseFreeMemory();
  const debug::MemoryStats after = debug::ReadMemoryStats();
  ordered_json result = ordered_json::object();
  result["beforeHeapAllocKB"] = KB(before.heap_alloc);
  result["afterHeapAllocKB"] = KB(after.heap_alloc);
  result["beforeHeapIdleKB"] = KB(before.heap_idle);
  result["afterHeapIdleKB"] = KB(after.heap_idle);
  // The subtraction is signed, so a heap that grew between snapshots gives a negative figure
  // instead of wrapping; heap_alloc 2048000 before and 1024000 after gives 1000 KB freed.
  const std::int64_t freed =
      (static_cast<std::int64_t>(before.heap_alloc) - static_cast<std::int64_t>(after.heap_alloc)) / 1024;
  // Released memory is after minus before, because heap_released grows as memory goes back to the
  // OS.
  const std::int64_t released =
      (static_cast<std::int64_t>(after.heap_released) - static_cast<std::int64_t>(before.heap_released)) /
      1024;
  result["freedKB"] = freed;
  result["releasedToOSKB"] = released;
  result["numGC"] = after.num_gc;
  log::Info("[memory] force_gc: freed=%dKB releasedToOS=%dKB heap=%dKB->%dKB", freed, released,
            KB(before.heap_alloc), KB(after.heap_alloc));
  return SuccessResponse("GC completed and memory released", result);
}

void LogMetricsOnce() {
  const debug::MemoryStats m = debug::ReadMemoryStats();
  log::Info("[metrics] tasks=%d heap=%dKB/%dKB inuse=%dKB/%dKB stack=%dKB gc=%d gcPause=%dus nextGC=%dKB",
            m.threads, KB(m.heap_alloc), KB(m.heap_sys), KB(m.heap_inuse), KB(m.heap_idle), KB(m.stack_inuse),
            m.num_gc, m.last_gc_pause_us, 0);
  // Per-name task counts are logged only when at least one counter exists.
  if (!debug::GetCounts().empty()) log::Info("[metrics] tasks by name: %s", debug::GetCountsJSON());
  if (m.threads > kTaskWarnThreshold) {
    log::Warn("[metrics] task count %d exceeds threshold %d", m.threads, kTaskWarnThreshold);
  }
  // The idle figure the line names and get_metrics reports as heapIdleKB.
  if (m.heap_idle > kIdleReleaseThreshold) {
    // The check uses the snapshot taken at the start of this pass: 12 MiB idle triggers a release,
    // while exactly 10 MiB does not.
    debug::ReleaseFreeMemory();
    log::Info("[metrics] Released idle memory to OS (heapIdle was %dKB)", KB(m.heap_idle));
  }
}

}  // namespace

// nextGCKB is always reported as 0.
ordered_json GetServiceMetrics() {
  const debug::MemoryStats m = debug::ReadMemoryStats();
  ordered_json metrics = ordered_json::object();
  metrics["tasks"] = m.threads;
  metrics["heapAllocMB"] = MB(m.heap_alloc);
  metrics["heapSysMB"] = MB(m.heap_sys);
  metrics["heapAllocKB"] = KB(m.heap_alloc);
  metrics["heapSysKB"] = KB(m.heap_sys);
  metrics["heapInuseKB"] = KB(m.heap_inuse);
  metrics["heapIdleKB"] = KB(m.heap_idle);
  metrics["stackInuseKB"] = KB(m.stack_inuse);
  metrics["numGC"] = m.num_gc;
  metrics["lastGCTimeSec"] = m.last_gc_unix;
  metrics["lastGCPauseUs"] = m.last_gc_pause_us;
  metrics["nextGCKB"] = 0;
  return metrics;
}

std::unique_ptr<common::PeriodicJob> StartMetricsLogger(boost::asio::any_io_executor network,
                                                        common::BlockingPool& blocking,
                                                        std::chrono::milliseconds interval) {
  log::Info("[metrics] Metrics logger started, interval=%v, idleReleaseThreshold=%dKB", interval,
            kIdleReleaseThresholdKB);
  // The returned unique_ptr owns the job, so the caller controls how long the logger runs.
  auto logger = std::make_unique<common::PeriodicJob>(std::move(network), blocking, interval, LogMetricsOnce);
  logger->Start();
  return logger;
}

void RegisterLogAndMemoryActions() {
  RegisterAction("set_log_level", [](const SRequestParams& params) { return HandleSetLogLevel(params); });
  RegisterAction("get_metrics", [](const SRequestParams&) {
    return SuccessResponse("Metrics retrieved successfully", GetServiceMetrics());
  });
  // Only dump_memory is registered with ActionPace::Slow; the other three use the default pace.
  RegisterAction(
      "dump_memory", [](const SRequestParams& params) { return HandleDumpMemory(params); }, ActionPace::Slow);
  RegisterAction("force_gc", [](const SRequestParams& params) { return HandleForceGC(params); });
}

}  // namespace zelto::control
