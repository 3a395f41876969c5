#include "client/service/core/debug/memory_stats.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include "client/service/core/debug/heap_figures.h"

namespace zelto::debug {
namespace {

std::atomic<std::uint32_t> collections{0};
std::atomic<std::int64_t> last_collection_unix{0};
std::atomic<std::uint64_t> last_pause_us{0};

// A "<key>: <number> [kB]" line of /proc/self/status; 0 when absent.
std::int64_t StatusField(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) {
      try {
        return std::stoll(line.substr(key.size() + 1));
      } catch (const std::exception&) {
        return 0;
      }
    }
  }
  return 0;
}

}  // namespace

MemoryStats ReadMemoryStats() {
  MemoryStats stats;
  stats.threads = std::max<std::int64_t>(1, StatusField("Threads"));
  const HeapFigures heap = ReadHeapFigures();
  stats.heap_alloc = heap.allocated;
  stats.heap_sys = heap.obtained;
  stats.heap_released = heap.released;
  stats.heap_idle = heap.free;
  stats.heap_inuse = stats.heap_sys > stats.heap_idle ? stats.heap_sys - stats.heap_idle : 0;
  stats.cache_free = heap.cache_free;
  stats.stack_inuse = static_cast<std::uint64_t>(StatusField("VmStk")) * 1024;
  stats.total_sys = static_cast<std::uint64_t>(StatusField("VmRSS")) * 1024;
  stats.num_gc = collections.load();
  stats.last_gc_unix = last_collection_unix.load();
  stats.last_gc_pause_us = last_pause_us.load();
  return stats;
}

void ReleaseFreeMemory() {
  const auto started = std::chrono::steady_clock::now();
  ReleaseFreeHeap();
  const auto took = std::chrono::steady_clock::now() - started;
  last_pause_us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  last_collection_unix =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ++collections;
}

}  // namespace zelto::debug
