#include "client/service/core/debug/heap_figures.h"

#include <malloc.h>

#include <algorithm>

#include "client/service/core/debug/allocator.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <cstddef>
// The sanitizer runtime's allocator figures (GCC ships no header for them).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" std::size_t __sanitizer_get_heap_size();
#endif

namespace zelto::debug {
namespace {

std::uint64_t Property(const Tcmalloc& tcmalloc, const char* name) {
  std::size_t value = 0;
  return tcmalloc.get_numeric_property(name, &value) ? value : 0;
}

HeapFigures TcmallocFigures(const Tcmalloc& tcmalloc) {
  HeapFigures figures;
  figures.allocated = Property(tcmalloc, "generic.current_allocated_bytes");
  figures.obtained = Property(tcmalloc, "generic.heap_size");
  figures.released = Property(tcmalloc, "tcmalloc.pageheap_unmapped_bytes");
  figures.free = Property(tcmalloc, "tcmalloc.pageheap_free_bytes") + figures.released;
  figures.cache_free = Property(tcmalloc, "tcmalloc.central_cache_free_bytes") +
                       Property(tcmalloc, "tcmalloc.transfer_cache_free_bytes") +
                       Property(tcmalloc, "tcmalloc.thread_cache_free_bytes");
  return figures;
}

}  // namespace

HeapFigures Heap::GlibcFigures() const {
  HeapFigures figures;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's allocator serves every allocation.
  figures.allocated = __sanitizer_get_current_allocated_bytes();
  figures.obtained = __sanitizer_get_heap_size();
#else
  // Summed over every arena; large blocks are mapped on their own (hblkhd).
  const struct mallinfo2 info = ::mallinfo2();
  figures.allocated = info.uordblks + info.hblkhd;
  figures.obtained = info.arena + info.hblkhd;
  figures.free = info.fordblks;
  figures.released = std::min<std::uint64_t>(figures.free, free_after_trim_.load());
#endif
  return figures;
}

HeapFigures Heap::Read() const {
  const Tcmalloc* tcmalloc = PreloadedTcmalloc();
  return tcmalloc != nullptr ? TcmallocFigures(*tcmalloc) : GlibcFigures();
}

void Heap::ReleaseFree() {
  if (const Tcmalloc* tcmalloc = PreloadedTcmalloc()) {
    tcmalloc->release_free_memory();
    return;
  }
  ::malloc_trim(0);
  free_after_trim_ = GlibcFigures().free;
}

}  // namespace zelto::debug
