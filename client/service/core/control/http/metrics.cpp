/*
 * Builds the GET /metrics document. BuildServiceMetrics collects the local time and process
 * uptime, this process's threads, processors and heap, and the VPN manager's status and tunnel
 * data. It adds the DNS and TUN sections from providers installed as
 * common::Owned<MetricsSources>, then the logger's settings. Keys are assigned in order into
 * ordered_json, so the order of the assignments is the order of the document. The DNS, multipath
 * and log builders and the two time formatters are also exported for use on their own.
 */
#include "client/service/core/control/http/metrics.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "client/service/common/format.h"
#include "client/service/common/owned.h"
#include "client/service/common/time_text.h"
#include "client/service/core/control/http/process_start.h"
#include "client/service/core/control/vpn/vpn_manager.h"
#include "client/service/core/debug/memory_stats.h"

namespace zelto::control {

namespace {

#if defined(__clang__)
// The compiler's version text, reported as runtime.version.
constexpr const char* kRuntimeVersion = "clang " __clang_version__;
#else
constexpr const char* kRuntimeVersion = "gcc " __VERSION__;
#endif

// The "Threads:" line of /proc/self/status; at least 1 (this thread).
std::int64_t LiveThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) {
      try {
        // substr(8) drops the eight characters of "Threads:", and stoll skips the blanks that
        // follow. For example, "Threads:\t12" gives 12. A parse failure falls through to 1.
        return std::max<std::int64_t>(1, std::stoll(line.substr(8)));
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 1;
}

std::int64_t LogicalProcessors() {
  // sysconf returns -1 on failure, which the max turns into 1.
  return std::max<long>(1, ::sysconf(_SC_NPROCESSORS_ONLN));
}

// Processors this process may run on at once (its affinity mask).
std::int64_t ProcessorLimit() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the affinity mask cannot be read, the online processor count is reported instead.
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return LogicalProcessors();
  return std::max(1, CPU_COUNT(&set));
}

double Ratio(std::int64_t part, std::int64_t whole) {
  // Any denominator below 1 gives 0.0 instead of dividing. For example, Ratio(3, 0) is 0.
  return whole < 1 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

nlohmann::ordered_json ControlMetrics(VPNManager& manager) {
  const ControlStatus status = manager.GetStatus();
  nlohmann::ordered_json control = nlohmann::ordered_json::object();
  control["manager"] = {
      {"running", manager.IsRunning()}, {"state", ToString(status.State)}, {"start_at", status.StartAt}};
  return control;
}

std::optional<nlohmann::ordered_json> J6Metrics(VPNManager& manager) {
  nlohmann::ordered_json j6 = nlohmann::ordered_json::object();
  // An empty tunnel URL is left out rather than reported as "".
  if (std::string url = manager.GetTunnelURL(); !url.empty()) j6["tunnel"] = url;
  if (auto stats = manager.GetMultipathStats()) j6["multipath"] = MultipathMetricsJSON(*stats);
  // With neither a URL nor multipath stats, the caller omits the "j6" key entirely.
  if (j6.empty()) return std::nullopt;
  return j6;
}

}  // namespace

nlohmann::ordered_json DNSMetricsJSON(std::int64_t total_requests, std::int64_t noise_filtered,
                                      std::int64_t cache_hits, std::int64_t upstream_queries,
                                      std::int64_t errors, nlohmann::ordered_json cache) {
  nlohmann::ordered_json dns = nlohmann::ordered_json::object();
  dns["total_requests"] = total_requests;
  dns["noise_filtered"] = noise_filtered;
  dns["cache_hits"] = cache_hits;
  dns["upstream_queries"] = upstream_queries;
  dns["errors"] = errors;
  dns["cache"] = std::move(cache);
  // Hit and error rates are taken over requests that were not filtered as noise. For example, with
  // total 100, noise 20 and hits 40, hit_rate is 40/80 = 0.5 and noise_ratio is 20/100 = 0.2. If
  // every request was filtered, both rates are 0.
  const std::int64_t answered = total_requests - noise_filtered;
  dns["computed"] = {{"hit_rate", Ratio(cache_hits, answered)},
                     {"error_rate", Ratio(errors, answered)},
                     {"noise_ratio", Ratio(noise_filtered, total_requests)}};
  return dns;
}

nlohmann::ordered_json MultipathMetricsJSON(const j6::MultipathStats& stats) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  nlohmann::ordered_json paths = nlohmann::ordered_json::array();
  for (const j6::PathStats& path : stats.Paths) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["id"] = path.ID;
    item["state"] = path.State;
    // Age is truncated to whole milliseconds.
    item["age_ms"] = static_cast<std::int64_t>(duration_cast<milliseconds>(path.Age).count());
    item["bytes_read"] = path.BytesRead;
    item["bytes_written"] = path.BytesWritten;
    // Going through microseconds keeps a fractional millisecond. For example, an RTT of 1500 µs is
    // reported as 1.5.
    item["rtt_ms"] = static_cast<double>(duration_cast<microseconds>(path.RTT).count()) / 1000;
    item["jitter_ms"] = static_cast<double>(duration_cast<microseconds>(path.Jitter).count()) / 1000;
    item["success_count"] = path.SuccessCount;
    item["failure_count"] = path.FailureCount;
    item["health_score"] = path.Score;
    item["has_valid_rtt"] = path.HasValidRTT;
    paths.push_back(std::move(item));
  }
  nlohmann::ordered_json multipath = nlohmann::ordered_json::object();
  multipath["total_paths"] = stats.TotalPaths;
  multipath["active_paths"] = stats.ActivePaths;
  multipath["paths"] = std::move(paths);
  return multipath;
}

