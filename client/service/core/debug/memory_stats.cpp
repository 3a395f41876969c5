#include "client/service/core/debug/memory_stats.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "client/service/common/owned.h"

namespace zelto::debug {
namespace {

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

MemoryStats ProcessMemory::Read() const {
  MemoryStats stats;
  stats.threads = std::max<std::int64_t>(1, StatusField("Threads"));
  const HeapFigures heap = heap_.Read();
  stats.heap_alloc = heap.allocated;
  stats.heap_sys = heap.obtained;
  stats.heap_released = heap.released;
  stats.heap_idle = heap.free;
  stats.heap_inuse = stats.heap_sys > stats.heap_idle ? stats.heap_sys - stats.heap_idle : 0;
  stats.cache_free = heap.cache_free;
  stats.stack_inuse = static_cast<std::uint64_t>(StatusField("VmStk")) * 1024;
  stats.total_sys = static_cast<std::uint64_t>(StatusField("VmRSS")) * 1024;
  stats.num_gc = collections_.load();
  stats.last_gc_unix = last_collection_unix_.load();
  stats.last_gc_pause_us = last_pause_us_.load();
  return stats;
}

void ProcessMemory::ReleaseFreeMemory() {
  const auto started = std::chrono::steady_clock::now();
  heap_.ReleaseFree();
  const auto took = std::chrono::steady_clock::now() - started;
  last_pause_us_ = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  last_collection_unix_ =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ++collections_;
}

MemoryStats ReadMemoryStats() {
  if (const ProcessMemory* memory = common::Owned<ProcessMemory>::Find()) return memory->Read();
  return ProcessMemory().Read();
}

void ReleaseFreeMemory() {
  common::Owned<ProcessMemory>::Get().ReleaseFreeMemory();
}

}  // namespace zelto::debug
