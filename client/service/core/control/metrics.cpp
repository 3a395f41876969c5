#include "client/service/core/control/metrics.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "client/service/common/format.h"
#include "client/service/core/control/process_start.h"
#include "client/service/core/debug/heap_figures.h"

namespace zelto::control {

namespace {

#if defined(__clang__)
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
        return std::max<std::int64_t>(1, std::stoll(line.substr(8)));
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 1;
}

std::int64_t LogicalProcessors() {
  return std::max<long>(1, ::sysconf(_SC_NPROCESSORS_ONLN));
}

// Processors this process may run on at once (its affinity mask).
std::int64_t ProcessorLimit() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return LogicalProcessors();
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace

nlohmann::ordered_json RuntimeMetrics() {
  const debug::HeapFigures heap = debug::ReadHeapFigures();
  nlohmann::ordered_json runtime = nlohmann::ordered_json::object();
  runtime["num_threads"] = LiveThreads();
  runtime["num_cpu"] = LogicalProcessors();
  runtime["max_procs"] = ProcessorLimit();
  runtime["heap_alloc"] = heap.allocated;
  runtime["heap_sys"] = heap.obtained;
  runtime["num_gc"] = std::uint32_t{0};  // memory is freed as it goes; there are no collection cycles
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
  const auto half = std::chrono::duration_cast<std::chrono::nanoseconds>(seconds(1)) / 2;
  const seconds whole =
      std::chrono::duration_cast<seconds>(uptime + (uptime >= uptime.zero() ? half : -half));
  return common::FormatDuration(whole);
}

std::string FormatLocalTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local);
  const long offset_minutes = local.tm_gmtoff / 60;
  if (offset_minutes == 0) return std::string(date) + "Z";
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return common::Sprintf("%s%s%02d:%02d", date, offset_minutes < 0 ? "-" : "+", magnitude / 60,
                         magnitude % 60);
}

nlohmann::ordered_json BuildServiceMetrics() {
  nlohmann::ordered_json metrics = nlohmann::ordered_json::object();
  metrics["timestamp"] = FormatLocalTimestamp(std::chrono::system_clock::now());
  metrics["uptime"] = FormatUptime(ProcessUptime());
  metrics["runtime"] = RuntimeMetrics();
  // "control", "dns", "tun" and "j6" are added here, in that order, by the VPN manager, DNS manager, network
  // provider and tunnel modules when they arrive.
  metrics["log"] = LogSettingsJSON(log::GetSettings());
  return metrics;
}

}  // namespace zelto::control
