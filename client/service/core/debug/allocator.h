// The allocator serving this process. The service links no tcmalloc: glibc's malloc serves it, unless a
// developer started it with tcmalloc preloaded (LD_PRELOAD=libtcmalloc.so.4, Debian package
// libgoogle-perftools4) to take heap profiles. Which one it is shows at run time, through the entry points
// tcmalloc exports.
#pragma once

#include <cstddef>
#include <string>

namespace zelto::debug {

// tcmalloc's entry points, when it is the allocator. The heap profiler's are null under tcmalloc_minimal,
// which has none.
struct Tcmalloc {
  int (*get_numeric_property)(const char* name, std::size_t* value);
  void (*release_free_memory)();
  void (*heap_profiler_start)(const char* prefix);
  void (*heap_profiler_stop)();
  void (*heap_profiler_dump)(const char* reason);
  int (*is_heap_profiler_running)();
  void* (*extension)();  // MallocExtension::instance(), for the sampled heap

  bool HasHeapProfiler() const {
    return heap_profiler_start != nullptr && heap_profiler_stop != nullptr && heap_profiler_dump != nullptr &&
           is_heap_profiler_running != nullptr && extension != nullptr;
  }
  // The sampled live heap in pprof's format (see profiles.h).
  std::string HeapSample() const;
};

// nullptr when glibc's malloc (or a sanitizer's) serves the process.
const Tcmalloc* PreloadedTcmalloc();

// What the heap pages answer when no heap profiler is at hand.
inline constexpr char kNoHeapProfiler[] =
    "heap profiles need tcmalloc: start the service with LD_PRELOAD=libtcmalloc.so.4 "
    "(Debian package libgoogle-perftools4)";

}  // namespace zelto::debug
