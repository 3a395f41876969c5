#include "client/service/core/debug/heap_figures.h"

#if ZELTO_USE_TCMALLOC
#include <gperftools/malloc_extension.h>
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
#else
  const struct mallinfo2 info = ::mallinfo2();
  figures.allocated = info.uordblks + info.hblkhd;
  figures.obtained = info.arena + info.hblkhd;
#endif
  return figures;
}

}  // namespace zelto::debug
