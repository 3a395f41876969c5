#include "client/service/core/debug/allocator.h"

#include <dlfcn.h>
#include <gperftools/malloc_extension.h>

namespace zelto::debug {
namespace {

template <class Function>
Function* Find(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_DEFAULT, name));
}

Tcmalloc FindTcmalloc() {
  return Tcmalloc{
      .get_numeric_property = Find<int(const char*, std::size_t*)>("MallocExtension_GetNumericProperty"),
      .release_free_memory = Find<void()>("MallocExtension_ReleaseFreeMemory"),
      .heap_profiler_start = Find<void(const char*)>("HeapProfilerStart"),
      .heap_profiler_stop = Find<void()>("HeapProfilerStop"),
      .heap_profiler_dump = Find<void(const char*)>("HeapProfilerDump"),
      .is_heap_profiler_running = Find<int()>("IsHeapProfilerRunning"),
      .extension = Find<void*()>("_ZN15MallocExtension8instanceEv"),
  };
}

}  // namespace

std::string Tcmalloc::HeapSample() const {
  std::string profile;
  // Only the class's virtual functions are called: they live in tcmalloc, reached through the instance.
  if (extension != nullptr) static_cast<MallocExtension*>(extension())->GetHeapSample(&profile);
  return profile;
}

const Tcmalloc* PreloadedTcmalloc() {
  static const Tcmalloc found = FindTcmalloc();
  const bool complete = found.get_numeric_property != nullptr && found.release_free_memory != nullptr;
  return complete ? &found : nullptr;
}

}  // namespace zelto::debug
