// The watch's timing on a real file: a file rewritten without pause still reports, once per longest burst;
// a listener that asks for a time is called then, with no change.
#include "client/service/core/platform/linux/file_change_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
      [&](const FileChangeWatch::Wake&) {
        std::lock_guard lock(mutex);
        ++changes;
        changed.notify_all();
        return std::optional<FileChangeWatch::Clock::time_point>();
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

TEST(FileChangeWatchTest, AListenerIsCalledAtTheTimeItAskedForWithoutAChange) {
  using Clock = FileChangeWatch::Clock;
  testing::ScopedTempDir folder;
  const auto file = folder.path() / "resolv.conf";
  testing::WriteFileBytes(file, "nameserver 192.0.2.1\n");
  constexpr auto kSettle = 50ms;
  constexpr auto kAskedAfter = 200ms;
  struct Call {
    FileChangeWatch::Wake wake;
    Clock::time_point at;
  };
  std::mutex mutex;
  std::condition_variable called;
  std::vector<Call> calls;
  std::optional<Clock::time_point> asked_for;
  auto watch = FileChangeWatch::Start(
      file,
      [&](const FileChangeWatch::Wake& wake) {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        calls.push_back({wake, now});
        called.notify_all();
        if (calls.size() > 1) return std::optional<Clock::time_point>();
        asked_for = now + kAskedAfter;
        return asked_for;
      },
      "watch-test", kSettle, 1s);
  ASSERT_TRUE(watch.ok());
  const auto written_at = Clock::now();
  testing::WriteFileBytes(file, "nameserver 192.0.2.2\n");

  std::unique_lock lock(mutex);
  ASSERT_TRUE(called.wait_for(lock, 20s, [&] { return calls.size() >= 2; })) << calls.size();
  EXPECT_TRUE(calls[0].wake.changed);
  EXPECT_GE(calls[0].wake.first_change, written_at);
  EXPECT_LE(calls[0].wake.first_change + kSettle, calls[0].at);
  EXPECT_FALSE(calls[1].wake.changed);
  EXPECT_GE(calls[1].at, *asked_for);
  // Asked for nothing more, it is not called again without a change.
  EXPECT_FALSE(called.wait_for(lock, 3 * kAskedAfter, [&] { return calls.size() > 2; }));
}

}  // namespace
}  // namespace zelto::platform::linux_backend
