// The watch's timing on a real file: a file rewritten without pause still reports, once per longest burst.
#include "client/service/core/platform/linux/file_change_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/test_support.h"

namespace zelto::platform::linux_backend {
namespace {

using namespace std::chrono_literals;

TEST(FileChangeWatchTest, AFileRewrittenWithoutPauseStillReportsOncePerLongestBurst) {
  testing::ScopedTempDir folder;
  const auto file = folder.path() / "resolv.conf";
  testing::WriteFileBytes(file, "nameserver 192.0.2.1\n");
  std::mutex mutex;
  std::condition_variable changed;
  int changes = 0;
  auto watch = FileChangeWatch::Start(
      file,
      [&] {
        std::lock_guard lock(mutex);
        ++changes;
        changed.notify_all();
      },
      "watch-test", 100ms, 400ms);
  ASSERT_TRUE(watch.ok());
  // Rewrites every 20 ms, never quiet for the settle time, until two reports came (or the test's bound).
  std::unique_lock lock(mutex);
  const auto bound = std::chrono::steady_clock::now() + 20s;
  while (changes < 2 && std::chrono::steady_clock::now() < bound) {
    lock.unlock();
    testing::WriteFileBytes(file, "nameserver 192.0.2.2\n");
    lock.lock();
    changed.wait_for(lock, 20ms, [&] { return changes >= 2; });
  }
  EXPECT_GE(changes, 2);
}

}  // namespace
}  // namespace zelto::platform::linux_backend
