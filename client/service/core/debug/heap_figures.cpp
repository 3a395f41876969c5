#include "client/service/core/debug/heap_figures.h"

#include <gperftools/malloc_extension.h>

namespace zelto::debug {

HeapFigures ReadHeapFigures() {
  HeapFigures figures;
  std::size_t value = 0;
  MallocExtension* allocator = MallocExtension::instance();
  if (allocator->GetNumericProperty("generic.current_allocated_bytes", &value)) figures.allocated = value;
  if (allocator->GetNumericProperty("generic.heap_size", &value)) figures.obtained = value;
  return figures;
}

}  // namespace zelto::debug