nlohmann::ordered_json RuntimeMetrics() {
  // The figures get_metrics reports, from the same reading.
  const debug::MemoryStats memory = debug::ReadMemoryStats();
  nlohmann::ordered_json runtime = nlohmann::ordered_json::object();
  runtime["num_threads"] = LiveThreads();
  runtime["num_cpu"] = LogicalProcessors();
  runtime["max_procs"] = ProcessorLimit();
  runtime["heap_alloc"] = memory.heap_alloc;
  runtime["heap_sys"] = memory.heap_sys;
  runtime["num_gc"] = memory.num_gc;
  runtime["version"] = kRuntimeVersion;
  return runtime;
}

nlohmann::ordered_json LogSettingsJSON(const log::LogSettings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["level"] = settings.level;
  out["path"] = settings.path;
  out["mode"] = settings.mode;
  out["max_size"] = settings.max_size;
  out["max_backups"] = settings.max_backups;
  out["max_age"] = settings.max_age;
  out["compress"] = settings.compress;
  return out;
}

std::string FormatUptime(std::chrono::nanoseconds uptime) {
  using std::chrono::seconds;
  // Adds half a second (subtracts it when negative) before the truncating cast, which rounds to
  // the nearest second, halves away from zero. For example, 1500 ms becomes 2000 ms and then 2 s;
  // 499 ms becomes 999 ms and then 0 s.
  const auto half = std::chrono::duration_cast<std::chrono::nanoseconds>(seconds(1)) / 2;
  const seconds whole =
      std::chrono::duration_cast<seconds>(uptime + (uptime >= uptime.zero() ? half : -half));
  return common::FormatDuration(whole);
}

std::string FormatLocalTimestamp(std::chrono::system_clock::time_point when) {
  // to_time_t drops the sub-second part. The zone offset is looked up for that same instant.
  const std::int64_t seconds = std::chrono::system_clock::to_time_t(when);
  return common::FormatRFC3339(seconds, 0, common::LocalOffsetAt(seconds));
}

nlohmann::ordered_json BuildServiceMetrics() {
  nlohmann::ordered_json metrics = nlohmann::ordered_json::object();
  metrics["timestamp"] = FormatLocalTimestamp(std::chrono::system_clock::now());
  metrics["uptime"] = FormatUptime(ProcessUptime());
  metrics["runtime"] = RuntimeMetrics();
  // The sources are copied, or left empty when none are installed. An empty DNS provider gives
  // all-zero DNS figures, and an empty TUN provider leaves out "tun".
  const MetricsSources* const sources = common::Owned<MetricsSources>::Find();
  const MetricsSources from = sources != nullptr ? *sources : MetricsSources{};
  VPNManager& manager = GetVPNManager();
  metrics["control"] = ControlMetrics(manager);
  metrics["dns"] = from.dns ? from.dns() : DNSMetricsJSON(0, 0, 0, 0, 0, nlohmann::ordered_json::object());
  if (from.tun) {
    // A TUN provider may still return nullopt, which also leaves the key out.
    if (auto tun = from.tun()) metrics["tun"] = std::move(*tun);
  }
  if (auto j6 = J6Metrics(manager)) metrics["j6"] = std::move(*j6);
  metrics["log"] = LogSettingsJSON(log::GetSettings());
  return metrics;
}

}  // namespace zelto::control
