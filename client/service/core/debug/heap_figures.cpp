#include "client/service/core/debug/heap_figures.h"

#if ZELTO_USE_TCMALLOC
#include <gperftools/malloc_extension.h>
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <cstddef>
// The sanitizer runtime's allocator figures (GCC ships no header for them).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" std::size_t __sanitizer_get_heap_size();
#else
#include <malloc.h>
#endif

namespace zelto::debug {

HeapFigures ReadHeapFigures() {
  HeapFigures figures;
#if ZELTO_USE_TCMALLOC
  std::size_t value = 0;
  MallocExtension* allocator = MallocExtension::instance();
  if (allocator->GetNumericProperty("generic.current_allocated_bytes", &value)) figures.allocated = value;
  if (allocator->GetNumericProperty("generic.heap_size", &value)) figures.obtained = value;
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's allocator serves every allocation; glibc's figures would read zero.
  figures.allocated = __sanitizer_get_current_allocated_bytes();
  figures.obtained = __sanitizer_get_heap_size();
#else
  const struct mallinfo2 info = ::mallinfo2();
  figures.allocated = info.uordblks + info.hblkhd;
  figures.obtained = info.arena + info.hblkhd;
#endif
  return figures;
}

}  // namespace zelto::debug
