// The allocator's own view of the heap. The service allocates through tcmalloc (the heap profiler needs it),
// so glibc's malloc statistics would read zero.
#pragma once

#include <cstdint>

namespace zelto::debug {

struct HeapFigures {
  std::uint64_t allocated = 0;  // bytes in use by the program
  std::uint64_t obtained = 0;   // bytes the heap holds from the system
};

HeapFigures ReadHeapFigures();

}  // namespace zelto::debug
