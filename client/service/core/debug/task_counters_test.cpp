#include "client/service/core/debug/task_counters.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "client/service/common/owned.h"

namespace zelto::debug {
namespace {

// Each test counts on counters of its own, installed as the service installs them.
class TaskCountersTest : public ::testing::Test {
 protected:
  common::OwnedModule<TaskCounters> counters_;
  void SetUp() override { counters_.Emplace(); }
};

TEST_F(TaskCountersTest, NoCountersOrAllBackAtZeroIsAnEmptyObject) {
  EXPECT_EQ(GetCountsJSON(), "{}");
  Track("j6.readLoop");
  Track("vpn.errorRetry");
  Untrack("j6.readLoop");
  Untrack("vpn.errorRetry");
  EXPECT_TRUE(GetCounts().empty());
  EXPECT_EQ(GetCountsJSON(), "{}");
}

TEST_F(TaskCountersTest, CountsFollowTrackAndUntrack) {
  struct Case {
    std::string name;
    int tracks;
    int untracks;
    std::optional<std::int64_t> count;  // nullopt: not reported
  };
  const std::vector<Case> cases = {
      {"j6.readLoop", 2, 1, 1},
      {"vpn.errorRetry", 1, 2, -1},             // below zero, and reported
      {"j6.drainTimeout", 0, 1, std::nullopt},  // never tracked: nothing changes
      {"j6.degradedRetry", 3, 3, std::nullopt},
  };
  nlohmann::json expected_json = nlohmann::json::object();
  for (const Case& c : cases) {
    for (int i = 0; i < c.tracks; ++i) Track(c.name);
    for (int i = 0; i < c.untracks; ++i) Untrack(c.name);
    if (c.count) expected_json[c.name] = *c.count;
  }

  const auto counts = GetCounts();
  for (const Case& c : cases) {
    const auto found = counts.find(c.name);
    EXPECT_EQ(found == counts.end() ? std::nullopt : std::optional(found->second), c.count) << c.name;
  }
  EXPECT_EQ(counts.size(), expected_json.size());
  EXPECT_EQ(nlohmann::json::parse(GetCountsJSON()), expected_json) << GetCountsJSON();

  // The untracked name was not created by Untrack: its first Track gives 1.
  Track("j6.drainTimeout");
  EXPECT_EQ(GetCounts().at("j6.drainTimeout"), 1);
}

TEST_F(TaskCountersTest, ConcurrentChangesAreNotLost) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        Track("j6.readLoop");  // created by whichever thread comes first
        Track("vpn.errorRetry");
        Untrack("vpn.errorRetry");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(GetCounts(), (std::map<std::string, std::int64_t>{{"j6.readLoop", kThreads * kRounds}}));
}

// Tasks that run without a service, or end after its stop, are not counted.
TEST(TaskCounters, NothingIsCountedWithoutInstalledCounters) {
  Track("j6.readLoop");
  Untrack("vpn.errorRetry");
  EXPECT_TRUE(GetCounts().empty());
  EXPECT_EQ(GetCountsJSON(), "{}");
}

}  // namespace
}  // namespace zelto::debug
