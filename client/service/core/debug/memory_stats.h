// The process's memory figures as the diagnostics report them: the allocator's (see heap_figures.h); a figure
// it does not keep is 0. A "collection" is the allocator returning its free pages to the system: the closest
// operation to a collect-and-release.
#pragma once

#include <atomic>
#include <cstdint>

#include "client/service/core/debug/heap_figures.h"

namespace zelto::debug {

struct MemoryStats {
  std::int64_t threads = 1;            // live threads of the process, at least 1
  std::uint64_t heap_alloc = 0;        // bytes held by live objects
  std::uint64_t heap_sys = 0;          // bytes the heap holds from the system (released ones included)
  std::uint64_t heap_idle = 0;         // heap bytes in free pages, mapped or released
  std::uint64_t heap_inuse = 0;        // heap_sys - heap_idle
  std::uint64_t heap_released = 0;     // free pages already returned to the system
  std::uint64_t cache_free = 0;        // free bytes in tcmalloc's central, transfer and thread caches
  std::uint64_t stack_inuse = 0;       // the main thread's stack (VmStk)
  std::uint64_t total_sys = 0;         // resident set of the process (VmRSS)
  std::uint32_t num_gc = 0;            // completed ReleaseFreeMemory calls
  std::int64_t last_gc_unix = 0;       // when the last one ended, 0 when none
  std::uint64_t last_gc_pause_us = 0;  // how long it took
};

// The process's memory as the service watches it: its figures, and the collections made through it.
class ProcessMemory {
 public:
  MemoryStats Read() const;
  // Returns every free page of the heap to the system and counts it as a collection.
  void ReleaseFreeMemory();

 private:
  Heap heap_;
  std::atomic<std::uint32_t> collections_{0};
  std::atomic<std::int64_t> last_collection_unix_{0};
  std::atomic<std::uint64_t> last_pause_us_{0};
};

// The service's figures. Without the service (the crash path of a command, a test), the figures of the
// moment with no collection counted.
MemoryStats ReadMemoryStats();

// Collects through the service's ProcessMemory.
void ReleaseFreeMemory();

}  // namespace zelto::debug
