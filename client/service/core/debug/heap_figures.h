// The allocator's own view of the heap: glibc's, tcmalloc's when it is preloaded (allocator.h), or the
// sanitizer's in the checked builds (glibc's figures would read zero there). A figure an allocator keeps no
// count of is 0.
#pragma once

#include <atomic>
#include <cstdint>

namespace zelto::debug {

struct HeapFigures {
  std::uint64_t allocated = 0;   // bytes in use by the program
  std::uint64_t obtained = 0;    // bytes the heap holds from the system
  std::uint64_t free = 0;        // free heap bytes, released ones included
  std::uint64_t released = 0;    // free bytes already returned to the system (glibc: an estimate)
  std::uint64_t cache_free = 0;  // free bytes in tcmalloc's central, transfer and thread caches
};

// The process's heap, as read and trimmed through one owner (the service's memory figures, memory_stats.h).
class Heap {
 public:
  HeapFigures Read() const;
  // Returns every free page of the heap to the system.
  void ReleaseFree();

 private:
  HeapFigures GlibcFigures() const;

  // glibc counts free heap but not which of it went back to the system: a trim returns every whole free
  // page, so the free bytes right after this owner's last trim stand for the released ones.
  std::atomic<std::uint64_t> free_after_trim_{0};
};

}  // namespace zelto::debug
