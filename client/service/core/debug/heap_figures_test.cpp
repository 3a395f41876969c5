#include "client/service/core/debug/heap_figures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/service/core/debug/allocator.h"
#include "client/service/core/debug/allocator_testing.h"

namespace zelto::debug {
namespace {

// The run with tcmalloc preloaded finds it; the plain run finds glibc (or a sanitizer's allocator).
TEST(HeapFiguresTest, FindsTheAllocatorOfThisRun) {
  const Tcmalloc* tcmalloc = PreloadedTcmalloc();
  EXPECT_EQ(tcmalloc != nullptr, TcmallocPreloadedByTheTestRun());
  if (tcmalloc != nullptr) {
    EXPECT_TRUE(tcmalloc->HasHeapProfiler());
  }
}

// The figures follow what the program allocates and frees, and a release hands the free heap back, with
// either allocator.
TEST(HeapFiguresTest, FollowAllocationsAndRelease) {
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kBlocks = 4096;  // 16 MiB in blocks small enough for the heap proper
  Heap heap;
  const HeapFigures before = heap.Read();
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::malloc(kBlock));
    std::memset(blocks.back(), 1, kBlock);
  }
  // Keeps the freed blocks from joining the heap's top, which glibc would trim by itself.
  void* fence = std::malloc(64);
  const HeapFigures holding = heap.Read();
  EXPECT_GE(holding.allocated, before.allocated + kBlock * kBlocks * 9 / 10);
  EXPECT_GE(holding.obtained, holding.allocated);
  for (void* block : blocks) std::free(block);

  const HeapFigures freed = heap.Read();
  EXPECT_LE(freed.allocated + kBlock * kBlocks * 9 / 10, holding.allocated);
  heap.ReleaseFree();
  const HeapFigures released = heap.Read();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_GE(freed.free, kBlock * kBlocks / 2) << "the freed blocks are free heap";
  EXPECT_GE(released.released, kBlock * kBlocks / 2) << "and went back to the system";
#endif
  EXPECT_LE(released.released, released.free);
  std::free(fence);
}

}  // namespace
}  // namespace zelto::debug
