#include "client/service/core/debug/memory_stats.h"

#include <gtest/gtest.h>

#include "client/service/common/owned.h"

namespace zelto::debug {
namespace {

// Collections are counted by the service's ProcessMemory; without it the figures are those of the moment.
TEST(MemoryStatsTest, CollectionsAreCountedByTheInstalledOwner) {
  common::OwnedModule<ProcessMemory> memory;
  EXPECT_EQ(ReadMemoryStats().num_gc, 0u);
  memory.Emplace();
  ReleaseFreeMemory();
  ReleaseFreeMemory();
  const MemoryStats stats = ReadMemoryStats();
  EXPECT_EQ(stats.num_gc, 2u);
  EXPECT_GT(stats.last_gc_unix, 0);
  EXPECT_GE(stats.threads, 1);
  EXPECT_GT(stats.total_sys, 0u);

  memory.Reset();
  const MemoryStats without = ReadMemoryStats();
  EXPECT_EQ(without.num_gc, 0u);
  EXPECT_EQ(without.last_gc_unix, 0);
  EXPECT_GT(without.total_sys, 0u);
}

}  // namespace
}  // namespace zelto::debug
